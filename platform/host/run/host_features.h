// Optional parts of a host run, each wired from the command line by its own
// file: serial devices, the waveform trace, fault injection.
#pragma once

#include "peers/modbus_slave.h"
#include "run/options.h"

namespace host {

// Opens the devices named by --bus and --console and attaches them; true if
// the console port went to a device. Exits 1 with one line on failure.
bool attachSerialDevices(const Options& o);
// Console text a --console device would not take goes to `hook`, once per
// spell of drops; finishSerialDevices tells a spell still going on at the end.
void setConsoleDroppedHook(void (*hook)(Time at, uint64_t count));
// Likewise request bytes a --bus device would not take.
void setBusDroppedHook(void (*hook)(Time at, uint64_t count));
void finishSerialDevices();

// Checks every output path (--events, --vcd) before any is opened, so that
// a bad one truncates nothing: exits 1 with one line for a path that
// cannot be written, 2 for two outputs naming one file.
void checkOutputPaths(const Options& o);
// fopen for writing, close-on-exec.
FILE* openOutput(const std::string& path);

// Starts the --vcd trace, if asked for; finishTrace closes it at the end.
void attachTrace(const Options& o);
void finishTrace();
// On every clock advance: a write error ends the run at once, with one line.
void advanceTrace(Time now);

// Checks --faults before anything is opened: exits 2 with one line on a bad
// plan. attachFaults then arms it on the built-in slave.
void checkFaults(const Options& o);
void attachFaults(const Options& o, ModbusSlave& slave);

}  // namespace host
