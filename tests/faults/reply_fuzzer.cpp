// libFuzzer entry: arbitrary bytes and gaps on the reply side of the field
// bus. A broken promise of the master aborts, so the input is kept.
#include <stdio.h>
#include <stdlib.h>

#include "reply_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const faults_test::ScriptResult r = faults_test::runReplyScript(data, size);
  if (r.violations) {
    for (const std::string& m : r.messages) fprintf(stderr, "VIOLATION %s\n", m.c_str());
    abort();
  }
  return 0;
}
