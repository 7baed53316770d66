#include "gpio.h"

#include "board/board.h"
#include "mmio.h"
#include "msp432_registers.h"

namespace msp432 {
namespace {

struct PinMapEntry {
  uint8_t pin;
  PinLocation where;
};

// The RGB LED (LED2): red P2.0, green P2.1, blue P2.2, active high.
constexpr PinMapEntry kPinMap[] = {
    {RED_LED, {2, 1u << 0}},
    {GREEN_LED, {2, 1u << 1}},
    {BLUE_LED, {2, 1u << 2}},
};

}  // namespace

bool pinLocation(uint8_t pin, PinLocation* where) {
  for (const PinMapEntry& e : kPinMap) {
    if (e.pin == pin) {
      *where = e.where;
      return true;
    }
  }
  return false;
}

void gpioApply(uint8_t pin, uint8_t mode, uint8_t level) {
  PinLocation at;
  if (!pinLocation(pin, &at)) return;
  using namespace dio;
  switch (mode) {
    case INPUT:
      mmio::clear8(reg(at.port, kDir), at.mask);
      mmio::clear8(reg(at.port, kRen), at.mask);
      break;
    case OUTPUT:
      // Level first, then direction: the pin never shows a stale level.
      if (level) {
        mmio::set8(reg(at.port, kOut), at.mask);
      } else {
        mmio::clear8(reg(at.port, kOut), at.mask);
      }
      mmio::set8(reg(at.port, kDs), at.mask);
      mmio::clear8(reg(at.port, kRen), at.mask);
      mmio::set8(reg(at.port, kDir), at.mask);
      break;
    case INPUT_PULLUP:
    case INPUT_PULLDOWN:
      // With REN set, OUT chooses the resistor: 1 pulls up, 0 pulls down.
      mmio::clear8(reg(at.port, kDir), at.mask);
      if (mode == INPUT_PULLUP) {
        mmio::set8(reg(at.port, kOut), at.mask);
      } else {
        mmio::clear8(reg(at.port, kOut), at.mask);
      }
      mmio::set8(reg(at.port, kRen), at.mask);
      break;
    default:
      break;
  }
}

void gpioInitAllLow() {
  for (uint8_t port = dio::kFirstPort; port <= dio::kLastPort; ++port) {
    mmio::write8(dio::reg(port, dio::kOut), 0x00);
    mmio::write8(dio::reg(port, dio::kDir), 0xFF);
  }
}

}  // namespace msp432
