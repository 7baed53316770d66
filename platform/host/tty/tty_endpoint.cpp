#include "tty/tty_endpoint.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "board/serial.h"
#include "line/master_timing.h"
#include "line/uart.h"

namespace tty {
namespace {

// One read a wake-up takes all a terminal holds: a pty's buffer is 4 KiB,
// and a serial adapter's driver hands over less.
constexpr size_t kReadChunkBytes = 4096;
constexpr uint8_t kConsoleUart = 0;
// Reads per wake-up: a device that never runs dry must not keep the loop
// from the firmware's own events.
constexpr int kReadsPerWake = 16;
// How long after a frame's end its echo may still come back: adapters hand
// received bytes over in bursts, some milliseconds late. As long as the
// master waits for a reply to begin; never needed on time: the echo
// precedes any reply in what the adapter hands over.
constexpr host::Time kEchoWaitNs = host::kResponseTimeoutNs;
// An adapter that does not echo hands over only the slave's reply, which
// is shorter than the request for every request this master sends: the
// echo check takes it for a garbled echo and the rest of the echo never
// comes. Three requests in a row like that and no echo in between are
// said as the adapter's (a collision or noise garbles one echo, seldom
// three running, and never makes one short): it is under two seconds of
// polling, before the person at the bus wonders why no value comes.
constexpr int kNoEchoRequests = 3;
// The longest frame the firmware writes in one call, with room to spare.
constexpr size_t kWriteChunkBytes = 256;

}  // namespace

TtyEndpoint::TtyEndpoint(std::unique_ptr<TtyDevice> device, uint8_t uartIndex, std::string option)
    : device_(std::move(device)), uartIndex_(uartIndex), option_(std::move(option)) {
  // Said once, as the device is taken on: whatever else reads it takes
  // bytes meant for the firmware, and writes over its frames.
  if (!device_->sharedWith().empty()) {
    fprintf(stderr, "korvane: %s '%s': also open in %s\n", option_.c_str(), device_->name().c_str(),
            device_->sharedWith().c_str());
  }
}

void TtyEndpoint::onOpen(host::Uart& uart) {
  uart.setFedByDevice(true);
  std::string why;
  if (!device_->setRate(uart.baud(), &why)) {
    fatal(why);
    return;
  }
  // What came in before the port opened is not for it.
  device_->discardInput();
  marks_.reset();
}

void TtyEndpoint::onByte(host::Uart&, const host::LineByte& b) {
  if (gone_) return;
  // A write call's bytes are told together, and go to the device together
  // when the first begins on the line: its UART (or the pty) paces them.
  // Byte by byte, a process woken late on a busy machine would split the
  // frame with gaps a slave takes for its end. A slave program that answers
  // the whole request at once cannot get ahead of the master either: the
  // port stamps what it reads no earlier than the request's end.
  const host::Time now = host::Simulation::get().now();
  pending_.push_back(Pending{b, now});
  if (pending_.size() == 1) host::Simulation::get().scheduleOutside(b.start, &TtyEndpoint::writeDue, this, b.start);
}

void TtyEndpoint::writeDue(void* ctx, uint64_t at) {
  auto* self = static_cast<TtyEndpoint*>(ctx);
  // In real time the firmware's clock may be behind this instant (a late
  // wake-up) or ahead of it: the frame's own start says what is due.
  const host::Time now = at;
  host::LineByte frame[kWriteChunkBytes];
  while (!self->pending_.empty() && self->pending_.front().byte.start <= now && !self->gone_) {
    const host::Time told = self->pending_.front().told;
    size_t n = 0;
    while (!self->pending_.empty() && self->pending_.front().told == told && n < kWriteChunkBytes) {
      frame[n++] = self->pending_.front().byte;
      self->pending_.pop_front();
    }
    self->put(frame, n);
  }
  if (self->gone_) self->pending_.clear();
  if (!self->pending_.empty()) {
    const host::Time next = self->pending_.front().byte.start;
    host::Simulation::get().scheduleOutside(next, &TtyEndpoint::writeDue, self, next);
  }
}

void TtyEndpoint::put(const host::LineByte* bytes, size_t n) {
  const host::Time start = bytes[0].start;
  const host::Time end = bytes[n - 1].start + bytes[n - 1].charNs;
  const host::Time charNs = bytes[0].charNs;
  // The frame before never found room in time: the master has moved on.
  dropRest();
  // A new frame on our own pseudo-terminal: requests a slave program never
  // read (none was attached) would otherwise pile up and greet the next one
  // it attaches. A live slave read them long ago: the master moves on only
  // after a reply or a timeout.
  const bool frameStart = txFrames_.beginsFrame(start);
  if (frameStart) txFrames_.close();
  // A write call's bytes are back to back: its first and last byte say
  // where it stands on the line.
  txFrames_.add(start, charNs, false);
  if (n > 1) txFrames_.add(end - charNs, charNs, false);
  // A live slave read them long ago: whatever came back since the frame
  // before says someone reads, and the discard (a system call) is skipped.
  if (device_->isOwnPty() && frameStart && !heardSinceFrame_) device_->discardUnreadBySlave();
  if (frameStart) heardSinceFrame_ = false;
  txEnd_ = end;
  ++txFrame_;
  // On a bus where nothing comes back no byte arrives to clear them.
  forgetExpiredEchoes();
  txRest_.clear();
  for (size_t i = 0; i < n; ++i) txRest_.push_back(bytes[i].value);
  tellWritten(bytes, n);
  writeRest();
}

void TtyEndpoint::tellWritten(const host::LineByte* bytes, size_t n) const {
  // The write call comes now, which on a busy machine is later than the
  // frame's instant on the model's line: what the device got is told as it
  // was handed over, the bytes back to back from there, as its UART (or
  // the pty) takes them. Never before the model's instant, nor before the
  // firmware's now (the end of a run stopped while it was ahead).
  host::Simulation& sim = host::Simulation::get();
  const host::Time at = std::max({sim.wallClock(), sim.now(), bytes[0].start});
  const host::Time late = at - bytes[0].start;
  for (size_t i = 0; i < n; ++i) {
    host::LineByte b = bytes[i];
    b.start += late;
    host::notifyByte(b);
  }
  // What the device sends now ends that much later on its line too, and a
  // slave answers only after it: a reply (which a pseudo-terminal delivers
  // at once) lands no earlier, so the log never has it inside its request,
  // and the next request keeps its silence after it.
  if (late > 0) host::uart(uartIndex_).deviceSendingUntil(bytes[n - 1].start + bytes[n - 1].charNs + late);
}

void TtyEndpoint::writeRest() {
  size_t done = 0;
  while (done < txRest_.size() && !gone_) {
    const ssize_t w = ::write(device_->fd(), txRest_.data() + done, txRest_.size() - done);
    if (w > 0) {
      if (echo_) {
        // Only what went out can come back; late, if it went out late.
        const host::Time from = std::max(txEnd_, host::Simulation::get().now());
        for (ssize_t i = 0; i < w; ++i) echoes_.push_back(Echo{txRest_[done + i], from + kEchoWaitNs, txFrame_});
      }
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    vanished(w < 0 ? errorText(errno) : "write failed");
    return;
  }
  txRest_.erase(txRest_.begin(), txRest_.begin() + static_cast<long>(done));
  // The device takes bytes again: the spell of drops before is over.
  if (txRest_.empty()) reportDropped();
}

void TtyEndpoint::dropRest() {
  if (txRest_.empty()) return;
  // Nobody takes bytes off the line: they are lost, as on a wire.
  droppedTx_ += txRest_.size();
  droppedSpell_ += txRest_.size();
  txRest_.clear();
  if (!toldDropped_) {
    // A person may be missing text, or wondering why the slave is silent:
    // say so, once.
    toldDropped_ = true;
    fprintf(stderr, "korvane: %s '%s': not being read: %s dropped\n", option_.c_str(), device_->name().c_str(),
            uartIndex_ == kConsoleUart ? "console text" : "requests");
  }
}

void TtyEndpoint::finish() {
  dropRest();
  reportDropped();
  if (echo_ && echoMismatches_) {
    fprintf(stderr, "korvane: %s '%s': --bus-echo: %llu bytes came back different from what was sent\n",
            option_.c_str(), device_->name().c_str(), static_cast<unsigned long long>(echoMismatches_));
  }
  // Bytes this device delivered too fast, not yet in a once-a-second line.
  host::uart(uartIndex_).reportOverrunsNow();
  // Last, since nothing more is written: also on a firmware halt, whose
  // _exit runs no destructor and no exit handler.
  device_->restoreSettings();
}

short TtyEndpoint::pollEvents() const { return txRest_.empty() ? POLLIN : POLLIN | POLLOUT; }

void TtyEndpoint::reportDropped() {
  if (!droppedSpell_) return;
  if (droppedHook_) droppedHook_(host::Simulation::get().now(), droppedSpell_);
  droppedSpell_ = 0;
}

void TtyEndpoint::onReadable() { onReady(POLLIN); }

void TtyEndpoint::onReady(short revents) {
  if (gone_) return;
  if (!txRest_.empty()) writeRest();
  if (gone_) return;
  host::Uart& uart = host::uart(uartIndex_);
  uint8_t buf[kReadChunkBytes];
  for (int reads = 0;; ++reads) {
    // Back soon: the descriptor is still readable, so the next poll returns at once.
    if (reads == kReadsPerWake) return;
    const ssize_t n = ::read(device_->fd(), buf, sizeof buf);
    if (n > 0) {
      heardSinceFrame_ = true;
      for (ssize_t i = 0; i < n; ++i) {
        if (!device_->marksErrors()) {
          deliver(uart, buf[i], false);
          continue;
        }
        const MarkedInput::Char c = marks_.push(buf[i]);
        if (c.ready) deliver(uart, c.value, c.lineError);
      }
      // A terminal hands over all it holds, up to the size asked for: a
      // shorter read emptied it, and what comes next wakes the loop again.
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) {
      // A terminal reads end-of-file only once it has been hung up.
      vanished("hung up");
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    vanished(errorText(errno));
    return;
  }
  // A hang-up shows in what the wait reported; bytes that came with it
  // were taken first.
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    pollfd p{device_->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      vanished(p.revents & POLLHUP ? "hung up" : "device error");
    }
  }
}

void TtyEndpoint::deliver(host::Uart& uart, uint8_t value, bool lineError) {
  forgetExpiredEchoes();
  if (!echoes_.empty()) {
    const Echo e = echoes_.front();
    echoes_.pop_front();
    const bool same = e.value == value && !lineError;
    echoChecked(e, true, same);
    if (same) return;
    // What came back is not what we sent: the bus garbled it (a collision,
    // noise). The port sees a character with a line error, as the board's
    // UART would report a damaged one, never a good byte.
    ++echoMismatches_;
    lineError = true;
  }
  uart.receivedNow(value, lineError);
}

void TtyEndpoint::forgetExpiredEchoes() {
  const host::Time now = host::Simulation::get().now();
  while (!echoes_.empty() && echoes_.front().until < now) {
    const Echo e = echoes_.front();
    echoes_.pop_front();
    echoChecked(e, false, false);
  }
}

void TtyEndpoint::echoChecked(const Echo& e, bool came, bool same) {
  if (e.frame != echoCheck_.frame) {
    judgeEcho();
    echoCheck_ = EchoCheck{e.frame, 0, 0, 0};
  }
  ++echoCheck_.expected;
  if (came) ++(same ? echoCheck_.matched : echoCheck_.differed);
  // The frame's last echo byte: judge it now, not at the next frame.
  if (echoes_.empty() || echoes_.front().frame != e.frame) judgeEcho();
}

void TtyEndpoint::judgeEcho() {
  const EchoCheck c = echoCheck_;
  echoCheck_ = EchoCheck{};
  if (!c.expected) return;
  if (c.matched == c.expected) {
    noEchoStreak_ = 0;
    return;
  }
  // Fewer bytes came than were sent, and not the same ones: a reply, not
  // an echo. A silent bus (nothing came) and an echo garbled whole say
  // nothing either way.
  if (!c.differed || c.matched + c.differed == c.expected) return;
  if (++noEchoStreak_ < kNoEchoRequests || toldNoEcho_) return;
  toldNoEcho_ = true;
  fprintf(stderr, "korvane: %s '%s': no echo of the last %d requests, other bytes instead: drop --bus-echo: the "
          "adapter does not echo\n", option_.c_str(), device_->name().c_str(), kNoEchoRequests);
}

bool TtyEndpoint::inputAwaited() const {
  const HardwareSerial* port = serialPort(uartIndex_);
  return !gone_ && port && port->readerWaiting();
}

host::Time TtyEndpoint::earliestLanding() const { return host::uart(uartIndex_).earliestLanding(); }

void TtyEndpoint::fatal(const std::string& what) {
  if (gone_) return;
  gone_ = true;
  fflush(stdout);
  fprintf(stderr, "korvane: %s '%s': %s\n", option_.c_str(), device_->name().c_str(), what.c_str());
  host::Simulation& sim = host::Simulation::get();
  sim.removeInputSource(this);
  sim.fail(1);
}

}  // namespace tty
