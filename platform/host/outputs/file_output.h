// An output file named on the command line (--events, --vcd): a regular
// file, or a FIFO or terminal somebody reads. Written through the same
// bounded, non-blocking ring as standard output and error, so that a
// reader that stops never holds up the field bus: in real time a piece
// that does not fit is dropped whole and counted; in virtual time the run
// waits for the reader, as fast as it takes the text, and a stop request
// still ends the wait within kFinishWaitNs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/sim.h"
#include "outputs/nonblocking_output.h"
#include "outputs/text_output.h"

namespace host {

class FileOutput final : public TextOutput, public InputSource {
 public:
  struct Config {
    const char* option;    // names it in messages: --events
    std::string path;
    size_t capacityBytes;  // the bound of what may wait for the reader
    bool waitForReader;    // virtual time: wait rather than drop
    // After a first drop nothing more is written: a waveform with a hole
    // would show wrong levels, one that ends early does not.
    bool endOnDrop;
  };
  explicit FileOutput(Config config);
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Takes `fd` over; finish() closes it.
  void open(int fd);

  bool write(const char* data, size_t n) override;
  // A regular file: every write is taken at once, nothing ever waits in
  // the ring, so no piece that fits it is dropped.
  bool takesEveryPiece() const override { return regular_; }

  // Told once per spell of drops (from the loop or at the end, never from
  // inside a write): what the event log records.
  using DroppedHook = void (*)(Time at, uint64_t count);
  void setDroppedHook(DroppedHook hook) { droppedHook_ = hook; }

  int fd() const override { return out_.fd(); }
  short pollEvents() const override { return out_.pollEvents(); }
  void onReadable() override;
  void beforeSleep() override { reportDropped(); }

  // The run is over: gives the reader until deadlineNs (monotonic) to take
  // what is left, then counts the rest as dropped, and closes the file.
  // True when every byte reached it.
  bool finish(int64_t deadlineNs);
  uint64_t dropped() const { return droppedTotal_; }
  bool failed() const { return dead_; }

 private:
  void flush();
  void drop(size_t n);
  void failed(int err);
  void reportDropped();

  Config config_;
  std::vector<uint8_t> buf_;
  NonBlockingOutput out_;
  int fd_ = -1;
  bool regular_ = false;
  uint64_t droppedTotal_ = 0;
  uint64_t droppedSpell_ = 0;
  bool spellOver_ = false;
  bool told_ = false;
  bool dead_ = false;
  bool ended_ = false;  // endOnDrop and a piece was dropped
  DroppedHook droppedHook_ = nullptr;
};

}  // namespace host
