// The soak: the whole firmware against the built-in slave with every fault
// enabled, for many simulated hours, checked by BusChecker from the wire and
// the slave's record. Prints the figures; exits 1 on any violation.
//
//   faults-soak [--hours H] [--seed N] [--faults PLAN] [--coil SCHEDULE]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "bus_checker.h"
#include "peers/coil_schedule.h"
#include "peers/fault_injector.h"
#include "line/firmware_host.h"
#include "firmware_run.h"
#include "peers/modbus_slave.h"
#include "core/sim.h"

namespace {

using faults_test::BusChecker;
using host::Time;

constexpr Time kHourNs = 3600ull * 1000000000ull;
constexpr Time kTurnaroundNs = 3000000;
// The resident set may settle during the first hour (allocator pools, the
// event queue reaching its working size); after that it must not grow.
constexpr long kRssGrowthLimitKiB = 1024;

const char kAllFaults[] =
    "drop=0.02,corrupt=0.02,exception=0.01,late=0.01,garbage=0.01,wrong-address=0.01,truncate=0.01,"
    "framing=0.01,overflow=0.005,wrong-function=0.01,gap=0.02,silence=30:5";

struct Args {
  double hours = 24;
  uint64_t seed = 1;
  std::string faults = kAllFaults;
  std::string coil = "on:5,off:3";
};

[[noreturn]] void usage(const char* why) {
  fprintf(stderr, "faults-soak: %s\nusage: faults-soak [--hours H] [--seed N] [--faults PLAN] [--coil SCHEDULE]\n", why);
  exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* v = argv[++i];
    char* end = nullptr;
    if (opt == "--hours") {
      a.hours = strtod(v, &end);
      if (*end || a.hours <= 0) usage("bad --hours");
    } else if (opt == "--seed") {
      a.seed = strtoull(v, &end, 10);
      if (*end) usage("bad --seed");
    } else if (opt == "--faults") {
      a.faults = v;
    } else if (opt == "--coil") {
      a.coil = v;
    } else {
      usage("unknown option");
    }
  }
  return a;
}

struct MemoryWatch {
  long firstHourKiB = 0;
  long lastKiB = 0;
  static void sample(void* ctx, uint64_t hour) {
    auto* self = static_cast<MemoryWatch*>(ctx);
    const long rss = faults_test::processMemory().rssKiB;
    if (hour == 1) self->firstHourKiB = rss;
    self->lastKiB = rss;
    host::Simulation::get().schedule((hour + 1) * kHourNs, &MemoryWatch::sample, ctx, hour + 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  host::FaultPlan plan;
  std::string err;
  if (!host::parseFaultPlan(args.faults, &plan, &err)) usage(err.c_str());
  host::CoilSchedule coil;
  if (!coil.parse(args.coil, &err)) usage(err.c_str());

  resetSketchState();
  host::RunLimits limits;
  limits.stopAt = static_cast<Time>(args.hours * static_cast<double>(kHourNs));
  host::resetFirmware(limits);

  faults_test::NullConsole console;
  host::ModbusSlave slave(coil, kTurnaroundNs);
  BusChecker checker;
  checker.expectSlaveRecord();
  slave.onValueWritten = [&checker](Time at, float v) { checker.slaveWrite(at, v); };
  host::FaultInjector injector(slave, plan, args.seed);
  injector.arm();
  host::attach(0, &console);
  host::attach(1, &slave);
  host::addObserver(&checker);
  MemoryWatch memory;
  host::Simulation::get().schedule(kHourNs, &MemoryWatch::sample, &memory, 1);

  const auto wall0 = std::chrono::steady_clock::now();
  korvane_main();
  const Time end = host::Simulation::get().now();
  checker.finish(end);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  const double hours = static_cast<double>(end) / static_cast<double>(kHourNs);
  printf("soak: %.1f simulated hours, seed %llu, wall %.1f s (%.0fx real time)\n", hours,
         static_cast<unsigned long long>(args.seed), wall, hours * 3600 / wall);
  printf("  faults %s\n  injected in %llu replies:", args.faults.c_str(),
         static_cast<unsigned long long>(injector.repliesSeen()));
  uint64_t total = 0;
  for (int k = 0; k < host::kFaultKinds; ++k) {
    const auto kind = static_cast<host::FaultKind>(k);
    printf(" %s %llu", host::faultName(kind), static_cast<unsigned long long>(injector.injected(kind)));
    total += injector.injected(kind);
  }
  printf(" (%llu in all)\n", static_cast<unsigned long long>(total));
  const BusChecker::Counts& c = checker.counts();
  printf("  master: %llu polls (%llu read the coil, %llu rejected, %llu open), %llu value writes "
         "(%llu on-passes, %llu off-passes)\n",
         static_cast<unsigned long long>(c.polls), static_cast<unsigned long long>(c.accepted),
         static_cast<unsigned long long>(c.rejected), static_cast<unsigned long long>(c.undecided),
         static_cast<unsigned long long>(c.writes), static_cast<unsigned long long>(c.onPasses),
         static_cast<unsigned long long>(c.offPasses));
  printf("  wire: %llu bytes received, %llu clean exchanges, %llu requests talked over\n",
         static_cast<unsigned long long>(c.rxBytes), static_cast<unsigned long long>(c.cleanExchanges),
         static_cast<unsigned long long>(c.collisions));
  printf("  pacing: %llu clean on-passes followed by the next exactly 1 s later; longest on-pass %.3f s; "
         "longest silence of the master %.3f s\n",
         static_cast<unsigned long long>(c.pacedSeconds), static_cast<double>(c.maxPassNs) / 1e9,
         static_cast<double>(c.maxGapNs) / 1e9);
  const faults_test::Memory mem = faults_test::processMemory();
  printf("  memory: resident %ld KiB after the first hour, %ld KiB at the end (peak %ld KiB)\n", memory.firstHourKiB,
         memory.lastKiB, mem.peakKiB);
  uint64_t violations = checker.violationCount();
  for (const std::string& m : checker.violations()) printf("  VIOLATION %s\n", m.c_str());
  if (memory.firstHourKiB && memory.lastKiB - memory.firstHourKiB > kRssGrowthLimitKiB) {
    printf("  VIOLATION resident set grew by %ld KiB after the first hour\n", memory.lastKiB - memory.firstHourKiB);
    ++violations;
  }
  printf("  violations: %llu\n", static_cast<unsigned long long>(violations));
  return violations ? 1 : 0;
}
