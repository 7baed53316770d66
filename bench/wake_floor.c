/* What one wake-up costs on this machine, with no work in it: the process
 * sleeps on a timerfd (boot-time clock, absolute deadlines, as korvane's
 * loop does) PERIOD_MS apart and does nothing else when it wakes. Its CPU
 * time per wake-up, from /proc/self/schedstat, is the floor of any figure
 * counted per wake-up in a run beside it: the scheduler's and the kernel's
 * share of a wake-up, which a program's own work comes on top of.
 *
 *   wake-floor [--seconds S] [--period-ms MS]
 *
 * Prints "wake-ups <n> cpu-us-per-wake <x>" once at the end. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>

#include "cpu_time.h"

int main(int argc, char** argv) {
  double seconds = 60.0;
  long periodNs = 9000000L; /* about a coil-off poll's two wake-ups */
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--period-ms") == 0 && i + 1 < argc) {
      periodNs = (long)(atof(argv[++i]) * 1e6);
    } else {
      fprintf(stderr, "usage: wake-floor [--seconds S] [--period-ms MS]\n");
      return 2;
    }
  }
  const int timer = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
  if (timer < 0 || periodNs <= 0) {
    perror("wake-floor: timerfd_create");
    return 1;
  }
  struct timespec due;
  clock_gettime(CLOCK_BOOTTIME, &due);
  const long n = (long)(seconds * 1e9 / (double)periodNs);
  const unsigned long long before = cpu_ns();
  struct pollfd p = {timer, POLLIN, 0};
  for (long i = 0; i < n; ++i) {
    due.tv_nsec += periodNs;
    due.tv_sec += due.tv_nsec / 1000000000L;
    due.tv_nsec %= 1000000000L;
    struct itimerspec it = {{0, 0}, due};
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &it, NULL);
    while (poll(&p, 1, -1) < 0) {
    }
  }
  const unsigned long long after = cpu_ns();
  printf("wake-ups %ld cpu-us-per-wake %.2f\n", n, n ? (double)(after - before) / 1e3 / (double)n : 0.0);
  return 0;
}
