// The parts of a host run, in the order they are set up; the end of the
// run finishes them in reverse. --help lists their options in this order.
#include "run/parts_impl.h"

// The parts' own members, for their destructors.
#include "outputs/event_log.h"
#include "outputs/file_output.h"
#include "outputs/log_waker.h"
#include "outputs/paced_lines.h"
#include "outputs/stdout_writer.h"
#include "outputs/vcd_writer.h"
#include "peers/fault_injector.h"
#include "peers/modbus_slave.h"

namespace host {
namespace {

StderrPart gStderr;
SlavePart gSlave;
EventsPart gEvents;
VcdPart gVcd;
DevicesPart gDevices;
ConsolePart gConsole;
LedPart gLed;
FaultsPart gFaults;
ProgressPart gProgress;

Part* const kParts[] = {
    &gStderr,   // first: everything after may write to standard error
    &gSlave,    //
    &gEvents,   // before the parts that report drops into it
    &gVcd,      //
    &gDevices,  //
    &gConsole,  // after the devices: --console may have taken the port
    &gLed,      //
    &gFaults,   // after the slave it arms
    &gProgress, // last: taken away before anything else has its last word
};

}  // namespace

PartList runParts() { return PartList{kParts, sizeof kParts / sizeof kParts[0]}; }

}  // namespace host
