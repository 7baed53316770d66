// Optional parts of a host run, each wired from the command line by its own
// file: serial devices, the waveform trace, fault injection.
#pragma once

#include "modbus_slave.h"
#include "options.h"

namespace host {

// Opens the devices named by --bus and --console and attaches them; true if
// the console port went to a device. Exits 1 with one line on failure.
bool attachSerialDevices(const Options& o);

// Starts the --vcd trace, if asked for; finishTrace closes it at the end.
void attachTrace(const Options& o);
void finishTrace();

// Checks --faults before anything is opened: exits 2 with one line on a bad
// plan. attachFaults then arms it on the built-in slave.
void checkFaults(const Options& o);
void attachFaults(const Options& o, ModbusSlave& slave);

}  // namespace host
