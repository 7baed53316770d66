// Runs task bodies on the host kernel in virtual time, from a clean reset,
// and fails a test whose tasks did not all run to the end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/core/kernel.h"
#include "board/core/port.h"
#include "line/firmware_host.h"

namespace testing_support {

inline constexpr kernel::Time ms(double v) { return static_cast<kernel::Time>(v * 1e6 + 0.5); }

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(ms(60000)); }

  // A test whose run never came, or whose task blocked or looped early,
  // checked less than it claims.
  void TearDown() override {
    for (const Body& b : bodies_) EXPECT_TRUE(b.finished) << "task \"" << b.name << "\" did not run to the end";
  }

  void reset(kernel::Time stopAt) {
    bodies_.clear();
    trace.clear();
    host::RunLimits limits;
    limits.stopAt = stopAt;
    host::resetFirmware(limits);
  }

  // A task that runs body once, then blocks for good.
  Task_Handle spawn(std::function<void()> body, int priority = 2, const char* name = "t") {
    bodies_.push_back(Body{std::move(body), name, false});
    Task_Params p;
    Task_Params_init(&p);
    p.priority = priority;
    p.stackSize = 2048;
    p.name = name;
    p.arg0 = reinterpret_cast<xdc_UArg>(&bodies_.back());
    return Task_create(&FirmwareTest::entry, &p, nullptr);
  }

  void run() { BIOS_start(); }
  // Whether every task spawned since the reset ran its body to the end.
  bool allFinished() const {
    for (const Body& b : bodies_) {
      if (!b.finished) return false;
    }
    return true;
  }
  static kernel::Time now() { return port::now(); }
  void note(const std::string& what) { trace.push_back(what); }

  std::vector<std::string> trace;

 private:
  struct Body {
    std::function<void()> fn;
    const char* name;
    bool finished;
  };
  static void entry(xdc_UArg body, xdc_UArg) {
    auto* b = reinterpret_cast<Body*>(body);
    b->fn();
    b->finished = true;
    for (;;) kernel::wait(nullptr, kernel::kForever);
  }
  std::list<Body> bodies_;
};

}  // namespace testing_support
