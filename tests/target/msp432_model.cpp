#include "msp432_model.h"

#include <stdio.h>

#include "mmio.h"

namespace model {
namespace {

// eUSCI_A register offsets and bits.
constexpr uint32_t kCtlw0 = 0x00, kCtlw1 = 0x02, kBrw = 0x06, kMctlw = 0x08, kStatw = 0x0A, kRxbuf = 0x0C,
                   kTxbuf = 0x0E, kIe = 0x1A, kIfg = 0x1C, kIv = 0x1E;
constexpr uint32_t kEusciSize = 0x20;
constexpr uint16_t kSwrst = 1u << 0, kBrkie = 1u << 4, kRxeie = 1u << 5, kSync = 1u << 8, kModeMask = 3u << 9,
                   kSpb = 1u << 11, kSevenBit = 1u << 12, kMsb = 1u << 13, kPen = 1u << 15;
constexpr uint16_t kSselShift = 6, kSselMask = 3u << kSselShift;
constexpr uint16_t kRxErr = 1u << 2, kBrk = 1u << 3, kPe = 1u << 4, kOe = 1u << 5, kFe = 1u << 6;
constexpr uint16_t kErrorFlags = kRxErr | kBrk | kPe | kOe | kFe;  // STATW bits reading RXBUF clears
constexpr uint16_t kRxIfg = 1u << 0, kTxIfg = 1u << 1;
// Bits of CTLW0 that may change while the module runs.
constexpr uint16_t kCtlw0RuntimeBits = kSwrst | (1u << 1) /* UCTXBRK */ | (1u << 2) /* UCTXADDR */ | (1u << 3);

constexpr uint32_t kDioBase = 0x40004C00;
constexpr uint32_t kDioSize = 0x100;
constexpr uint32_t kOut = 0x02, kDir = 0x04, kRen = 0x06, kSel0 = 0x0A, kSel1 = 0x0C;
constexpr int kFirstPort = 1, kLastPort = 10;
constexpr uint8_t kSerialPins = (1u << 2) | (1u << 3);  // P1.2/P1.3 and P3.2/P3.3
constexpr uint32_t kIser0 = 0xE000E100, kIser1 = 0xE000E104, kIpr0 = 0xE000E400;
constexpr double kSmclkHz = 3e6;

uint32_t dioAddress(int port, uint32_t offset) {
  return kDioBase + static_cast<uint32_t>((port - 1) / 2) * 0x20u + offset + (port % 2 == 0 ? 1u : 0u);
}

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

Msp432& Msp432::get() {
  static Msp432 m;
  return m;
}

void Msp432::reset(Start start) {
  const Uart fresh[kUarts] = {
      {0x40001000, 16, 1, 1u << 2, 1u << 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, 0, false, 0, {}},
      {0x40001800, 18, 3, 1u << 2, 1u << 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, 0, false, 0, {}},
  };
  for (int i = 0; i < kUarts; ++i) {
    uarts_[i] = fresh[i];
    uarts_[i].ctlw0 = kSwrst;  // held in reset from power-on
    uarts_[i].ifg = kTxIfg;
  }
  for (uint8_t& b : dio_) b = 0;
  if (start == Start::LeftOver) {
    for (int port = kFirstPort; port <= kLastPort; ++port) {
      dio_[dioAddress(port, kOut) - kDioBase] = 0xFF;
      dio_[dioAddress(port, kRen) - kDioBase] = 0xFF;
      if (port == 1 || port == 3) dio_[dioAddress(port, kSel1) - kDioBase] = kSerialPins;
    }
  }
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    for (int bit = 0; bit < 8; ++bit) pinHistory_[port][bit] = std::string(1, pinState(port, bit));
  }
  iser_[0] = iser_[1] = 0;
  for (uint8_t& p : ipr_) p = 0;
  violations_.clear();
  accesses_.clear();
}

void Msp432::violation(const std::string& what) { violations_.push_back(what); }

PinState Msp432::pinState(int port, int bit) const {
  const auto has = [&](uint32_t offset) { return (dio_[dioAddress(port, offset) - kDioBase] >> bit) & 1u; };
  if (has(kSel0) || has(kSel1)) return kModule;
  if (has(kDir)) return has(kOut) ? kDrivenHigh : kDrivenLow;
  if (has(kRen)) return has(kOut) ? kPulledUp : kPulledDown;
  return kFloating;
}

void Msp432::notePins(int port) {
  for (int bit = 0; bit < 8; ++bit) {
    const char now = pinState(port, bit);
    if (pinHistory_[port][bit].back() != now) pinHistory_[port][bit] += now;
  }
}

bool Msp432::routed(const Uart& u, uint8_t mask) const {
  const uint8_t sel0 = dio_[dioAddress(u.port, 0x0A) - kDioBase];
  const uint8_t sel1 = dio_[dioAddress(u.port, 0x0C) - kDioBase];
  return (sel0 & mask) == mask && (sel1 & mask) == 0;
}

Msp432::Uart* Msp432::uartAt(uint32_t address, uint32_t* offset) {
  for (Uart& u : uarts_) {
    if (address >= u.base && address < u.base + kEusciSize) {
      *offset = address - u.base;
      return &u;
    }
  }
  return nullptr;
}

void Msp432::enterReset(Uart& u) {
  u.ie = 0;
  u.ifg = kTxIfg;
  u.statw &= static_cast<uint16_t>(~kErrorFlags);
  u.shiftFull = false;
  u.holdingFull = false;
}

void Msp432::startShift(Uart& u) {
  u.shift = static_cast<uint8_t>(u.txbuf);
  u.shiftFull = true;
  u.holdingFull = false;
  u.ifg |= kTxIfg;
}

void Msp432::receive(int uart, uint8_t byte, uint16_t errors) {
  Uart& u = uarts_[uart];
  if ((u.ctlw0 & kSwrst) || !routed(u, u.rxMask)) return;  // nothing reaches the module
  if (errors & kBrk) errors |= kFe;  // a break is a character of zeros with no stop bit
  if (errors) u.statw |= static_cast<uint16_t>(errors | kRxErr);
  const bool rejected = ((errors & kFe) && !(u.ctlw0 & kRxeie)) || ((errors & kBrk) && !(u.ctlw0 & kBrkie));
  if (rejected) return;
  if (u.ifg & kRxIfg) u.statw |= kOe | kRxErr;  // the unread character is overwritten
  u.rxbuf = byte;
  u.ifg |= kRxIfg;
}

void Msp432::finishCharacter(int uart) {
  Uart& u = uarts_[uart];
  if (!u.shiftFull) return;
  if (routed(u, u.txMask)) {
    u.line.push_back(u.shift);
  } else {
    violation("a character left with TXD not routed to the module");
  }
  u.shiftFull = false;
  if (u.holdingFull) startShift(u);
}

bool Msp432::transmitterIdle(int uart) const { return !uarts_[uart].shiftFull && !uarts_[uart].holdingFull; }

bool Msp432::interruptPending(int uart) const {
  const Uart& u = uarts_[uart];
  return irqEnabled(u.irq) && (u.ie & u.ifg) != 0;
}

LineSettings Msp432::settings(int uart) const {
  const Uart& u = uarts_[uart];
  LineSettings s{};
  s.fromSmclk = ((u.ctlw0 & kSselMask) >> kSselShift) >= 2;
  s.dataBits = (u.ctlw0 & kSevenBit) ? 7 : 8;
  s.parity = (u.ctlw0 & kPen) != 0;
  s.stopBits = (u.ctlw0 & kSpb) ? 2 : 1;
  s.lsbFirst = !(u.ctlw0 & kMsb);
  s.uartMode = !(u.ctlw0 & kSync) && !(u.ctlw0 & kModeMask);
  // Bit time in BRCLK cycles: with oversampling 16 * UCBR + UCBRF, plus one
  // on each bit whose UCBRS pattern bit is set (averaged over 8 bits).
  const uint16_t brs = static_cast<uint16_t>(u.mctlw >> 8);
  int patternOnes = 0;
  for (int b = 0; b < 8; ++b) patternOnes += (brs >> b) & 1;
  double cycles;
  if (u.mctlw & 1u) {
    cycles = 16.0 * u.brw + ((u.mctlw >> 4) & 0xF) + patternOnes / 8.0;
  } else {
    cycles = u.brw + patternOnes / 8.0;
  }
  s.baud = cycles > 0 ? kSmclkHz / cycles : 0;
  return s;
}

uint8_t Msp432::portRegister(int port, uint32_t offset) const { return dio_[dioAddress(port, offset) - kDioBase]; }

uint16_t Msp432::uartRegister(int uart, uint32_t offset) const {
  const Uart& u = uarts_[uart];
  switch (offset) {
    case kCtlw0: return u.ctlw0;
    case kBrw: return u.brw;
    case kMctlw: return u.mctlw;
    case kStatw: return u.statw;
    case kIe: return u.ie;
    case kIfg: return u.ifg;
    default: return 0;
  }
}

uint32_t Msp432::read(uint32_t address, int width) {
  uint32_t value = 0;
  uint32_t offset = 0;
  if (Uart* u = uartAt(address, &offset)) {
    switch (offset) {
      case kCtlw0: value = u->ctlw0; break;
      case kCtlw1: value = u->ctlw1; break;
      case kBrw: value = u->brw; break;
      case kMctlw: value = u->mctlw; break;
      case kStatw: value = u->statw; break;
      case kRxbuf:
        value = u->rxbuf;
        u->ifg &= static_cast<uint16_t>(~kRxIfg);
        u->statw &= static_cast<uint16_t>(~kErrorFlags);
        break;
      case kTxbuf: value = u->txbuf; break;
      case kIe: value = u->ie; break;
      case kIfg: value = u->ifg; break;
      case kIv: {
        const uint16_t pending = u->ie & u->ifg;
        if (pending & kRxIfg) {
          value = 2;
          u->ifg &= static_cast<uint16_t>(~kRxIfg);
        } else if (pending & kTxIfg) {
          value = 4;
          u->ifg &= static_cast<uint16_t>(~kTxIfg);
        }
        break;
      }
      default: violation("read of an unmodelled eUSCI register at " + hex(address));
    }
  } else if (address >= kDioBase && address < kDioBase + kDioSize) {
    value = dio_[address - kDioBase];
  } else {
    violation("read of an unmodelled address " + hex(address));
  }
  accesses_.push_back(Access{false, address, value, width});
  return value;
}

void Msp432::write(uint32_t address, uint32_t value, int width) {
  accesses_.push_back(Access{true, address, value, width});
  uint32_t offset = 0;
  if (Uart* u = uartAt(address, &offset)) {
    const uint16_t v = static_cast<uint16_t>(value);
    const bool held = (u->ctlw0 & kSwrst) != 0;
    switch (offset) {
      case kCtlw0: {
        const uint16_t changed = static_cast<uint16_t>((u->ctlw0 ^ v) & ~kCtlw0RuntimeBits);
        // The held state is the one before the write: bits written together
        // with the release of UCSWRST are written to a running module.
        if (changed && (!held || !(v & kSwrst))) violation("CTLW0 format bits changed with UCSWRST clear");
        if (!held && (v & kSwrst)) enterReset(*u);
        u->ctlw0 = v;
        break;
      }
      case kCtlw1:
      case kBrw:
      case kMctlw:
        if (!held) violation("divisor register " + hex(address) + " written with UCSWRST clear");
        (offset == kCtlw1 ? u->ctlw1 : offset == kBrw ? u->brw : u->mctlw) = v;
        break;
      case kStatw: u->statw = static_cast<uint16_t>((u->statw & ~0x80u) | (v & 0x80u)); break;  // only UCLISTEN
      case kTxbuf:
        if (held) {
          violation("TXBUF written while the module is held in reset");
          break;
        }
        if (!(u->ifg & kTxIfg)) violation("TXBUF overwritten before it was free");
        ++u->txbufWrites;
        u->txbuf = v & 0xFF;
        u->ifg &= static_cast<uint16_t>(~kTxIfg);
        if (u->shiftFull) {
          u->holdingFull = true;
        } else {
          startShift(*u);
        }
        break;
      case kIe:
      case kIfg:
        // Held in reset, the module keeps its enables and flags reset: the
        // write is lost (the machine logs and ignores it likewise).
        if (held) {
          violation(std::string(offset == kIe ? "IE" : "IFG") + " written while the module is held in reset");
          break;
        }
        (offset == kIe ? u->ie : u->ifg) = v & 0x0F;
        break;
      default: violation("write to an unmodelled eUSCI register at " + hex(address));
    }
  } else if (address >= kDioBase && address < kDioBase + kDioSize) {
    dio_[address - kDioBase] = static_cast<uint8_t>(value);
    // Ports pair up in 0x20-byte blocks, the even one on the odd address.
    const uint32_t at = address - kDioBase;
    const int port = static_cast<int>(at / 0x20) * 2 + 1 + static_cast<int>(at % 2);
    if (port <= kLastPort) notePins(port);
  } else if ((address == kIser0 || address == kIser1) && width == 4) {
    iser_[address == kIser1 ? 1 : 0] |= value;
  } else if (address >= kIpr0 && address < kIpr0 + sizeof ipr_ && width == 1) {
    // Three priority bits: the low five read back as zero.
    ipr_[address - kIpr0] = static_cast<uint8_t>(value & 0xE0);
  } else {
    violation("write to an unmodelled address " + hex(address));
  }
}

}  // namespace model

// The drivers' register access, routed to the model.
namespace mmio {

uint8_t read8(uint32_t address) { return static_cast<uint8_t>(model::Msp432::get().read(address, 1)); }
void write8(uint32_t address, uint8_t value) { model::Msp432::get().write(address, value, 1); }
uint16_t read16(uint32_t address) { return static_cast<uint16_t>(model::Msp432::get().read(address, 2)); }
void write16(uint32_t address, uint16_t value) { model::Msp432::get().write(address, value, 2); }
void write32(uint32_t address, uint32_t value) { model::Msp432::get().write(address, value, 4); }

}  // namespace mmio
