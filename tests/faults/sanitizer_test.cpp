// The sanitizers follow the host's task stacks: a fault on a task's own
// stack, after it has been switched to and away from, is reported as what it
// is, and a throw inside a task finds ASan knowing which stack it is on.
// Without the fiber annotations in context.cpp ASan believes it is still on
// the process stack: it then refuses to clean up on a throw and warns that
// false reports may follow.
#include <gtest/gtest.h>

#include "board/board.h"
#include "line/firmware_host.h"

namespace {

volatile int gIndex = 8;
volatile int gBig = 0x7FFFFFFF;
volatile int gSink = 0;

// Blocks once, so the fault comes after a round trip through the scheduler.
void overflowsItsStack(xdc_UArg, xdc_UArg) {
  delay(10);
  char local[8] = {};
  char* p = local;  // past UBSan's bounds check, to ASan's shadow memory
  p[gIndex] = 1;
  gSink = local[0];
}

void overflowsAnInt(xdc_UArg, xdc_UArg) {
  delay(10);
  const int v = gBig;
  gSink = v + 1;
}

void throwsAndCatches(xdc_UArg, xdc_UArg) {
  delay(10);
  try {
    throw 42;
  } catch (int) {
  }
  for (;;) delay(1000);
}

void runTask(Task_FuncPtr body) {
  host::RunLimits limits;
  limits.stopAt = 1000000000;
  host::resetFirmware(limits);
  Task_Params p;
  Task_Params_init(&p);
  p.priority = 2;
  p.stackSize = 2048;
  Task_create(body, &p, nullptr);
  // A second task, so the faulting one is switched away from and back.
  Task_create([](xdc_UArg, xdc_UArg) { for (;;) delay(3); }, &p, nullptr);
  BIOS_start();
}

TEST(SanitizersOnTaskStacks, ReportAStackBufferOverflowInATask) {
  EXPECT_DEATH(runTask(overflowsItsStack), "stack-buffer-overflow");
}

TEST(SanitizersOnTaskStacks, ReportSignedOverflowInATask) {
  EXPECT_DEATH(runTask(overflowsAnInt), "signed integer overflow");
}

TEST(SanitizersOnTaskStacks, KnowWhichStackAThrowInATaskIsOn) {
  testing::internal::CaptureStderr();
  runTask(throwsAndCatches);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("__asan_handle_no_return"), std::string::npos) << err;
}

}  // namespace
