// A Linux terminal device used as a raw serial line: a USB serial adapter,
// /dev/ttyS*, one end of a pseudo-terminal pair, or a pseudo-terminal of our
// own whose other end a slave program opens. Owns its descriptors.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace tty {

class TtyDevice {
 public:
  // Opens a device by path, non-blocking and without becoming its
  // controlling terminal, locked (flock), set raw at 9600 baud with stale
  // input discarded.
  // nullptr with a one-phrase reason in *why on failure.
  static std::unique_ptr<TtyDevice> open(const std::string& path, std::string* why);
  // A new pseudo-terminal; name() is the path a slave program opens.
  static std::unique_ptr<TtyDevice> openPty(std::string* why);

  ~TtyDevice();
  TtyDevice(const TtyDevice&) = delete;
  TtyDevice& operator=(const TtyDevice&) = delete;

  // The descriptor to read and write.
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bool isOwnPty() const { return heldSlaveFd_ >= 0; }
  // The other processes that had the device open when korvane opened it
  // ("process 1234 (minicom)"); empty if none, or if it is the terminal
  // korvane was started on.
  const std::string& sharedWith() const { return sharedWith_; }
  // Reads carry PARMRK marks (see MarkedInput).
  bool marksErrors() const { return marksErrors_; }

  // Raw 8N1 at this rate: no echo, no CR/LF translation, no flow control,
  // modem lines ignored. False with a reason if the device refuses it.
  bool setRate(uint32_t baud, std::string* why);
  // Puts back the line settings the device had before open(); nothing
  // for an own pseudo-terminal, which nobody had before. Done at the end
  // of the run, and on destruction or exit() if not before.
  void restoreSettings();
  // Drops whatever the device received and did not hand over yet.
  void discardInput();
  // Own pseudo-terminal only: drops what the slave program has not read.
  void discardUnreadBySlave();

 private:
  TtyDevice(int fd, std::string name, int heldSlaveFd, bool marksErrors)
      : fd_(fd), name_(std::move(name)), heldSlaveFd_(heldSlaveFd), marksErrors_(marksErrors) {}

  int fd_;
  std::string name_;
  int heldSlaveFd_;  // own pty: we keep the slave open, see openPty
  bool marksErrors_;
  std::string sharedWith_;
};

// strerror in lower case, for messages that continue a sentence.
std::string errorText(int err);

}  // namespace tty
