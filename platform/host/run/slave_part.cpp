// The built-in slave at address 1 on the field bus, unless a device or
// --no-slave takes its place.
#include "run/parts_impl.h"

#include <string>

#include "line/firmware_host.h"
#include "outputs/event_log.h"
#include "peers/modbus_slave.h"

namespace host {
namespace {

const OptionSpec kOptions[] = {
    {"coil", "SCHEDULE",
     "  --coil SCHEDULE     the built-in slave's coil 0: on, off, or steps like\n"
     "                      on:5,off:3 (seconds, repeating) or off:2.5,on (a last\n"
     "                      step without a length holds); default on:5,off:3\n",
     [](Options& o, const char* v) {
       std::string err;
       if (!o.coil.parse(v, &err)) usageError("--coil", v, err.c_str());
     }},
    {"no-slave", nullptr, "  --no-slave          nothing answers on the field bus\n",
     [](Options& o, const char*) { o.noSlave = true; }},
    {"turnaround", "MS", "  --turnaround MS     the built-in slave's reply delay (default 3 ms)\n",
     [](Options& o, const char* v) { o.turnaroundMs = numberOption("--turnaround", v, 0, 10000); }},
    {nullptr, nullptr, nullptr, nullptr},
};

constexpr uint8_t kBusUart = 1;
constexpr double kNsPerMs = 1e6;

}  // namespace

const OptionSpec* SlavePart::options() const { return kOptions; }

void SlavePart::check(const Options& o) const {
  if (o.noSlave && !o.busPath.empty()) usageError("--no-slave", nullptr, "cannot be combined with --bus");
}

void SlavePart::setUp(Run& run) {
  const Options& o = run.options;
  if (o.noSlave || !o.busPath.empty()) return;
  slave_ = std::make_unique<ModbusSlave>(o.coil, static_cast<Time>(o.turnaroundMs * kNsPerMs + 0.5));
  Run* r = &run;
  slave_->onValueWritten = [r](Time at, float v) {
    if (r->events) r->events->slaveWrite(at, v);
  };
  run.slave = slave_.get();
  attach(kBusUart, slave_.get());
}

}  // namespace host
