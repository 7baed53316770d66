// The reply side of the field bus driven by arbitrary bytes: the input is a
// list of records, each a gap and a run of bytes for the master's receiver.
//
//   record := gap:u8 head:u8 data[head & 0x3F]
//   gap    < 0x80: gap x 0.25 ms (fine steps around the 20 ms limit)
//          >= 0x80: (gap - 0x80) x 2 ms (up to 254 ms: late replies)
//   head   bit 7: spontaneous, the gap counts from the end of the record
//                 before; otherwise from the end of the next request
//          bit 6: every byte of the record carries a framing error
//
// So "0C 06 01 01 01 01 90 48" is a coil-on reply 3 ms after the next poll.
// The run goes on for three seconds after the last record, then stops.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bus_checker.h"

namespace faults_test {

struct ScriptResult {
  BusChecker::Counts counts;
  uint64_t violations = 0;
  std::vector<std::string> messages;
  Time simulatedNs = 0;
};

// Runs the firmware from reset against the script and checks it.
ScriptResult runReplyScript(const uint8_t* data, size_t size);

}  // namespace faults_test
