/* What a coil-off poll costs on this machine with no work in it: a master
 * that makes the same system calls as korvane's real-time loop for each
 * poll, in the same order, and nothing else. It opens a pseudo-terminal,
 * names it, and once a slave answers there it polls back to back:
 *
 *   write the 8-byte Read Coils request;
 *   arm the timer (boot-time clock, absolute) for the reply's timeout;
 *   sleep in epoll_wait until the reply is in, and read it;
 *   arm the timer for the next request, PERIOD_MS after this one (the
 *     firmware's poll cycle: request, reply, and the silence after it);
 *   sleep in epoll_wait until then.
 *
 * Two wake-ups a poll, as the floor of a master that keeps the silence
 * before each request. Its CPU time per poll (/proc/self/schedstat) and
 * wake-ups per poll (context switches, /proc/self/status), counted from
 * the first poll answered plus a second, are what any such master pays the
 * kernel and the machine at the time, before any work of its own.
 *
 *   poll-floor [--seconds S] [--period-ms MS]
 *
 * Prints "pty <path>" first, then "polls <n> wake-ups-per-poll <w>
 * cpu-us-per-poll <x>" at the end; exits 1 if no slave ever answered. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "cpu_time.h"

enum { kTimerKey = 1, kPtyKey = 2, kReplyBytes = 6 };
static const long long kResponseTimeoutNs = 100000000LL;
static const long long kWarmUpNs = 1000000000LL;

static long context_switches(void) {
  long total = 0;
  char line[256];
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  while (fgets(line, sizeof line, f)) {
    long n;
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
        sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
      total += n;
    }
  }
  fclose(f);
  return total;
}

static long long boot_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int arm(int timer, long long at) {
  struct itimerspec due;
  memset(&due, 0, sizeof due);
  due.it_value.tv_sec = (time_t)(at / 1000000000LL);
  due.it_value.tv_nsec = (long)(at % 1000000000LL);
  if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  return timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, NULL);
}

/* Sleeps until the pty or the timer is ready; returns the key. */
static int sleep_once(int ep) {
  struct epoll_event ready[2];
  for (;;) {
    const int n = epoll_wait(ep, ready, 2, -1);
    if (n > 0) return (int)ready[0].data.u32;
    if (n < 0 && errno != EINTR) {
      perror("poll-floor: epoll_wait");
      exit(1);
    }
  }
}

int main(int argc, char** argv) {
  double seconds = 30.0;
  long long periodNs = 18700000LL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--period-ms") == 0 && i + 1 < argc) {
      periodNs = (long long)(atof(argv[++i]) * 1e6);
    } else {
      fprintf(stderr, "usage: poll-floor [--seconds S] [--period-ms MS]\n");
      return strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (seconds <= 0 || periodNs <= 0) {
    fprintf(stderr, "poll-floor: --seconds and --period-ms must be above 0\n");
    return 2;
  }
  const int pty = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty < 0 || grantpt(pty) != 0 || unlockpt(pty) != 0) {
    perror("poll-floor: pty");
    return 1;
  }
  /* Held open, so that the master side never reads a hang-up before the
   * slave opens its end; raw, so that the frame's bytes pass as they are. */
  const int far = open(ptsname(pty), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios raw;
  if (far < 0 || tcgetattr(far, &raw) != 0) {
    perror("poll-floor: pty");
    return 1;
  }
  cfmakeraw(&raw);
  tcsetattr(far, TCSANOW, &raw);
  const int timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event e;
  memset(&e, 0, sizeof e);
  e.events = EPOLLIN;
  e.data.u32 = kTimerKey;
  if (timer < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, timer, &e) != 0) {
    perror("poll-floor: timer");
    return 1;
  }
  e.data.u32 = kPtyKey;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, pty, &e) != 0) {
    perror("poll-floor: epoll_ctl");
    return 1;
  }
  printf("pty %s\n", ptsname(pty));
  fflush(stdout);

  static const unsigned char request[8] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xCA};
  const long long giveUpNs = boot_ns() + (long long)((seconds + 30.0) * 1e9);
  long long startNs = 0, endNs = 0;
  unsigned long long cpuStart = 0;
  long switchesStart = 0, polls = 0;
  for (;;) {
    const long long sent = boot_ns();
    if (startNs == 0 && sent > giveUpNs) break;
    if (startNs != 0 && sent >= endNs) break;
    if (write(pty, request, sizeof request) != (ssize_t)sizeof request) {
      perror("poll-floor: write");
      return 1;
    }
    arm(timer, sent + kResponseTimeoutNs);
    int got = 0;
    while (got < kReplyBytes && sleep_once(ep) == kPtyKey) {
      unsigned char reply[64];
      const ssize_t n = read(pty, reply, sizeof reply);
      if (n > 0) got += (int)n;
    }
    // The first answer starts the warm-up; the first after it, the count.
    if (got >= kReplyBytes) {
      if (startNs == 0) {
        startNs = sent + kWarmUpNs;
        endNs = startNs + (long long)(seconds * 1e9);
      } else if (cpuStart != 0) {
        ++polls;
      } else if (sent >= startNs) {
        cpuStart = cpu_ns();
        switchesStart = context_switches();
      }
    }
    arm(timer, sent + periodNs);
    while (sleep_once(ep) != kTimerKey) {
      unsigned char late[64];
      if (read(pty, late, sizeof late) < 0 && errno != EAGAIN) break;
    }
  }
  if (polls == 0) {
    fprintf(stderr, "poll-floor: no slave answered on %s\n", ptsname(pty));
    return 1;
  }
  printf("polls %ld wake-ups-per-poll %.2f cpu-us-per-poll %.1f\n", polls,
         (double)(context_switches() - switchesStart) / (double)polls,
         (double)(cpu_ns() - cpuStart) / 1e3 / (double)polls);
  close(far);
  return 0;
}
