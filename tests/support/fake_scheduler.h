// The scheduler's view of processes a test plays on its own clock: each
// process sleeps (waits for an event), starves (runnable, waiting for a
// processor: as the kernel does, its count of waits shows the wait only
// when the wait ends, as it leaves starving), spins (runnable, on a processor), spins on a processor it
// shares (a part of its time on it, by default half, the rest waiting, as
// a cpu control group's quota also gives it), is stopped or is gone, and
// the times it ran and waited grow with the clock as its state says. A
// ProgressWatch's `view` is Hook().
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "children.h"
#include "clock.h"

class FakeScheduler {
public:
    enum class Mode { Sleeping, Starved, Spinning, Sharing, Stopped, Gone };
    explicit FakeScheduler(platform::Clock& clock) : clock_(clock) {}

    // Process `pid` does this from now on (a new one starts sleeping).
    void Set(int pid, Mode mode) {
        Proc& p = Update(pid);
        EndWait(p);
        p.mode = mode;
    }
    // Process `pid` spins on `percent` of a processor from now on.
    void Share(int pid, int percent) {
        Proc& p = Update(pid);
        EndWait(p);
        p.mode = Mode::Sharing;
        p.percent = percent;
    }
    // Another process, started later, now has the id `pid`.
    void Reuse(int pid, Mode mode) {
        Proc& p = Update(pid);
        p = Proc{};
        p.start = ++starts_;
        p.mode = mode;
        p.since = clock_.MonotonicMs();
    }
    // Process `pid`, started at `start` (the test's own process beside the
    // ones it plays), does this from now on.
    void Add(int pid, std::uint32_t start, Mode mode) {
        Reuse(pid, mode);
        procs_[pid].start = start;
    }
    // The start time the scheduler gives process `pid`.
    std::uint32_t Start(int pid) { return Update(pid).start; }
    platform::ProcessView View(int pid) {
        if (procs_.find(pid) == procs_.end()) return {};
        const Proc& p = Update(pid);
        platform::ProcessView v;
        switch (p.mode) {
        case Mode::Sleeping: v.state = platform::RunState::Waiting; break;
        case Mode::Starved:
        case Mode::Spinning:
        case Mode::Sharing: v.state = platform::RunState::Runnable; break;
        case Mode::Stopped: v.state = platform::RunState::Stopped; break;
        case Mode::Gone: return {};
        }
        v.start = p.start;
        v.ranMs = p.ranMs;
        v.waitedMs = p.waitedMs;
        return v;
    }
    std::function<platform::ProcessView(int, bool)> Hook() {
        return [this](int pid, bool times) {
            platform::ProcessView v = View(pid);
            if (!times) v.ranMs = v.waitedMs = -1;
            return v;
        };
    }

private:
    struct Proc {
        Mode mode = Mode::Sleeping;
        std::uint32_t start = 0;
        std::int64_t since = 0;
        long long ranMs = 5000, waitedMs = 5000;   // what it did before the test looked
        long long sharedMs = 0;
        long long queuedMs = 0;   // the wait in progress, not counted yet
        int percent = 50;   // of a processor, while Sharing
    };
    Proc& Update(int pid) {
        auto [it, fresh] = procs_.try_emplace(pid);
        Proc& p = it->second;
        const std::int64_t now = clock_.MonotonicMs();
        if (fresh) {
            p.start = ++starts_;
            p.since = now;
        }
        if (p.mode == Mode::Starved) p.queuedMs += now - p.since;
        if (p.mode == Mode::Spinning) p.ranMs += now - p.since;
        if (p.mode == Mode::Sharing) {
            const long long before = p.sharedMs;
            p.sharedMs += now - p.since;
            const auto ran = [&p](long long ms) { return ms * p.percent / 100; };
            p.ranMs += ran(p.sharedMs) - ran(before);
            p.waitedMs += (p.sharedMs - ran(p.sharedMs)) - (before - ran(before));
        }
        p.since = now;
        return p;
    }

    static void EndWait(Proc& p) {
        p.waitedMs += p.queuedMs;
        p.queuedMs = 0;
    }

    platform::Clock& clock_;
    std::map<int, Proc> procs_;
    std::uint32_t starts_ = 100;
};
