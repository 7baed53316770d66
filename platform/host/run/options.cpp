#include "run/options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/decimal.h"
#include "run/part.h"
#include "run/version.h"

namespace host {
namespace {

// The built-in slave's coil 0 without --coil, as the usage below says.
const char kDefaultCoil[] = "on:5,off:3";

const char kUsageHead[] =
    "usage: korvane [options]\n"
    "\n"
    "Runs the korvane Modbus RTU master firmware on this machine: the console\n"
    "port prints on standard output, the field bus talks to a built-in slave\n"
    "(address 1) or to a serial device, and LED changes show on standard error.\n"
    "\n";

const char kUsageExit[] =
    "\n"
    "Exit status:\n"
    "  0  the run ended (--seconds reached, Ctrl-C, SIGTERM or SIGHUP); --help,\n"
    "     --version\n"
    "  1  a serial device or an output failed (an output file, or standard\n"
    "     output or error closed by its reader), or output was lost: text a\n"
    "     stalled reader never took, a write or final flush that failed (a full\n"
    "     disk), memory that ran out; one line on standard error says which\n"
    "  2  a bad option or value, or two outputs or devices naming one file (one\n"
    "     line on standard error names them)\n"
    "  3  the firmware halted\n";

void printUsage();

// The run's own options: its clock, and the two that only answer.
const OptionSpec kClockOptions[] = {
    {"fast", nullptr,
     "  --fast              virtual time: run as fast as the host allows, the\n"
     "                      same output on every run (default: real time)\n",
     [](Options& o, const char*) { o.fast = true; }},
    {"seconds", "S", "  --seconds S         stop after S seconds of firmware time and exit 0\n",
     [](Options& o, const char* v) { o.seconds = numberOption("--seconds", v, 0, 1e9); }},
    {nullptr, nullptr, nullptr, nullptr},
};
const OptionSpec kInfoOptions[] = {
    {"version", nullptr, "  --version           the version and the commit it was built from\n",
     [](Options&, const char*) {
       printf("korvane %s\n", kVersionText);
       exit(0);
     }},
    {"help", nullptr, "  -h, --help          this text\n",
     [](Options&, const char*) {
       printUsage();
       exit(0);
     }},
    {nullptr, nullptr, nullptr, nullptr},
};

// Every option in --help order: the clock's, each part's in the parts'
// order, then the two that only answer.
std::vector<const OptionSpec*> allOptions() {
  std::vector<const OptionSpec*> all;
  auto add = [&all](const OptionSpec* specs) {
    for (const OptionSpec* s = specs; s && s->name; ++s) all.push_back(s);
  };
  add(kClockOptions);
  const PartList parts = runParts();
  for (size_t i = 0; i < parts.count; ++i) add(parts.parts[i]->options());
  add(kInfoOptions);
  return all;
}

void printUsage() {
  fputs(kUsageHead, stdout);
  for (const OptionSpec* s : allOptions()) fputs(s->help, stdout);
  fputs(kUsageExit, stdout);
}

std::string shortest(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Why getopt refused `arg`: long options may be abbreviated, so a prefix
// of two names is ambiguous, not unknown.
[[noreturn]] void optionError(const char* arg, const std::vector<option>& table) {
  if (arg[0] != '-' || arg[1] != '-') usageError(arg, nullptr, "unknown option");
  const std::string given(arg + 2);
  const std::string name = given.substr(0, given.find('='));
  const option* match = nullptr;
  std::string candidates;
  int prefixes = 0;
  for (const option& o : table) {
    if (!o.name) break;
    if (name == o.name) {
      match = &o;
      prefixes = 1;
      break;
    }
    if (!name.empty() && std::string(o.name).compare(0, name.size(), name) == 0) {
      match = &o;
      ++prefixes;
      candidates += std::string(candidates.empty() ? "" : ", ") + "--" + o.name;
    }
  }
  const std::string shown = "--" + name;
  if (prefixes > 1) usageError(shown.c_str(), nullptr, ("ambiguous: " + candidates).c_str());
  if (!match) usageError(shown.c_str(), nullptr, "unknown option");
  if (match->has_arg == no_argument) usageError(shown.c_str(), nullptr, "takes no value");
  usageError(shown.c_str(), nullptr, "needs a value");
}

}  // namespace

[[noreturn]] void usageError(const char* option, const char* value, const char* why) {
  if (value) {
    fprintf(stderr, "korvane: %s '%s': %s (try --help)\n", option, value, why);
  } else {
    fprintf(stderr, "korvane: %s: %s (try --help)\n", option, why);
  }
  exit(2);
}

double numberOption(const char* option, const char* text, double min, double max) {
  double v = 0;
  if (!parseDecimal(text, &v)) usageError(option, text, "not a plain decimal number");
  if (v < min || v > max) {
    usageError(option, text, ("out of range: from " + shortest(min) + " to " + shortest(max)).c_str());
  }
  return v;
}

Options parseOptions(int argc, char** argv) {
  // getopt's table, its values indexing `specs`.
  constexpr int kFirstValue = 1000;
  const std::vector<const OptionSpec*> specs = allOptions();
  std::vector<option> table;
  for (size_t i = 0; i < specs.size(); ++i) {
    table.push_back(option{specs[i]->name, specs[i]->value ? required_argument : no_argument, nullptr,
                           kFirstValue + static_cast<int>(i)});
  }
  table.push_back(option{nullptr, 0, nullptr, 0});
  const int helpValue = kFirstValue + static_cast<int>(specs.size()) - 1;

  Options o;
  std::string defaultCoilErr;
  o.coil.parse(kDefaultCoil, &defaultCoilErr);
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, "h", table.data(), nullptr);
    if (c == -1) break;
    const int index = (c == 'h' ? helpValue : c) - kFirstValue;
    if (index < 0 || index >= static_cast<int>(specs.size())) optionError(argv[optind > 0 ? optind - 1 : 0], table);
    const OptionSpec& spec = *specs[index];
    // An empty value is never what was meant (an unset shell variable).
    if (optarg && *optarg == '\0') usageError(("--" + std::string(spec.name)).c_str(), nullptr, "empty value");
    spec.take(o, optarg);
  }
  if (optind < argc) usageError(argv[optind], nullptr, "unexpected argument");
  const PartList parts = runParts();
  for (size_t i = 0; i < parts.count; ++i) parts.parts[i]->check(o);
  return o;
}

}  // namespace host
