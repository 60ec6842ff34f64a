/*
 * Moves bytes over the board link with bounded waits. FdLinkPort does the input and output on a
 * descriptor, while WatchedPort wraps another port and cuts long waits into slices so that a
 * callback runs between them. GatherFrame, WriteFrame and DrainLine build on any port to collect a
 * frame, send one whole or empty the line. Time comes from the platform clock, and deadlines use
 * its monotonic reading.
 */
#include "link_port.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "clock.h"
#include "serial.h"

namespace linkwire {

void LinkPort::Pause(int ms) { platform::GetClock().SleepMs(ms); }

// Returns on the first data or error, or with 0 at the deadline. With a 250 ms timeout and 100 ms
// slices a silent line is read for 100, 100 and 50 ms, with the callback after each. A timeout of
// zero or less still makes one read.
ssize_t WatchedPort::Read(std::uint8_t* buf, std::size_t len, int timeoutMs) {
    platform::Clock& clock = platform::GetClock();
    const std::int64_t deadline = clock.MonotonicMs() + std::max(timeoutMs, 0);
    for (;;) {
        const std::int64_t left = deadline - clock.MonotonicMs();
        const ssize_t n = inner_.Read(buf, len, static_cast<int>(std::clamp<std::int64_t>(left, 0, sliceMs_)));
        watch_();
        if (n != 0 || deadline - clock.MonotonicMs() <= 0) return n;
    }
}

void WatchedPort::Pause(int ms) {
    platform::Clock& clock = platform::GetClock();
    const std::int64_t deadline = clock.MonotonicMs() + ms;
    // The time left is measured again each round, so time spent in the callback counts towards the
    // pause.
    for (std::int64_t left = ms; left > 0; left = deadline - clock.MonotonicMs()) {
        clock.SleepMs(std::min<std::int64_t>(left, sliceMs_));
        watch_();
    }
}

ssize_t FdLinkPort::Read(std::uint8_t* buf, std::size_t len, int timeoutMs) {
    if (fd_ < 0) {
        // Waiting out the timeout keeps a caller that retries on a closed port from spinning.
        platform::GetClock().SleepMs(timeoutMs);
        return -1;
    }
    return platform::ReadWithTimeout(fd_, buf, len, timeoutMs);
}

ssize_t FdLinkPort::Write(const std::uint8_t* buf, std::size_t len) {
    if (fd_ < 0) return -1;
    const ssize_t n = platform::WriteSome(fd_, buf, len);
    if (n > 0) {
        const double now = static_cast<double>(platform::GetClock().MonotonicMs());
        // Estimates when the last byte leaves the wire. A write made while earlier bytes are still
        // going out adds to their end time: two writes worth 5 ms each at time 100 give 105, then
        // 110.
        onLineUntilMs_ = std::max(onLineUntilMs_, now) + static_cast<double>(n) / kLineBytesPerMs;
    }
    return n;
}

void FdLinkPort::Drain() {
    if (fd_ < 0) return;
    platform::DrainOutput(fd_);
    platform::Clock& clock = platform::GetClock();
    const double left = onLineUntilMs_ - static_cast<double>(clock.MonotonicMs());
    // Rounded up, so 2.3 ms left sleeps 3 and the wait never ends before the estimate.
    if (left > 0) clock.SleepMs(static_cast<std::int64_t>(std::ceil(left)));
}

std::size_t FdLinkPort::Queued() { return fd_ < 0 ? 0 : platform::BytesQueued(fd_); }

// Returns the count collected, which may be short of a frame. It stops at `enough` bytes, but each
// read offers room up to `want`, so more than `enough` can come back.
std::size_t GatherFrame(LinkPort& port, std::uint8_t* buf, std::size_t want, int windowMs, int gapMs,
                        std::size_t enough) {
    platform::Clock& clock = platform::GetClock();
    std::int64_t deadline = clock.MonotonicMs() + windowMs;
    const std::int64_t windowEnd = deadline;
    if (enough == 0 || enough > want) enough = want;
    std::size_t got = 0;
    while (got < enough) {
        const std::int64_t left = deadline - clock.MonotonicMs();
        if (left <= 0) break;
        ssize_t n = port.Read(buf + got, want - got, static_cast<int>(std::min<std::int64_t>(left, 60000)));
        if (n <= 0) {
            if (n < 0) clock.SleepMs(std::min<std::int64_t>(left, 10));  // a failing line must not spin
            continue;
        }
        got += static_cast<std::size_t>(n);
        // Each chunk restarts the gap timer, never past the window: with a window of 200 ms and a
        // gap of 20, bytes at 60 move the deadline to 80, and bytes at 190 leave it at 200.
        if (gapMs > 0) deadline = std::min(windowEnd, clock.MonotonicMs() + gapMs);
    }
    return got;
}

bool WriteFrame(LinkPort& port, const std::uint8_t* buf, std::size_t len, int windowMs) {
    platform::Clock& clock = platform::GetClock();
    const std::int64_t start = clock.MonotonicMs();
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = port.Write(buf + done, len - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        // Checked only while bytes are missing, so a frame completed late still counts as sent.
        // After false, part of the frame may already be out.
        if (done < len && clock.MonotonicMs() - start > windowMs) return false;
        if (n < 0) clock.SleepMs(10);
    }
    return true;
}

// Discards input until the line stays silent for quietMs or a read fails; maxMs bounds this on a
// line that keeps talking.
void DrainLine(LinkPort& port, int quietMs, int pauseMs, int maxMs) {
    platform::Clock& clock = platform::GetClock();
    const std::int64_t deadline = clock.MonotonicMs() + maxMs;
    std::uint8_t junk[256];
    for (;;) {
        const std::int64_t left = deadline - clock.MonotonicMs();
        if (left <= 0) return;
        if (port.Read(junk, sizeof junk, static_cast<int>(std::min<std::int64_t>(left, quietMs))) <= 0) return;
        clock.SleepMs(pauseMs);
    }
}

}  // namespace linkwire
