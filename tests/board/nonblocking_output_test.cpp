// The writers' ring against a real pipe: text that waits for a reader comes
// out as it went in however often it wraps, and a piece that exactly fits
// the room left is taken, by a file output and by standard error; only a
// regular file takes every piece.
#include "outputs/file_output.h"
#include "outputs/nonblocking_output.h"
#include "outputs/stderr_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
      fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK);
    }
  }
  // The reader has stalled: the pipe is full.
  void fill() const {
    fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (write(w, filler.data(), filler.size()) > 0) {
    }
    while (write(w, "f", 1) > 0) {
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  std::string readAll() const {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

// Bytes that tell where they are: a copy from elsewhere in the ring shows.
std::string textOf(size_t n, size_t from) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('!' + (from + i) % 89);
  return s;
}

TEST(NonBlockingOutput, TextComesOutAsItWentInOverManyWraps) {
  Pipe pipe;
  ASSERT_GE(pipe.w, 0);
  constexpr size_t kRingBytes = 4096;
  constexpr size_t kTotalBytes = 1 << 20;  // 256 times round the ring
  static uint8_t ring[kRingBytes];
  host::NonBlockingOutput out(ring, kRingBytes);
  out.open(pipe.w);
  std::string sent, got;
  // Pieces of odd lengths, so that the ring's end falls inside them.
  for (size_t i = 0; sent.size() < kTotalBytes; ++i) {
    const size_t n = 1 + (i * 997) % 3001;
    if (out.room() >= n) {
      const std::string piece = textOf(n, sent.size());
      out.append(piece.data(), piece.size());
      sent += piece;
    }
    ASSERT_EQ(out.drain(), 0);
    // The reader takes what came, now and then: the ring holds text meanwhile.
    if (i % 7 == 0) got += pipe.readAll();
  }
  while (out.used()) {
    ASSERT_EQ(out.drain(), 0);
    got += pipe.readAll();
  }
  got += pipe.readAll();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the text read differs from the text written";
}

TEST(FileOutput, APieceThatExactlyFitsIsTaken) {
  Pipe pipe;
  ASSERT_GE(pipe.w, 0);
  constexpr size_t kRingBytes = 4096;
  pipe.fill();  // everything waits in the ring
  host::FileOutput out(host::FileOutput::Config{"--events", "test", kRingBytes, false, false});
  out.open(dup(pipe.w));
  const std::string half(kRingBytes / 2, 'a');
  EXPECT_TRUE(out.write(half.data(), half.size()));
  EXPECT_TRUE(out.write(half.data(), half.size())) << "a piece exactly as long as the room left was dropped";
  EXPECT_FALSE(out.write("b", 1)) << "a piece with no room for it was taken";
}

// A regular file takes every piece, so a writer may cut its text anywhere;
// a pipe may stall and drop one, so pieces to it end with whole lines.
TEST(FileOutput, OnlyARegularFileTakesEveryPiece) {
  char path[] = "/tmp/korvane-file-output-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  host::FileOutput file(host::FileOutput::Config{"--vcd", path, 4096, true, true});
  file.open(fd);
  EXPECT_TRUE(file.takesEveryPiece());
  EXPECT_TRUE(file.finish(-1));
  Pipe pipe;
  ASSERT_GE(pipe.w, 0);
  host::FileOutput fifo(host::FileOutput::Config{"--vcd", "test", 4096, true, true});
  fifo.open(dup(pipe.w));
  EXPECT_FALSE(fifo.takesEveryPiece());
}

TEST(StderrWriter, APieceThatExactlyFitsIsTaken) {
  Pipe pipe;
  ASSERT_GE(pipe.w, 0);
  pipe.fill();
  // Standard error is the stalled pipe while the writer takes it over.
  FILE* const before = stderr;
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  dup2(pipe.w, 2);
  host::StderrWriter* err = host::StderrWriter::install(false);
  const std::string half(host::StderrWriter::kBufferBytes / 2, 'a');
  const bool first = err->write(half.data(), half.size());
  const bool second = err->write(half.data(), half.size());
  const bool third = err->write("b", 1);
  // The program keeps its writer for ever; the test closes it again.
  fclose(stderr);
  delete err;
  stderr = before;
  dup2(saved, 2);
  close(saved);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second) << "a piece exactly as long as the room left was dropped";
  EXPECT_FALSE(third) << "a piece with no room for it was taken";
}

}  // namespace
