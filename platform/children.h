// Child processes of a program, known and ended by their process id. A child
// dies with its parent, so no child outlives a program that crashed or was
// killed; ending a child waits for it, so none is left behind as a zombie.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// How a child ends besides its body's end: killed with its parent, or on
// its own (a watcher that has a last act to do when its parent is gone; it
// asks ParentGone).
enum class ChildEnd { WithParent, OnItsOwn };
// Starts `body` in a child process that ends with `body`'s result. Returns the
// child's id, or -1 when no child could be started.
pid_t StartChild(const std::function<int()>& body, ChildEnd end = ChildEnd::WithParent);
// Kills the child and waits for it. False when `pid` is not a child of ours.
bool EndChild(pid_t pid);
// Whether the child `pid` has ended, without waiting: an ended child is
// reaped here, and `how` (if given) says how it ended ("killed by signal
// 9", "exited with 1"). True also when `pid` is no child of ours (nothing
// of it is left to watch).
bool ChildEnded(pid_t pid, std::string* how = nullptr);
// In a child started OnItsOwn: whether its parent (`parent`, its id before
// the start) is gone.
bool ParentGone(pid_t parent);
// The child `pid` (one at a time) ends as its parent is ended by SIGTERM or
// SIGINT: killed and waited for before the parent ends by the same signal,
// so that no child started OnItsOwn outlives its parent's ordinary end.
// 0 lets go of it.
void EndChildWithParent(pid_t pid);

// The scheduler's view of any process: running or waiting for a processor
// (Runnable), waiting for an event (Waiting), stopped by a signal or a
// tracer (Stopped), or no longer there (Gone, also a zombie).
enum class RunState { Runnable, Waiting, Stopped, Gone };
RunState ProcessRunState(pid_t pid);

// A process as the scheduler shows it: its state, when it started (clock
// ticks since boot, low 32 bits: with the id, what tells it from a later
// process given the same id), its parent and its session, and the time it
// has spent on a processor and waiting for one since it started (ms, -1
// when the kernel does not tell, or when they were not asked: `times` false
// reads the stat file alone, half the reading).
struct ProcessView {
    RunState state = RunState::Gone;
    std::uint32_t start = 0;
    pid_t parent = 0;
    pid_t session = 0;
    long long ranMs = -1;
    long long waitedMs = -1;
};
ProcessView ViewProcess(pid_t pid, bool times = true);
// The time a process has waited for a processor, the wait in progress
// included. The kernel adds a wait to the process's count only when the
// wait ends, as the process is given a processor: one held off for a second
// shows no wait for that second, then all of it at once. A watcher that
// looks again and again counts the wait in progress: a process the
// scheduler shows ready to run, with neither time on a processor nor a wait
// added since an earlier look, has waited since that look. One per process
// watched; a later process under the same id starts anew.
class WaitCount {
public:
    // Its waits at this look (ms), never fewer than at an earlier look of
    // the same process; -1 when the view has no times.
    long long Waited(pid_t pid, const ProcessView& v, std::int64_t nowMs);

private:
    pid_t pid_ = 0;
    std::uint32_t start_ = 0;
    long long ranMs_ = -1, waitedMs_ = -1, shownMs_ = -1;
    std::int64_t queuedSinceMs_ = -1;
};
// Whether the calling process's session holds no process but this one,
// its ancestors (a launcher that made the session for it and ends) and its
// descendants: a session made for this program alone, as a program started
// detached has, whose autogroup is its own to weigh.
bool SessionIsOwn();
// How long a process and its live descendants have waited for a processor
// since they started (ms), each one's wait in progress included
// (WaitCount): the time a busy machine held them off. 0 when the kernel
// does not tell. A watcher asks at each of its looks while it waits for
// the process, not only at its limit: a wait in progress shows from the
// first look that saw it.
class HeldOff {
public:
    std::int64_t Ms(pid_t pid, std::int64_t nowMs);

private:
    struct Followed {
        pid_t pid;
        WaitCount count;
        bool seen;
    };
    std::int64_t Tree(pid_t pid, int depth, std::int64_t nowMs);
    std::vector<Followed> followed_;
};
// A program run with a limit may be ended only once it has had the limit's
// time to run: the time since its start, less what the machine held it off
// (`heldOffMs`), reaches `limitMs`. One held off without end is ended at
// kHeldOffBound times the limit all the same.
inline constexpr std::int64_t kHeldOffBound = 6;
constexpr bool PastLimit(std::int64_t elapsedMs, std::int64_t heldOffMs, std::int64_t limitMs) {
    return elapsedMs - heldOffMs >= limitMs || elapsedMs >= kHeldOffBound * limitMs;
}
// The calling process's id and start time (as ViewProcess gives it), read
// once per process: a loop that stamps its progress on every step asks them
// each time. A child of fork() reads its own anew.
pid_t OwnPid();
std::uint32_t OwnStartTime();

}  // namespace platform
