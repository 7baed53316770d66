// The Cortex-M half of the scheduler: task contexts, PendSV switching, the
// idle task, SysTick time and PRIMASK critical sections. The scheduling
// rules themselves are board/core/kernel.cpp, shared with the host.
#include "board/core/port.h"

#include "board_hooks.h"
#include "clock.h"
#include "scs.h"
#include "stacks.h"

extern "C" {
extern uint32_t __stack_bottom;  // linker script: the handler-mode stack
extern uint32_t __stack_top;
// Read by PendSV_Handler (context_switch.S) after korvane_pick_next.
kernel::TaskContext* korvane_switch_from = nullptr;
kernel::TaskContext* korvane_switch_to = nullptr;
void korvane_pick_next();
}

namespace {

using cm::kStackPaint;
constexpr uint32_t kInitialXpsr = 1u << 24;            // Thumb state
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;  // thread mode, PSP, no FP frame
constexpr size_t kSoftwareFrameWords = 9;              // r4-r11, EXC_RETURN
constexpr size_t kHardwareFrameWords = 8;              // r0-r3, r12, lr, pc, xPSR

alignas(8) uint32_t gStackPool[cm::kTaskStackPoolBytes / 4];
size_t gStackPoolUsedWords = 0;
alignas(8) uint32_t gIdleStack[cm::kIdleStackBytes / 4];

[[noreturn]] void taskStart(kernel::Task* task) {
  task->entry(task->arg0, task->arg1);
  port::halt("a task returned from its entry function");
}

[[noreturn]] void idleMain(uintptr_t, uintptr_t) {
  // Sleeps until any interrupt; one that makes a task ready pends PendSV,
  // which switches away from here as soon as the handler is done.
  for (;;) asm volatile("wfi" ::: "memory");
}

void kernelAlarm(kernel::Time now) { kernel::expireDeadlines(now); }

void pendContextSwitch() {
  scs::reg32(scs::kScbIcsr) = scs::kIcsrPendSvSet;
  scs::dsb();
  scs::isb();
}

}  // namespace

extern "C" void korvane_pick_next() {
  kernel::Task* out = kernel::current();
  // Still running means it did not block or yield: it was preempted and
  // keeps its place at the head of its priority.
  if (out && out->state == kernel::TaskState::Running) kernel::preempted(out);
  kernel::Task* in = kernel::dispatchNext();
  if (!in) port::halt("no task to run (the idle task is missing)");
  korvane_switch_from = out ? &out->context : nullptr;
  korvane_switch_to = &in->context;
}

namespace cm {

namespace {
size_t usedOf(const uint32_t* base, size_t words) {
  size_t untouched = 0;
  while (untouched < words && base[untouched] == kStackPaint) ++untouched;
  return (words - untouched) * 4;
}
}  // namespace

size_t stackUsed(const kernel::Task& task) { return usedOf(task.context.stackBase, task.stackSize / 4); }

size_t mainStackBytes() { return static_cast<size_t>(&__stack_top - &__stack_bottom) * 4; }

size_t mainStackUsed() { return usedOf(&__stack_bottom, mainStackBytes() / 4); }

}  // namespace cm

namespace port {

kernel::Time now() { return cm::clockNow(); }

Stamp stamp() { return cm::clockCycles(); }
kernel::Time stampTime(Stamp s) { return cm::cyclesToNs(s); }

bool initTask(kernel::Task& task, void* stack, size_t stackSize) {
  uint32_t* base = static_cast<uint32_t*>(stack);
  // Whole 8-byte units: rounded up from the pool, down within a caller's
  // stack so that nothing is written past its end.
  const size_t words = base ? stackSize / 8 * 2 : (stackSize + 7) / 8 * 2;
  if (words < kSoftwareFrameWords + kHardwareFrameWords + 1) return false;
  if (!base) {
    if (words > sizeof(gStackPool) / 4 - gStackPoolUsedWords) return false;
    base = &gStackPool[gStackPoolUsedWords];
    gStackPoolUsedWords += words;
  } else if (reinterpret_cast<uintptr_t>(base) % 8 != 0) {
    return false;
  }
  for (size_t i = 0; i < words; ++i) base[i] = kStackPaint;

  // The first switch to the task "returns" from PendSV into taskStart(task)
  // on an 8-byte aligned stack.
  uint32_t* sp = base + words;
  *--sp = kInitialXpsr;
  // The stacked pc is an address, not a branch target: without the Thumb
  // bit, since an exception return to an odd pc is UNPREDICTABLE.
  *--sp = reinterpret_cast<uint32_t>(&taskStart) & ~1u;  // pc
  *--sp = 0;                                       // lr: taskStart never returns
  *--sp = 0;                                       // r12
  *--sp = 0;                                       // r3
  *--sp = 0;                                       // r2
  *--sp = 0;                                       // r1
  *--sp = reinterpret_cast<uint32_t>(&task);       // r0
  *--sp = kExcReturnThreadPsp;
  for (int r = 11; r >= 4; --r) *--sp = 0;         // r11 .. r4
  task.stackSize = words * 4;
  task.context.sp = sp;
  task.context.stackBase = base;
  return true;
}

void reschedule() { pendContextSwitch(); }

// From a handler PendSV follows once the handler ends; from a task inside
// a critical section, once the section ends.
void requestPreemption() { pendContextSwitch(); }

void deadlineChanged(kernel::Time earliest) { cm::alarmSet(cm::kAlarmKernel, earliest, &kernelAlarm); }

void startScheduler() {
  if (!kernel::create(&idleMain, 0, 0, 0, sizeof gIdleStack, gIdleStack, "idle")) {
    halt("cannot create the idle task");
  }
  uint32_t shpr3 = scs::reg32(scs::kScbShpr3);
  shpr3 &= 0x0000FFFFu;
  shpr3 |= uint32_t{scs::kIrqPriority} << 24 | uint32_t{scs::kPendSvPriority} << 16;
  scs::reg32(scs::kScbShpr3) = shpr3;
  cm::clockStart();
  bsp::schedulerStarting();
  asm volatile("cpsie i" ::: "memory");
  pendContextSwitch();
  halt("the first context switch returned");
}

void halt(const char* why) {
  asm volatile("cpsid i" ::: "memory");
  bsp::haltReport(why);
  for (;;) {
  }
}

CriticalSection::CriticalSection() {
  uint32_t primask;
  asm volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
  saved_ = primask;
}

CriticalSection::~CriticalSection() { asm volatile("msr primask, %0" ::"r"(saved_) : "memory"); }

}  // namespace port
