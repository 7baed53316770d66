#include "outputs/stdout_writer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "outputs/event_log.h"

namespace host {

StdoutWriter::StdoutWriter() {
  fflush(stdout);
  out_.open(1);
}

StdoutWriter::~StdoutWriter() = default;

void StdoutWriter::onByte(Uart&, const LineByte& b) {
  if (dead_) return;
  if (!out_.room() && waitForReader_) {
    if (const int err = out_.waitForRoom(1)) return failed(err);
  }
  if (!out_.room()) {
    ++droppedTotal_;
    ++droppedSpell_;
    tellOnce();
    return;
  }
  reportDropped();
  out_.append(&b.value, 1);
  last_ = b.value;
  if (paced_ && !flushDue_) {
    flushDue_ = true;
    Simulation::get().scheduleOutside(b.start, &StdoutWriter::flushDue, this);
  }
}

void StdoutWriter::onBytes(Uart& uart, const LineRun& run) {
  // Nearly every console write: it fits, no drop is left to report, and
  // nobody paces the text. What appendRun does, in one copy.
  if (run.count != 0 && run.count <= out_.room() && !dead_ && !droppedSpell_ && !paced_) {
    out_.append(run.bytes, run.count);
    last_ = run.bytes[run.count - 1];
    return;
  }
  appendRun(uart, run);
}

void StdoutWriter::appendRun(Uart& uart, const LineRun& run) {
  // What fits goes in one copy; a byte that finds the buffer full takes
  // onByte's way (wait for the reader, or drop and count).
  size_t j = 0;
  while (j < run.count && !dead_) {
    if (!out_.room()) {
      onByte(uart, run.at(j++));
      continue;
    }
    const size_t k = std::min(out_.room(), run.count - j);
    reportDropped();
    out_.append(run.bytes + j, k);
    last_ = run.bytes[j + k - 1];
    if (paced_ && !flushDue_) {
      flushDue_ = true;
      Simulation::get().scheduleOutside(run.startOf(j), &StdoutWriter::flushDue, this);
    }
    j += k;
  }
}

void StdoutWriter::sayLine(const char* text) {
  if (dead_) return;
  const size_t n = strlen(text);
  const bool newline = last_ != '\n';
  if (out_.room() < n + newline) return;
  if (newline) out_.append("\n", 1);
  out_.append(text, n);
  last_ = '\n';
  flush();
}

void StdoutWriter::flushDue(void* ctx, uint64_t) {
  auto* self = static_cast<StdoutWriter*>(ctx);
  self->flushDue_ = false;
  self->flush();
}

void StdoutWriter::onReadable() {
  if (dead_) return;
  if (out_.used()) {
    flush();
  } else if (const int err = out_.readerGone()) {
    // Ending now, not at the next console byte, keeps the loop from
    // spinning on the hang-up until then.
    failed(err);
  }
}

void StdoutWriter::flush() {
  if (dead_) return;
  if (const int err = out_.drain()) failed(err);
}

bool StdoutWriter::finish(int64_t deadlineNs) {
  // The run is over: what is buffered may wait a little for the reader,
  // but a reader that stays stalled must not keep the files from being
  // completed. What it never takes counts as dropped.
  if (!dead_) {
    if (const int err = out_.drainUntil(waitForReader_ ? -1 : deadlineNs)) failed(err);
  }
  if (out_.used() && !dead_) {
    tellOnce();
    const size_t left = out_.discard();
    droppedTotal_ += left;
    droppedSpell_ += left;
  }
  reportDropped();
  return !dead_ && droppedTotal_ == 0;
}

void StdoutWriter::tellOnce() {
  if (told_) return;
  told_ = true;
  fprintf(stderr, "korvane: standard output is not being read: console text dropped from %s s on\n",
          formatSeconds(Simulation::get().now()).c_str());
}

void StdoutWriter::reportDropped() {
  if (!droppedSpell_) return;
  if (droppedHook_) droppedHook_(Simulation::get().now(), droppedSpell_);
  droppedSpell_ = 0;
}

void StdoutWriter::failed(int err) {
  if (dead_) return;
  dead_ = true;
  out_.discard();
  fprintf(stderr, "korvane: standard output: %s\n", err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
  Simulation::get().fail(1);
}

}  // namespace host
