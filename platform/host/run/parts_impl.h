// The parts of a host run (run/part.h), one .cpp each, listed in
// run/parts.cpp.
#pragma once

#include <memory>

#include "run/part.h"
#include "run/run.h"

namespace host {

class EventLog;
class FaultInjector;
class FileOutput;
class LogWaker;
class ModbusSlave;
class PacedLines;
class StdoutWriter;
class VcdWriter;
struct OutputFile;

// Standard error that never blocks the run (run/stderr_part.cpp).
class StderrPart final : public Part {
 public:
  void setUp(Run& run) override;
  void finish(Run& run) override;
};

// The built-in slave: --coil, --no-slave, --turnaround (run/slave_part.cpp).
class SlavePart final : public Part {
 public:
  const OptionSpec* options() const override;
  void check(const Options& o) const override;
  void setUp(Run& run) override;

 private:
  std::unique_ptr<ModbusSlave> slave_;
};

// --events (run/events_part.cpp).
class EventsPart final : public Part {
 public:
  const OptionSpec* options() const override;
  void claimPaths(const Options& o, std::vector<PathClaim>* claims) const override;
  void open(Run& run) override;
  void setUp(Run& run) override;
  bool wantsAdvance(const Run& run) const override { return run.events != nullptr; }
  void advance(Run& run, kernel::Time now) override;
  const kernel::Time* advanceDueAt() const override;
  void finish(Run& run) override;

 private:
  OutputFile* file_ = nullptr;
  std::unique_ptr<FileOutput> out_;  // none with --events -
  std::unique_ptr<PacedLines> paced_;
  std::unique_ptr<EventLog> log_;
  std::unique_ptr<LogWaker> waker_;
};

// --vcd (run/trace.cpp).
class VcdPart final : public Part {
 public:
  const OptionSpec* options() const override;
  void claimPaths(const Options& o, std::vector<PathClaim>* claims) const override;
  void open(Run& run) override;
  void setUp(Run& run) override;
  // Only in real time, which flushes the trace every second: in virtual
  // time it goes out by size and at the end, and a clock advance (hundreds
  // of thousands a firmware hour) has nothing to do here.
  bool wantsAdvance(const Run& run) const override { return writer_ != nullptr && run.limits.realTime; }
  void advance(Run& run, kernel::Time now) override;
  void finish(Run& run) override;

 private:
  OutputFile* file_ = nullptr;
  std::unique_ptr<FileOutput> out_;
  std::unique_ptr<VcdWriter> writer_;
  kernel::Time lastFlush_ = 0;
};

// --bus, --bus-echo, --console: the ports' far ends on terminal devices
// (run/serial_devices.cpp).
class DevicesPart final : public Part {
 public:
  const OptionSpec* options() const override;
  void check(const Options& o) const override;
  void claimPaths(const Options& o, std::vector<PathClaim>* claims) const override;
  void open(Run& run) override;
  void setUp(Run& run) override;
  void finish(Run& run) override;
};

// The console port on standard output, unless --console took it
// (run/console_part.cpp).
class ConsolePart final : public Part {
 public:
  void setUp(Run& run) override;
  void finish(Run& run) override;

 private:
  std::unique_ptr<StdoutWriter> writer_;
};

// LED changes on standard error, unless the event log is there
// (run/led_part.cpp).
class LedPart final : public Part {
 public:
  void setUp(Run& run) override;
};

// --faults, --seed: the built-in slave's faults (run/faults.cpp).
class FaultsPart final : public Part {
 public:
  const OptionSpec* options() const override;
  void check(const Options& o) const override;
  void setUp(Run& run) override;
  void finish(Run& run) override;

 private:
  std::unique_ptr<FaultInjector> injector_;
};

// The progress line on a terminal (run/progress_part.cpp). Set up last,
// so that it is taken away first, before any last words.
class ProgressPart final : public Part {
 public:
  void setUp(Run& run) override;
  bool wantsAdvance(const Run& run) const override;
  void advance(Run& run, kernel::Time now) override;
  void finish(Run& run) override;
};

}  // namespace host
