/*
 * Real workstation time: steady-clock milliseconds that never step back, and sleeps that block the
 * calling thread.
 */
#include "console/clock.h"

#include <chrono>
#include <thread>

namespace k7q {

std::int64_t SteadyClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::sleepMs(int ms) {
    // Zero or negative pauses return at once, as in VirtualClock.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace k7q
