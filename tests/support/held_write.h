// A write that storage holds, for the tests of the queued log writes: Hold()
// is handed to the write queue and waits until the test opens the gate (at
// most 10 s; `opened` says whether it was opened, so a caller that waited on
// the held write, and so never opened it, is seen rather than hanging).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "write_queue.h"

struct HeldWrite {
    HeldWrite() { EXPECT_EQ(pipe(fds), 0); }
    ~HeldWrite() {
        close(fds[0]);
        close(fds[1]);
    }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;
    platform::WriteJob Hold() {
        return [this] {
            held = true;
            pollfd p{fds[0], POLLIN, 0};
            opened = poll(&p, 1, 10000) == 1;
        };
    }
    void Open() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    int fds[2] = {-1, -1};
    std::atomic<bool> held{false}, opened{false};
};

// The queue on for a scope, off (its writer done and ended) after it.
struct QueuedWrites {
    explicit QueuedWrites(std::size_t bytes) { platform::SetWriteQueue(bytes); }
    ~QueuedWrites() { platform::SetWriteQueue(0); }
};
