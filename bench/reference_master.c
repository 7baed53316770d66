/* The reference master korvane's real-time figures are set against: the same
 * external work, done as simply as C on libmodbus allows. Each pass reads
 * coil 0 of slave 1 and writes a float into holding registers 0 and 1; passes
 * start one second apart on absolute deadlines of the monotonic clock, so no
 * pass's work delays the next one's start. As the firmware does, a pass that
 * read the coil off writes 0 and, a second later, polls the coil back to back
 * until it reads on; the next pass starts there, on a new grid.
 *
 *   reference-master --device PATH [--seconds S]
 *
 * Prints "pass <n> <monotonic s> <coil>" after each pass on standard output. */
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const int kSlaveAddress = 1;
static const int kBusBaud = 9600;
static const long kPassPeriodNs = 1000000000L;

static double seconds(const struct timespec* ts) { return (double)ts->tv_sec + (double)ts->tv_nsec / 1e9; }

int main(int argc, char** argv) {
  const char* device = NULL;
  double runS = 60.0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
      device = argv[++i];
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      runS = atof(argv[++i]);
    } else {
      fprintf(stderr, "usage: reference-master --device PATH [--seconds S]\n");
      return 2;
    }
  }
  if (!device) {
    fprintf(stderr, "reference-master: --device is required\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_rtu(device, kBusBaud, 'N', 8, 1);
  if (!ctx || modbus_set_slave(ctx, kSlaveAddress) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "reference-master: %s: %s\n", device, modbus_strerror(errno));
    return 1;
  }
  struct timespec due, now;
  clock_gettime(CLOCK_MONOTONIC, &due);
  const double end = seconds(&due) + runS;
  for (unsigned pass = 1; seconds(&due) < end; ++pass) {
    uint8_t coil = 0;
    if (modbus_read_bits(ctx, 0, 1, &coil) != 1) {
      fprintf(stderr, "reference-master: read coils: %s\n", modbus_strerror(errno));
    }
    float value = coil ? (float)pass : 0.0f;
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    /* Register 0 carries the low half, as korvane sends it. */
    const uint16_t regs[2] = {(uint16_t)(bits & 0xFFFF), (uint16_t)(bits >> 16)};
    if (modbus_write_registers(ctx, 0, 2, regs) != 2) {
      fprintf(stderr, "reference-master: write registers: %s\n", modbus_strerror(errno));
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("pass %u %.6f %u\n", pass, seconds(&now), coil);
    fflush(stdout);
    due.tv_nsec += kPassPeriodNs;
    due.tv_sec += due.tv_nsec / 1000000000L;
    due.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
    }
    if (coil) continue;
    /* Back to back: each poll waits for its reply or its timeout. */
    while (seconds(&due) < end && !(modbus_read_bits(ctx, 0, 1, &coil) == 1 && coil)) {
      clock_gettime(CLOCK_MONOTONIC, &due);
    }
    clock_gettime(CLOCK_MONOTONIC, &due);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
