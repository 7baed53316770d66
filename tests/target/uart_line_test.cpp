// The serial line of the MSP432 machine (qemu/hw/char/msp432_uart_line.c.inc)
// as a pure function: bytes sent back to back at one end's bit times, what a
// 16x-oversampling receiver with the other end's bit times makes of them.
// The eUSCI_A bit times are worked out here the way the TRM gives them
// (UCBRx, UCBRFx, UCBRSx per bit), at SMCLK = 3 MHz unless a case says.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <cmath>

#include <string>
#include <vector>

extern "C" {
#include "hw/char/msp432_uart_line.c.inc"
}

namespace {

constexpr double kBaud = 9600;
constexpr double kBitNs = 1e9 / kBaud;

UartFrameTiming uniform(double baud) {
  UartFrameTiming t;
  uart_timing_uniform(&t, 8, UART_PARITY_NONE, 1, 1e9 / baud);
  return t;
}

// The eUSCI_A's bit times: 16 * UCBR + UCBRF BRCLK cycles with UCOS16,
// UCBR without, one cycle more on bit i when bit (i mod 8) of UCBRS is set.
UartFrameTiming eusci(uint16_t brw, uint16_t mctlw, double brclkHz = 3e6) {
  UartFrameTiming t;
  uart_timing_format(&t, 8, UART_PARITY_NONE, 1);
  const uint32_t os16 = mctlw & 1u, brf = (mctlw >> 4) & 0xFu, brs = (mctlw >> 8) & 0xFFu;
  uint64_t cycles = 0;
  for (int i = 0; i < t.bits; ++i) {
    cycles += (os16 ? 16u * brw + brf : brw) + ((brs >> (i % 8)) & 1u);
    t.edge_ns[i + 1] = static_cast<double>(cycles) * 1e9 / brclkHz;
  }
  return t;
}

struct Received {
  std::vector<uint8_t> bytes;
  std::vector<unsigned> errors;
  int intact(const std::vector<uint8_t>& sent) const {
    int n = 0;
    for (size_t i = 0; i < bytes.size() && i < sent.size(); ++i) n += bytes[i] == sent[i] && errors[i] == 0;
    return n;
  }
};

// Sends `bytes` back to back from `start_ns` and receives them all. The
// characters go on the line as their time comes, as the machine puts them
// there, so the line's history stays as short as it is in QEMU.
Received resample(const std::vector<uint8_t>& bytes, const UartFrameTiming& tx, const UartFrameTiming& rx,
                  double start_ns = 1000) {
  static UartLine line;  // large: off the stack
  uart_line_init(&line);
  size_t next = 0;
  double t = start_ns;
  const auto sendUntil = [&](double until) {
    while (next < bytes.size() && t <= until) {
      uart_line_send(&line, static_cast<int64_t>(t), bytes[next++], &tx);
      t = static_cast<double>(static_cast<int64_t>(t)) + uart_timing_char_ns(&tx);
    }
  };
  UartReceiver r;
  uart_rx_init(&r, 0);
  Received out;
  for (;;) {
    double due;
    while (!uart_rx_arm(&r, &line, &rx, &due)) {
      if (next == bytes.size()) return out;
      sendUntil(t);
    }
    sendUntil(due);
    uint8_t byte;
    unsigned errors;
    if (uart_rx_take(&r, &line, &byte, &errors)) {
      out.bytes.push_back(byte);
      out.errors.push_back(errors);
    }
    uart_line_forget(&line, r.hunt_from_ns);
  }
}

std::vector<uint8_t> everyByte() {
  std::vector<uint8_t> v;
  for (int i = 0; i < 256; ++i) v.push_back(static_cast<uint8_t>(i * 37 + 11));
  return v;
}

const std::vector<uint8_t> kPoll = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};

TEST(UartLine, SameRateGivesEveryByteAtTheStopBitSample) {
  const std::vector<uint8_t> sent = everyByte();
  const Received r = resample(sent, uniform(kBaud), uniform(kBaud), 0);
  EXPECT_EQ(r.bytes, sent);
  EXPECT_EQ(r.intact(sent), 256);
}

// One direction of the bus at a time: the chip's divisors against a 9600
// baud far end. "intact" is how many of the 256 bytes, sent back to back,
// arrive unchanged and without a framing error.
struct RateCase {
  const char* name;
  UartFrameTiming sender;
  UartFrameTiming receiver;
  int minIntact;
  int maxIntact;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class UartLineRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(UartLineRate, ReceiverSamplesWhatTheSenderSent) {
  const RateCase& c = GetParam();
  const std::vector<uint8_t> sent = everyByte();
  const Received r = resample(sent, c.sender, c.receiver);
  const int intact = r.intact(sent);
  EXPECT_GE(intact, c.minIntact) << c.name;
  EXPECT_LE(intact, c.maxIntact) << c.name;
}

const RateCase kRates[] = {
    // TI's 3 MHz row: 312.5 cycles a bit on average, exact
    {"BRW19_to_9600", eusci(19, 0x5581), uniform(kBaud), 256, 256},
    {"9600_to_BRW19", uniform(kBaud), eusci(19, 0x5581), 256, 256},
    // -4.9%: the far end, 5.1% fast against the chip's bits, still reads
    // each stop bit: 9.5 of its bits after the edge is 9.04 of the chip's.
    {"BRW20_to_9600", eusci(20, 0x5581), uniform(kBaud), 256, 256},
    // The chip's receiver, 4.9% slow, samples the stop bit 9.99 to 10.05
    // of the far end's bits after the edge: past the stop bit when its
    // 1/16-bit clock saw the edge more than 1/80 bit late, which is most of
    // the time; a character followed at once by the next then reads the
    // next one's start bit as its stop bit, and the receiver, hunting from
    // there, takes falling edges inside characters as start bits: of 256
    // back-to-back bytes none arrives intact.
    {"9600_to_BRW20", uniform(kBaud), eusci(20, 0x5581), 0, 0},
    // UCOS16 off: 19.5 cycles a bit, 16 times too fast
    {"UCOS16off_to_9600", eusci(19, 0x5580), uniform(kBaud), 0, 0},
    {"9600_to_UCOS16off", uniform(kBaud), eusci(19, 0x5580), 0, 0},
    // SMCLK / 2: 4800 baud
    {"SMCLKhalf_to_9600", eusci(19, 0x5581, 1.5e6), uniform(kBaud), 0, 8},
    {"9600_to_SMCLKhalf", uniform(kBaud), eusci(19, 0x5581, 1.5e6), 0, 8},
};

INSTANTIATE_TEST_SUITE_P(Divisors, UartLineRate, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

// 8N1 tolerance of the model: the last sample, 9.5 receiver bits after an
// edge known to 1/16 bit, must fall inside the sender's stop bit. A sender
// fast by r reads right for every phase while 9.5625 (1 + r) < 10, up to
// +4.57%; a slow one while 9.5 (1 + r) > 9, down to -5.26%.
struct ToleranceCase {
  double offset;  // sender's rate against the receiver's, relative
  bool everyPhaseIntact;
};

// gtest would print the case's bytes, padding and all: a different test name each build.
void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.offset * 100 << "%"; }

class UartLineTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(UartLineTolerance, EdgesOfThe8N1Window) {
  const ToleranceCase& c = GetParam();
  bool all = true;
  // Start the frame at each sixteenth of a receiver bit: the edge's phase
  // against the receiver's sample clock.
  for (int phase = 0; phase < 64; ++phase) {
    const Received r = resample(kPoll, uniform(kBaud * (1 + c.offset)), uniform(kBaud), 1e6 + phase * kBitNs / 64);
    all = all && r.intact(kPoll) == static_cast<int>(kPoll.size()) && r.bytes.size() == kPoll.size();
  }
  EXPECT_EQ(all, c.everyPhaseIntact) << c.offset * 100 << "%";
}

INSTANTIATE_TEST_SUITE_P(EightN1, UartLineTolerance,
                         ::testing::Values(ToleranceCase{-0.0520, true}, ToleranceCase{-0.0460, true},
                                           ToleranceCase{0.0, true}, ToleranceCase{0.0450, true},
                                           ToleranceCase{0.0470, false}, ToleranceCase{-0.0540, false}),
                         // A name from the offset, in hundredths of a percent (Slow520: 5.20% slow), so
                         // that each case keeps its name from build to build.
                         [](const ::testing::TestParamInfo<ToleranceCase>& i) {
                           const long hundredths = std::lround(i.param.offset * 10000);
                           if (hundredths == 0) return std::string("Exact");
                           return std::string(hundredths < 0 ? "Slow" : "Fast") + std::to_string(std::labs(hundredths));
                         });

TEST(UartLine, AStopBitReadAsZeroIsAFramingErrorAndAllZerosABreak) {
  // A 0x00 at half the receiver's rate: start and data bits last 9 receiver
  // bits and more, so the stop sample reads 0.
  const Received r = resample({0x00}, uniform(kBaud / 2), uniform(kBaud));
  ASSERT_FALSE(r.bytes.empty());
  EXPECT_EQ(r.bytes[0], 0x00);
  EXPECT_EQ(r.errors[0], static_cast<unsigned>(UART_RX_FRAMING | UART_RX_BREAK));
}

TEST(UartLine, ParityIsCheckedWhereTheFormatHasIt) {
  UartFrameTiming even;
  uart_timing_uniform(&even, 8, UART_PARITY_EVEN, 1, kBitNs);
  UartFrameTiming odd;
  uart_timing_uniform(&odd, 8, UART_PARITY_ODD, 1, kBitNs);
  const std::vector<uint8_t> sent = {0x01, 0x03, 0xFF, 0x80};
  EXPECT_EQ(resample(sent, even, even).intact(sent), 4);
  const Received r = resample(sent, even, odd);
  for (unsigned e : r.errors) EXPECT_EQ(e, static_cast<unsigned>(UART_RX_PARITY));
}

TEST(UartLine, ForgettingKeepsWhatTheReceiverStillNeeds) {
  static UartLine line;
  uart_line_init(&line);
  const UartFrameTiming t = uniform(kBaud);
  for (int i = 0; i < 3; ++i) uart_line_send(&line, static_cast<int64_t>(i * 10 * kBitNs), 0x55, &t);
  uart_line_forget(&line, 15 * kBitNs);  // inside the second character
  EXPECT_EQ(line.count, 2u);
  EXPECT_EQ(uart_line_level(&line, 10.5 * kBitNs), 0);  // its start bit
  EXPECT_EQ(uart_line_end_ns(&line), static_cast<int64_t>(30 * kBitNs + 0.999));
}

}  // namespace
