#include "cmsdk_uart.h"

#include "board/core/port.h"
#include "board_config.h"
#include "clock.h"
#include "scs.h"

namespace mps2 {
namespace {

constexpr uint32_t kUart0Base = 0x40004000;
constexpr uint32_t kUart1Base = 0x40005000;
constexpr uint32_t kUart2Base = 0x40006000;

constexpr uint32_t kData = 0x00;
constexpr uint32_t kState = 0x04;
constexpr uint32_t kCtrl = 0x08;
constexpr uint32_t kIntClear = 0x0C;  // INTSTATUS when read
constexpr uint32_t kBaudDiv = 0x10;

constexpr uint32_t kStateTxFull = 1u << 0;
constexpr uint32_t kStateRxFull = 1u << 1;
constexpr uint32_t kStateRxOverrun = 1u << 3;
constexpr uint32_t kCtrlTxEnable = 1u << 0;
constexpr uint32_t kCtrlRxEnable = 1u << 1;
constexpr uint32_t kCtrlRxIntEnable = 1u << 3;
constexpr uint32_t kIntRx = 1u << 1;
constexpr uint32_t kIntRxOverrun = 1u << 3;

constexpr uint32_t kBitsPerChar = 10;  // start, 8 data, stop
constexpr uint64_t kNsPerSecond = 1000000000u;

struct UartWiring {
  uint32_t base;
  uint32_t rxIrq;
  uint8_t alarm;
};

constexpr UartWiring kWiring[kUartCount] = {
    {kUart0Base, kUart0RxIrq, cm::kAlarmBoard0},
    {kUart1Base, kUart1RxIrq, cm::kAlarmBoard1},
};

struct Transmitter {
  kernel::Time charNs;
  const uint8_t* next;  // the writer's bytes not yet taken
  size_t left;
  bool holding;  // a byte waits in the (modelled) holding register
  uint8_t held;
  kernel::Time lineFreeAt;  // end of the character on the line
};

Transmitter gTx[kUartCount];

volatile uint32_t& reg(uint32_t base, uint32_t offset) { return scs::reg32(base + offset); }

void pace(uint8_t index, kernel::Time now);

void alarm0(kernel::Time now) { pace(0, now); }
void alarm1(kernel::Time now) { pace(1, now); }
constexpr cm::AlarmFn kAlarmFns[kUartCount] = {alarm0, alarm1};

// Moves bytes: writer -> holding register -> line, each character taking
// the line for charNs. The writer is released once its last byte is held.
void pace(uint8_t index, kernel::Time now) {
  port::CriticalSection cs;
  Transmitter& tx = gTx[index];
  const uint32_t base = kWiring[index].base;
  bool released = false;
  // A byte already held when we got here waited for the line: it starts the
  // moment the line frees. One handed over now to a line already idle starts
  // now, not back in the past at the end of the last character.
  bool waited = tx.holding;
  for (;;) {
    if (!tx.holding && tx.left > 0) {
      tx.held = *tx.next++;
      tx.holding = true;
      waited = false;
      released = --tx.left == 0;
    }
    if (!tx.holding || now < tx.lineFreeAt) break;
    // The character device may push back (TXFULL): try again a character later.
    if (reg(base, kState) & kStateTxFull) {
      tx.lineFreeAt = now + tx.charNs;
      break;
    }
    // Back to back with the previous character when this is its slot, even
    // if the alarm ran a little late; otherwise from now.
    const kernel::Time start = waited && now - tx.lineFreeAt < tx.charNs ? tx.lineFreeAt : now;
    reg(base, kData) = tx.held;
    tx.holding = false;
    tx.lineFreeAt = start + tx.charNs;
  }
  if (tx.holding) cm::alarmSet(kWiring[index].alarm, tx.lineFreeAt, kAlarmFns[index]);
  // The model paces every character, so it knows when the released one
  // ends: a character after the line frees if it is still held, else at
  // the end of the character now on the line, which is it.
  if (released) {
    // The model's instants are the clock's own: counted from its start
    // (stamp 0), with no clock read here to slow the interrupt.
    uartTransmitDone(index, 0, tx.holding ? tx.lineFreeAt + tx.charNs : tx.lineFreeAt);
  }
}

}  // namespace

bool uartOpen(uint8_t index, uint32_t baud) {
  if (index >= kUartCount || (baud != 9600 && baud != 115200)) return false;
  const UartWiring& w = kWiring[index];
  gTx[index] = Transmitter{};
  gTx[index].charNs = (kBitsPerChar * kNsPerSecond + baud / 2) / baud;
  reg(w.base, kBaudDiv) = bsp::kCoreClockHz / baud;
  // TX enabled before the first DATA write: QEMU wedges TXFULL otherwise.
  reg(w.base, kCtrl) = kCtrlTxEnable | kCtrlRxEnable | kCtrlRxIntEnable;
  scs::enableIrq(w.rxIrq);
  return true;
}

void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n) {
  {
    port::CriticalSection cs;
    gTx[index].next = buf;
    gTx[index].left = n;
  }
  pace(index, cm::clockNow());
}

void uartRxInterrupt(uint8_t index) {
  const uint32_t base = kWiring[index].base;
  // QEMU's receive interrupt stays up until cleared: clear it before
  // draining, so a byte landing meanwhile raises it again.
  reg(base, kIntClear) = kIntRx | kIntRxOverrun;
  while (reg(base, kState) & kStateRxFull) {
    const bool overrun = (reg(base, kState) & kStateRxOverrun) != 0;
    if (overrun) reg(base, kState) = kStateRxOverrun;
    const uint8_t byte = static_cast<uint8_t>(reg(base, kData));
    uartReceived(index, byte, overrun);  // the one line error this UART reports
  }
}

void observe(const char* text) {
  reg(kUart2Base, kCtrl) = kCtrlTxEnable;
  for (; *text; ++text) {
    for (uint32_t spin = 0; spin < 100000 && (reg(kUart2Base, kState) & kStateTxFull); ++spin) {
    }
    reg(kUart2Base, kData) = static_cast<uint8_t>(*text);
  }
}

}  // namespace mps2
