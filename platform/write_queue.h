// Writes that may wait on storage, taken off a program's loop.
//
// A program whose loop must keep its pace (every program of a power path)
// hands each write of a log line to one writer thread of its own and goes
// on: a disk that holds a write for seconds holds the writer, never the
// loop. The writer does the writes in the order they were handed over. What
// waits is bounded: a write handed over while the queue is full is dropped
// and counted, and the count is told once the writer has caught up.
//
// After fork() the child has no writer: what the parent had queued is the
// parent's to write, and the child's first write starts a writer of its own.
// Writes still queued when a process is killed are lost with it; a process
// that ends by exit() or returns from a child's body first gives its writer
// a bounded time to finish (kExitDrainMs).
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

using WriteJob = std::function<void()>;
// Told, in the writer, how many writes were dropped since it last told.
using DropNotice = std::function<void(unsigned dropped)>;

// From now on writes go to the writer, at most `maxBytes` of them waiting
// (as their callers count them). 0, the default, does each write at once in
// its caller again, once the writer has done what it holds.
void SetWriteQueue(std::size_t maxBytes);
bool WriteQueueOn();

// Does `job` after every write handed over before it: in the writer while the
// queue is on, at once otherwise. False when the queue is full: the job is
// dropped and counted, and `notice` (the last one given with a dropped job)
// is called in the writer with the count once it has done all it held.
bool QueueWrite(WriteJob job, std::size_t bytes, DropNotice notice = {});

// Waits until the writer has done every write handed to it, at most `ms`.
// True when it has (at once while the queue is off).
bool DrainWrites(int ms);

// How long a process that ends waits for its queued writes.
inline constexpr int kExitDrainMs = 1000;

}  // namespace platform
