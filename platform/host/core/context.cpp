#include "core/context.h"

#include <stdint.h>
#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_ASAN 1
#endif
#ifdef KORVANE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__x86_64__)

// Callee-saved registers, x87 control word and MXCSR go on the stack of the
// context being left; a plain call/ret pair does the rest. No signal mask is
// saved: swapcontext's system call per switch would dominate the simulation.
extern "C" void korvane_context_switch(void** save, void* resume);
extern "C" void korvane_context_entry();

asm(R"(
  .text
  .globl korvane_context_switch
  .type korvane_context_switch, @function
korvane_context_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size korvane_context_switch, .-korvane_context_switch

  .globl korvane_context_entry
  .type korvane_context_entry, @function
korvane_context_entry:
  movq %r13, %rdi
  andq $-16, %rsp
  callq *%r12
  ud2
  .size korvane_context_entry, .-korvane_context_entry
  .section .note.GNU-stack,"",@progbits
  .text
)");

namespace host {

void* contextCreate(void* stack, size_t bytes, TaskBody body, void* arg) {
#ifdef KORVANE_ASAN
  // A stack is reused when the firmware restarts (a test's next case), and
  // a task left blocked in the last run never unwound its frames: their red
  // zones would still be marked on memory the new task's frames now use.
  ASAN_UNPOISON_MEMORY_REGION(stack, bytes);
#endif
  auto top = reinterpret_cast<uintptr_t>(stack) + bytes;
  top &= ~uintptr_t{15};
  auto* sp = reinterpret_cast<uint64_t*>(top);
  *--sp = 0;  // keeps the entry's stack aligned as after a call
  *--sp = reinterpret_cast<uint64_t>(&korvane_context_entry);
  *--sp = 0;                                  // rbp
  *--sp = 0;                                  // rbx
  *--sp = reinterpret_cast<uint64_t>(body);   // r12
  *--sp = reinterpret_cast<uint64_t>(arg);    // r13
  *--sp = 0;                                  // r14
  *--sp = 0;                                  // r15
  uint32_t csr[2];
  asm volatile("stmxcsr %0" : "=m"(csr[0]));
  asm volatile("fnstcw %0" : "=m"(csr[1]));
  *--sp = 0;
  memcpy(sp, csr, sizeof csr);
  return sp;
}

}  // namespace host

#else
#error "host context switch: this architecture needs its own korvane_context_switch"
#endif

namespace host {

#ifdef KORVANE_ASAN
namespace {
// The scheduler's stack, learnt when the first task starts.
const void* gSchedulerStack = nullptr;
size_t gSchedulerStackBytes = 0;
}  // namespace
#endif

void contextStarted() {
#ifdef KORVANE_ASAN
  // Tasks also start each other: only the first start comes from the
  // scheduler's stack.
  const void* from = nullptr;
  size_t fromBytes = 0;
  __sanitizer_finish_switch_fiber(nullptr, &from, &fromBytes);
  if (!gSchedulerStack) {
    gSchedulerStack = from;
    gSchedulerStackBytes = fromBytes;
  }
#endif
}

void contextSwitch(void** save, void* resume, const void* stackBase, size_t stackBytes) {
#ifdef KORVANE_ASAN
  if (!stackBase) {
    stackBase = gSchedulerStack;
    stackBytes = gSchedulerStackBytes;
  }
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stackBase, stackBytes);
  korvane_context_switch(save, resume);
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  (void)stackBase;
  (void)stackBytes;
  korvane_context_switch(save, resume);
#endif
}

}  // namespace host
