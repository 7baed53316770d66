// Text rendering for the console: every character a sketch prints goes
// through Print, whose two virtual writes are implemented by each port.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : int { DEC = 10, HEX = 16, OCT = 8, BIN = 2 };

// Integers render in 32-bit arithmetic, as on the target, whatever the
// width of `long` on the machine that runs the code.
class Print {
 public:
  // The two operations every port implements, single byte then block, first
  // in the table of virtual operations. No virtual destructor: ports live
  // as long as the firmware and are never deleted through a Print pointer,
  // so the target needs no operator delete.
  virtual size_t write(uint8_t b) = 0;
  virtual size_t write(const uint8_t* buf, size_t n) = 0;

  size_t print(const char* s);
  size_t print(char c);
  size_t print(unsigned char b, int base = DEC);
  size_t print(int n, int base = DEC);
  size_t print(unsigned int n, int base = DEC);
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(float x, int digits = 2);

  size_t println();
  size_t println(const char* s);
  size_t println(char c);
  size_t println(unsigned char b, int base = DEC);
  size_t println(int n, int base = DEC);
  size_t println(unsigned int n, int base = DEC);
  size_t println(long n, int base = DEC);
  size_t println(unsigned long n, int base = DEC);
  size_t println(float x, int digits = 2);

  // Digits of n, most significant first, as one block write.
  size_t printNumber(unsigned long n, uint8_t base);
  // Single-precision rendering with `digits` decimals; see print.cpp for
  // the exact rounding sequence the console output depends on.
  size_t printFloat(float x, uint8_t digits);

 protected:
  ~Print() = default;
};
