// The built-in slave as the master meets it: a reply is a real 9600 baud
// frame, its bytes one character apart, whatever the turnaround.
#include <gtest/gtest.h>

#include "peers/coil_schedule.h"
#include "peers/modbus_slave.h"
#include "sketch_fixture.h"

namespace sketch_test {
namespace {

class BusRecorder : public host::LineObserver {
 public:
  std::vector<host::LineByte> rx, tx;
  void onLineByte(const host::LineByte& lb) override {
    if (lb.wire == host::Wire::BusRx) rx.push_back(lb);
    if (lb.wire == host::Wire::BusTx) tx.push_back(lb);
  }
  void onPin(uint8_t, uint8_t, Time) override {}
};

class SlavePacingTest : public SketchTest, public ::testing::WithParamInterface<double> {};

TEST_P(SlavePacingTest, ReplyBytesAreOneCharacterApart) {
  host::CoilSchedule coil;
  std::string err;
  ASSERT_TRUE(coil.parse("on", &err)) << err;
  host::ModbusSlave slave(coil, ms(GetParam()));
  host::attach(1, &slave);
  BusRecorder rec;
  host::addObserver(&rec);
  Time returned = 0;
  runSketch([&] {
    ModRTU_switch();
    returned = now();
  });

  EXPECT_EQ(hex(storage1Bytes()), "01 01 01 01 90 48");
  ASSERT_EQ(rec.tx.size(), 8u);
  ASSERT_EQ(rec.rx.size(), 6u);
  const Time requestEnd = rec.tx.back().start + kCharNs;
  // A slave answers once it has seen 3.5 characters of silence, and not
  // before its turnaround.
  EXPECT_GE(rec.rx[0].start, requestEnd + kCharNs * 7 / 2 - 1);
  EXPECT_GE(rec.rx[0].start, requestEnd + ms(GetParam()));
  for (size_t i = 1; i < rec.rx.size(); ++i) EXPECT_EQ(rec.rx[i].start, rec.rx[i - 1].start + kCharNs) << "byte " << i;
  EXPECT_EQ(returned, rec.rx.back().start + kCharNs);
}

INSTANTIATE_TEST_SUITE_P(Turnarounds, SlavePacingTest, ::testing::Values(0.0, 3.0, 3.5, 4.0, 20.0),
                         [](const ::testing::TestParamInfo<double>& i) {
                           const int tenths = static_cast<int>(i.param * 10 + 0.5);
                           return std::to_string(tenths / 10) + (tenths % 10 ? "_" + std::to_string(tenths % 10) : "") + "ms";
                         });

}  // namespace
}  // namespace sketch_test
