// timing.h: the wall-clock figures of vorn_eval's rows: seconds since a
// start on the steady clock, and a count per second of them.
#pragma once

#include <chrono>
#include <cstddef>

using Clock = std::chrono::steady_clock;

// Seconds from start to now.
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// count per second of seconds; 0 when no time passed.
inline double perSecond(std::size_t count, double seconds) {
    return seconds > 0.0 ? static_cast<double>(count) / seconds : 0.0;
}
