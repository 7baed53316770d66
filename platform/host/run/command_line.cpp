// The host program: reads the command line and wires the ports to the
// devices it names, before the firmware starts (start-up: command_line.h).
#include "run/command_line.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "board/board.h"
#include "line/console_endpoint.h"
#include "run/host_features.h"
#include "outputs/event_log.h"
#include "line/firmware_host.h"
#include "peers/modbus_slave.h"
#include "run/options.h"
#include "outputs/progress.h"
#include "outputs/stderr_writer.h"
#include "outputs/stdout_writer.h"
#include "line/uart.h"

namespace host {
namespace {

ProgressLine gProgress;

// Shows the indicator on standard error: what a person at the board watches.
class LedReporter : public LineObserver {
 public:
  void onLineByte(const LineByte&) override {}
  void onPin(uint8_t pin, uint8_t level, Time at) override {
    if (pin != GREEN_LED || dead_) return;
    Simulation& sim = Simulation::get();
    // In real time the line goes out when the wall clock reaches the change.
    if (sim.realTime()) {
      sim.scheduleOutside(at, &LedReporter::show, this, (at << 1) | level);
    } else {
      print(level, at);
    }
  }

 private:
  static void show(void* ctx, uint64_t arg) { static_cast<LedReporter*>(ctx)->print(arg & 1, arg >> 1); }
  void print(uint8_t level, Time at) {
    if (dead_) return;
    gProgress.clear();
    if (fprintf(stderr, "%s LED %s\n", formatSeconds(at).c_str(), level ? "on" : "off") < 0) {
      // Standard error is gone: say so where it can still be read.
      dead_ = true;
      const int err = errno;
      fprintf(stdout, "korvane: standard error: %s\n", err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
      fflush(stdout);
      Simulation::get().fail(1);
    }
  }

  bool dead_ = false;
};

struct HostRun {
  Options options;
  std::unique_ptr<StreamConsole> console;
  std::unique_ptr<StdoutWriter> stdoutWriter;
  StderrWriter* stderrWriter = nullptr;  // lives as long as the process
  bool eventsFailed = false;
  std::unique_ptr<ModbusSlave> slave;
  std::unique_ptr<EventLog> events;
  FILE* eventsFile = nullptr;
  LedReporter led;
};

HostRun* gRun = nullptr;

void onSignal(int) { Simulation::get().requestStop(); }

void advanceHook(void*, Time now) {
  if (gRun->events) {
    gRun->events->advance(now);
    if (ferror(gRun->eventsFile) && !gRun->eventsFailed) {
      // Stop at once: a run whose log is lost is not worth continuing.
      gRun->eventsFailed = true;
      const int err = errno;
      if (gRun->eventsFile != stderr) {
        fprintf(stderr, "korvane: --events '%s': write failed: %s\n", gRun->options.eventsPath.c_str(), strerror(err));
      } else {
        fprintf(stdout, "korvane: standard error: %s\n", err == EPIPE ? "closed by its reader (broken pipe)" : strerror(err));
      }
      Simulation::get().fail(1);
    }
  }
  advanceTrace(now);
  gProgress.advance(now);
}

void consoleDropped(Time at, uint64_t count) {
  if (gRun->events) gRun->events->consoleDropped(at, count);
}

void busDropped(Time at, uint64_t count) {
  if (gRun->events) gRun->events->txDropped(at, count);
}

void stderrDropped(Time at, uint64_t count) {
  if (gRun->events) gRun->events->stderrDropped(at, count);
}

void runEnded() {
  gProgress.clear();
  if (gRun->stdoutWriter) gRun->stdoutWriter->finish();
  finishSerialDevices();
  finishTrace();
  // Drops on standard error go in the event log, unless that is where the
  // log itself goes: then the log's last lines get the reader's moment too.
  if (gRun->stderrWriter && gRun->eventsFile != stderr) gRun->stderrWriter->finish();
  if (gRun->events) gRun->events->finish();
  if (gRun->eventsFile) {
    // A log that could not be written is a failed run, not a quiet one.
    const bool failed = ferror(gRun->eventsFile) != 0 ||
                        (gRun->eventsFile != stderr ? fclose(gRun->eventsFile) : fflush(gRun->eventsFile)) != 0;
    gRun->eventsFile = nullptr;
    if (failed && !gRun->eventsFailed) {
      fprintf(stderr, "korvane: --events '%s': could not be written\n", gRun->options.eventsPath.c_str());
      Simulation::get().fail(1);
    }
  }
  if (gRun->stderrWriter) gRun->stderrWriter->finish();
  fflush(stdout);
  const int status = Simulation::get().exitStatus();
  if (status != 0) exit(status);
}

}  // namespace

void configureFromCommandLine(int argc, char** argv) {
  static HostRun run;
  gRun = &run;
  run.options = parseOptions(argc, argv);
  const Options& o = run.options;
  checkFaults(o);
  checkOutputPaths(o);

  RunLimits limits;
  limits.realTime = !o.fast;
  if (o.seconds >= 0) limits.stopAt = static_cast<Time>(o.seconds * 1e9 + 0.5);
  resetFirmware(limits);
  if (limits.realTime) {
    // From here on nothing written to standard error may hold up the run.
    run.stderrWriter = StderrWriter::install();
    run.stderrWriter->setDroppedHook(stderrDropped);
    Simulation::get().addInputSource(run.stderrWriter);
  }

  // A serial device named on the command line takes the port's far end.
  const bool consoleOnDevice = attachSerialDevices(o);
  setConsoleDroppedHook(consoleDropped);
  setBusDroppedHook(busDropped);
  if (!consoleOnDevice && limits.realTime) {
    run.stdoutWriter = std::make_unique<StdoutWriter>();
    run.stdoutWriter->setDroppedHook(consoleDropped);
    run.stdoutWriter->setPaced(isatty(STDOUT_FILENO) == 1);
    attach(0, run.stdoutWriter.get());
    Simulation::get().addInputSource(run.stdoutWriter.get());
  } else if (!consoleOnDevice) {
    run.console = std::make_unique<StreamConsole>(stdout, limits.realTime);
    attach(0, run.console.get());
  }

  if (!o.eventsPath.empty()) {
    run.eventsFile = o.eventsPath == "-" ? stderr : openOutput(o.eventsPath);
    if (!run.eventsFile) {
      fprintf(stderr, "korvane: --events '%s': %s\n", o.eventsPath.c_str(), strerror(errno));
      exit(1);
    }
    run.events = std::make_unique<EventLog>(run.eventsFile);
    addObserver(run.events.get());
  }
  // Standard error already carries the event log with --events -.
  const bool progress = o.eventsPath != "-" && gProgress.start(limits.stopAt, limits.realTime);
  // Every advance also checks the outputs: a write error stops the run at
  // once. A run with none of them has nothing to do there, millions of
  // times a firmware hour.
  if (run.events || progress || !o.vcdPath.empty()) Simulation::get().setAdvanceHook(advanceHook, nullptr);
  if (o.eventsPath != "-") addObserver(&run.led, kPins);

  attachTrace(o);

  if (!o.noSlave && o.busPath.empty()) {
    run.slave = std::make_unique<ModbusSlave>(o.coil, static_cast<Time>(o.turnaroundMs * 1e6 + 0.5));
    if (run.events) {
      run.slave->onValueWritten = [](Time at, float v) { gRun->events->slaveWrite(at, v); };
    }
    attachFaults(o, *run.slave);
    attach(1, run.slave.get());
  }

  setRunEndHook(runEnded);
  // A closed terminal ends a run as Ctrl-C does: files complete, exit 0.
  // Unless the hangup or the interrupt came in ignored: that is what nohup,
  // or a shell starting a job in the background, asked for.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sig != SIGTERM && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  // A reader that went away shows as EPIPE on the write, reported there.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace host
