// A register fake of the MSP432P401R for the drivers' unit tests: the
// eUSCI_A UART registers, the digital I/O ports and the NVIC enable and
// priority registers, so the drivers can run off the chip, fast and with a
// test in control of every character.
//
// The chip's behaviour is modelled once, by QEMU's msp-exp432p401r machine
// (qemu/), which runs the real image. This fake holds only rules the
// machine also has and tests/qemu/machine_test.py checks on it, row by row:
//  - format and divisor registers change only while UCSWRST holds the
//    module; setting UCSWRST clears IE, RXIFG and the error flags and sets
//    TXIFG (rows uart-swrst, uart-held-rules);
//  - TXBUF takes a byte only while TXIFG is up and the module is released;
//    a double-buffered transmitter moves it to the line through a shift
//    register (uart-tx, uart-held-rules);
//  - a received character sets RXIFG, or raises UCOE if RXBUF was still
//    unread (uart-rx, uart-overrun); a framing error is flagged and, unless
//    UCRXEIE is set, the character is thrown away without RXIFG; likewise a
//    break without UCBRKIE (uart-rx-errors); reading RXBUF clears RXIFG and
//    the error flags (uart-rx, uart-overrun);
//  - IE and IFG writes while UCSWRST holds the module are lost (uart-swrst);
//  - reading UCAxIV clears the flag it reports (uart-iv);
//  - characters move only through pins routed to the module, PxSEL1:PxSEL0
//    = 01 (uart-pins);
//  - ISER enables and 3-bit IPR priorities (nvic); the rate BRW and MCTLW
//    give at SMCLK = 3 MHz (uart-rate).
// What the fake adds is observation, not behaviour: it can start from the
// port values a previous program may have left, and it keeps each port
// pin's history as the outside would see it (driven low or high, pulled,
// floating, given to a module), so that a level a pin shows only between
// two writes shows too. Timing, access sizes and everything else are the
// machine's to check, with the real image on it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace model {

struct Access {
  bool write;
  uint32_t address;
  uint32_t value;
  int width;  // bytes
};

// What a UART's registers say about the line, read the way the module does.
struct LineSettings {
  bool fromSmclk;
  int dataBits;
  bool parity;
  int stopBits;
  bool lsbFirst;
  bool uartMode;  // asynchronous, plain UART (no multiprocessor or auto-baud mode)
  double baud;    // at SMCLK = 3 MHz, averaged over the UCBRS pattern
};

// How the digital I/O ports start. Power-on: every register 0. Left over:
// every pin an input with OUT high and its resistor on (so pulled up), low
// drive strength, and the serial pins of P1 and P3 on a secondary function
// (PxSEL1 set).
enum class Start { PowerOn, LeftOver };

// A port pin as the outside sees it.
enum PinState : char {
  kDrivenLow = '0',
  kDrivenHigh = '1',
  kPulledUp = 'u',
  kPulledDown = 'd',
  kFloating = 'z',
  kModule = 'f',  // PxSEL1:PxSEL0 not 00: a module has the pin
};

class Msp432 {
 public:
  static constexpr int kUarts = 2;  // 0: eUSCI_A0 (P1.2/P1.3), 1: eUSCI_A2 (P3.2/P3.3)
  static constexpr uint16_t kErrFraming = 1u << 6;
  static constexpr uint16_t kErrBreak = 1u << 3;

  static Msp432& get();
  void reset(Start start = Start::PowerOn);  // empty logs

  // ---- what the line does ----
  // A character arrives on RXD with the given error flags (0 = clean).
  void receive(int uart, uint8_t byte, uint16_t errors = 0);
  // The character in the shift register has left; the next one moves in.
  void finishCharacter(int uart);
  bool transmitterIdle(int uart) const;
  // The NVIC line is enabled and an enabled flag is up.
  bool interruptPending(int uart) const;

  // ---- what a test inspects ----
  LineSettings settings(int uart) const;
  const std::vector<uint8_t>& line(int uart) const { return uarts_[uart].line; }
  int txbufWrites(int uart) const { return uarts_[uart].txbufWrites; }
  uint8_t portRegister(int port, uint32_t offset) const;
  uint16_t uartRegister(int uart, uint32_t offset) const;
  bool irqEnabled(uint32_t irq) const { return (iser_[irq / 32] >> (irq % 32)) & 1u; }
  uint8_t irqPriority(uint32_t irq) const { return ipr_[irq]; }
  const std::vector<std::string>& violations() const { return violations_; }
  const std::vector<Access>& accesses() const { return accesses_; }
  // Every state the pin has been in since the reset, in order (PinState
  // letters), the current one last.
  const std::string& pinHistory(int port, int bit) const { return pinHistory_[port][bit]; }

  // ---- the bus (mmio.h forwards here) ----
  uint32_t read(uint32_t address, int width);
  void write(uint32_t address, uint32_t value, int width);

 private:
  struct Uart {
    uint32_t base;
    uint32_t irq;
    int port;
    uint8_t rxMask;
    uint8_t txMask;
    uint16_t ctlw0;
    uint16_t ctlw1;
    uint16_t brw;
    uint16_t mctlw;
    uint16_t statw;
    uint16_t rxbuf;
    uint16_t txbuf;
    uint16_t ie;
    uint16_t ifg;
    bool shiftFull;
    uint8_t shift;
    bool holdingFull;
    int txbufWrites;
    std::vector<uint8_t> line;
  };

  Uart* uartAt(uint32_t address, uint32_t* offset);
  bool routed(const Uart& u, uint8_t mask) const;
  void enterReset(Uart& u);
  void startShift(Uart& u);
  void violation(const std::string& what);
  PinState pinState(int port, int bit) const;
  void notePins(int port);

  Uart uarts_[kUarts];
  uint8_t dio_[0x100];
  uint32_t iser_[2];
  uint8_t ipr_[64];
  std::vector<std::string> violations_;
  std::vector<Access> accesses_;
  std::string pinHistory_[11][8];  // [port 1..10][bit]
};

}  // namespace model
