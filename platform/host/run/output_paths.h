// The files and devices of a run, checked as files before any is opened:
// two names for one file (by device and inode), an output that is the
// console's standard output, a device named twice. Outputs are opened
// without truncating anything, and truncated only once every output and
// device of the run is open, so a run that cannot start costs no file its
// contents.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "run/part.h"

namespace host {

// Refuses two claims on one file (exit 2, one line naming both), and an
// output that cannot be written (exit 1). consoleOnStdout: standard output
// carries the console, so no output may be the same file.
void checkPaths(const std::vector<PathClaim>& claims, bool consoleOnStdout);

// An output file opened for a run. A FIFO without a reader is refused at
// once rather than waited on.
struct OutputFile {
  int fd = -1;
  bool created = false;  // it did not exist: removed again if the run never starts
  bool regular = false;
  std::string path;
};
// Opens `path` for writing, close-on-exec, truncating nothing; one line
// and exit 1 on failure (outputs created so far are removed).
OutputFile* openOutputFile(const char* option, const std::string& path);
// Every output and device is open: truncates the outputs that existed, and
// hands out a stream for each.
void commitOutputs();
FILE* outputStream(OutputFile* f);

// Refusing to start after outputs were opened: removes those it created.
[[noreturn]] void abandonRun(int status);

}  // namespace host
