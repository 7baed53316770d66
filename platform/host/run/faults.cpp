// --faults: checks the plan before anything is opened, arms the injector
// (fault_injector.h) on the built-in slave and reports what it did at exit.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "peers/fault_injector.h"
#include "run/host_features.h"

namespace host {
namespace {

std::unique_ptr<FaultInjector> gInjector;

[[noreturn]] void faultsUsageError(const Options& o, const std::string& why) {
  fprintf(stderr, "korvane: --faults '%s': %s (try --help)\n", o.faults.c_str(), why.c_str());
  exit(2);
}

void reportFaults() {
  if (!gInjector) return;
  fprintf(stderr, "korvane: faults in %llu replies:", static_cast<unsigned long long>(gInjector->repliesSeen()));
  for (int k = 0; k < kFaultKinds; ++k) {
    const FaultKind kind = static_cast<FaultKind>(k);
    fprintf(stderr, " %s %llu", faultName(kind), static_cast<unsigned long long>(gInjector->injected(kind)));
  }
  fputc('\n', stderr);
}

}  // namespace

void checkFaults(const Options& o) {
  if (o.faults.empty()) return;
  FaultPlan plan;
  std::string err;
  if (!parseFaultPlan(o.faults, &plan, &err)) faultsUsageError(o, err);
  if (o.noSlave || !o.busPath.empty()) faultsUsageError(o, "faults are injected by the built-in slave: not with --no-slave or --bus");
}

void attachFaults(const Options& o, ModbusSlave& slave) {
  if (o.faults.empty()) return;
  FaultPlan plan;
  std::string err;
  if (!parseFaultPlan(o.faults, &plan, &err)) faultsUsageError(o, err);
  gInjector = std::make_unique<FaultInjector>(slave, plan, o.seed);
  gInjector->arm();
  atexit(reportFaults);
}

}  // namespace host
