// What each platform provides beneath the portable board code. Nothing above
// board/ includes this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/core/kernel.h"

namespace port {

// ---- clock and scheduling ----
kernel::Time now();
// A reading of now()'s clock cheap enough for every interrupt, in the
// port's own units (the Cortex-M boards: core cycles, without the 64-bit
// division that makes nanoseconds of them); stampTime converts, when
// asked. On the chip a handler's cycles decide which task goes first at a
// shared instant, and the emulated consoles must match the host's byte for
// byte: a handler takes a stamp and leaves the conversion to the reader.
using Stamp = uint64_t;
Stamp stamp();
kernel::Time stampTime(Stamp s);
// Prepares a task's context; false if no stack can be had.
bool initTask(kernel::Task& task, void* stack, size_t stackSize);
// The running task has blocked or queued itself: run whatever is next.
void reschedule();
// A task of higher priority than the running one became ready.
void requestPreemption();
// The earliest deadline may have moved: a tickless timer re-arms here.
void deadlineChanged(kernel::Time earliest);
// Runs the first task; on the host it returns when the run ends.
void startScheduler();
[[noreturn]] void halt(const char* why);

// Masks the interrupts that touch kernel and driver state (nothing on the host).
// The platform's port_inline.h may define the two halves inline.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  [[maybe_unused]] uint32_t saved_;  // the interrupt mask to restore (unused on the host)
};

// ---- serial ----
// Opens the UART at 8N1; false if the rate cannot be produced.
bool uartOpen(uint8_t index, uint32_t baud);
// Starts sending n bytes; the port calls HardwareSerial::onTransmitDone once
// the last one is in the transmitter, saying when that byte will have left
// the line. buf stays valid until then, and no other call for this UART
// comes before it (the port's write lock). The port calls
// HardwareSerial::onReceive as each received character's stop bit ends.
void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n);
// A task is about to find out, without waiting, whether a byte has come in.
// Inline in port_inline.h: on the chip nothing to do, since the interrupt
// put every received byte in the buffer as it came.
inline void uartBeforeEmptyCheck(uint8_t index);
// A task would now wait for a byte until `deadline`, and is the only one
// waiting for this UART's. A port whose clock is its own (the host in
// virtual time) may move it on to the next byte's step here, when nothing
// else would happen before, and return true: look at the buffer again. The
// task wants `wanted` bytes, each after the first within gapNs of the one
// before: the port may go on to land the next ones the same way, up to
// that count, as the task's own reads would have. On the chip, false:
// bytes come by interrupt.
inline bool uartStepInPlace(uint8_t index, kernel::Time deadline, size_t wanted, kernel::Time gapNs);

// The running task would now sleep until `deadline`. A port whose clock is
// its own (the host in virtual time) may move it there in place, when the
// task would be the next to run anyway, and return true: the sleep is over.
// On the chip, false.
inline bool sleepInPlace(kernel::Time deadline);

// ---- pins ----
// Drives a pin; mode is one of the wiring modes, level 0 or 1.
void pinApply(uint8_t pin, uint8_t mode, uint8_t level);
// Every port pin an output driven low.
void boardInit();

}  // namespace port

#include "port_inline.h"
