// An in-memory board-link line on the test clock: bytes arrive at set times,
// reads that find nothing advance the clock by their time-out, and an
// optional responder plays the other end.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "clock.h"
#include "link_port.h"

class FakeLinkPort : public linkwire::LinkPort {
public:
    explicit FakeLinkPort(platform::TestClock& clock) : clock_(clock) {}

    // `bytes` become readable `delayMs` from now, as one chunk.
    void Arrive(std::vector<std::uint8_t> bytes, std::int64_t delayMs = 0) {
        const std::int64_t at = std::max(clock_.MonotonicMs() + delayMs, lastAt_);
        lastAt_ = at;
        if (!bytes.empty()) chunks_.push_back({at, std::move(bytes)});
    }
    // The same bytes split into chunks of `size`, each `gapMs` after the other.
    void ArriveSplit(const std::vector<std::uint8_t>& bytes, std::size_t size, std::int64_t gapMs, std::int64_t delayMs = 0) {
        for (std::size_t i = 0; i < bytes.size(); i += size) {
            const std::size_t n = std::min(size, bytes.size() - i);
            std::vector<std::uint8_t> part(n);
            std::copy_n(bytes.data() + i, n, part.data());
            Arrive(std::move(part), i == 0 ? delayMs : gapMs);
        }
    }
    bool Pending() const { return !chunks_.empty(); }
    // The bytes that have arrived by now and wait to be read.
    std::size_t Queued() override {
        std::size_t n = 0;
        for (const Chunk& c : chunks_) {
            if (c.at > clock_.MonotonicMs()) break;
            n += c.bytes.size();
        }
        return n;
    }

    ssize_t Read(std::uint8_t* buf, std::size_t len, int timeoutMs) override {
        readStartedAt = clock_.MonotonicMs();
        const ssize_t n = Take(buf, len, timeoutMs);
        if (afterRead) afterRead();
        return n;
    }
    ssize_t Take(std::uint8_t* buf, std::size_t len, int timeoutMs) {
        ++reads;
        const std::int64_t now = clock_.MonotonicMs();
        if (chunks_.empty() || chunks_.front().at > now + timeoutMs) {
            clock_.Advance(timeoutMs);
            return 0;
        }
        if (chunks_.front().at > now) clock_.Advance(chunks_.front().at - now);
        auto& c = chunks_.front();
        const std::size_t n = std::min(len, c.bytes.size());
        std::copy_n(c.bytes.begin(), n, buf);
        c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.bytes.empty()) chunks_.pop_front();
        return static_cast<ssize_t>(n);
    }

    ssize_t Write(const std::uint8_t* buf, std::size_t len) override {
        if (refuseWrites != 0) {
            if (onRefused) onRefused();
            errno = refuseWrites;
            return -1;
        }
        if (stallWrites) {
            clock_.Advance(500);
            return 0;
        }
        const std::size_t n = std::min(len, maxWrite);
        std::vector<std::uint8_t> bytes(buf, buf + n);
        written.insert(written.end(), bytes.begin(), bytes.end());
        if (onWrite) onWrite(bytes);
        return static_cast<ssize_t>(n);
    }

    std::vector<std::uint8_t> written;
    std::function<void(const std::vector<std::uint8_t>&)> onWrite;
    // Runs after every read: a test notes there what the reader's side did meanwhile.
    std::function<void()> afterRead;
    // When the read began: what the reader did after the read before it
    // (with no time passing) was done by then.
    std::int64_t readStartedAt = 0;
    std::size_t maxWrite = 1 << 30;
    bool stallWrites = false;
    // Every write fails with this error (0: none), as a line hung up does;
    // `onRefused` runs before each.
    int refuseWrites = 0;
    std::function<void()> onRefused;
    int reads = 0;

private:
    struct Chunk {
        std::int64_t at;
        std::vector<std::uint8_t> bytes;
    };
    platform::TestClock& clock_;
    std::deque<Chunk> chunks_;
    std::int64_t lastAt_ = 0;
};
