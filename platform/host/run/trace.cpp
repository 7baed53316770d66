// --vcd: the waveform trace of a run, written while it runs.
#include "line/firmware_host.h"
#include "outputs/event_log.h"
#include "outputs/file_output.h"
#include "outputs/vcd_writer.h"
#include "run/output_paths.h"
#include "run/parts_impl.h"

namespace host {
namespace {

const OptionSpec kOptions[] = {
    {"vcd", "FILE",
     "  --vcd FILE          value change dump of bus_tx, bus_rx, console_tx and\n"
     "                      led at bit level (in real time with a device, bytes\n"
     "                      sent are drawn at the nominal baud rate from the\n"
     "                      moment each write was handed over, bytes received\n"
     "                      from the moment they were read); not -: standard\n"
     "                      output is the console\n",
     [](Options& o, const char* v) {
       // Standard output carries the console: a dump woven into it would
       // spoil both.
       if (std::string(v) == "-") usageError("--vcd", v, "standard output is the console: give a file");
       o.vcdPath = v;
     }},
    {nullptr, nullptr, nullptr, nullptr},
};

// Real time: how often the trace goes out to its file.
constexpr Time kRealTimeFlushNs = 1000000000;
// What may wait for a trace reader that stalls: seconds of the busiest
// lines at bit level.
constexpr size_t kTraceBufferBytes = 256 * 1024;
Run* gRun = nullptr;

// Trace a stalled reader never took, in the event log.
void traceDropped(Time at, uint64_t count) {
  if (gRun && gRun->events) gRun->events->outputDropped(at, "vcd", count);
}

Time simulationNow() { return Simulation::get().now(); }

}  // namespace

const OptionSpec* VcdPart::options() const { return kOptions; }

void VcdPart::claimPaths(const Options& o, std::vector<PathClaim>* claims) const {
  if (!o.vcdPath.empty()) claims->push_back({"--vcd", o.vcdPath, PathClaim::Kind::Output});
}

void VcdPart::open(Run& run) {
  if (!run.options.vcdPath.empty()) file_ = openOutputFile("--vcd", run.options.vcdPath);
}

void VcdPart::setUp(Run& run) {
  if (!file_) return;
  gRun = &run;
  // A trace with a hole would show wrong levels across it: one whose
  // reader stalled ends where it stalled.
  out_ = std::make_unique<FileOutput>(
      FileOutput::Config{"--vcd", file_->path, kTraceBufferBytes, !run.limits.realTime, true});
  out_->open(file_->fd);
  file_->fd = -1;  // the output's now
  out_->setDroppedHook(traceDropped);
  if (run.limits.realTime) Simulation::get().addInputSource(out_.get());
  writer_ = std::make_unique<VcdWriter>(*out_, pinLevel(VcdWriter::kLedPin), simulationNow);
  addObserver(writer_.get());
}

// Real time only (wantsAdvance). A write error stops the run at once (the
// output says so).
void VcdPart::advance(Run&, Time now) {
  if (out_->failed()) return;
  if (now >= lastFlush_ + kRealTimeFlushNs) {
    lastFlush_ = now;
    writer_->flushOut();
  }
}

void VcdPart::finish(Run& run) {
  if (!writer_) return;
  writer_->finish(Simulation::get().now());
  if (!out_->finish(run.finishDeadlineNs)) outputLost();
}

}  // namespace host
