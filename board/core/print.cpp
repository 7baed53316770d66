#include "board/print.h"

#include <string.h>

namespace {

// Plain float-to-integer casts are undefined out of range, and the console
// must show the same saturated digits on the target and on the host, so
// every conversion goes through these.
uint32_t saturateToU32(float x) {
  if (!(x >= 0.0f)) return 0;  // negative or NaN
  if (x >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(x);
}

int32_t saturateToI32(float x) {
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x >= -2147483648.0f) return static_cast<int32_t>(x);
  if (x < -2147483648.0f) return INT32_MIN;
  return 0;  // NaN
}

}  // namespace

size_t Print::print(const char* s) {
  const size_t n = strlen(s);
  if (n == 0) return 0;
  return write(reinterpret_cast<const uint8_t*>(s), n);
}

size_t Print::print(char c) { return write(static_cast<uint8_t>(c)); }

size_t Print::print(unsigned char b, int base) {
  return print(static_cast<unsigned long>(b), base);
}

size_t Print::print(int n, int base) {
  return print(static_cast<long>(n), base);
}

size_t Print::print(unsigned int n, int base) {
  return print(static_cast<unsigned long>(n), base);
}

size_t Print::print(long n, int base) {
  // Work on the 32-bit pattern: a 64-bit host long must render as the
  // target's would, including which values count as negative.
  const uint32_t bits = static_cast<uint32_t>(n);
  if (base == 0) return write(static_cast<uint8_t>(bits));
  if (base == 10 && (bits & 0x80000000u) != 0) {
    size_t sent = write(static_cast<uint8_t>('-'));
    sent += printNumber(0u - bits, 10);
    return sent;
  }
  return printNumber(bits, static_cast<uint8_t>(base));
}

size_t Print::print(unsigned long n, int base) {
  if (base == 0) return write(static_cast<uint8_t>(n));
  return printNumber(n, static_cast<uint8_t>(base));
}

size_t Print::print(float x, int digits) {
  return printFloat(x, static_cast<uint8_t>(digits));
}

size_t Print::println() {
  size_t sent = write(static_cast<uint8_t>('\r'));
  sent += write(static_cast<uint8_t>('\n'));
  return sent;
}

size_t Print::println(const char* s) {
  size_t sent = print(s);
  return sent + println();
}

size_t Print::println(char c) {
  size_t sent = print(c);
  return sent + println();
}

size_t Print::println(unsigned char b, int base) {
  size_t sent = print(b, base);
  return sent + println();
}

size_t Print::println(int n, int base) {
  size_t sent = print(n, base);
  return sent + println();
}

size_t Print::println(unsigned int n, int base) {
  size_t sent = print(n, base);
  return sent + println();
}

size_t Print::println(long n, int base) {
  size_t sent = print(n, base);
  return sent + println();
}

size_t Print::println(unsigned long n, int base) {
  size_t sent = print(n, base);
  return sent + println();
}

size_t Print::println(float x, int digits) {
  size_t sent = print(x, digits);
  return sent + println();
}

size_t Print::printNumber(unsigned long n, uint8_t base) {
  // 32 binary digits plus the terminator; filled backwards so the most
  // significant digit ends up first without a reversal pass.
  char buf[33];
  char* p = &buf[sizeof(buf) - 1];
  *p = '\0';

  if (base < 2) base = 10;
  uint32_t v = static_cast<uint32_t>(n);
  do {
    const uint32_t d = v % base;
    v /= base;
    *--p = static_cast<char>(d <= 9 ? '0' + d : 'A' + d - 10);
  } while (v != 0);

  return write(reinterpret_cast<const uint8_t*>(p),
               static_cast<size_t>(&buf[sizeof(buf) - 1] - p));
}

size_t Print::printFloat(float x, uint8_t digits) {
  size_t sent = 0;

  // NaN and -0.0 compare false here, so they print without a sign.
  if (x < 0.0f) {
    sent += write(static_cast<uint8_t>('-'));
    x = -x;
  }

  // Repeated single-precision division, not 0.5 / 10^digits: the console
  // output people compare against was produced this way, and the two differ
  // in the last bit (which decides e.g. how 0.0005 rounds at 3 digits).
  float rounding = 0.5f;
  for (uint8_t i = 0; i < digits; ++i) rounding /= 10.0f;
  x += rounding;

  const uint32_t whole = saturateToU32(x);
  float remainder = x - static_cast<float>(whole);
  sent += printNumber(whole, 10);

  if (digits > 0) {
    sent += write(reinterpret_cast<const uint8_t*>("."), 1);
  }

  while (digits-- > 0) {
    remainder *= 10.0f;
    const int32_t d = saturateToI32(remainder);
    sent += print(static_cast<long>(d), 10);
    remainder -= static_cast<float>(d);
  }
  return sent;
}
