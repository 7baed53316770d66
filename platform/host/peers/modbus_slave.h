// The built-in Modbus RTU slave at the far end of the field bus: address 1,
// coils following a schedule, holding registers written by function 16 and
// read by function 3. It delimits frames by line silence and answers after a
// turnaround, its bytes paced at the line's baud rate, as a real slave does.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "line/frame_assembler.h"
#include "line/line.h"
#include "line/uart.h"
#include "peers/coil_schedule.h"

namespace host {

class ModbusSlave final : public Endpoint {
 public:
  static constexpr uint8_t kAddress = 1;
  static constexpr uint16_t kCoilCount = 16;
  static constexpr uint16_t kRegisterCount = 16;

  struct Stats {
    uint64_t framesSeen = 0;
    uint64_t badCrc = 0;
    uint64_t foreign = 0;     // for another address
    uint64_t replies = 0;
    uint64_t exceptions = 0;
  };

  ModbusSlave(const CoilSchedule& coil, Time turnaroundNs) : coil_(coil), turnaroundNs_(turnaroundNs) {}

  // Called with the float carried by registers 0 and 1 after each write
  // (register 0 the low half), with the instant the write was accepted.
  std::function<void(Time, float)> onValueWritten;
  // A reply on its way: the fault layer may change, delay or drop it.
  // Returns false to stay silent. Default: send as is, after the turnaround.
  std::function<bool(std::vector<uint8_t>& reply, Time& start)> shapeReply;

  void onByte(Uart& uart, const LineByte& b) override;
  void onBytes(Uart& uart, const LineRun& run) override;
  // The frame check wakes no task: it only queues the reply.
  bool stepInPlace(Time deadline) override;

  bool coil(Time t) const { return coil_.at(t); }
  const Stats& stats() const { return stats_; }

 private:
  static void frameGapCheck(void* ctx, uint64_t arg);
  void scheduleGapCheck(Time at);
  void onFrame(Uart& uart, Time end);
  void reply(Uart& uart, std::vector<uint8_t>& frame, Time end);
  // The exception reply to func, in out_.
  void exception(uint8_t func, uint8_t code);

  CoilSchedule coil_;
  Time turnaroundNs_;
  Uart* uart_ = nullptr;
  std::vector<uint8_t> rx_;
  std::vector<uint8_t> frame_;  // the frame being answered
  std::vector<uint8_t> out_;    // its reply
  // Where the request being received stands. It ends when the clock has
  // seen 3.5 characters of silence, as a slave's receiver sees it: a byte
  // told before then joins it, wherever it begins.
  FrameAssembler frames_;
  bool gapCheckPending_ = false;
  Time gapCheckAt_ = 0;  // when the pending check is due
  uint16_t registers_[kRegisterCount] = {};
  Stats stats_;
};

uint16_t crc16Modbus(const uint8_t* p, size_t n);
// Appends the frame's CRC, low byte first.
void appendCrc(std::vector<uint8_t>& f);

}  // namespace host
