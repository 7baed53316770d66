// The MSP432 board's UART and pin drivers, run against the register model:
// set-up under reset, reception with its discard rules, transmission by
// interrupt, and the pins as Board_init and the wiring API leave them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/core/port.h"
#include "board/serial.h"
#include "eusci_uart.h"
#include "line/firmware_host.h"
#include "gpio.h"
#include "msp432_model.h"

namespace {

constexpr uint32_t kCtlw0 = 0x00, kIe = 0x1A, kIfg = 0x1C;
constexpr uint16_t kSwrst = 1u << 0, kRxIe = 1u << 0, kTxIe = 1u << 1;
constexpr uint32_t kOut = 0x02, kDir = 0x04, kRen = 0x06, kSel0 = 0x0A, kSel1 = 0x0C;
constexpr int kInterruptStormLimit = 64;

struct Wiring {
  int uart;
  uint32_t irq;
  int port;
  uint8_t rx;
  uint8_t tx;
};
const Wiring kWiring[] = {{0, 16, 1, 1u << 2, 1u << 3}, {1, 18, 3, 1u << 2, 1u << 3}};

void PrintTo(const Wiring& w, std::ostream* os) { *os << (w.uart == 0 ? "Serial on eUSCI_A0" : "Serial1 on eUSCI_A2"); }

struct TransmitDone {
  int count = 0;
  int txbufWritesAtDone = 0;
  size_t onLineAtDone = 0;
  kernel::Time lastByteEnd = 0;
};
TransmitDone gDone[2];

model::Msp432& hw() { return model::Msp432::get(); }

// Runs the UART's handler while its interrupt is pending, as the NVIC would.
void serviceInterrupts(int uart) {
  int entries = 0;
  while (hw().interruptPending(uart)) {
    ASSERT_LT(++entries, kInterruptStormLimit) << "interrupt stays pending: the handler does not clear its cause";
    msp432::uartInterrupt(static_cast<uint8_t>(uart));
  }
}

std::string violations() {
  std::string s;
  for (const std::string& v : hw().violations()) s += v + "\n";
  return s;
}

class Msp432DriverTest : public ::testing::TestWithParam<Wiring> {
 protected:
  void SetUp() override {
    host::resetFirmware(host::RunLimits{});
    // The serial pins start on another function: opening must route them.
    hw().reset(model::Start::LeftOver);
    for (TransmitDone& d : gDone) d = TransmitDone{};
    // The portable port object is opened through the host port; the bytes
    // themselves come from the driver under test.
    serialPort(static_cast<uint8_t>(GetParam().uart))->begin(9600);
  }
  int uart() const { return GetParam().uart; }
  HardwareSerial& port() const { return *serialPort(static_cast<uint8_t>(uart())); }
  bool open(uint32_t baud) { return msp432::uartOpen(static_cast<uint8_t>(uart()), baud); }

  void receive(uint8_t byte, uint16_t errors = 0) {
    hw().receive(uart(), byte, errors);
    serviceInterrupts(uart());
  }
  std::vector<uint8_t> drain() {
    std::vector<uint8_t> got;
    while (port().available()) got.push_back(static_cast<uint8_t>(port().read()));
    return got;
  }
  // Lets the transmitter run until everything queued has left.
  void runTransmitter() {
    for (int i = 0; i < 4096 && !(hw().transmitterIdle(uart()) && !hw().interruptPending(uart())); ++i) {
      serviceInterrupts(uart());
      hw().finishCharacter(uart());
    }
  }
};

TEST_P(Msp432DriverTest, ConfiguresOnlyWhileHeldInResetAndReleasesIt) {
  ASSERT_TRUE(open(9600));
  EXPECT_EQ(violations(), "");
  EXPECT_EQ(hw().uartRegister(uart(), kCtlw0) & kSwrst, 0) << "module left in reset";
  const model::LineSettings s = hw().settings(uart());
  EXPECT_TRUE(s.fromSmclk);
  EXPECT_TRUE(s.uartMode);
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_FALSE(s.parity);
  EXPECT_EQ(s.stopBits, 1);
  EXPECT_TRUE(s.lsbFirst);
}

TEST_P(Msp432DriverTest, ReopeningAtAnotherRateGoesThroughResetAgain) {
  ASSERT_TRUE(open(9600));
  ASSERT_TRUE(open(115200));
  EXPECT_EQ(violations(), "");
  EXPECT_NEAR(hw().settings(uart()).baud, 115200, 115200 * 0.005);
}

struct RateCase {
  uint32_t baud;
  double tolerance;  // relative, of the average bit time
};

TEST_P(Msp432DriverTest, DivisorsGiveTheRateFromThreeMegahertz) {
  // 9600 divides 3 MHz exactly (312.5 cycles a bit); 115200 is 26 cycles,
  // 0.16 % fast, well inside what a UART tolerates.
  for (const RateCase& c : {RateCase{9600, 0.0001}, RateCase{115200, 0.002}}) {
    hw().reset(model::Start::LeftOver);
    ASSERT_TRUE(open(c.baud)) << c.baud;
    EXPECT_NEAR(hw().settings(uart()).baud, c.baud, c.baud * c.tolerance) << c.baud;
  }
}

TEST_P(Msp432DriverTest, RefusesRatesItCannotMakeWithoutTouchingTheModule) {
  for (uint32_t baud : {0u, 4800u, 19200u, 57600u}) {
    EXPECT_FALSE(open(baud)) << baud;
  }
  EXPECT_TRUE(hw().accesses().empty());
}

TEST_P(Msp432DriverTest, RoutesBothPinsAndEnablesOnlyReception) {
  const Wiring& w = GetParam();
  ASSERT_TRUE(open(9600));
  const uint8_t both = static_cast<uint8_t>(w.rx | w.tx);
  EXPECT_EQ(hw().portRegister(w.port, kSel0) & both, both);
  EXPECT_EQ(hw().portRegister(w.port, kSel1) & both, 0);
  EXPECT_EQ(hw().portRegister(w.port, kDir) & w.tx, w.tx) << "TXD must drive the line";
  EXPECT_EQ(hw().portRegister(w.port, kDir) & w.rx, 0) << "RXD must not drive the line";
  EXPECT_TRUE(hw().irqEnabled(w.irq));
  EXPECT_EQ(hw().irqPriority(w.irq), 0x80);
  EXPECT_EQ(hw().uartRegister(uart(), kIe), kRxIe);
  // TXIFG is up with nothing to send: that must not interrupt.
  EXPECT_NE(hw().uartRegister(uart(), kIfg) & kTxIe, 0);
  EXPECT_FALSE(hw().interruptPending(uart()));
}

TEST_P(Msp432DriverTest, AReceiveFlagLeftFromBeforeTheOpenIsNoByte) {
  // A program before this one left the module held with RXIFG written up
  // (IFG is writable whatever UCSWRST says): no character came on this
  // line, so none may reach the port.
  const uint32_t base = GetParam().uart == 0 ? 0x40001000 : 0x40001800;
  hw().write(base + kIfg, kRxIe | kTxIe, 2);
  ASSERT_TRUE(open(9600));
  serviceInterrupts(uart());
  EXPECT_EQ(drain(), std::vector<uint8_t>{}) << "a phantom byte from a flag older than the open";
  receive(0x5A);
  EXPECT_EQ(drain(), std::vector<uint8_t>{0x5A});
}

TEST_P(Msp432DriverTest, ReceivesCharactersInOrder) {
  ASSERT_TRUE(open(9600));
  for (uint8_t b : {0x01, 0x01, 0x01, 0x01, 0x90, 0x48}) receive(b);
  EXPECT_EQ(drain(), (std::vector<uint8_t>{0x01, 0x01, 0x01, 0x01, 0x90, 0x48}));
  EXPECT_EQ(violations(), "");
}

struct ErrorCase {
  const char* name;
  uint16_t errors;
};

TEST_P(Msp432DriverTest, DiscardsErroneousCharactersAndKeepsTheNextGoodOne) {
  ASSERT_TRUE(open(9600));
  for (const ErrorCase& c : {ErrorCase{"framing", model::Msp432::kErrFraming},
                             ErrorCase{"break", model::Msp432::kErrBreak}}) {
    receive(0x55, c.errors);
    receive(0x41);
    EXPECT_EQ(drain(), std::vector<uint8_t>{0x41}) << c.name;
  }
  EXPECT_EQ(port().droppedBytes(), 2u);
}

TEST_P(Msp432DriverTest, DiscardsTheCharacterThatOverranAnUnreadOne) {
  ASSERT_TRUE(open(9600));
  // Two characters before the handler gets to run: the first is lost in
  // RXBUF, the second carries the overrun flag.
  hw().receive(uart(), 0x11);
  hw().receive(uart(), 0x22);
  serviceInterrupts(uart());
  receive(0x33);
  EXPECT_EQ(drain(), std::vector<uint8_t>{0x33});
}

TEST_P(Msp432DriverTest, AFullBufferDiscardsWhatArrivesAndKeepsWhatItHolds) {
  ASSERT_TRUE(open(9600));
  for (int i = 0; i < static_cast<int>(HardwareSerial::kRxBufferBytes) + 3; ++i) receive(static_cast<uint8_t>(i));
  std::vector<uint8_t> expected;
  for (int i = 0; i < static_cast<int>(HardwareSerial::kRxBufferBytes); ++i) expected.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(drain(), expected);
  EXPECT_EQ(port().droppedBytes(), 3u);
  // Room again: reception carries on.
  receive(0x7E);
  EXPECT_EQ(drain(), std::vector<uint8_t>{0x7E});
}

TEST_P(Msp432DriverTest, SendsEveryByteInOrderAndReleasesTheWriterAtTheLastTxbufWrite) {
  ASSERT_TRUE(open(9600));
  const std::vector<uint8_t> frame = {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x4E, 0x00, 0x46, 0x83, 0x97, 0x46};
  msp432::uartStartWrite(static_cast<uint8_t>(uart()), frame.data(), frame.size());
  runTransmitter();
  EXPECT_EQ(hw().line(uart()), frame);
  EXPECT_EQ(violations(), "");
  ASSERT_EQ(gDone[uart()].count, 1);
  // Released as the last byte went into TXBUF, with at most that byte and
  // the one in the shift register still to go out.
  EXPECT_EQ(gDone[uart()].txbufWritesAtDone, static_cast<int>(frame.size()));
  EXPECT_GE(gDone[uart()].onLineAtDone + 2, frame.size());
  EXPECT_EQ(hw().uartRegister(uart(), kIe) & kTxIe, 0) << "TXIE left on with nothing to send";
  EXPECT_FALSE(hw().interruptPending(uart()));
}

TEST_P(Msp432DriverTest, AWriteRightAfterTheLastFollowsItWithoutOverwriting) {
  ASSERT_TRUE(open(9600));
  const std::vector<uint8_t> first = {'a', 'b', 'c'};
  const std::vector<uint8_t> second = {'d'};
  msp432::uartStartWrite(static_cast<uint8_t>(uart()), first.data(), first.size());
  for (int i = 0; i < 8 && gDone[uart()].count == 0; ++i) {
    serviceInterrupts(uart());
    if (gDone[uart()].count == 0) hw().finishCharacter(uart());
  }
  ASSERT_EQ(gDone[uart()].count, 1);
  msp432::uartStartWrite(static_cast<uint8_t>(uart()), second.data(), second.size());
  runTransmitter();
  EXPECT_EQ(hw().line(uart()), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(gDone[uart()].count, 2);
  EXPECT_EQ(violations(), "");
}

// When the writer is released, the last byte still has to go out: the
// driver tells when it will have ended, never before it really does and
// at most the two characters (10 bits at 9600 baud: 1041666 ns, truncated)
// that TXBUF and the shift register hold.
struct LineEndCase {
  const char* name;
  std::vector<uint8_t> before;  // an earlier write, released just now
  std::vector<uint8_t> write;
  kernel::Time chars;  // characters from the release to the end of `write`
};
void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name; }

class Msp432LineEndTest : public ::testing::TestWithParam<LineEndCase> {
 protected:
  void SetUp() override {
    host::resetFirmware(host::RunLimits{});
    hw().reset(model::Start::LeftOver);
    for (TransmitDone& d : gDone) d = TransmitDone{};
    Serial1.begin(9600);
  }
};

TEST_P(Msp432LineEndTest, TellsWhenTheLastByteLeavesTheLine) {
  constexpr kernel::Time kCharNs = 1041666;
  const LineEndCase& c = GetParam();
  ASSERT_TRUE(msp432::uartOpen(1, 9600));
  if (!c.before.empty()) {
    msp432::uartStartWrite(1, c.before.data(), c.before.size());
    serviceInterrupts(1);
    ASSERT_EQ(gDone[1].count, 1);
  }
  msp432::uartStartWrite(1, c.write.data(), c.write.size());
  for (int i = 0; i < 16 && gDone[1].count < 1 + !c.before.empty(); ++i) {
    serviceInterrupts(1);
    if (gDone[1].count < 1 + !c.before.empty()) hw().finishCharacter(1);
  }
  ASSERT_EQ(gDone[1].count, 1 + !c.before.empty());
  // The model's clock stands still: the release is at 0.
  EXPECT_GE(gDone[1].lastByteEnd, c.chars * kCharNs);
  EXPECT_LE(gDone[1].lastByteEnd, 2 * kCharNs);
}

const LineEndCase kLineEnds[] = {
    // Alone on an idle line: it starts at once.
    {"one_byte_idle_line", {}, {0x01}, 1},
    // The byte before it has just started: it is one character behind.
    {"frame", {}, {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA}, 2},
    // Straight behind a write whose last byte has just started.
    {"one_byte_behind_a_write", {'a', 'b'}, {'c'}, 2},
};

INSTANTIATE_TEST_SUITE_P(Serial1, Msp432LineEndTest, ::testing::ValuesIn(kLineEnds),
                         [](const ::testing::TestParamInfo<LineEndCase>& i) { return std::string(i.param.name); });

TEST_P(Msp432DriverTest, ReceivesWhileTransmitting) {
  ASSERT_TRUE(open(9600));
  const std::vector<uint8_t> out = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
  msp432::uartStartWrite(static_cast<uint8_t>(uart()), out.data(), out.size());
  serviceInterrupts(uart());
  hw().receive(uart(), 0x5A);
  runTransmitter();
  EXPECT_EQ(hw().line(uart()), out);
  EXPECT_EQ(drain(), std::vector<uint8_t>{0x5A});
}

INSTANTIATE_TEST_SUITE_P(BothPorts, Msp432DriverTest, ::testing::ValuesIn(kWiring),
                         [](const ::testing::TestParamInfo<Wiring>& info) {
                           return info.param.uart == 0 ? std::string("Serial_eUSCI_A0") : std::string("Serial1_eUSCI_A2");
                         });

// ---- pins ----

class Msp432PinTest : public ::testing::Test {
 protected:
  void SetUp() override { hw().reset(model::Start::LeftOver); }
};

// The green LED's pin, P2.1.
constexpr int kLedPort = 2, kLedBit = 1;
constexpr uint8_t kLedMask = 1u << kLedBit;
constexpr uint32_t kDs = 0x08;

std::string ledHistory() { return hw().pinHistory(kLedPort, kLedBit); }

TEST_F(Msp432PinTest, BoardInitDrivesEveryPortLowWithoutAHighOnTheWay) {
  msp432::gpioInitAllLow();
  for (int p = 1; p <= 10; ++p) {
    EXPECT_EQ(hw().portRegister(p, kDir), 0xFF) << "P" << p;
    EXPECT_EQ(hw().portRegister(p, kOut), 0x00) << "P" << p;
    for (int bit = 0; bit < 8; ++bit) {
      const std::string h = hw().pinHistory(p, bit);
      if (h[0] == model::kModule) continue;  // a serial pin: its driver takes it over
      // Pulled up as it was left, its pull turned down as OUT clears, then driven low.
      EXPECT_EQ(h, "ud0") << "P" << p << "." << bit;
    }
  }
  EXPECT_EQ(violations(), "");
}

struct ModeCase {
  const char* name;
  uint8_t mode;
  uint8_t level;
  char state;  // model::PinState the pin ends in
  bool ds;     // high drive strength
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

const ModeCase kModes[] = {
    {"OutputHigh", OUTPUT, HIGH, model::kDrivenHigh, true},
    {"OutputLow", OUTPUT, LOW, model::kDrivenLow, true},
    {"Input", INPUT, LOW, model::kFloating, false},
    {"InputPullup", INPUT_PULLUP, LOW, model::kPulledUp, false},
    {"InputPulldown", INPUT_PULLDOWN, LOW, model::kPulledDown, false},
};

class Msp432LedModeTest : public Msp432PinTest, public ::testing::WithParamInterface<ModeCase> {};

// From each state the LED's pin can be in (as left by an earlier program,
// by Board_init, or by each mode), into this mode: the registers it ends
// with, and no level driven on the way that is neither the old nor the new
// one.
TEST_P(Msp432LedModeTest, EntersFromEveryStateWithoutAGlitch) {
  const ModeCase& to = GetParam();
  struct From {
    const char* name;
    bool boardInit;
    const ModeCase* mode;
  };
  std::vector<From> froms = {{"left over", false, nullptr}, {"Board_init", true, nullptr}};
  for (const ModeCase& m : kModes) froms.push_back(From{m.name, true, &m});
  for (const From& from : froms) {
    SCOPED_TRACE(std::string("from ") + from.name);
    hw().reset(model::Start::LeftOver);
    if (from.boardInit) msp432::gpioInitAllLow();
    if (from.mode) msp432::gpioApply(GREEN_LED, from.mode->mode, from.mode->level);
    const size_t before = ledHistory().size();
    const char old = ledHistory().back();
    msp432::gpioApply(GREEN_LED, to.mode, to.level);
    const std::string path = ledHistory().substr(before);
    EXPECT_EQ(ledHistory().back(), to.state) << ledHistory();
    for (char c : path) {
      const bool driven = c == model::kDrivenLow || c == model::kDrivenHigh;
      EXPECT_TRUE(!driven || c == to.state || c == old) << "drove " << c << " on the way: " << ledHistory();
    }
    if (to.ds) {
      EXPECT_NE(hw().portRegister(kLedPort, kDs) & kLedMask, 0) << "not on high drive";
    }
    // The other pins of P2 keep what they had.
    const uint8_t othersDir = from.boardInit ? 0xFF & ~kLedMask : 0x00;
    const uint8_t othersOut = from.boardInit ? 0x00 : 0xFF & ~kLedMask;
    EXPECT_EQ(hw().portRegister(kLedPort, kDir) & ~kLedMask, othersDir);
    EXPECT_EQ(hw().portRegister(kLedPort, kOut) & ~kLedMask, othersOut);
  }
  EXPECT_EQ(violations(), "");
}

INSTANTIATE_TEST_SUITE_P(GreenLed, Msp432LedModeTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(Msp432PinTest, PinsWithoutAPortPinAreLeftAlone) {
  for (uint8_t pin : {0, 1, 40, 74, 78, 99, 200}) msp432::gpioApply(pin, OUTPUT, HIGH);
  EXPECT_TRUE(hw().accesses().empty());
}

TEST_F(Msp432PinTest, OpeningSerialAfterBoardInitHandsItsPinsToTheModule) {
  host::resetFirmware(host::RunLimits{});
  msp432::gpioInitAllLow();
  ASSERT_TRUE(msp432::uartOpen(0, 9600));
  EXPECT_EQ(hw().portRegister(1, kSel0) & 0x0C, 0x0C);
  EXPECT_EQ(hw().portRegister(1, kSel1) & 0x0C, 0);
  EXPECT_EQ(hw().portRegister(1, kDir) & 0x0C, 0x08);
  // Everything else on P1 is still an output driven low.
  EXPECT_EQ(hw().portRegister(1, kDir) & ~0x0C, 0xFF & ~0x0C);
  EXPECT_EQ(hw().portRegister(1, kOut), 0);
}

}  // namespace

// Where the driver delivers, as board_port.cpp connects it on the chip,
// plus a record of each release of the writer.
namespace msp432 {

void uartReceived(uint8_t index, uint8_t byte, bool lineError) { serialPort(index)->onReceive(byte, lineError); }

void uartTransmitDone(uint8_t index, uint64_t since, kernel::Time lineBusyNs) {
  TransmitDone& d = gDone[index];
  d.lastByteEnd = port::stampTime(since) + lineBusyNs;
  ++d.count;
  d.txbufWritesAtDone = hw().txbufWrites(index);
  d.onLineAtDone = hw().line(index).size();
}

}  // namespace msp432
