// --faults, --seed: the built-in slave's fault injection (peers/
// fault_injector.h), checked before anything is opened, armed on the slave
// and reported at the end of the run.
#include <math.h>
#include <stdio.h>

#include <string>

#include "peers/fault_injector.h"
#include "run/parts_impl.h"

namespace host {
namespace {

// The largest seed a double holds exactly: 2^53 - 1.
constexpr double kSeedMax = 9007199254740991.0;

// --help's column for an option's text, and the width its lines keep to.
constexpr size_t kHelpIndent = 22;
constexpr size_t kHelpWidth = 78;

// The --faults lines of --help: an example plan with every kind, from the
// table the parser reads, so that the two cannot part.
const char* faultsHelp() {
  static const std::string text = [] {
    const std::string indent(kHelpIndent, ' ');
    std::string help =
        "  --faults PLAN       faults of the built-in slave: KIND=P pairs, P the\n" +
        indent + "probability per reply (silence=PERIOD:QUIET in\n" + indent + "seconds), e.g.\n";
    std::string line = indent;
    for (int k = 0; k < kFaultKinds; ++k) {
      const std::string item = std::string(kFaultKindTable[k].name) + "=" + kFaultKindTable[k].example +
                               (k + 1 < kFaultKinds ? "," : "");
      if (line.size() > indent.size() && line.size() + item.size() > kHelpWidth) {
        help += line + "\n";
        line = indent;
      }
      line += item;
    }
    return help + line + "\n";
  }();
  return text.c_str();
}

const OptionSpec kOptions[] = {
    {"faults", "PLAN", faultsHelp(), [](Options& o, const char* v) { o.faults = v; }},
    {"seed", "N", "  --seed N            seed of the fault injection (default 1)\n",
     [](Options& o, const char* v) {
       const double seed = numberOption("--seed", v, 0, kSeedMax);
       if (seed != floor(seed)) usageError("--seed", v, "not a whole number");
       o.seed = static_cast<uint64_t>(seed);
     }},
    {nullptr, nullptr, nullptr, nullptr},
};

[[noreturn]] void faultsUsageError(const Options& o, const std::string& why) {
  usageError("--faults", o.faults.c_str(), why.c_str());
}

}  // namespace

const OptionSpec* FaultsPart::options() const { return kOptions; }

void FaultsPart::check(const Options& o) const {
  if (o.faults.empty()) return;
  FaultPlan plan;
  std::string err;
  if (!parseFaultPlan(o.faults, &plan, &err)) faultsUsageError(o, err);
  if (o.noSlave || !o.busPath.empty()) faultsUsageError(o, "faults are injected by the built-in slave: not with --no-slave or --bus");
}

void FaultsPart::setUp(Run& run) {
  const Options& o = run.options;
  if (o.faults.empty() || !run.slave) return;
  FaultPlan plan;
  std::string err;
  parseFaultPlan(o.faults, &plan, &err);  // check() has refused a bad one
  injector_ = std::make_unique<FaultInjector>(*run.slave, plan, o.seed);
  injector_->arm();
}

void FaultsPart::finish(Run&) {
  if (!injector_) return;
  fprintf(stderr, "korvane: faults in %llu replies:", static_cast<unsigned long long>(injector_->repliesSeen()));
  for (int k = 0; k < kFaultKinds; ++k) {
    const FaultKind kind = static_cast<FaultKind>(k);
    fprintf(stderr, " %s %llu", faultName(kind), static_cast<unsigned long long>(injector_->injected(kind)));
  }
  fputc('\n', stderr);
}

}  // namespace host
