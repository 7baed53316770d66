#include "peers/modbus_slave.h"

#include <string.h>

#include <algorithm>

namespace host {

namespace {

// The CRC of each byte value, so a frame costs one lookup per byte, not eight
// shifts: the slave checks and signs every frame on the bus.
struct CrcTable {
  uint16_t entry[256];
  constexpr CrcTable() : entry() {
    for (int v = 0; v < 256; ++v) {
      uint16_t crc = static_cast<uint16_t>(v);
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
      entry[v] = crc;
    }
  }
};
constexpr CrcTable kCrcTable;

}  // namespace

uint16_t crc16Modbus(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable.entry[(crc ^ p[i]) & 0xFF]);
  return crc;
}

void appendCrc(std::vector<uint8_t>& f) {
  const uint16_t crc = crc16Modbus(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
}

namespace {

uint16_t word(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>((f[at] << 8) | f[at + 1]); }

}  // namespace

void ModbusSlave::onByte(Uart& uart, const LineByte& b) {
  uart_ = &uart;
  // Over 1.5 characters of silence inside a frame, or a line error, breaks
  // it; 3.5 end it (frameGapCheck).
  frames_.add(b);
  rx_.push_back(b.value);
  // One check per frame, moved on while bytes keep coming: an event per
  // byte would cost more than the rest of the slave.
  if (!gapCheckPending_) scheduleGapCheck(frames_.endsAt());
}

void ModbusSlave::onBytes(Uart& uart, const LineRun& run) {
  // A request comes as one write: its bytes join the frame together, and
  // the frame's check is queued once, where the last byte leaves 3.5
  // characters of silence. Byte by byte, the first one's check would fall
  // due inside the request and only move itself on.
  if (run.count == 0) return;
  uart_ = &uart;
  for (size_t j = 0; j < run.count; ++j) frames_.add(run.startOf(j), run.charNs, false);
  rx_.insert(rx_.end(), run.bytes, run.bytes + run.count);
  if (!gapCheckPending_) scheduleGapCheck(frames_.endsAt());
}

void ModbusSlave::scheduleGapCheck(Time at) {
  Simulation& sim = Simulation::get();
  gapCheckPending_ = true;
  gapCheckAt_ = std::max(at, sim.now());  // where schedule puts it
  sim.schedule(gapCheckAt_, &ModbusSlave::frameGapCheck, this);
}

bool ModbusSlave::stepInPlace(Time deadline) {
  return gapCheckPending_ && gapCheckAt_ < deadline &&
         Simulation::get().runOwnEventInPlace(gapCheckAt_, &ModbusSlave::frameGapCheck, this);
}

void ModbusSlave::frameGapCheck(void* ctx, uint64_t) {
  auto* self = static_cast<ModbusSlave*>(ctx);
  Simulation& sim = Simulation::get();
  if (!self->frames_.endedBy(sim.now())) {  // a later byte moved the frame's end
    self->scheduleGapCheck(self->frames_.endsAt());
    return;
  }
  self->gapCheckPending_ = false;
  self->onFrame(*self->uart_, self->frames_.lastEnd());
}

void ModbusSlave::exception(uint8_t func, uint8_t code) {
  ++stats_.exceptions;
  out_.assign({kAddress, static_cast<uint8_t>(func | 0x80), code});
}

void ModbusSlave::onFrame(Uart& uart, Time end) {
  // The frame, the reply and the receive buffer keep their storage from
  // frame to frame: the frame path allocates nothing once warmed up.
  std::vector<uint8_t>& f = frame_;
  f.swap(rx_);
  rx_.clear();
  const bool broken = frames_.broken();
  frames_.close();
  ++stats_.framesSeen;
  if (broken || f.size() < 4) return;
  if (crc16Modbus(f.data(), f.size() - 2) != static_cast<uint16_t>(f[f.size() - 2] | (f[f.size() - 1] << 8))) {
    ++stats_.badCrc;
    return;
  }
  if (f[0] != kAddress) {
    ++stats_.foreign;
    return;
  }
  f.resize(f.size() - 2);
  const uint8_t func = f[1];
  std::vector<uint8_t>& out = out_;
  out.clear();
  switch (func) {
    case 0x01: {  // Read Coils
      if (f.size() != 6) return;
      const uint16_t start = word(f, 2), qty = word(f, 4);
      if (qty < 1 || qty > 2000) { exception(func, 3); break; }
      if (start + qty > kCoilCount) { exception(func, 2); break; }
      const uint8_t nbytes = static_cast<uint8_t>((qty + 7) / 8);
      out.assign(3u + nbytes, 0);
      out[0] = kAddress;
      out[1] = func;
      out[2] = nbytes;
      for (uint16_t i = 0; i < qty; ++i) {
        const bool on = (start + i == 0) && coil_.at(end);
        if (on) out[3 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      break;
    }
    case 0x03: {  // Read Holding Registers
      if (f.size() != 6) return;
      const uint16_t start = word(f, 2), qty = word(f, 4);
      if (qty < 1 || qty > 125) { exception(func, 3); break; }
      if (start + qty > kRegisterCount) { exception(func, 2); break; }
      out.assign({kAddress, func, static_cast<uint8_t>(qty * 2)});
      for (uint16_t i = 0; i < qty; ++i) {
        out.push_back(static_cast<uint8_t>(registers_[start + i] >> 8));
        out.push_back(static_cast<uint8_t>(registers_[start + i]));
      }
      break;
    }
    case 0x10: {  // Write Multiple Registers
      if (f.size() < 7) return;
      const uint16_t start = word(f, 2), qty = word(f, 4);
      const uint8_t count = f[6];
      if (qty < 1 || qty > 123 || count != qty * 2 || f.size() != 7u + count) { exception(func, 3); break; }
      if (start + qty > kRegisterCount) { exception(func, 2); break; }
      for (uint16_t i = 0; i < qty; ++i) registers_[start + i] = word(f, 7 + 2 * i);
      if (start == 0 && qty >= 2 && onValueWritten) {
        // Register 0 carries the low half of the float, register 1 the high.
        const uint32_t bits = (uint32_t{registers_[1]} << 16) | registers_[0];
        float v;
        memcpy(&v, &bits, sizeof v);
        onValueWritten(end, v);
      }
      out.assign(f.begin(), f.begin() + 6);
      break;
    }
    default:
      exception(func, 1);
  }
  appendCrc(out);
  reply(uart, out, end);
}

void ModbusSlave::reply(Uart& uart, std::vector<uint8_t>& frame, Time end) {
  Time start = end + turnaroundNs_;
  if (shapeReply && !shapeReply(frame, start)) return;
  ++stats_.replies;
  uart.sendBurst(frame, uart.rxFreeFrom(start));
}

}  // namespace host
