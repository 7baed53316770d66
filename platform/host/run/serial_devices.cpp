// --bus and --console: the ports' far ends on terminal devices.
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "line/firmware_host.h"
#include "run/host_features.h"
#include "tty/tty_endpoint.h"

namespace host {
namespace {

constexpr uint8_t kConsoleUart = 0;
constexpr uint8_t kBusUart = 1;

std::unique_ptr<tty::TtyEndpoint> gBus;
std::unique_ptr<tty::TtyEndpoint> gConsole;

// "pty" asks for a new pseudo-terminal, whose path goes to standard error
// for the person who attaches a program to it.
std::unique_ptr<tty::TtyEndpoint> openOrExit(const char* option, const std::string& path, uint8_t uartIndex,
                                             const char* role) {
  std::string why;
  std::unique_ptr<tty::TtyDevice> dev = path == "pty" ? tty::TtyDevice::openPty(&why) : tty::TtyDevice::open(path, &why);
  if (!dev) {
    if (path == "pty") {
      fprintf(stderr, "korvane: %s pty: %s\n", option, why.c_str());
    } else {
      fprintf(stderr, "korvane: %s '%s': %s\n", option, path.c_str(), why.c_str());
    }
    exit(1);
  }
  if (path == "pty") fprintf(stderr, "%s on %s\n", role, dev->name().c_str());
  auto endpoint = std::make_unique<tty::TtyEndpoint>(std::move(dev), uartIndex, option);
  attach(uartIndex, endpoint.get());
  Simulation::get().addInputSource(endpoint.get());
  return endpoint;
}

}  // namespace

bool attachSerialDevices(const Options& o) {
  if (!o.busPath.empty()) gBus = openOrExit("--bus", o.busPath, kBusUart, "field bus");
  if (gBus && o.busEcho) gBus->expectEcho();
  if (!o.consolePath.empty()) gConsole = openOrExit("--console", o.consolePath, kConsoleUart, "console");
  return gConsole != nullptr;
}

void setConsoleDroppedHook(void (*hook)(Time at, uint64_t count)) {
  if (gConsole) gConsole->setDroppedHook(hook);
}

void setBusDroppedHook(void (*hook)(Time at, uint64_t count)) {
  if (gBus) gBus->setDroppedHook(hook);
}

void finishSerialDevices() {
  if (gBus) gBus->finish();
  if (gConsole) gConsole->finish();
}

}  // namespace host
