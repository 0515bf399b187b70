// The CPU time this process has used. Tests that bound how long some work
// may take measure this, not the wall clock: other processes on a loaded
// machine cannot stretch it.
#pragma once

#include <time.h>

#include <chrono>

namespace kestrove::testing {

inline std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace kestrove::testing
