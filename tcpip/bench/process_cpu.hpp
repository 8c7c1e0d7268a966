#pragma once

#include <time.h>

namespace tcpip::bench {

/// CPU time used so far by every thread of this process, in seconds: the
/// stacks' workers, the pumps, and kernel work done on their behalf.
inline double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace tcpip::bench
