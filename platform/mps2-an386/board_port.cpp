// The emulated board beneath the portable services: serial ports, pins
// observed on UART2, bounded runs and halts through semihosting, and the
// board's interrupt handlers.
#include "board/board.h"
#include "board/core/kernel.h"
#include "board/core/port.h"
#include "board/serial.h"
#include "board_hooks.h"
#include "clock.h"
#include "cmsdk_uart.h"
#include "semihosting.h"
#include "stacks.h"

namespace {

constexpr uint32_t kHaltExitStatus = 3;  // as the host build's halt
constexpr size_t kCommandLineBytes = 128;

uint8_t gGreenLed = LOW;

// Decimal digits of v into out (at least 11 bytes); returns the end.
char* formatUnsigned(char* out, uint32_t v, int minDigits) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < minDigits) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* append(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// "<seconds>.<microseconds> " of the firmware clock.
char* appendTimestamp(char* out) {
  const uint64_t us = port::now() / 1000u;
  out = formatUnsigned(out, static_cast<uint32_t>(us / 1000000u), 1);
  *out++ = '.';
  out = formatUnsigned(out, static_cast<uint32_t>(us % 1000000u), 6);
  *out++ = ' ';
  return out;
}

// Static, so that reporting the stacks' use does not add to it.
char gReportLine[160];
char gCommandLine[kCommandLineBytes];

void reportStacksAndExit(kernel::Time) {
  char* const line = gReportLine;
  char* p = append(line, "korvane: run ended; stack bytes used:");
  for (int i = 0; i < kernel::taskCount(); ++i) {
    const kernel::Task* t = kernel::taskAt(i);
    p = append(p, " ");
    p = append(p, t->name);
    p = append(p, "=");
    p = formatUnsigned(p, static_cast<uint32_t>(cm::stackUsed(*t)), 1);
    p = append(p, "/");
    p = formatUnsigned(p, static_cast<uint32_t>(t->stackSize), 1);
  }
  p = append(p, " main=");
  p = formatUnsigned(p, static_cast<uint32_t>(cm::mainStackUsed()), 1);
  p = append(p, "/");
  p = formatUnsigned(p, static_cast<uint32_t>(cm::mainStackBytes()), 1);
  p = append(p, "\n");
  *p = '\0';
  semihosting::write(line);
  semihosting::exit(0);
}

// "--seconds N" on the semihosting command line bounds the run.
uint32_t runSeconds(const char* cmdline) {
  const char* key = "--seconds";
  for (const char* p = cmdline; *p; ++p) {
    const char* k = key;
    const char* q = p;
    while (*k && *q == *k) ++k, ++q;
    if (*k) continue;
    while (*q == ' ' || *q == '=') ++q;
    uint32_t v = 0;
    while (*q >= '0' && *q <= '9') v = v * 10 + static_cast<uint32_t>(*q++ - '0');
    return v;
  }
  return 0;
}

}  // namespace

namespace mps2 {

void uartReceived(uint8_t index, uint8_t byte, bool lineError) { serialPort(index)->onReceive(byte, lineError); }

void uartTransmitDone(uint8_t index, uint64_t since, kernel::Time lineBusyNs) {
  serialPort(index)->onTransmitDone(since, lineBusyNs);
}

}  // namespace mps2

namespace port {

bool uartOpen(uint8_t index, uint32_t baud) { return mps2::uartOpen(index, baud); }

void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n) { mps2::uartStartWrite(index, buf, n); }

void pinApply(uint8_t pin, uint8_t mode, uint8_t level) {
  (void)mode;
  if (pin != GREEN_LED || level == gGreenLed) return;
  gGreenLed = level;
  char line[40];
  char* p = appendTimestamp(line);
  p = append(p, level ? "led on\n" : "led off\n");
  *p = '\0';
  mps2::observe(line);
}

void boardInit() {
  // Every pin low: the green LED (the only pin with a meaning here) starts
  // off, and a change is reported only when it is driven high.
  gGreenLed = LOW;
}

}  // namespace port

namespace bsp {

void schedulerStarting() {
  if (!semihosting::commandLine(gCommandLine, sizeof gCommandLine)) return;
  const uint32_t seconds = runSeconds(gCommandLine);
  if (seconds > 0) cm::alarmSet(cm::kAlarmBoard2, kernel::msToNs(uint64_t{seconds} * 1000u), &reportStacksAndExit);
}

void haltReport(const char* why) {
  semihosting::write("korvane: halted: ");
  semihosting::write(why);
  semihosting::write("\n");
  semihosting::exit(kHaltExitStatus);
}

}  // namespace bsp

extern "C" void UART0RX_IRQHandler() { mps2::uartRxInterrupt(0); }
extern "C" void UART1RX_IRQHandler() { mps2::uartRxInterrupt(1); }
