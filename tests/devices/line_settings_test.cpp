// The line settings korvane gives a terminal device, flag by flag: what it
// asks the kernel for (tcsetattr, wrapped at link time) and what a pseudo-
// terminal then reports (tcgetattr on the other side, which shares them).
// A pty ignores the character size and parity and moves bytes whatever the
// rate, so a wrong one would pass every exchange over a pty and fail only on
// a real adapter; the request shows it here. The pty starts from settings
// that are wrong in every way, so a flag korvane forgets to set shows too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "board/core/port.h"
#include "run/command_line.h"
#include "tty/tty_device.h"

namespace {

termios gRequested{};
int gRequests = 0;

}  // namespace

// tty_device.cpp's calls land here (-Wl,--wrap=tcsetattr).
extern "C" int __real_tcsetattr(int fd, int when, const termios* t);
extern "C" int __wrap_tcsetattr(int fd, int when, const termios* t) {
  gRequested = *t;
  ++gRequests;
  return __real_tcsetattr(fd, when, t);
}

namespace {

struct Setting {
  const char* name;
  std::function<unsigned(const termios&)> get;
  // What it must be; marking asks for it only on a device korvane reads
  // marks from (not on its own pty, where the slave program reads).
  std::function<unsigned(bool marking, speed_t rate)> want;
  bool ptyKeeps;  // false: a pty reports its own value whatever was asked
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

auto cflag(tcflag_t mask) { return [mask](const termios& t) { return unsigned(t.c_cflag & mask); }; }
auto iflag(tcflag_t mask) { return [mask](const termios& t) { return unsigned(t.c_iflag & mask); }; }
auto oflag(tcflag_t mask) { return [mask](const termios& t) { return unsigned(t.c_oflag & mask); }; }
auto lflag(tcflag_t mask) { return [mask](const termios& t) { return unsigned(t.c_lflag & mask); }; }
auto is(unsigned v) { return [v](bool, speed_t) { return v; }; }

const Setting kSettings[] = {
    {"EightDataBits", cflag(CSIZE), is(CS8), false},
    {"NoParity", cflag(PARENB | PARODD), is(0), false},
    {"OneStopBit", cflag(CSTOPB), is(0), true},
    {"ReceiverOn", cflag(CREAD), is(CREAD), true},
    {"ModemLinesIgnored", cflag(CLOCAL), is(CLOCAL), true},
    {"NoHardwareFlowControl", cflag(CRTSCTS), is(0), true},
    {"NoHangUpOnClose", cflag(HUPCL), is(0), true},
    {"InputRate", [](const termios& t) { return unsigned(cfgetispeed(&t)); },
     [](bool, speed_t rate) { return unsigned(rate); }, true},
    {"OutputRate", [](const termios& t) { return unsigned(cfgetospeed(&t)); },
     [](bool, speed_t rate) { return unsigned(rate); }, true},
    {"NoSoftwareFlowControl", iflag(IXON | IXOFF | IXANY), is(0), true},
    {"ErrorsMarked", iflag(PARMRK | INPCK),
     [](bool marking, speed_t) { return marking ? unsigned(PARMRK | INPCK) : 0u; }, true},
    {"ErrorsAndBreaksPassedOn", iflag(IGNPAR | IGNBRK | BRKINT), is(0), true},
    {"EightBitsKept", iflag(ISTRIP), is(0), true},
    {"NoLineEndTranslationIn", iflag(ICRNL | INLCR | IGNCR), is(0), true},
    {"NoOutputProcessing", oflag(OPOST), is(0), true},
    {"NoEchoNoLineEditingNoSignals", lflag(ECHO | ECHONL | ICANON | ISIG | IEXTEN), is(0), true},
    {"EachByteAtOnce", [](const termios& t) { return unsigned(t.c_cc[VMIN]) << 8 | t.c_cc[VTIME]; }, is(1u << 8),
     true},
};

// A pty pair; the slave side starts cooked, at another rate, 7E2 with
// every kind of flow control, translation and echo.
struct Pty {
  int master = -1;
  std::string slaveName;

  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    slaveName = name;
    termios t{};
    tcgetattr(master, &t);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | HUPCL | CRTSCTS;
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CREAD);
    t.c_iflag |= IXON | IXOFF | IXANY | IGNPAR | IGNBRK | BRKINT | ISTRIP | ICRNL | INLCR | IGNCR;
    t.c_iflag &= ~static_cast<tcflag_t>(PARMRK | INPCK);
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    __real_tcsetattr(master, TCSANOW, &t);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
};

class LineSettingsTest : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override { gRequests = 0; }

  void check(const char* how, int reportFd, bool marking, speed_t rate) {
    SCOPED_TRACE(how);
    const Setting& s = GetParam();
    ASSERT_GT(gRequests, 0) << "korvane set nothing";
    EXPECT_EQ(s.get(gRequested), s.want(marking, rate)) << "asked for";
    termios t{};
    ASSERT_EQ(tcgetattr(reportFd, &t), 0);
    if (s.ptyKeeps) {
      EXPECT_EQ(s.get(t), s.want(marking, rate)) << "reported by the pty";
    }
  }
};

TEST_P(LineSettingsTest, SerialDevice) {
  Pty pty;
  std::string why;
  std::unique_ptr<tty::TtyDevice> dev = tty::TtyDevice::open(pty.slaveName, &why);
  ASSERT_TRUE(dev) << why;
  check("as opened", pty.master, true, B9600);
  gRequests = 0;
  ASSERT_TRUE(dev->setRate(115200, &why)) << why;
  check("at 115200 baud", pty.master, true, B115200);
  gRequests = 0;
  ASSERT_TRUE(dev->setRate(9600, &why)) << why;
  check("back at 9600 baud", pty.master, true, B9600);
}

TEST_P(LineSettingsTest, OwnPseudoTerminal) {
  std::string why;
  std::unique_ptr<tty::TtyDevice> dev = tty::TtyDevice::openPty(&why);
  ASSERT_TRUE(dev) << why;
  check("as opened", dev->fd(), false, B9600);
}

INSTANTIATE_TEST_SUITE_P(Flags, LineSettingsTest, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

// What a device had before korvane: back once korvane is done with it.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
         std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

termios settingsOf(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

TEST(LineSettingsRestored, WhenTheDeviceIsClosed) {
  Pty pty;
  const termios before = settingsOf(pty.master);
  std::string why;
  std::unique_ptr<tty::TtyDevice> dev = tty::TtyDevice::open(pty.slaveName, &why);
  ASSERT_TRUE(dev) << why;
  ASSERT_FALSE(sameSettings(settingsOf(pty.master), before)) << "nothing was changed: the test shows nothing";
  dev.reset();
  EXPECT_TRUE(sameSettings(settingsOf(pty.master), before));
}

// korvane with both devices, halted before the firmware has started.
void haltWithDevices(const std::string& console, const std::string& bus) {
  std::string args[] = {"korvane", "--console", console, "--bus", bus, "--seconds", "5"};
  char* argv[] = {&args[0][0], &args[1][0], &args[2][0], &args[3][0], &args[4][0], &args[5][0], &args[6][0]};
  host::configureFromCommandLine(7, argv);
  port::halt("on purpose");
}

// A halt ends the process with _exit, past every destructor and exit
// handler: the run's end puts the settings back.
TEST(LineSettingsRestored, WhenTheFirmwareHalts) {
  Pty console;
  Pty bus;
  const termios consoleBefore = settingsOf(console.master);
  const termios busBefore = settingsOf(bus.master);
  EXPECT_EXIT(haltWithDevices(console.slaveName, bus.slaveName), ::testing::ExitedWithCode(3), "halted: on purpose");
  EXPECT_TRUE(sameSettings(settingsOf(console.master), consoleBefore)) << "--console";
  EXPECT_TRUE(sameSettings(settingsOf(bus.master), busBefore)) << "--bus";
}

}  // namespace
