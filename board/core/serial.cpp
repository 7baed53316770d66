#include "board/serial.h"

#include <limits.h>

#include "board/core/port.h"

HardwareSerial Serial(0);
HardwareSerial Serial1(1);

HardwareSerial* serialPort(uint8_t index) {
  switch (index) {
    case 0: return &Serial;
    case 1: return &Serial1;
    default: return nullptr;
  }
}

size_t Stream::readBytes(uint8_t* buf, size_t n) {
  size_t left = n;
  while (left > 0) {
    const int c = timedRead(timeoutMs_, left);
    if (c < 0) break;
    *buf++ = static_cast<uint8_t>(c);
    --left;
  }
  return n - left;
}

void HardwareSerial::begin(unsigned long baud) {
  if (open_) return;
  if (!port::uartOpen(index_, static_cast<uint32_t>(baud))) return;
  baud_ = baud;
  open_ = true;
}

size_t HardwareSerial::write(uint8_t b) { return write(&b, 1); }

// Every wait below tests its condition under the same critical section that
// queues the task (kernel::waitUnless): on the chip the interrupt that makes
// it true may come between a plain test and the wait, and its wake-up would
// be lost.

bool HardwareSerial::lockFreeOrMine(const void* self) {
  const kernel::Task* owner = static_cast<const HardwareSerial*>(self)->lockOwner_;
  return owner == nullptr || owner == kernel::current();
}

bool HardwareSerial::transmitted(const void* self) { return !static_cast<const HardwareSerial*>(self)->txBusy_; }

bool HardwareSerial::byteWaiting(const void* self) { return static_cast<const HardwareSerial*>(self)->rxCount_ > 0; }

void HardwareSerial::acquireLock() {
  kernel::Task* self = kernel::current();
  for (;;) {
    {
      port::CriticalSection cs;
      if (!lockOwner_) lockOwner_ = self;
      if (lockOwner_ == self) return;
    }
    kernel::waitUnless(&lockWaiters_, kernel::kForever, &HardwareSerial::lockFreeOrMine, this);
  }
}

void HardwareSerial::releaseLock() {
  // Straight to the longest waiter, so writers take turns in arrival order.
  port::CriticalSection cs;
  lockOwner_ = kernel::wakeOne(&lockWaiters_);
}

size_t HardwareSerial::write(const uint8_t* buf, size_t n) {
  if (!open_) return 0;
  if (n == 0) return 0;
  // The lock keeps one call's bytes contiguous on the line.
  acquireLock();
  txBusy_ = true;
  port::uartStartWrite(index_, buf, n);
  while (!transmitted(this)) {
    kernel::waitUnless(&txWaiters_, kernel::kForever, &HardwareSerial::transmitted, this);
  }
  releaseLock();
  return n;
}

void HardwareSerial::onTransmitDone(uint64_t since, kernel::Time lineBusyNs) {
  txSince_ = since;
  txBusyNs_ = lineBusyNs;
  txAny_ = true;
  txBusy_ = false;
  kernel::wakeOne(&txWaiters_);
}

int HardwareSerial::available() {
  if (!open_) return 0;
  port::uartBeforeEmptyCheck(index_);
  port::CriticalSection cs;
  return rxCount_ > 0 ? 1 : 0;
}

int HardwareSerial::takeByte() {
  const uint8_t b = rx_[rxHead_];
  rxHead_ = static_cast<uint8_t>((rxHead_ + 1) % kRxBufferBytes);
  --rxCount_;
  return b;
}

int HardwareSerial::read() {
  if (!open_) return 0;
  for (;;) {
    {
      port::CriticalSection cs;
      if (rxCount_ > 0) return takeByte();
    }
    kernel::waitUnless(&rxWaiters_, kernel::kForever, &HardwareSerial::byteWaiting, this);
  }
}

int HardwareSerial::timedRead(unsigned long ms, size_t wanted) {
  if (!open_) return -1;
  const kernel::Time gapNs = kernel::msToNs(ms);
  const kernel::Time deadline = port::now() + gapNs;
  bool waiting = true;
  for (;;) {
    {
      port::CriticalSection cs;
      if (rxCount_ > 0) return takeByte();
    }
    // The wait timed out; a byte that landed together with the deadline
    // was taken above.
    if (!waiting) return -1;
    // A byte on its way that lands before anything else happens: no need
    // to wait in the queue for it (another reader would be woken first).
    // The port may land the next ones of those wanted with it, when each
    // would have landed in place within gapNs of the one before.
    if (!rxWaiters_.head && port::uartStepInPlace(index_, deadline, wanted, gapNs)) continue;
    waiting = kernel::waitUnless(&rxWaiters_, deadline, &HardwareSerial::byteWaiting, this);
  }
}

int HardwareSerial::peek() {
  if (!open_) return -1;
  port::uartBeforeEmptyCheck(index_);
  port::CriticalSection cs;
  return rxCount_ > 0 ? rx_[rxHead_] : -1;
}

void HardwareSerial::flush() {}

unsigned long HardwareSerial::quietMicros() {
  if (!open_) return ULONG_MAX;
  port::uartBeforeEmptyCheck(index_);
  const kernel::Time now = port::now();
  bool rxAny;
  bool txAny;
  uint64_t rxEnd;
  uint64_t txSince;
  kernel::Time txBusyNs;
  {
    port::CriticalSection cs;
    rxAny = rxAny_;
    txAny = txAny_;
    rxEnd = rxEnd_;
    txSince = txSince_;
    txBusyNs = txBusyNs_;
  }
  if (!rxAny && !txAny) return ULONG_MAX;
  // A received byte may end before a sent one still on the line (a far end
  // talking over us): the line is quiet only once both are over.
  kernel::Time end = rxAny ? port::stampTime(rxEnd) : 0;
  if (txAny) {
    const kernel::Time txEnd = port::stampTime(txSince) + txBusyNs;
    if (txEnd > end) end = txEnd;
  }
  if (now <= end) return 0;
  const uint64_t us = (now - end) / 1000u;
  return us > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(us);
}

void HardwareSerial::onReceive(uint8_t byte, bool lineError) {
  if (open_) {
    rxEnd_ = port::stamp();
    rxAny_ = true;
  }
  if (!open_ || lineError || rxCount_ == kRxBufferBytes) {
    ++dropped_;
    return;
  }
  rx_[(rxHead_ + rxCount_) % kRxBufferBytes] = byte;
  ++rxCount_;
  kernel::wakeOne(&rxWaiters_);
}

void HardwareSerial::reset() {
  setTimeout(kDefaultTimeoutMs);
  open_ = false;
  txBusy_ = false;
  baud_ = 0;
  rxAny_ = false;
  txAny_ = false;
  rxEnd_ = 0;
  txSince_ = 0;
  txBusyNs_ = 0;
  rxHead_ = 0;
  rxCount_ = 0;
  dropped_ = 0;
  lockOwner_ = nullptr;
  lockWaiters_ = {};
  rxWaiters_ = {};
  txWaiters_ = {};
}
