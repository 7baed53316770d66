#include "options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>

#include "coil_schedule.h"

namespace host {
namespace {

const char kUsage[] =
    "usage: korvane [options]\n"
    "\n"
    "Runs the korvane Modbus RTU master firmware on this machine: the console\n"
    "port prints on standard output, the field bus talks to a built-in slave\n"
    "(address 1) or to a serial device, and LED changes show on standard error.\n"
    "\n"
    "  --fast              virtual time: run as fast as the host allows, the\n"
    "                      same output on every run (default: real time)\n"
    "  --seconds S         stop after S seconds of firmware time and exit 0\n"
    "  --coil SCHEDULE     the built-in slave's coil 0: on, off, or steps like\n"
    "                      on:5,off:3 (seconds, repeating) or off:2.5,on (a last\n"
    "                      step without a length holds); default on:5,off:3\n"
    "  --no-slave          nothing answers on the field bus\n"
    "  --turnaround MS     the built-in slave's reply delay (default 3 ms)\n"
    "  --events FILE       one line per frame, LED change and slave write, with\n"
    "                      its time from reset; - for standard error\n"
    "  --vcd FILE          value change dump of bus_tx, bus_rx, console_tx and\n"
    "                      led at bit level (in real time with a device, bytes\n"
    "                      sent are drawn at the nominal baud rate from the\n"
    "                      moment each write was handed over, bytes received\n"
    "                      from the moment they were read)\n"
    "  --bus PATH          field bus on a serial device (real time only); pty\n"
    "                      opens a new pseudo-terminal and prints its path\n"
    "  --console PATH      console port on a serial device instead of stdout\n"
    "                      (real time only); pty as for --bus\n"
    "  --faults PLAN       faults of the built-in slave, e.g.\n"
    "                      drop=0.02,corrupt=0.02,exception=0.01,late=0.01,\n"
    "                      garbage=0.01,wrong-address=0.01,truncate=0.01,\n"
    "                      framing=0.01,overflow=0.001,silence=30:5\n"
    "  --seed N            seed of the fault injection (default 1)\n"
    "  --help              this text\n";

[[noreturn]] void usageError(const char* option, const char* value, const char* why) {
  if (value) {
    fprintf(stderr, "korvane: %s '%s': %s (try --help)\n", option, value, why);
  } else {
    fprintf(stderr, "korvane: %s: %s (try --help)\n", option, why);
  }
  exit(2);
}

double parseNumber(const char* option, const char* text, double min, double max) {
  char* end = nullptr;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) usageError(option, text, "not a number");
  if (v < min || v > max) usageError(option, text, "out of range");
  return v;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  enum {
    kFast = 1000, kSeconds, kCoil, kNoSlave, kTurnaround, kEvents, kVcd, kBus, kConsole, kFaults, kSeed, kHelp
  };
  static const option kLong[] = {
      {"fast", no_argument, nullptr, kFast},
      {"seconds", required_argument, nullptr, kSeconds},
      {"coil", required_argument, nullptr, kCoil},
      {"no-slave", no_argument, nullptr, kNoSlave},
      {"turnaround", required_argument, nullptr, kTurnaround},
      {"events", required_argument, nullptr, kEvents},
      {"vcd", required_argument, nullptr, kVcd},
      {"bus", required_argument, nullptr, kBus},
      {"console", required_argument, nullptr, kConsole},
      {"faults", required_argument, nullptr, kFaults},
      {"seed", required_argument, nullptr, kSeed},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;
  optind = 1;
  for (;;) {
    const int prev = optind;
    const int c = getopt_long(argc, argv, "", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case kFast: o.fast = true; break;
      case kSeconds: o.seconds = parseNumber("--seconds", optarg, 0, 1e9); break;
      case kCoil: {
        CoilSchedule s;
        std::string err;
        if (!s.parse(optarg, &err)) usageError("--coil", optarg, err.c_str());
        o.coil = optarg;
        break;
      }
      case kNoSlave: o.noSlave = true; break;
      case kTurnaround: o.turnaroundMs = parseNumber("--turnaround", optarg, 0, 10000); break;
      case kEvents: o.eventsPath = optarg; break;
      case kVcd: o.vcdPath = optarg; break;
      case kBus: o.busPath = optarg; break;
      case kConsole: o.consolePath = optarg; break;
      case kFaults: o.faults = optarg; break;
      case kSeed: o.seed = static_cast<uint64_t>(parseNumber("--seed", optarg, 0, 9007199254740991.0)); break;
      case kHelp:
        fputs(kUsage, stdout);
        exit(0);
      default: {
        const char* arg = argv[prev < argc ? prev : argc - 1];
        if (optopt) {
          usageError(arg, nullptr, "needs a value");
        }
        usageError(arg, nullptr, "unknown option");
      }
    }
  }
  if (optind < argc) usageError(argv[optind], nullptr, "unexpected argument");
  if (o.fast && !o.busPath.empty()) usageError("--fast", nullptr, "cannot be combined with --bus: a device runs in real time");
  if (o.fast && !o.consolePath.empty()) usageError("--fast", nullptr, "cannot be combined with --console: a device runs in real time");
  if (o.noSlave && !o.busPath.empty()) usageError("--no-slave", nullptr, "cannot be combined with --bus");
  return o;
}

}  // namespace host
