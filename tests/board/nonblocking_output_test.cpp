// The writers' ring against a real pipe: text that waits for a reader comes
// out as it went in however often it wraps, and a piece that exactly fits
// the room left is taken.
#include "outputs/file_output.h"
#include "outputs/nonblocking_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  // The reader has stalled: the pipe is full, everything waits in the ring.
  fcntl(pipe.w, F_SETFL, fcntl(pipe.w, F_GETFL) | O_NONBLOCK);
  const std::string filler(4096, 'f');
  while (write(pipe.w, filler.data(), filler.size()) > 0) {
  }
  while (write(pipe.w, "f", 1) > 0) {
  }
  host::FileOutput out(host::FileOutput::Config{"--events", "test", kRingBytes, false, false});
  out.open(dup(pipe.w));
  const std::string half(kRingBytes / 2, 'a');
  EXPECT_TRUE(out.write(half.data(), half.size()));
  EXPECT_TRUE(out.write(half.data(), half.size())) << "a piece exactly as long as the room left was dropped";
  EXPECT_FALSE(out.write("b", 1)) << "a piece with no room for it was taken";
}

}  // namespace
