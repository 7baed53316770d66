#include "tty/tty_device.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "tty/other_openers.h"
#include "tty/saved_settings.h"

namespace tty {
namespace {

constexpr uint32_t kStartBaud = 9600;

speed_t speedFor(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Raw 8N1; `markErrors` asks the kernel to mark framing and parity errors
// and breaks instead of passing the garbled character as data.
bool configure(int fd, uint32_t baud, bool markErrors, std::string* why) {
  const speed_t speed = speedFor(baud);
  if (speed == B0) {
    *why = "unsupported rate " + std::to_string(baud) + " baud";
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    *why = errno == ENOTTY || errno == EINVAL ? "not a serial device (not a tty)" : errorText(errno);
    return false;
  }
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNPAR | IGNBRK | BRKINT | ISTRIP);
  if (markErrors) t.c_iflag |= INPCK | PARMRK;
  // Every byte is handed over as soon as it is in; reads never wait.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
    *why = "cannot set raw " + std::to_string(baud) + " baud 8N1: " + errorText(errno);
    return false;
  }
  return true;
}

// The terminal korvane was started on (--console $(tty)): the shell that
// started it has it open too, and waits.
bool isOwnTerminal(dev_t rdev) {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  }
  return false;
}

std::string openError(int err) {
  switch (err) {
    case ENOENT: return "does not exist";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory, not a serial device";
    case EBUSY: return "in use by another process (opened exclusively)";  // by a program other than korvane
    case ENXIO:
    case ENODEV: return "no device behind it (" + errorText(err) + ")";
    default: break;
  }
  return errorText(err);
}

}  // namespace

std::string errorText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::unique_ptr<TtyDevice> TtyDevice::open(const std::string& path, std::string* why) {
  struct stat st {};
  // A directory opened for writing fails with EISDIR, but a FIFO or socket
  // would open (or block): name those for what they are first.
  if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    *why = "not a serial device (not a tty)";
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = openError(errno);
    return nullptr;
  }
  if (!isatty(fd)) {
    ::close(fd);
    *why = "not a serial device (not a tty)";
    return nullptr;
  }
  // Two masters polling one bus garble each other's frames. The lock is
  // the convention serial programs share, and it dies with the process.
  // Exclusive mode (TIOCEXCL) would turn away programs that take no lock
  // too, but it outlives a korvane that is killed and then turns away the
  // next one: a program that has the device open is named instead.
  struct stat opened {};
  fstat(fd, &opened);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      *why = "cannot lock: " + errorText(err);
      return nullptr;
    }
    *why = "in use by another process (locked)";
    const std::vector<Opener> holders = otherOpeners(opened.st_rdev);
    if (!holders.empty()) *why += ": " + describeOpeners(holders);
    return nullptr;
  }
  std::unique_ptr<TtyDevice> dev(new TtyDevice(fd, path, -1, true));
  if (!isOwnTerminal(opened.st_rdev)) {
    const std::vector<Opener> others = otherOpeners(opened.st_rdev);
    if (!others.empty()) dev->sharedWith_ = describeOpeners(others);
  }
  // What the device was set to before: it goes back when korvane is done.
  termios original{};
  if (tcgetattr(fd, &original) == 0) keepSettings(fd, original);
  if (!configure(fd, kStartBaud, true, why)) return nullptr;
  dev->discardInput();
  return dev;
}

std::unique_ptr<TtyDevice> TtyDevice::openPty(std::string* why) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    *why = "cannot create a pseudo-terminal: " + errorText(errno);
    return nullptr;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    *why = "cannot create a pseudo-terminal: " + errorText(errno);
    ::close(master);
    return nullptr;
  }
  const int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // While no process has the slave open, the master reports a hang-up on
  // every poll. Holding it ourselves keeps the line up whether or not a
  // slave program is attached, so programs can come and go; we never read
  // from it, which would steal their bytes.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    *why = std::string("cannot open ") + name + ": " + errorText(errno);
    ::close(master);
    return nullptr;
  }
  std::unique_ptr<TtyDevice> dev(new TtyDevice(master, name, slave, false));
  // The slave's settings decide what the slave program sees; raw until it
  // sets its own, so our requests are not echoed back to us.
  if (!configure(slave, kStartBaud, false, why)) return nullptr;
  return dev;
}

TtyDevice::~TtyDevice() {
  restoreSettings();
  if (heldSlaveFd_ >= 0) ::close(heldSlaveFd_);
  if (fd_ >= 0) ::close(fd_);
}

void TtyDevice::restoreSettings() {
  if (heldSlaveFd_ < 0 && fd_ >= 0) tty::restoreSettings(fd_);
}

bool TtyDevice::setRate(uint32_t baud, std::string* why) {
  return configure(isOwnPty() ? heldSlaveFd_ : fd_, baud, marksErrors_, why);
}

void TtyDevice::discardInput() { tcflush(fd_, TCIFLUSH); }

void TtyDevice::discardUnreadBySlave() {
  if (heldSlaveFd_ >= 0) tcflush(heldSlaveFd_, TCIFLUSH);
}

}  // namespace tty
