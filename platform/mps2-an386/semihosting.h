// ARM semihosting as QEMU serves it (-semihosting-config enable=on): the
// run's command line, messages to the emulator's output, the exit status.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace semihosting {

void write(const char* text);
// The command line given with -semihosting-config arg=...; false if none.
bool commandLine(char* buf, size_t size);
[[noreturn]] void exit(uint32_t status);

}  // namespace semihosting
