// Writes that may wait on storage, taken off a program's loop.
//
// A program whose loop must keep its pace (every program of a power path)
// hands each write of a log line to one writer thread of its own and goes
// on: a disk that holds a write for seconds holds the writer, never the
// loop. The writer does the writes in the order they were handed over. What
// waits is bounded: a write handed over while the queue is full is dropped
// and counted, and the count is told once the writer has caught up.
//
// The writes go to the writer as datagrams on a socket of the program's.
// A child of fork() starts no thread (a thread started after the fork of a
// threaded process is not sound everywhere: qemu-arm, which runs the boards'
// programs in the tests, aborts): it sends its writes to its parent's
// writer as records, a function of the program and the bytes it is given,
// and counts what finds no room itself. Writes still queued when the
// program is killed are lost with it; a process that ends by exit() or
// returns from a child's body first gives its writer a bounded time to
// finish (kExitDrainMs). What is still not written then (the storage holds
// it) is counted, line by line, into a small file of the lock folder
// ("/var/lock/<program>.unwritten", beside the program's instance lock and
// never on the storage that holds), and the program's next start takes the
// count (TakeUnwritten) to tell it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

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
// In a child of fork(), the job is done at once: the program's own writes
// go as records.
bool QueueWrite(WriteJob job, std::size_t bytes, DropNotice notice = {});

// A write as a record: `write(record)` in the writer, or at once while the
// queue is off. The form a child of fork() can hand over (a closure cannot
// leave its process); a record is at most kMaxRecordBytes. When it is
// dropped, `notice(noticeRecord, count)` tells the count later.
using RecordFn = void (*)(std::string_view record);
using RecordNotice = void (*)(std::string_view record, unsigned dropped);
inline constexpr std::size_t kMaxRecordBytes = 8192;
bool QueueRecord(RecordFn write, std::string_view record, std::size_t bytes, RecordNotice notice = nullptr,
                 std::string_view noticeRecord = {}, unsigned lines = 1);

// Waits until the writer has done every write handed to it, at most `ms`.
// True when it has (at once while the queue is off).
bool DrainWrites(int ms);

// How long a process that ends waits for its queued writes.
inline constexpr int kExitDrainMs = 1000;

// What a process does as it ends (by exit(), or a child of fork() at the end
// of its body): waits for its writes up to kExitDrainMs, and counts for the
// program's next start the lines still not written (the write the writer is
// held in, those waiting behind it, those dropped and not yet told, a
// child's as well as the program's own). The writer does no more writes
// after it. The line the storage held may still reach it once the storage
// lets go: it is counted all the same.
void EndWrites();

// The lines the program (by its name) left unwritten when it last ended,
// taken: the next call returns 0. 0 when none were left.
unsigned TakeUnwritten();

}  // namespace platform
