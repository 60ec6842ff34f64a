#include "clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>

#include "paths.h"

namespace platform {

std::int64_t SystemClock::MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Under a sandbox root the station's wall clock is the host's moved by the
// seconds in the root's "clock-offset" (none: not moved), so a test steps
// the clock of the programs in that root alone, either way, as a time-sync
// correction would; the monotonic clock never moves. Read again at most
// every 100 ms.
std::int64_t SandboxWallOffsetMs() {
    static std::atomic<std::int64_t> offsetMs{0};
    static std::atomic<std::int64_t> readAtMs{-1};
    const std::int64_t now = SystemClock().MonotonicMs();
    const std::int64_t at = readAtMs.load();
    if (at >= 0 && now - at < 100) return offsetMs.load();
    readAtMs.store(now);
    std::ifstream in(SystemPath("/clock-offset"));
    long long seconds = 0;
    offsetMs.store(in >> seconds ? static_cast<std::int64_t>(seconds) * 1000 : 0);
    return offsetMs.load();
}

}  // namespace

std::int64_t SystemClock::WallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return IsSandboxRoot() ? ms + SandboxWallOffsetMs() : ms;
}

void SystemClock::SleepMs(std::int64_t ms) {
    if (ms <= 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void SystemClock::SetWallSeconds(std::int64_t seconds) {
    if (IsSandboxRoot()) {
        std::ofstream log(SystemPath("/commands.log"), std::ios::app);
        log << "date -s @" << seconds << '\n';
        return;
    }
    const timespec ts{static_cast<time_t>(seconds), 0};
    clock_settime(CLOCK_REALTIME, &ts);
}

namespace {
SystemClock g_system_clock;
Clock* g_clock = &g_system_clock;
}  // namespace

Clock& GetClock() { return *g_clock; }

Clock* SetClock(Clock* clock) {
    Clock* prev = g_clock;
    g_clock = clock ? clock : &g_system_clock;
    return prev;
}

}  // namespace platform
