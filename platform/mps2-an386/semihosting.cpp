#include "semihosting.h"

namespace semihosting {
namespace {

constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;

uint32_t call(uint32_t op, const void* arg) {
  uint32_t result;
  asm volatile(
      "mov r0, %1\n\t"
      "mov r1, %2\n\t"
      "bkpt 0xAB\n\t"
      "mov %0, r0"
      : "=r"(result)
      : "r"(op), "r"(arg)
      : "r0", "r1", "memory");
  return result;
}

}  // namespace

void write(const char* text) { call(kSysWrite0, text); }

bool commandLine(char* buf, size_t size) {
  struct {
    char* buf;
    size_t size;
  } block{buf, size};
  return call(kSysGetCmdline, &block) == 0;
}

void exit(uint32_t status) {
  // The extended call carries the status itself; plain SYS_EXIT on 32-bit
  // ARM can only say success or failure.
  const uint32_t block[2] = {kAdpStoppedApplicationExit, status};
  for (;;) call(kSysExitExtended, block);
}

}  // namespace semihosting
