// The MSP432 board beneath the portable services: serial ports, pins and
// the board's interrupt handlers.
#include "board/core/port.h"
#include "board/serial.h"
#include "board_hooks.h"
#include "eusci_uart.h"
#include "gpio.h"

namespace msp432 {

void uartReceived(uint8_t index, uint8_t byte, bool lineError) { serialPort(index)->onReceive(byte, lineError); }

void uartTransmitDone(uint8_t index, uint64_t since, kernel::Time lineBusyNs) {
  serialPort(index)->onTransmitDone(since, lineBusyNs);
}

}  // namespace msp432

namespace port {

bool uartOpen(uint8_t index, uint32_t baud) { return msp432::uartOpen(index, baud); }

void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n) { msp432::uartStartWrite(index, buf, n); }

void pinApply(uint8_t pin, uint8_t mode, uint8_t level) { msp432::gpioApply(pin, mode, level); }

void boardInit() { msp432::gpioInitAllLow(); }

}  // namespace port

namespace bsp {

void schedulerStarting() {}

void haltReport(const char* why) {
  msp432::uartWritePolled(0, "\r\nkorvane: halted: ");
  msp432::uartWritePolled(0, why);
  msp432::uartWritePolled(0, "\r\n");
}

}  // namespace bsp

extern "C" void EUSCIA0_IRQHandler() { msp432::uartInterrupt(0); }
extern "C" void EUSCIA2_IRQHandler() { msp432::uartInterrupt(1); }
