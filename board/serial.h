// Serial port service: the console port `Serial` and the field bus port
// `Serial1`. The rules (closed-port results, receive buffering and its
// discards, the write lock) are portable; each platform moves the bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/core/kernel.h"
#include "board/print.h"

class Stream : public Print {
 public:
  virtual int available() = 0;
  virtual int read() = 0;
  virtual int peek() = 0;
  virtual void flush() = 0;

  static constexpr unsigned long kDefaultTimeoutMs = 1000;

  // Per-byte wait of readBytes, in milliseconds.
  void setTimeout(unsigned long ms) { timeoutMs_ = ms; }
  unsigned long getTimeout() const { return timeoutMs_; }
  // Reads up to n bytes, each waiting at most the timeout; returns the count.
  size_t readBytes(uint8_t* buf, size_t n);

 protected:
  ~Stream() = default;
  // One byte within ms, or -1. Blocks the calling task, never the processor.
  // `wanted` counts this byte and the ones the caller will ask for next,
  // each within ms of the one before: a port may land them together.
  virtual int timedRead(unsigned long ms, size_t wanted) = 0;

 private:
  unsigned long timeoutMs_ = kDefaultTimeoutMs;
};

class HardwareSerial : public Stream {
 public:
  static constexpr size_t kRxBufferBytes = 32;

  explicit constexpr HardwareSerial(uint8_t uartIndex) : index_(uartIndex) {}

  // Opens at 8N1; rates the port cannot produce leave it closed.
  void begin(unsigned long baud);
  bool isOpen() const { return open_; }
  unsigned long baud() const { return baud_; }
  uint8_t index() const { return index_; }

  size_t write(uint8_t b) override;
  size_t write(const uint8_t* buf, size_t n) override;
  int available() override;
  int read() override;
  int peek() override;
  void flush() override;

  using Print::write;

  // Called by the port, from its receive interrupt (or event), as the
  // character's stop bit ends: a character with a line error, or one
  // arriving to a full buffer, is dropped. Either way the line was busy
  // until now (quietMicros).
  void onReceive(uint8_t byte, bool lineError);
  // Called by the port once the last byte of the current write has been
  // handed to the transmitter: that byte's stop bit will have ended on the
  // line (at the latest) lineBusyNs after `since`, a port::Stamp, which is
  // the moment of the handover for a port that must work the end out, or
  // 0, the clock's start, for one that knows the instant itself.
  void onTransmitDone(uint64_t since, kernel::Time lineBusyNs);

  // Back to the closed start-up state (host runs that restart the firmware).
  void reset();

  // How long the line has been quiet, in microseconds: since the end of the
  // last byte that crossed it in either direction, sent or received
  // (received with a line error or dropped for a full buffer included: the
  // line was busy all the same). 0 while a byte is still on the line: a
  // write returns as its last byte is handed over, up to two characters
  // before that byte ends. Saturates at ULONG_MAX, which is also the answer
  // when nothing has crossed the line since the port opened. A request on a
  // shared bus needs 3.5 characters of it first.
  unsigned long quietMicros();

  uint32_t droppedBytes() const { return dropped_; }
  // Received bytes in the buffer, not yet read.
  size_t buffered() const { return rxCount_; }
  // A task is blocked until a byte comes in.
  bool readerWaiting() const { return rxWaiters_.head != nullptr; }

 protected:
  int timedRead(unsigned long ms, size_t wanted) override;

 private:
  int takeByte();  // caller holds the critical section and knows one waits
  void acquireLock();
  void releaseLock();
  // Conditions tested by the kernel under its critical section.
  static bool lockFreeOrMine(const void* self);
  static bool transmitted(const void* self);
  static bool byteWaiting(const void* self);

  uint8_t index_;
  bool open_ = false;
  bool txBusy_ = false;
  unsigned long baud_ = 0;
  // The line's last bytes, as the interrupts noted them (quietMicros
  // converts): a received one ended at rxEnd_, a sent one ends txBusyNs_
  // after txSince_.
  bool rxAny_ = false;
  bool txAny_ = false;
  uint64_t rxEnd_ = 0;  // port::Stamp
  uint64_t txSince_ = 0;  // port::Stamp
  kernel::Time txBusyNs_ = 0;
  uint8_t rx_[kRxBufferBytes] = {};
  uint8_t rxHead_ = 0;
  uint8_t rxCount_ = 0;
  uint32_t dropped_ = 0;
  kernel::Task* lockOwner_ = nullptr;
  kernel::WaitQueue lockWaiters_{};
  kernel::WaitQueue rxWaiters_{};
  kernel::WaitQueue txWaiters_{};
};

extern HardwareSerial Serial;   // console, UART index 0
extern HardwareSerial Serial1;  // field bus, UART index 1

// The port with this UART index, or nullptr.
HardwareSerial* serialPort(uint8_t index);
