// The host board beneath the portable services: serial ports, pins, and
// the reset and run-end steps of a host run.
#include "line/firmware_host.h"

#include "board/core/kernel.h"
#include "board/core/pins.h"
#include "board/core/port.h"
#include "board/core/random_state.h"
#include "board/core/tick.h"
#include "board/serial.h"
#include "line/uart.h"

namespace host {

namespace {
uint8_t gHostPin[pins::kPinCount];
}  // namespace

void resetFirmware(const RunLimits& limits) {
  kernel::reset();
  tick::reset();
  randomReset();
  Serial.reset();
  Serial1.reset();
  uart(0).reset();
  uart(1).reset();
  clearObservers();
  for (uint8_t& p : gHostPin) p = 0;
  Simulation::get().reset(limits);
  const WatchedPort* ports[] = {&uart(0), &uart(1)};
  Simulation::get().setWatchedPorts(ports, 2);
}

void attach(uint8_t uartIndex, Endpoint* endpoint) { uart(uartIndex).attach(endpoint); }

uint8_t pinLevel(uint8_t pin) { return pin < pins::kPinCount ? gHostPin[pin] : 0; }

void catchUpBeforeEmptyCheck(uint8_t uartIndex) {
  const Uart& u = uart(uartIndex);
  if (!u.fedByDevice()) return;
  Simulation::get().noteOutsideTask();
  // A byte read from now on lands no earlier than earliestLanding, however
  // early it came: while that is still ahead (the request is on the line,
  // or bytes read before are still landing), the look's answer is settled.
  if (u.earliestLanding() <= Simulation::get().now()) Simulation::get().catchUpWithDevices();
}

bool uartStepInPlace(uint8_t uartIndex, uint64_t deadline, size_t wanted, uint64_t gapNs) {
  return uart(uartIndex).stepInPlace(deadline, wanted, gapNs);
}

}  // namespace host

namespace port {

void boardInit() {
  for (uint8_t p = 0; p < pins::kPinCount; ++p) pinApply(p, 1, 0);
}

void pinApply(uint8_t pin, uint8_t mode, uint8_t level) {
  (void)mode;
  if (pin >= pins::kPinCount || host::gHostPin[pin] == level) return;
  host::gHostPin[pin] = level;
  host::notifyPin(pin, level, host::Simulation::get().now());
}

bool uartOpen(uint8_t index, uint32_t baud) { return host::uart(index).open(baud); }

void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n) { host::uart(index).startWrite(buf, n); }

}  // namespace port
