/* CPU time of this process so far, in nanoseconds, from the scheduler's own
 * count (/proc/self/schedstat): exact to the nanosecond, where getrusage and
 * /proc/PID/stat count in ticks. The floors (bench/wake_floor.c,
 * bench/poll_floor.c) read it around their loops; 0 when it cannot be read. */
#pragma once
#include <stdio.h>

static unsigned long long cpu_ns(void) {
  unsigned long long ns = 0;
  FILE* f = fopen("/proc/self/schedstat", "r");
  if (f) {
    if (fscanf(f, "%llu", &ns) != 1) ns = 0;
    fclose(f);
  }
  return ns;
}
