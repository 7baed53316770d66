/* The naive master that korvane is compared with: each pass reads coil 0 and
 * writes a float into holding registers 0 and 1 of slave 1 through libmodbus,
 * then sleeps one second. The sleep starts when the work ends, so every pass
 * is late by the time its work took, and the lateness adds up.
 *
 *   plain-loop --device PATH [--seconds S]
 *
 * Prints "pass <n> <monotonic s> <coil>" after each pass on standard output. */
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const int kSlaveAddress = 1;
static const int kBusBaud = 9600;
static const unsigned kPassSleepUs = 1000000;

static double monotonicSeconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const char* device = NULL;
  double seconds = 60.0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
      device = argv[++i];
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else {
      fprintf(stderr, "usage: plain-loop --device PATH [--seconds S]\n");
      return 2;
    }
  }
  if (!device) {
    fprintf(stderr, "plain-loop: --device is required\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_rtu(device, kBusBaud, 'N', 8, 1);
  if (!ctx || modbus_set_slave(ctx, kSlaveAddress) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "plain-loop: %s: %s\n", device, modbus_strerror(errno));
    return 1;
  }
  const double end = monotonicSeconds() + seconds;
  for (unsigned pass = 1; monotonicSeconds() < end; ++pass) {
    uint8_t coil = 0;
    if (modbus_read_bits(ctx, 0, 1, &coil) != 1) {
      fprintf(stderr, "plain-loop: read coils: %s\n", modbus_strerror(errno));
    }
    float value = coil ? (float)pass : 0.0f;
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    /* Register 0 carries the low half, as korvane sends it. */
    const uint16_t regs[2] = {(uint16_t)(bits & 0xFFFF), (uint16_t)(bits >> 16)};
    if (modbus_write_registers(ctx, 0, 2, regs) != 2) {
      fprintf(stderr, "plain-loop: write registers: %s\n", modbus_strerror(errno));
    }
    printf("pass %u %.6f %u\n", pass, monotonicSeconds(), coil);
    fflush(stdout);
    usleep(kPassSleepUs);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
