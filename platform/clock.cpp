#include "clock.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "files.h"
#include "paths.h"

namespace platform {

std::int64_t SystemClock::MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Under a sandbox root the station's wall clock is the host's moved by the
// whole seconds in the root's "clock-offset", so a test steps the clock of
// the programs in that root alone, either way, as a time-sync correction
// would. A missing file, or one that holds anything but a number of at most
// a century either way, moves nothing. The file is read again at most every
// 100 ms (a clock is asked many times a pass) and when the root changes.
// A mutex, not atomics: the boards have no lock-free 64-bit atomics.
constexpr std::int64_t kOffsetRereadMs = 100;
constexpr std::int64_t kOffsetMaxSeconds = 100LL * 366 * 86400;
constexpr std::size_t kOffsetFileMax = 32;

std::int64_t ParseOffsetSeconds(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) return 0;
    if (text[begin] == '+' && ++begin <= end && text[begin] == '-') return 0;
    std::int64_t seconds = 0;
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    const std::from_chars_result r = std::from_chars(first, last, seconds);
    if (r.ec != std::errc() || r.ptr != last || first == last) return 0;
    return seconds < -kOffsetMaxSeconds || seconds > kOffsetMaxSeconds ? 0 : seconds;
}

std::int64_t SandboxWallOffsetMs(const std::string& root) {
    static std::mutex mutex;
    static std::string readRoot;
    static std::int64_t readAtMs = 0;
    static std::int64_t offsetMs = 0;
    const std::int64_t now = SystemClock().MonotonicMs();
    std::lock_guard<std::mutex> lock(mutex);
    if (!readRoot.empty() && readRoot == root && now - readAtMs < kOffsetRereadMs) return offsetMs;
    readRoot = root;
    readAtMs = now;
    const std::string text = ReadTextFile(SystemPath("/clock-offset"), kOffsetFileMax + 1);
    offsetMs = text.size() > kOffsetFileMax ? 0 : ParseOffsetSeconds(text) * 1000;
    return offsetMs;
}

}  // namespace

std::int64_t SystemClock::WallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const std::string root = StationRoot();
    return root != "/" ? ms + SandboxWallOffsetMs(root) : ms;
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
