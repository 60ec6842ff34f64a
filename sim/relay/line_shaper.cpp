/*
 * Damages bytes as they enter and paces them as they leave. Push drops, corrupts or bit-flips each
 * byte and queues the survivors; Take removes a chunk and moves freeAtUs_ on by its time on the
 * wire. Both need microseconds from the same clock.
 */
#include "line_shaper.h"

#include <algorithm>

namespace sim {

// Walks the byte's ten bits on the line (start, eight data bits, stop) and
// flips those the error rate hits; false when the start or stop bit was hit
// and the receiver loses the byte.
bool LineShaper::FlipsOf(std::uint8_t& b) {
    if (o_.bitErrorRate <= 0) return true;
    bool framed = true;
    for (int bit = 0; bit < 10; ++bit) {
        if (bitsToError_ < 0) {
            // Draws the number of good bits before the next error, and the count carries over
            // between bytes. With 12, one byte passes and the next is hit at bit 2, its data bit 1
            // (mask 2).
            std::geometric_distribution<std::int64_t> gap(std::min(o_.bitErrorRate, 1.0));
            bitsToError_ = gap(rng_);
        }
        if (bitsToError_-- > 0) continue;
        ++bitsFlipped_;
        if (bit == 0 || bit == 9) framed = false;
        else b ^= static_cast<std::uint8_t>(1u << (bit - 1));
    }
    return framed;
}

void LineShaper::Push(const std::uint8_t* data, std::size_t n, std::int64_t nowUs) {
    if (queue_.empty()) queuedAtUs_ = nowUs;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // Starts at 1 because XOR with 0 would leave the byte unchanged.
    std::uniform_int_distribution<int> flip(1, 255);
    bytes_ += n;
    for (std::size_t i = 0; i < n; ++i) {
        if (o_.dropRate > 0 && chance(rng_) < o_.dropRate) {
            ++dropped_;
            continue;
        }
        std::uint8_t b = data[i];
        if (o_.corruptRate > 0 && chance(rng_) < o_.corruptRate) {
            b ^= static_cast<std::uint8_t>(flip(rng_));
            ++corrupted_;
        }
        if (!FlipsOf(b)) {
            ++dropped_;
            continue;
        }
        queue_.push_back(b);
    }
}

std::int64_t LineShaper::NextDueUs() const { return queue_.empty() ? -1 : freeAtUs_; }

std::vector<std::uint8_t> LineShaper::Take(std::int64_t nowUs) {
    if (queue_.empty() || nowUs < freeAtUs_) return {};
    std::size_t n = queue_.size();
    if (o_.split) n = std::min(n, std::uniform_int_distribution<std::size_t>(1, std::max<std::size_t>(1, o_.maxChunk))(rng_));
    std::vector<std::uint8_t> out(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    const std::int64_t busyUs = o_.bytesPerSecond ? static_cast<std::int64_t>(n) * 1000000 / o_.bytesPerSecond : 0;
    // Starts at the later of the write and the line becoming free: 16 bytes at 11520 per second
    // add 1388 µs.
    freeAtUs_ = std::max(queuedAtUs_, freeAtUs_) + busyUs;
    return out;
}

}  // namespace sim
