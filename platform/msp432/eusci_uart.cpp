#include "eusci_uart.h"

#include "board/core/port.h"
#include "mmio.h"
#include "msp432_registers.h"
#include "platform/cortex-m/scs.h"

namespace msp432 {
namespace {

using namespace eusci;

struct UartWiring {
  uint32_t base;
  uint32_t irq;
  uint8_t port;    // digital I/O port of both pins
  uint8_t rxMask;  // pin bits in that port
  uint8_t txMask;
};

constexpr UartWiring kWiring[kUartCount] = {
    {kA0Base, kA0Irq, 1, 1u << 2, 1u << 3},  // Serial: P1.2 / P1.3
    {kA2Base, kA2Irq, 3, 1u << 2, 1u << 3},  // Serial1: P3.2 / P3.3
};

// Divisors for BRCLK = SMCLK = 3 MHz with 16x oversampling: N = 3e6 / baud,
// BRW = N / 16, UCBRF = the sixteenths left over, UCBRS from frac(N).
struct BaudSetting {
  uint32_t baud;
  uint16_t brw;
  uint16_t mctlw;
};

constexpr BaudSetting kBaudSettings[] = {
    {9600, 19, 0x5581},   // N = 312.5: 16 * 19 + 8, UCBRS 0x55 adds the half
    {115200, 1, 0x00A1},  // N = 26.04: 16 * 1 + 10, UCBRS 0
};

// One 8N1 character, 10 bits, on the line: the rates above are whole tens
// of baud, so one 32-bit division gives it within a nanosecond.
uint32_t charNsAt(uint32_t baud) { return 1000000000u / (baud / 10u); }

// With both error-interrupt enables set, every character (good, erroneous
// or a break) sets RXIFG, so the error flags read with it belong to it.
// Without them an erroneous character is dropped silently but its flags
// stay up and would condemn the next good one.
constexpr uint16_t kCtlw0Operating = kCtlw0SselSmclk | kCtlw0RxeIe | kCtlw0BrkIe;

// The transmitter is double-buffered: TXBUF, then the shift register. The
// driver sees TXIFG, raised as TXBUF moves into the shift register, that
// is, as a character starts on the line; so it knows when the last byte
// of a write will have ended only by working it out (uartInterrupt).
struct TxState {
  const uint8_t* next;
  size_t left;
  uint32_t charNs;  // one character on the line
};

bool gOpen[kUartCount];
TxState gTx[kUartCount];

uint32_t reg(uint8_t index, uint32_t offset) { return kWiring[index].base + offset; }

}  // namespace

bool uartOpen(uint8_t index, uint32_t baud) {
  if (index >= kUartCount) return false;
  const BaudSetting* setting = nullptr;
  for (const BaudSetting& s : kBaudSettings) {
    if (s.baud == baud) setting = &s;
  }
  if (!setting) return false;
  const UartWiring& w = kWiring[index];

  // Format and divisors may only change while the module is held in reset.
  mmio::set16(reg(index, kCtlw0), kCtlw0Swrst);
  mmio::write16(reg(index, kCtlw0), kCtlw0Operating | kCtlw0Swrst);
  mmio::write16(reg(index, kBrw), setting->brw);
  mmio::write16(reg(index, kMctlw), setting->mctlw);

  // Primary module function (SEL1:SEL0 = 01). TXD an output and RXD an
  // input, which is right whether or not the module overrides PxDIR.
  const uint8_t both = static_cast<uint8_t>(w.rxMask | w.txMask);
  mmio::set8(dio::reg(w.port, dio::kSel0), both);
  mmio::clear8(dio::reg(w.port, dio::kSel1), both);
  mmio::set8(dio::reg(w.port, dio::kDir), w.txMask);
  mmio::clear8(dio::reg(w.port, dio::kDir), w.rxMask);

  gTx[index] = TxState{nullptr, 0, charNsAt(baud)};
  mmio::clear16(reg(index, kCtlw0), kCtlw0Swrst);
  // TXIFG is up from here on; TXIE is set only while bytes are queued.
  mmio::clear16(reg(index, kIfg), kRxIfg);
  mmio::set16(reg(index, kIe), kRxIfg);

  mmio::write8(scs::kNvicIpr0 + w.irq, scs::kIrqPriority);
  mmio::write32(scs::kNvicIser0 + 4 * (w.irq / 32), 1u << (w.irq % 32));
  gOpen[index] = true;
  return true;
}

bool uartIsOpen(uint8_t index) { return index < kUartCount && gOpen[index]; }

void uartStartWrite(uint8_t index, const uint8_t* buf, size_t n) {
  if (n == 0) {
    uartTransmitDone(index, port::stamp(), 0);
    return;
  }
  port::CriticalSection cs;
  TxState& tx = gTx[index];
  tx.next = buf;
  tx.left = n;
  // TXIFG is already up while TXBUF is empty: the interrupt follows at once.
  mmio::set16(reg(index, kIe), kTxIfg);
}

void uartInterrupt(uint8_t index) {
  // Flags are read directly rather than through UCAxIV, whose read clears
  // the flag it reports: a TXIFG cleared that way with nothing to send
  // would never come back for the next write.
  const uint16_t ifg = mmio::read16(reg(index, kIfg));
  if (ifg & kRxIfg) {
    // STATW first: reading RXBUF clears the error flags along with RXIFG.
    const uint16_t status = mmio::read16(reg(index, kStatw));
    const uint8_t byte = static_cast<uint8_t>(mmio::read16(reg(index, kRxbuf)));
    uartReceived(index, byte, (status & kStatwLineErrors) != 0);
  }
  if ((ifg & kTxIfg) && (mmio::read16(reg(index, kIe)) & kTxIfg)) {
    TxState& tx = gTx[index];
    if (tx.left == 0) {
      mmio::clear16(reg(index, kIe), kTxIfg);  // nothing queued: stay quiet
    } else {
      mmio::write16(reg(index, kTxbuf), *tx.next++);
      if (--tx.left == 0) {
        // The last byte is in TXBUF: the writer may go on (and reuse buf).
        // The TXIFG serviced here rose as the byte before it moved into the
        // shift register, so that one ends within a character from now and
        // this one a character later: two characters at most. For a
        // write's only byte on an idle line that is one too many, and
        // interrupt latency adds a few cycles: the safe side for the
        // silence a request keeps. Only a cheap stamp is taken here;
        // HardwareSerial converts it when asked.
        mmio::clear16(reg(index, kIe), kTxIfg);
        uartTransmitDone(index, port::stamp(), 2 * kernel::Time{tx.charNs});
      }
    }
  }
  // Anything still flagged keeps the interrupt pending and brings us back.
}

void uartWritePolled(uint8_t index, const char* text) {
  if (!uartIsOpen(index)) return;
  mmio::clear16(reg(index, kIe), kTxIfg);
  for (; *text; ++text) {
    // Bounded: at 9600 baud a character takes about 3100 cycles.
    for (uint32_t spin = 0; spin < 100000 && !(mmio::read16(reg(index, kIfg)) & kTxIfg); ++spin) {
    }
    mmio::write16(reg(index, kTxbuf), static_cast<uint8_t>(*text));
  }
}

}  // namespace msp432
