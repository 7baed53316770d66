// Register access for the MSP432 drivers. On the chip these are plain
// volatile accesses; a host test builds the same drivers with
// KORVANE_REGISTER_MODEL and supplies a model of the registers instead.
#pragma once

#include <stdint.h>

namespace mmio {

#ifdef KORVANE_REGISTER_MODEL
uint8_t read8(uint32_t address);
void write8(uint32_t address, uint8_t value);
uint16_t read16(uint32_t address);
void write16(uint32_t address, uint16_t value);
void write32(uint32_t address, uint32_t value);
#else
inline uint8_t read8(uint32_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }
inline void write8(uint32_t address, uint8_t value) { *reinterpret_cast<volatile uint8_t*>(address) = value; }
inline uint16_t read16(uint32_t address) { return *reinterpret_cast<volatile uint16_t*>(address); }
inline void write16(uint32_t address, uint16_t value) { *reinterpret_cast<volatile uint16_t*>(address) = value; }
inline void write32(uint32_t address, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(address) = value; }
#endif

inline void set8(uint32_t address, uint8_t bits) { write8(address, static_cast<uint8_t>(read8(address) | bits)); }
inline void clear8(uint32_t address, uint8_t bits) { write8(address, static_cast<uint8_t>(read8(address) & ~bits)); }
inline void set16(uint32_t address, uint16_t bits) { write16(address, static_cast<uint16_t>(read16(address) | bits)); }
inline void clear16(uint32_t address, uint16_t bits) { write16(address, static_cast<uint16_t>(read16(address) & ~bits)); }

}  // namespace mmio
