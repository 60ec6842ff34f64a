// Child processes of a program, known and ended by their process id. A child
// dies with its parent, so no child outlives a program that crashed or was
// killed; ending a child waits for it, so none is left behind as a zombie.
#pragma once

#include <sys/types.h>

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
// The time, in ms, that a process has waited for a processor since it
// started (the scheduler's statistics), or -1 when they cannot be read.
long long ProcessWaitedMs(pid_t pid);

}  // namespace platform
