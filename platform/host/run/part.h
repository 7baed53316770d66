// One optional part of a host run: the serial devices, the event log, the
// VCD, the LED lines, the progress line, the faults. Each owns its command
// line options, their checks, the files and devices it will use, its
// set-up and its finish; run/parts.cpp lists them once, in the order they
// are set up, and the end of the run finishes them in reverse.
//
// Adding an option: a row in the part's option table (its name, value,
// --help text and how it is taken), its field in Options, its checks in
// check(). Adding a part: a class here, a line in run/parts.cpp.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "run/options.h"

namespace host {

struct Run;

// A file or device a part will open, checked against every other before
// anything is opened (run/output_paths.cpp).
struct PathClaim {
  enum class Kind : uint8_t { Output, Device };
  const char* option;
  std::string path;
  Kind kind;
};

class Part {
 public:
  // Its options, ended by a row whose name is nullptr; nullptr for none.
  virtual const OptionSpec* options() const { return nullptr; }
  // Rules between options, once all are read: one line and exit 2.
  virtual void check(const Options& o) const { (void)o; }
  // The paths it will open, for the collision check.
  virtual void claimPaths(const Options& o, std::vector<PathClaim>* claims) const {
    (void)o;
    (void)claims;
  }
  // Opens its files and devices, truncating nothing: one line and exit 1
  // on failure (what others created is removed again).
  virtual void open(Run& run) { (void)run; }
  // Every file and device is open: wires itself into the run.
  virtual void setUp(Run& run) { (void)run; }
  // On every clock advance, for a part that asked (wantsAdvance).
  virtual void advance(Run& run, kernel::Time now) {
    (void)run;
    (void)now;
  }
  virtual bool wantsAdvance(const Run& run) const {
    (void)run;
    return false;
  }
  // Where the part keeps the first instant at which an advance has
  // anything to do for it (earlier ones it would only look and return),
  // or nullptr: every advance.
  virtual const kernel::Time* advanceDueAt() const { return nullptr; }
  // The run is over (or the firmware halted): the last of its output.
  virtual void finish(Run& run) { (void)run; }

 protected:
  ~Part() = default;
};

// The parts of a host run, in set-up order.
struct PartList {
  Part* const* parts;
  size_t count;
};
PartList runParts();

}  // namespace host
