// The runner: each tab becomes a task that runs its setup once, then its
// loop for ever, yielding after every pass. The tabs here are stand-ins
// that record what ran.
#include <string>
#include <vector>

#include "board/core/kernel.h"
#include "firmware_fixture.h"

int korvane_main();  // runtime/main.cpp's main, renamed for this test

namespace {
std::vector<std::string> gRan;
int gPasses = 0;
}  // namespace

// Neither loop ever blocks until the run is nearly over: only the yield at
// the end of each pass lets the other tab in.
void setup() { gRan.push_back("setup"); }
void loop() {
  gRan.push_back("loop");
  if (++gPasses >= 6) delay(1000000);
}
void SerialSetup() { gRan.push_back("SerialSetup"); }
void SerialLoop() {
  gRan.push_back("SerialLoop");
  if (gPasses >= 6) delay(1000000);
}

namespace {

using testing_support::ms;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gRan.clear();
    gPasses = 0;
    host::RunLimits limits;
    limits.stopAt = ms(5000);
    host::resetFirmware(limits);
    EXPECT_EQ(korvane_main(), 0);  // on the host the kernel start returns at the stop time
  }
};

TEST_F(RuntimeTest, CreatesTheTwoTabTasksAtPriorityTwoWith2048ByteStacks) {
  ASSERT_EQ(kernel::taskCount(), 2);
  const char* names[] = {"loop", "SerialLoop"};
  for (int i = 0; i < 2; ++i) {
    const kernel::Task* t = kernel::taskAt(i);
    EXPECT_STREQ(t->name, names[i]);
    EXPECT_EQ(t->priority, Task_numPriorities - 2);
    EXPECT_EQ(t->stackSize, 2048u);
  }
}

TEST_F(RuntimeTest, SetupRunsOnceBeforeLoopAndTheTabsTakeTurnsEachPass) {
  const std::vector<std::string> expected = {
      "setup", "loop", "SerialSetup", "SerialLoop", "loop", "SerialLoop", "loop", "SerialLoop",
      "loop", "SerialLoop", "loop", "SerialLoop", "loop", "SerialLoop"};
  EXPECT_EQ(gRan, expected);
}

}  // namespace
