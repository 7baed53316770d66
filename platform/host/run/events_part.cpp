// --events: one line per frame, LED change and slave write, written while
// the run goes on.
#include "run/parts_impl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "line/firmware_host.h"
#include "outputs/event_log.h"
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

void EventsPart::setUp(Run& run) {
  const std::string& path = run.options.eventsPath;
  if (path.empty()) return;
  run.eventsOnStderr = path == "-";
  stream_ = run.eventsOnStderr ? stderr : outputStream(file_);
  log_ = std::make_unique<EventLog>(stream_);
  run.events = log_.get();
  addObserver(log_.get());
}

void EventsPart::failed(Run& run, int err) {
  // Stop at once: a run whose log is lost is not worth continuing.
  failed_ = true;
  if (!run.eventsOnStderr) {
    fprintf(stderr, "korvane: --events '%s': write failed: %s\n", run.options.eventsPath.c_str(), strerror(err));
  } else {
    fprintf(stdout, "korvane: standard error: %s\n", err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
  }
  Simulation::get().fail(1);
}

void EventsPart::advance(Run& run, kernel::Time now) {
  log_->advance(now);
  if (ferror(stream_) && !failed_) failed(run, errno);
}

void EventsPart::finish(Run& run) {
  if (!log_) return;
  // Drops on standard error go in the event log, unless that is where the
  // log itself goes: then the log's last lines get the reader's moment too
  // (the standard error part finishes last).
  if (run.stderrWriter && !run.eventsOnStderr) run.stderrWriter->finish();
  log_->finish();
  // A log that could not be written is a failed run, not a quiet one.
  const bool bad = ferror(stream_) != 0 || (!run.eventsOnStderr ? fclose(stream_) : fflush(stream_)) != 0;
  stream_ = nullptr;
  run.events = nullptr;
  if (bad && !failed_) {
    fprintf(stderr, "korvane: --events '%s': could not be written\n", run.options.eventsPath.c_str());
    Simulation::get().fail(1);
  }
}

}  // namespace host
