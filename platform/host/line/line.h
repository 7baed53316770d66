// What sits at the far end of a host UART, and who watches the lines.
#pragma once

#include <stdint.h>

#include "board/core/kernel.h"

namespace host {

using kernel::Time;

// The four wires a logic analyser would clip onto, and the LED.
enum class Wire : uint8_t { ConsoleTx, ConsoleRx, BusTx, BusRx };

// Every line here carries 10 bits a character: start, 8 data, stop.
inline constexpr uint32_t kBitsPerChar = 10;
// A far end that has not been told the rate talks at the firmware's.
inline constexpr uint32_t kDefaultBaud = 9600;
// One character at `baud`, to the nearest nanosecond: 1041667 ns at 9600.
inline constexpr Time charNs(uint32_t baud) { return (kBitsPerChar * 1000000000ull + baud / 2) / baud; }

// Silence of 3.5 characters ends a Modbus RTU frame.
inline constexpr Time frameGapNs(Time charNs) { return charNs * 7 / 2; }

// A character the far end sends, and whether it arrives with a line error
// (framing, a break).
struct LineChar {
  uint8_t value;
  bool lineError;
};

// A byte on a wire: it begins at `start` and lasts one character (10 bits).
struct LineByte {
  Wire wire;
  uint8_t value;
  bool lineError;
  Time start;
  Time charNs;
  uint32_t baud;
};

// The bytes of one write call, back to back: byte j begins at
// firstStart + j * charNs.
struct LineRun {
  Wire wire;
  const uint8_t* bytes;
  size_t count;
  Time firstStart;
  Time charNs;
  uint32_t baud;
  Time startOf(size_t j) const { return firstStart + j * charNs; }
  LineByte at(size_t j) const { return LineByte{wire, bytes[j], false, startOf(j), charNs, baud}; }
};

// Bytes the firmware sends are told when its write call hands them over,
// each with its start on the line (which may lie ahead of now); bytes from
// the far end are told as they begin. Either way no byte starts before now.
class LineObserver {
 public:
  virtual void onLineByte(const LineByte& b) = 0;
  // A write call's bytes, back to back: the same as onLineByte for each in
  // turn, which is what it does unless the observer takes them faster as
  // a whole. Observers hear of a run one after the other.
  virtual void onLineRun(const LineRun& run) {
    for (size_t j = 0; j < run.count; ++j) onLineByte(run.at(j));
  }
  virtual void onPin(uint8_t pin, uint8_t level, Time at) = 0;
  // Bytes a device delivered faster than the line could carry them, which
  // were discarded: `count` since the last such report, told at `at`.
  virtual void onOverrun(Wire wire, Time at, uint64_t count) {
    (void)wire;
    (void)at;
    (void)count;
  }

 protected:
  ~LineObserver() = default;
};

// What an observer is told of; bytes come hundreds of times a firmware
// second, so one that only watches pins is not called for them, and one
// that only watches the field bus (kBusBytes) leaves the console's writes
// their shorter path.
enum ObserverInterest : uint8_t { kLineBytes = 1, kPins = 2, kBytesAndPins = kLineBytes | kPins, kBusBytes = 4 };
void addObserver(LineObserver* o, uint8_t interest = kBytesAndPins);
void clearObservers();
void notifyByte(const LineByte& b);
// Someone is told of the bytes on `wire`.
bool observed(Wire wire);
void notifyPin(uint8_t pin, uint8_t level, Time at);
void notifyOverrun(Wire wire, Time at, uint64_t count);

class Uart;

// The device on the other end of a UART: a terminal, a slave, a script.
class Endpoint {
 public:
  // The firmware opened the port.
  virtual void onOpen(Uart& uart) { (void)uart; }
  // A byte from the firmware, told when its write call hands it over: it
  // begins on the line at b.start, which may lie ahead of now.
  virtual void onByte(Uart& uart, const LineByte& b) = 0;
  // A write call's bytes together, after the line observers have heard of
  // each: the same as onByte for each in turn, which is what it does unless
  // the far end can take them faster as a whole.
  virtual void onBytes(Uart& uart, const LineRun& run) {
    for (size_t j = 0; j < run.count; ++j) onByte(uart, run.at(j));
  }
  // Real time: someone outside takes the bytes as they come (a terminal, a
  // device), so the port's next write must not wait for a wake-up that
  // happens to come.
  virtual bool seenOutside() const { return false; }
  // Real time: the far end tells the line observers of the firmware's
  // bytes itself, when it really hands them over (a device's write call,
  // which a busy machine may make late), not when the port took them.
  virtual bool tellsObserversOfTx() const { return false; }
  // Virtual time: a task would now wait until `deadline` for a byte from
  // this far end. A far end whose own next event is the next thing due,
  // before then, and wakes no task (a slave's frame check, which only
  // queues the reply) may run it here, in the task
  // (Simulation::runOwnEventInPlace), and return true: the task looks
  // again. Otherwise false.
  virtual bool stepInPlace(Time deadline) {
    (void)deadline;
    return false;
  }

 protected:
  ~Endpoint() = default;
};

}  // namespace host
