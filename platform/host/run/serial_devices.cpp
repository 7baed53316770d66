// --bus and --console: the ports' far ends on terminal devices.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "line/firmware_host.h"
#include "outputs/event_log.h"
#include "run/output_paths.h"
#include "run/parts_impl.h"
#include "tty/tty_endpoint.h"

namespace host {
namespace {

constexpr uint8_t kConsoleUart = 0;
constexpr uint8_t kBusUart = 1;

const OptionSpec kOptions[] = {
    {"bus", "PATH",
     "  --bus PATH          field bus on a serial device (real time only); pty\n"
     "                      opens a new pseudo-terminal and prints its path\n",
     [](Options& o, const char* v) { o.busPath = v; }},
    {"bus-echo", nullptr,
     "  --bus-echo          the --bus device hears its own transmission (2-wire\n"
     "                      RS-485): each echoed byte is checked and discarded\n",
     [](Options& o, const char*) { o.busEcho = true; }},
    {"console", "PATH",
     "  --console PATH      console port on a serial device instead of stdout\n"
     "                      (real time only); pty as for --bus\n",
     [](Options& o, const char* v) { o.consolePath = v; }},
    {nullptr, nullptr, nullptr, nullptr},
};

std::unique_ptr<tty::TtyDevice> gBusDevice, gConsoleDevice;
std::unique_ptr<tty::TtyEndpoint> gBus, gConsole;
Run* gRun = nullptr;

void consoleDropped(Time at, uint64_t count) {
  if (gRun && gRun->events) gRun->events->consoleDropped(at, count);
}

void busDropped(Time at, uint64_t count) {
  if (gRun && gRun->events) gRun->events->txDropped(at, count);
}

// The device numbers of the machine's own system console: /dev/console
// and the terminals the kernel writes its messages to. A run that took one
// for a field bus would fight the kernel and getty over it.
bool isSystemConsole(dev_t rdev) {
  struct stat st {};
  if (::stat("/dev/console", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  std::ifstream active("/sys/class/tty/console/active");
  std::string name;
  while (active >> name) {
    if (::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  }
  return false;
}

// Devices a serial line must never be: refused before anything is opened.
void refuseSpecial(const char* option, const std::string& path) {
  if (path.empty() || path == "pty") return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return;  // open() says why
  const char* why = nullptr;
  // 5,2: the pseudo-terminal multiplexer; each open makes a new master.
  if (major(st.st_rdev) == 5 && minor(st.st_rdev) == 2) {
    why = "the pseudo-terminal multiplexer, not a serial line: give pty for a new pseudo-terminal";
  } else if (isSystemConsole(st.st_rdev)) {
    why = "the machine's system console, not a serial line for the run";
  }
  if (why) {
    fprintf(stderr, "korvane: %s '%s': %s\n", option, path.c_str(), why);
    abandonRun(1);
  }
}

// "pty" asks for a new pseudo-terminal, whose path goes to standard error
// for the person who attaches a program to it.
std::unique_ptr<tty::TtyDevice> openOrExit(const char* option, const std::string& path, const char* role) {
  std::string why;
  std::unique_ptr<tty::TtyDevice> dev = path == "pty" ? tty::TtyDevice::openPty(&why) : tty::TtyDevice::open(path, &why);
  if (!dev) {
    if (path == "pty") {
      fprintf(stderr, "korvane: %s pty: %s\n", option, why.c_str());
    } else {
      fprintf(stderr, "korvane: %s '%s': %s\n", option, path.c_str(), why.c_str());
    }
    abandonRun(1);
  }
  if (path == "pty") fprintf(stderr, "%s on %s\n", role, dev->name().c_str());
  return dev;
}

std::unique_ptr<tty::TtyEndpoint> attachDevice(std::unique_ptr<tty::TtyDevice> dev, const char* option,
                                               uint8_t uartIndex) {
  auto endpoint = std::make_unique<tty::TtyEndpoint>(std::move(dev), uartIndex, option);
  attach(uartIndex, endpoint.get());
  Simulation::get().addInputSource(endpoint.get());
  return endpoint;
}

}  // namespace

const OptionSpec* DevicesPart::options() const { return kOptions; }

void DevicesPart::check(const Options& o) const {
  if (o.fast && !o.busPath.empty()) usageError("--fast", nullptr, "cannot be combined with --bus: a device runs in real time");
  if (o.fast && !o.consolePath.empty()) {
    usageError("--fast", nullptr, "cannot be combined with --console: a device runs in real time");
  }
  if (o.busEcho && o.busPath.empty()) usageError("--bus-echo", nullptr, "needs --bus: only a device echoes");
}

void DevicesPart::claimPaths(const Options& o, std::vector<PathClaim>* claims) const {
  if (!o.busPath.empty() && o.busPath != "pty") claims->push_back({"--bus", o.busPath, PathClaim::Kind::Device});
  if (!o.consolePath.empty() && o.consolePath != "pty") {
    claims->push_back({"--console", o.consolePath, PathClaim::Kind::Device});
  }
}

void DevicesPart::open(Run& run) {
  const Options& o = run.options;
  refuseSpecial("--bus", o.busPath);
  refuseSpecial("--console", o.consolePath);
  if (!o.busPath.empty()) gBusDevice = openOrExit("--bus", o.busPath, "field bus");
  if (!o.consolePath.empty()) gConsoleDevice = openOrExit("--console", o.consolePath, "console");
}

void DevicesPart::setUp(Run& run) {
  gRun = &run;
  if (gBusDevice) {
    gBus = attachDevice(std::move(gBusDevice), "--bus", kBusUart);
    if (run.options.busEcho) gBus->expectEcho();
    gBus->setDroppedHook(busDropped);
  }
  if (gConsoleDevice) {
    gConsole = attachDevice(std::move(gConsoleDevice), "--console", kConsoleUart);
    gConsole->setDroppedHook(consoleDropped);
    run.consoleOnDevice = true;
  }
}

void DevicesPart::finish(Run&) {
  if (gBus) gBus->finish();
  if (gConsole) gConsole->finish();
  // Console text the device never took is lost output (said once already).
  if (gConsole && gConsole->droppedTx() != 0) outputLost();
}

}  // namespace host
