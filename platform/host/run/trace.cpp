// --vcd: the waveform trace of a run, written while it runs.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "line/firmware_host.h"
#include "run/host_features.h"
#include "outputs/vcd_writer.h"

namespace host {
namespace {

struct Trace {
  std::string path;
  FILE* file = nullptr;
  std::unique_ptr<VcdWriter> writer;
};

Trace gTrace;
// Real time: how often the trace goes out to its file.
constexpr Time kRealTimeFlushNs = 1000000000;
Time gLastFlush = 0;
bool gFailedReported = false;

void traceFailed() {
  if (gFailedReported) return;
  gFailedReported = true;
  fprintf(stderr, "korvane: --vcd '%s': write failed: %s\n", gTrace.path.c_str(), strerror(errno ? errno : EIO));
  Simulation::get().fail(1);
}

Time simulationNow() { return Simulation::get().now(); }

}  // namespace

void attachTrace(const Options& o) {
  if (o.vcdPath.empty()) return;
  gTrace.path = o.vcdPath;
  gTrace.file = openOutput(o.vcdPath);
  if (!gTrace.file) {
    fprintf(stderr, "korvane: --vcd '%s': %s\n", o.vcdPath.c_str(), strerror(errno));
    exit(1);
  }
  gTrace.writer = std::make_unique<VcdWriter>(gTrace.file, pinLevel(VcdWriter::kLedPin), simulationNow);
  addObserver(gTrace.writer.get());
}

void advanceTrace(Time now) {
  if (!gTrace.writer || gFailedReported) return;
  if (Simulation::get().realTime() && now >= gLastFlush + kRealTimeFlushNs) {
    gLastFlush = now;
    gTrace.writer->flushOut();
  }
  if (gTrace.writer->failed()) traceFailed();
}

void finishTrace() {
  if (!gTrace.writer) return;
  bool ok = gTrace.writer->finish(Simulation::get().now());
  if (fclose(gTrace.file) != 0) ok = false;
  gTrace.file = nullptr;
  if (!ok && !gFailedReported) {
    fprintf(stderr, "korvane: --vcd '%s': write failed\n", gTrace.path.c_str());
    if (Simulation::get().exitStatus() == 0) Simulation::get().fail(1);
  }
}

}  // namespace host
