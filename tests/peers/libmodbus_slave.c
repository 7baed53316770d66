/*
 * A Modbus RTU slave on libmodbus, for testing the master against an
 * implementation written elsewhere: address 1, coils and holding registers
 * from address 0, 9600 baud 8N1.
 *
 *   libmodbus-slave --device PATH [--coil SCHEDULE] [--silent-after SECONDS]
 *
 * SCHEDULE is how coil 0 changes, as korvane's --coil: on, off, on:5,off:3
 * (seconds, repeating) or off:2.5,on (a last step without a length holds);
 * default off. Its clock starts at the ready line. After --silent-after
 * seconds the slave still reads requests but answers none.
 *
 * Standard output, one line each, flushed at once:
 *   ready                               listening on the device
 *   coil on|off                         the schedule changed coil 0
 *   answered <request bytes in hex>     a request it answered (CRC included)
 *   ignored <request bytes in hex>      a request it heard while silent
 *   write <reg0 hex4> <reg1 hex4> <f>   registers 0-1 after a write, and the
 *                                       float they hold, register 0 the low
 *                                       half (%.9g)
 * Exits 0 on SIGTERM or SIGINT, 1 on a bad device, 2 on bad usage.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <modbus.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

enum {
  kSlaveAddress = 1,
  kCoilCount = 16,
  kRegisterCount = 16,
  kMaxSteps = 32,
  kFuncWriteRegister = 0x06,
  kFuncWriteRegisters = 0x10,
};

static const double kForever = -1.0;

struct step {
  int on;
  double seconds; /* kForever: holds */
};

struct schedule {
  struct step steps[kMaxSteps];
  int count;
  double cycle; /* 0: does not repeat */
};

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void usage(const char* why) {
  fprintf(stderr, "libmodbus-slave: %s\nusage: libmodbus-slave --device PATH [--coil SCHEDULE] [--silent-after SECONDS]\n",
          why);
  exit(2);
}

/* Same grammar as korvane's --coil. Returns 0 on a malformed schedule. */
static int parse_schedule(const char* text, struct schedule* s) {
  char buf[512];
  if (strlen(text) >= sizeof buf) return 0;
  strcpy(buf, text);
  s->count = 0;
  s->cycle = 0;
  int held = 0;
  /* strtok would skip empty items; walk the commas by hand. */
  char* item = buf;
  for (;;) {
    char* comma = strchr(item, ',');
    if (comma) *comma = '\0';
    if (s->count == kMaxSteps || held) return 0;
    struct step* st = &s->steps[s->count++];
    char* colon = strchr(item, ':');
    if (colon) *colon = '\0';
    if (strcmp(item, "on") == 0) {
      st->on = 1;
    } else if (strcmp(item, "off") == 0) {
      st->on = 0;
    } else {
      return 0;
    }
    if (colon) {
      char* end = NULL;
      st->seconds = strtod(colon + 1, &end);
      if (end == colon + 1 || *end != '\0' || !isfinite(st->seconds) || st->seconds <= 0 || st->seconds > 1e9) return 0;
      s->cycle += st->seconds;
    } else {
      st->seconds = kForever;
      held = 1;
    }
    if (!comma) break;
    item = comma + 1;
  }
  if (held) s->cycle = 0;
  return 1;
}

static int coil_at(const struct schedule* s, double t) {
  if (s->cycle > 0) t = fmod(t, s->cycle);
  for (int i = 0; i < s->count; ++i) {
    if (s->steps[i].seconds == kForever || t < s->steps[i].seconds) return s->steps[i].on;
    t -= s->steps[i].seconds;
  }
  return s->steps[s->count - 1].on;
}

/* Seconds from t until the schedule next changes step, or kForever. */
static double next_change(const struct schedule* s, double t) {
  double base = 0;
  if (s->cycle > 0) {
    base = floor(t / s->cycle) * s->cycle;
    t -= base;
  }
  double edge = 0;
  for (int i = 0; i < s->count; ++i) {
    if (s->steps[i].seconds == kForever) return kForever;
    edge += s->steps[i].seconds;
    if (t < edge) return base + edge;
  }
  return kForever;
}

static void print_frame(const char* what, const uint8_t* p, int n) {
  printf("%s", what);
  for (int i = 0; i < n; ++i) printf(" %02X", p[i]);
  printf("\n");
}

static void print_registers(const modbus_mapping_t* map) {
  const uint16_t lo = map->tab_registers[0];
  const uint16_t hi = map->tab_registers[1];
  const uint32_t bits = ((uint32_t)hi << 16) | lo;
  float f;
  memcpy(&f, &bits, sizeof f);
  printf("write %04X %04X %.9g\n", lo, hi, (double)f);
}

static void update_coil(modbus_mapping_t* map, const struct schedule* s, double t) {
  const int on = coil_at(s, t);
  if (map->tab_bits[0] != on) {
    map->tab_bits[0] = (uint8_t)on;
    printf("coil %s\n", on ? "on" : "off");
  }
}

int main(int argc, char** argv) {
  const char* device = NULL;
  const char* coil = "off";
  double silent_after = kForever;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
      device = argv[++i];
    } else if (strcmp(argv[i], "--coil") == 0 && i + 1 < argc) {
      coil = argv[++i];
    } else if (strcmp(argv[i], "--silent-after") == 0 && i + 1 < argc) {
      char* end = NULL;
      silent_after = strtod(argv[++i], &end);
      if (*end != '\0' || !isfinite(silent_after) || silent_after < 0) usage("--silent-after: not a number of seconds");
    } else {
      usage("unknown option or missing value");
    }
  }
  if (!device) usage("--device is required");
  struct schedule sched;
  if (!parse_schedule(coil, &sched)) usage("--coil: each step is on or off, optionally with :SECONDS");

  setvbuf(stdout, NULL, _IOLBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  modbus_t* ctx = modbus_new_rtu(device, 9600, 'N', 8, 1);
  if (!ctx) {
    fprintf(stderr, "libmodbus-slave: %s: %s\n", device, modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, kSlaveAddress);
  if (modbus_connect(ctx) != 0) {
    fprintf(stderr, "libmodbus-slave: %s: %s\n", device, modbus_strerror(errno));
    modbus_free(ctx);
    return 1;
  }
  modbus_mapping_t* map = modbus_mapping_new(kCoilCount, 0, kRegisterCount, 0);
  if (!map) {
    fprintf(stderr, "libmodbus-slave: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_flush(ctx);
  const int fd = modbus_get_socket(ctx);
  const double t0 = now_s();
  /* The initial state is not a change: only flips are reported. */
  map->tab_bits[0] = (uint8_t)coil_at(&sched, 0);
  printf("ready\n");

  uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_requested) {
    const double t = now_s() - t0;
    update_coil(map, &sched, t);
    /* Sleep until a request begins or the coil is due to change. */
    const double change = next_change(&sched, t);
    struct timeval tv;
    struct timeval* timeout = NULL;
    if (change != kForever) {
      /* Rounded up, so the wake-up finds the change due. */
      const double wait = change - t > 0 ? change - t : 0;
      const long long us = (long long)ceil(wait * 1e6);
      tv.tv_sec = (time_t)(us / 1000000);
      tv.tv_usec = (suseconds_t)(us % 1000000);
      timeout = &tv;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    const int ready = select(fd + 1, &rd, NULL, NULL, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("libmodbus-slave: select");
      break;
    }
    if (ready == 0) continue;
    const int n = modbus_receive(ctx, req);
    if (n < 0) {
      if (errno == EINTR) continue;
      /* A bad CRC or a torn frame: a slave stays silent and listens on. */
      if (errno == EMBBADCRC || errno == EMBBADDATA || errno == ETIMEDOUT) {
        modbus_flush(ctx);
        continue;
      }
      fprintf(stderr, "libmodbus-slave: %s: %s\n", device, modbus_strerror(errno));
      break;
    }
    if (n == 0) continue; /* for another address */
    const double at = now_s() - t0;
    if (silent_after != kForever && at >= silent_after) {
      print_frame("ignored", req, n);
      continue;
    }
    update_coil(map, &sched, at);
    if (modbus_reply(ctx, req, n, map) < 0) {
      fprintf(stderr, "libmodbus-slave: reply: %s\n", modbus_strerror(errno));
      continue;
    }
    print_frame("answered", req, n);
    const uint8_t func = req[1];
    if (func == kFuncWriteRegisters || func == kFuncWriteRegister) print_registers(map);
  }
  modbus_mapping_free(map);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
