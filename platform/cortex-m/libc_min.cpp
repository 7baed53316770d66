// The C library routines the firmware calls, in their smallest form: the
// library versions are unrolled for speed that nothing here needs (they
// run at start-up and for short strings).
#include <stddef.h>
#include <stdint.h>

// Kept as loops: the compiler would otherwise turn them back into calls
// to themselves.
#define KORVANE_PLAIN_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" {

KORVANE_PLAIN_LOOP void* memset(void* dst, int value, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  while (n--) *d++ = static_cast<uint8_t>(value);
  return dst;
}

KORVANE_PLAIN_LOOP void* memcpy(void* __restrict dst, const void* __restrict src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

KORVANE_PLAIN_LOOP size_t strlen(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

}  // extern "C"
