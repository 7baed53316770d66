// --events: one line per frame, LED change and slave write, written while
// the run goes on.
#include "run/parts_impl.h"

#include "line/firmware_host.h"
#include "outputs/event_log.h"
#include "outputs/file_output.h"
#include "outputs/log_waker.h"
#include "outputs/paced_lines.h"
#include "outputs/stderr_writer.h"
#include "run/output_paths.h"

namespace host {
namespace {

const OptionSpec kOptions[] = {
    {"events", "FILE",
     "  --events FILE       one line per frame, LED change and slave write, with\n"
     "                      its time from reset; - for standard error\n",
     [](Options& o, const char* v) { o.eventsPath = v; }},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const OptionSpec* EventsPart::options() const { return kOptions; }

void EventsPart::claimPaths(const Options& o, std::vector<PathClaim>* claims) const {
  if (!o.eventsPath.empty() && o.eventsPath != "-") claims->push_back({"--events", o.eventsPath, PathClaim::Kind::Output});
}

void EventsPart::open(Run& run) {
  const std::string& path = run.options.eventsPath;
  if (!path.empty() && path != "-") file_ = openOutputFile("--events", path);
}

namespace {

// The log's file may hold this much for a reader that stalls: many
// minutes of lines.
constexpr size_t kEventsBufferBytes = 64 * 1024;
// Virtual time, a file of its own: the lines go to it in pieces of this
// (a write each), not one by one. An hour of the default run is 3 MB.
constexpr size_t kEventsStageBytes = 16 * 1024;
Run* gRun = nullptr;

void eventsDropped(Time at, uint64_t count) {
  if (gRun && gRun->events) gRun->events->outputDropped(at, "events", count);
}

}  // namespace

void EventsPart::setUp(Run& run) {
  const std::string& path = run.options.eventsPath;
  if (path.empty()) return;
  gRun = &run;
  run.eventsOnStderr = path == "-";
  Simulation& sim = Simulation::get();
  TextOutput* out = run.stderrWriter;
  if (!run.eventsOnStderr) {
    out_ = std::make_unique<FileOutput>(
        FileOutput::Config{"--events", path, kEventsBufferBytes, !run.limits.realTime, false});
    out_->open(file_->fd);
    file_->fd = -1;  // the output's now
    out_->setDroppedHook(eventsDropped);
    if (run.limits.realTime) sim.addInputSource(out_.get());
    out = out_.get();
  }
  paced_ = std::make_unique<PacedLines>(*out);
  // Real time, each line goes out when it is final; on standard error, it
  // takes its place among the LED lines and messages.
  const bool staged = !run.limits.realTime && !run.eventsOnStderr;
  log_ = std::make_unique<EventLog>(*paced_, staged ? kEventsStageBytes : 0);
  run.events = log_.get();
  // Only the field bus makes its lines: the console's writes keep their
  // shorter path.
  addObserver(log_.get(), kBusBytes | kPins);
  if (run.limits.realTime) {
    waker_ = std::make_unique<LogWaker>(*log_);
    addObserver(waker_.get(), kBusBytes | kPins);
  }
}

// A write error on the file stops the run at once (the output says so).
void EventsPart::advance(Run&, kernel::Time now) { log_->advance(now); }

const kernel::Time* EventsPart::advanceDueAt() const { return log_->dueAt(); }

void EventsPart::finish(Run& run) {
  if (!log_) return;
  // Drops on standard error go in the event log, unless that is where the
  // log itself goes: then the log's last lines get the reader's moment too
  // (the standard error part finishes last).
  if (run.stderrWriter && !run.eventsOnStderr && !run.stderrWriter->finish(run.finishDeadlineNs)) outputLost();
  paced_->flush();
  log_->finish();
  run.events = nullptr;
  // A log that could not be written whole is a failed run, not a quiet one.
  if (out_ && !out_->finish(run.finishDeadlineNs)) outputLost();
}

}  // namespace host
