// Child processes of a program, known and ended by their process id. A child
// dies with its parent, so no child outlives a program that crashed or was
// killed; ending a child waits for it, so none is left behind as a zombie.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace platform {

// Starts `body` in a child process that ends with `body`'s result. Returns the
// child's id, or -1 when no child could be started.
pid_t StartChild(const std::function<int()>& body);
// Kills the child and waits for it. False when `pid` is not a child of ours.
bool EndChild(pid_t pid);

// The scheduler's view of any process: running or waiting for a processor
// (Runnable), waiting for an event (Waiting), stopped by a signal or a
// tracer (Stopped), or no longer there (Gone, also a zombie).
enum class RunState { Runnable, Waiting, Stopped, Gone };
RunState ProcessRunState(pid_t pid);

// A process as the scheduler shows it: its state, when it started (clock
// ticks since boot, low 32 bits: with the id, what tells it from a later
// process given the same id), and the time it has spent on a processor and
// waiting for one since it started (ms, -1 when the kernel does not tell,
// or when they were not asked: `times` false reads the state and the start
// alone, half the reading).
struct ProcessView {
    RunState state = RunState::Gone;
    std::uint32_t start = 0;
    long long ranMs = -1;
    long long waitedMs = -1;
};
ProcessView ViewProcess(pid_t pid, bool times = true);
// The calling process's id and start time (as ViewProcess gives it), read
// once per process: a loop that stamps its progress on every step asks them
// each time. A child of fork() reads its own anew.
pid_t OwnPid();
std::uint32_t OwnStartTime();

}  // namespace platform
