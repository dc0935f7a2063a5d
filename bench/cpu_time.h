// CPU seconds of the process, for the standalone timing checks of bench/.
#ifndef KORVANE_BENCH_CPU_TIME_H
#define KORVANE_BENCH_CPU_TIME_H

#include <time.h>

namespace {
double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
}  // namespace

#endif
