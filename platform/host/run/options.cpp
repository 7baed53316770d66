#include "run/options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <string>

#include "peers/coil_schedule.h"
#include "run/version.h"

namespace host {
namespace {

// The built-in slave's coil 0 without --coil, as the usage below says.
const char kDefaultCoil[] = "on:5,off:3";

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
    "                      from the moment they were read); not -: standard\n"
    "                      output is the console\n"
    "  --bus PATH          field bus on a serial device (real time only); pty\n"
    "                      opens a new pseudo-terminal and prints its path\n"
    "  --bus-echo          the --bus device hears its own transmission (2-wire\n"
    "                      RS-485): each echoed byte is checked and discarded\n"
    "  --console PATH      console port on a serial device instead of stdout\n"
    "                      (real time only); pty as for --bus\n"
    "  --faults PLAN       faults of the built-in slave, e.g.\n"
    "                      drop=0.02,corrupt=0.02,exception=0.01,late=0.01,\n"
    "                      garbage=0.01,wrong-address=0.01,truncate=0.01,\n"
    "                      framing=0.01,overflow=0.001,wrong-function=0.01,\n"
    "                      gap=0.01,silence=30:5\n"
    "  --seed N            seed of the fault injection (default 1)\n"
    "  --version           the version and the commit it was built from\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status:\n"
    "  0  the run ended (--seconds reached, Ctrl-C, SIGTERM or SIGHUP); --help,\n"
    "     --version\n"
    "  1  a serial device or an output failed (an output file, or standard\n"
    "     output or error closed by its reader)\n"
    "  2  a bad option or value, or --events and --vcd naming one file (one line\n"
    "     on standard error names it)\n"
    "  3  the firmware halted\n";

[[noreturn]] void usageError(const char* option, const char* value, const char* why) {
  if (value) {
    fprintf(stderr, "korvane: %s '%s': %s (try --help)\n", option, value, why);
  } else {
    fprintf(stderr, "korvane: %s: %s (try --help)\n", option, why);
  }
  exit(2);
}

// Why getopt refused `arg`: long options may be abbreviated, so a prefix
// of two names is ambiguous, not unknown.
[[noreturn]] void optionError(const char* arg, const option* table) {
  if (arg[0] != '-' || arg[1] != '-') usageError(arg, nullptr, "unknown option");
  const std::string given(arg + 2);
  const size_t eq = given.find('=');
  const std::string name = given.substr(0, eq);
  const option* match = nullptr;
  std::string candidates;
  int prefixes = 0;
  for (const option* o = table; o->name; ++o) {
    if (name == o->name) {
      match = o;
      prefixes = 1;
      break;
    }
    if (!name.empty() && std::string(o->name).compare(0, name.size(), name) == 0) {
      match = o;
      ++prefixes;
      candidates += std::string(candidates.empty() ? "" : ", ") + "--" + o->name;
    }
  }
  const std::string shown = "--" + name;
  if (prefixes > 1) usageError(shown.c_str(), nullptr, ("ambiguous: " + candidates).c_str());
  if (!match) usageError(shown.c_str(), nullptr, "unknown option");
  if (match->has_arg == no_argument) usageError(shown.c_str(), nullptr, "takes no value");
  usageError(shown.c_str(), nullptr, "needs a value");
}

const char* optionName(int c, const option* table) {
  for (const option* o = table; o->name; ++o) {
    if (o->val == c) return o->name;
  }
  return "?";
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
    kFast = 1000, kSeconds, kCoil, kNoSlave, kTurnaround, kEvents, kVcd, kBus, kConsole, kFaults, kSeed, kBusEcho,
    kVersion, kHelp = 'h'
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
      {"bus-echo", no_argument, nullptr, kBusEcho},
      {"console", required_argument, nullptr, kConsole},
      {"faults", required_argument, nullptr, kFaults},
      {"seed", required_argument, nullptr, kSeed},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  std::string defaultCoilErr;
  o.coil.parse(kDefaultCoil, &defaultCoilErr);
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, "h", kLong, nullptr);
    if (c == -1) break;
    // An empty value is never what was meant (an unset shell variable).
    if (optarg && *optarg == '\0' && c != '?') {
      usageError(("--" + std::string(optionName(c, kLong))).c_str(), nullptr, "empty value");
    }
    switch (c) {
      case kFast: o.fast = true; break;
      case kSeconds: o.seconds = parseNumber("--seconds", optarg, 0, 1e9); break;
      case kCoil: {
        std::string err;
        if (!o.coil.parse(optarg, &err)) usageError("--coil", optarg, err.c_str());
        break;
      }
      case kNoSlave: o.noSlave = true; break;
      case kTurnaround: o.turnaroundMs = parseNumber("--turnaround", optarg, 0, 10000); break;
      case kEvents: o.eventsPath = optarg; break;
      case kVcd:
        // Standard output carries the console: a dump woven into it would
        // spoil both.
        if (std::string(optarg) == "-") usageError("--vcd", optarg, "standard output is the console: give a file");
        o.vcdPath = optarg;
        break;
      case kBus: o.busPath = optarg; break;
      case kBusEcho: o.busEcho = true; break;
      case kConsole: o.consolePath = optarg; break;
      case kFaults: o.faults = optarg; break;
      case kSeed: {
        const double seed = parseNumber("--seed", optarg, 0, 9007199254740991.0);
        if (seed != std::floor(seed)) usageError("--seed", optarg, "not a whole number");
        o.seed = static_cast<uint64_t>(seed);
        break;
      }
      case kVersion:
        printf("korvane %s\n", kVersionText);
        exit(0);
      case kHelp:
        fputs(kUsage, stdout);
        exit(0);
      default: optionError(argv[optind > 0 ? optind - 1 : 0], kLong);
    }
  }
  if (optind < argc) usageError(argv[optind], nullptr, "unexpected argument");
  if (o.fast && !o.busPath.empty()) usageError("--fast", nullptr, "cannot be combined with --bus: a device runs in real time");
  if (o.fast && !o.consolePath.empty()) usageError("--fast", nullptr, "cannot be combined with --console: a device runs in real time");
  if (o.noSlave && !o.busPath.empty()) usageError("--no-slave", nullptr, "cannot be combined with --bus");
  if (o.busEcho && o.busPath.empty()) usageError("--bus-echo", nullptr, "needs --bus: only a device echoes");
  return o;
}

}  // namespace host
