// --vcd: the waveform trace of a run, written while it runs.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "line/firmware_host.h"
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

Time simulationNow() { return Simulation::get().now(); }

}  // namespace

const OptionSpec* VcdPart::options() const { return kOptions; }

void VcdPart::claimPaths(const Options& o, std::vector<PathClaim>* claims) const {
  if (!o.vcdPath.empty()) claims->push_back({"--vcd", o.vcdPath, PathClaim::Kind::Output});
}

void VcdPart::open(Run& run) {
  if (!run.options.vcdPath.empty()) file_ = openOutputFile("--vcd", run.options.vcdPath);
}

void VcdPart::setUp(Run&) {
  if (!file_) return;
  stream_ = outputStream(file_);
  writer_ = std::make_unique<VcdWriter>(stream_, pinLevel(VcdWriter::kLedPin), simulationNow);
  addObserver(writer_.get());
}

void VcdPart::failed() {
  if (failedReported_) return;
  failedReported_ = true;
  fprintf(stderr, "korvane: --vcd '%s': write failed: %s\n", file_->path.c_str(), strerror(errno ? errno : EIO));
  Simulation::get().fail(1);
}

void VcdPart::advance(Run&, Time now) {
  if (failedReported_) return;
  if (Simulation::get().realTime() && now >= lastFlush_ + kRealTimeFlushNs) {
    lastFlush_ = now;
    writer_->flushOut();
  }
  if (writer_->failed()) failed();
}

void VcdPart::finish(Run&) {
  if (!writer_) return;
  bool ok = writer_->finish(Simulation::get().now());
  if (fclose(stream_) != 0) ok = false;
  stream_ = nullptr;
  if (!ok && !failedReported_) {
    fprintf(stderr, "korvane: --vcd '%s': write failed\n", file_->path.c_str());
    if (Simulation::get().exitStatus() == 0) Simulation::get().fail(1);
  }
}

}  // namespace host
