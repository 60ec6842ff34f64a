// Progress stamps of the programs that vouch for energy, and the one verdict
// every program that watches another gives on them: is this program hung?
// Both outlets' permits (regmap_chademo.h, regmap_chain.h) ask it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "children.h"
#include "regmap.h"

namespace regmap {

// A program's progress stamp: the low 32 bits of the monotonic clock (ms,
// never 0) at its latest step, native order, 0 while the program does not
// run. Beside it the process that stamps it, known by its id and its start
// time (clock ticks since boot, low 32 bits): a later process given the same
// id is not the one that stamped. A program that stops making progress
// (stopped, deadlocked, looping) leaves its stamp behind.
struct ProgressField {
    Bytes stamp;
    Bytes pid;
    Bytes start;
};

// A stamp this old belongs to a program that no longer makes progress.
inline constexpr std::int64_t kProgressHangMs = 600;

namespace detail {
inline std::atomic_ref<std::uint32_t> Word(RegisterMap& map, Bytes f) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(map.bytes(f)));
}
}  // namespace detail

// A stamp of its own, with no process beside it (what the modules owe).
inline void StampProgress(RegisterMap& map, Bytes f, std::int64_t nowMs) {
    const auto v = static_cast<std::uint32_t>(nowMs);
    detail::Word(map, f).store(v ? v : 1, std::memory_order_release);
}
inline void ClearProgress(RegisterMap& map, Bytes f) { detail::Word(map, f).store(0, std::memory_order_release); }

// The process `pid` (started at `start`; 0: not told) stamps `f` from now on.
inline void ClaimProgress(RegisterMap& map, ProgressField f, int pid, std::int64_t nowMs, std::uint32_t start = 0) {
    detail::Word(map, f.pid).store(static_cast<std::uint32_t>(pid), std::memory_order_relaxed);
    detail::Word(map, f.start).store(start, std::memory_order_relaxed);
    StampProgress(map, f.stamp, nowMs);
}
// The calling process stamps `f`. Its id and start stand beside every stamp,
// so a block cleared under a running program (a restarted supervisor clears
// its board's) names it again at its next step.
inline void StampProgress(RegisterMap& map, ProgressField f, std::int64_t nowMs) {
    const auto pid = static_cast<std::uint32_t>(platform::OwnPid());
    const std::uint32_t start = platform::OwnStartTime();
    if (detail::Word(map, f.pid).load(std::memory_order_relaxed) != pid ||
        detail::Word(map, f.start).load(std::memory_order_relaxed) != start) {
        ClaimProgress(map, f, static_cast<int>(pid), nowMs, start);
        return;
    }
    StampProgress(map, f.stamp, nowMs);
}
inline void ClearProgress(RegisterMap& map, ProgressField f) {
    ClearProgress(map, f.stamp);
    detail::Word(map, f.pid).store(0, std::memory_order_relaxed);
    detail::Word(map, f.start).store(0, std::memory_order_relaxed);
}
inline int ProgressPid(RegisterMap& map, ProgressField f) {
    return static_cast<int>(detail::Word(map, f.pid).load(std::memory_order_relaxed));
}
// Milliseconds since the program's latest step, or -1 when it does not run.
inline std::int64_t ProgressAge(RegisterMap& map, Bytes f, std::int64_t nowMs) {
    const std::uint32_t v = detail::Word(map, f).load(std::memory_order_acquire);
    if (v == 0) return -1;
    const std::int32_t age = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs) - v);
    return age < 0 ? 0 : age;   // stamped after `nowMs` was taken
}

// The one verdict on a watched program (a peer). A peer whose stamp is
// older than kProgressHangMs is hung when the scheduler shows it stopped or
// gone (a later process under its id is "gone" too), or when it spent that
// age, all but the bound, anywhere but waiting for a processor: running on
// one without stamping (a loop) counts against it as much as sleeping
// without stamping (a deadlock). A program that is running but makes no
// progress is hung whatever slices the scheduler gives it: a peer that ran
// kLoopRunMs on a processor, in one slice or in many, since its stamp was
// first seen old is hung however long it also waited (a step takes
// milliseconds, so that much time on a processor without one is a loop,
// and a loop that shares its processors with other work, or is throttled
// to a part of one, must not be carried to kDeadMs). What is excused, each
// on its own:
// - the peer starved: the time it waited for a processor since its stamp
//   (the scheduler's statistics, read from the moment the stamp is
//   kCountWaitsFromMs old, with the wait in progress that they show only
//   as it ends: platform::WaitCount);
// - the watcher's own stall (its steps more than kOwnStallMs apart), as far
//   as the peer was not able to run meanwhile: the time it neither ran on a
//   processor nor waited for one (the whole machine held, or the peer
//   stopped with it) is excused up to the length of the watcher's stalls.
//   A peer that ran while its watcher was held is not excused for that
//   time: the watcher takes the peer's times at its look before the stall
//   (it asks every kGoneCheckMs), so what the peer did on a processor
//   during the stall counts against it from the watcher's return.
// No excuse carries a peer past kDeadMs from its stamp, however starved it
// or its watcher: a break is acted on within a second of its cause. Nor is
// one given that the watcher might not outlive: a watcher whose steps came
// up to G ms apart within the last kDeadMs may look next only G ms on, so a
// peer whose age, less what the watcher's own stall excuses, and G together
// pass kDeadMs is dead now, not at a look that comes past the bound (a
// watcher held off in bursts while the peer ran). A peer held with its
// watcher (the whole machine) is not charged for that hold.
class ProgressWatch {
public:
    // Steps this far apart are the watcher's own stall.
    static constexpr std::int64_t kOwnStallMs = 300;
    // Without progress this long, a peer is dead whatever excuses it: room
    // for the act that follows within a second.
    static constexpr std::int64_t kDeadMs = 900;
    // From this age of a stamp on, the peer's waits for a processor are
    // counted (a stamp is renewed well within it while all is well).
    static constexpr std::int64_t kCountWaitsFromMs = 100;
    // Time on a processor since then that no step can take: a loop.
    static constexpr std::int64_t kLoopRunMs = 100;
    // How often Holds asks whether a peer with a fresh stamp is gone: a
    // killed program is not given the stamp's bound.
    static constexpr std::int64_t kGoneCheckMs = 50;
    enum class Verdict { NotRunning, Progressing, Starved, Dead };
    // What the latest Dead verdict on a peer weighed: the rule that gave it
    // and its figures, for the line that tells the operator why.
    struct Finding {
        enum class Rule : std::uint8_t { None, Gone, Stopped, PastBound, Loop, NextLook, NotStarved };
        Rule rule = Rule::None;
        std::int64_t ageMs = 0, ranMs = 0, waitedMs = 0, heldMs = 0, gapMs = 0;
        // "<rule>: stamp A ms old, ran R ms, waited W ms, held H ms, next look G ms on".
        void Describe(char* out, std::size_t size) const {
            static constexpr const char* kRule[] = {"no verdict", "gone", "stopped", "past the last bound",
                                                    "ran without a step", "next look past the last bound",
                                                    "not starved"};
            std::snprintf(out, size, "%s: stamp %lld ms old, ran %lld ms, waited %lld ms, held %lld ms, next look %lld ms on",
                          kRule[static_cast<int>(rule)], static_cast<long long>(ageMs), static_cast<long long>(ranMs),
                          static_cast<long long>(waitedMs), static_cast<long long>(heldMs),
                          static_cast<long long>(gapMs));
        }
    };

    // The scheduler's view of a process (with its times, or its state and
    // start alone); a test puts its own here.
    std::function<platform::ProcessView(int, bool)> view = [](int pid, bool times) {
        return platform::ViewProcess(pid, times);
    };

    // Each of the watcher's steps, before it judges a peer: the time since
    // its previous step (0 at the first).
    std::int64_t Step(std::int64_t nowMs) {
        ++steps_;
        const std::int64_t gap = lastStep_ >= 0 ? nowMs - lastStep_ : 0;
        if (gap > kOwnStallMs) resumedAt_ = nowMs, stalledMs_ += gap;
        // The longest gap of the last kDeadMs: how far off the next look
        // may be (a longer one replaces it, an older one gives way to this).
        if (gap >= longGap_ || nowMs - longGapAt_ > kDeadMs) longGap_ = gap, longGapAt_ = nowMs;
        lastStep_ = nowMs;
        askGone_ = nowMs - goneAskedAt_ >= kGoneCheckMs;
        if (askGone_) goneAskedAt_ = nowMs;
        return gap;
    }
    // The peer that stamps `f` shows progress, at this step: judged, and
    // asked whether it is gone every kGoneCheckMs whatever its stamp.
    bool Holds(RegisterMap& map, ProgressField f, std::int64_t nowMs) {
        const Verdict v = Judge(map, f, nowMs, askGone_);
        return v == Verdict::Progressing || v == Verdict::Starved;
    }

    // The peer that stamps `f`. `askGone` asks the scheduler also about a
    // fresh stamp: a process that is gone (killed, or its id taken by
    // another) is dead at once, not at the stamp's bound.
    Verdict Judge(RegisterMap& map, ProgressField f, std::int64_t nowMs, bool askGone = false) {
        Finding found;
        const Verdict v = Weigh(map, f, nowMs, askGone, &found);
        if (v == Verdict::Dead) SeenOf(f.stamp).dead = found;
        return v;
    }
    // Why the latest Dead verdict on the peer that stamps `f` was given.
    const Finding& LastDead(ProgressField f) { return SeenOf(f.stamp).dead; }

private:
    Verdict Weigh(RegisterMap& map, ProgressField f, std::int64_t nowMs, bool askGone, Finding* found) {
        using Rule = Finding::Rule;
        auto dead = [&](Rule rule, std::int64_t age, std::int64_t ran = 0, std::int64_t waited = 0,
                        std::int64_t held = 0) {
            *found = {rule, age, ran, waited, held, longGap_};
            return Verdict::Dead;
        };
        const Claim c = Read(map, f);
        if (c.stamp == 0) return Verdict::NotRunning;
        const std::int64_t age = AgeOf(c.stamp, nowMs);
        Seen& seen = SeenOf(f.stamp);
        const bool stale = age > kProgressHangMs;
        const bool note = age > kCountWaitsFromMs && !seen.Of(c);
        // The watcher itself (a link its keeper judges) is neither stopped
        // nor gone while it asks.
        if (!stale && !note && (!askGone || Own(c))) return Verdict::Progressing;
        // The times where the waits are counted, and at each look whether
        // the peer is gone: the latest before a stall of the watcher's own
        // tells what the peer did during it.
        const platform::ProcessView v = c.pid > 0 ? View(c.pid, stale || note || askGone, nowMs)
                                                  : platform::ProcessView{platform::RunState::Waiting};
        // The peer stepped, or another process claimed the stamp, while the
        // scheduler was asked: the next look judges what stands then.
        if (!(Read(map, f) == c)) return Verdict::Progressing;
        if (c.pid > 0 && (v.state == platform::RunState::Gone || (c.start != 0 && v.start != c.start)))
            return dead(Rule::Gone, age);
        // Its waits with the one in progress: the kernel counts a wait only
        // as it ends, and a peer kept waiting is starved, not hung. The
        // watcher itself, judged as a link's keeper, is running as it asks.
        const long long waitedMs =
            c.pid > 0 && !Own(c) ? seen.waits.Waited(static_cast<int>(c.pid), v, nowMs) : v.waitedMs;
        if (note) {
            // First seen old after a stall of the watcher's own: its times
            // count from the watcher's look before that stall.
            const bool before = seen.latest.atMs >= 0 && seen.latest.atMs < resumedAt_ && seen.latest.Of(c);
            seen.Note(c, before ? seen.latest : Times{c.pid, c.start, nowMs, stalledMs_, waitedMs, v.ranMs});
        }
        if (v.ranMs >= 0) seen.latest = {c.pid, c.start, nowMs, stalledMs_, waitedMs, v.ranMs};
        if (!stale) return Verdict::Progressing;
        const std::int64_t ran = seen.RanSince(v.ranMs), waited = seen.WaitedSince(waitedMs);
        if (v.state == platform::RunState::Stopped) return dead(Rule::Stopped, age, ran, waited);
        if (age >= kDeadMs) return dead(Rule::PastBound, age, ran, waited);
        if (ran >= kLoopRunMs) return dead(Rule::Loop, age, ran, waited);
        // Neither on a processor nor waiting for one since its times were
        // taken, as far as the watcher was held meanwhile.
        const std::int64_t idle = seen.at.atMs >= 0 ? nowMs - seen.at.atMs - ran - waited : 0;
        const std::int64_t held = std::min(stalledMs_ - seen.at.stalledMs, std::max<std::int64_t>(idle, 0));
        if (age - held + longGap_ > kDeadMs) return dead(Rule::NextLook, age, ran, waited, held);
        return age - waited - held <= kProgressHangMs ? Verdict::Starved
                                                      : dead(Rule::NotStarved, age, ran, waited, held);
    }

    struct Claim {
        std::uint32_t stamp = 0, pid = 0, start = 0;
        bool operator==(const Claim&) const = default;
    };
    static Claim Read(RegisterMap& map, ProgressField f) {
        Claim c;
        c.stamp = detail::Word(map, f.stamp).load(std::memory_order_acquire);
        c.pid = detail::Word(map, f.pid).load(std::memory_order_relaxed);
        c.start = detail::Word(map, f.start).load(std::memory_order_relaxed);
        return c;
    }
    static bool Own(const Claim& c) {
        return c.pid == static_cast<std::uint32_t>(platform::OwnPid()) &&
               (c.start == 0 || c.start == platform::OwnStartTime());
    }
    // A process judged for two stamps (its own and the link it keeps) is
    // asked once a step.
    platform::ProcessView View(std::uint32_t pid, bool times, std::int64_t nowMs) {
        if (viewed_.pid != pid || viewed_.step != steps_ || viewed_.atMs != nowMs || (times && !viewed_.times))
            viewed_ = {pid, steps_, nowMs, times, view(static_cast<int>(pid), times)};
        return viewed_.v;
    }
    static std::int64_t AgeOf(std::uint32_t stamp, std::int64_t nowMs) {
        const std::int32_t age = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs) - stamp);
        return age < 0 ? 0 : age;
    }
    // The times a process had waited for a processor and run on one, as
    // the watcher read them at `atMs`, with the watcher's stalls until then.
    struct Times {
        std::uint32_t pid = 0, start = 0;
        std::int64_t atMs = -1, stalledMs = 0;
        long long waitedMs = -1, ranMs = -1;
        bool Of(const Claim& c) const { return pid == c.pid && start == c.start; }
    };
    // A peer's times when its present stamp was first seen older than
    // kCountWaitsFromMs (or at the look before the watcher's stall that
    // came between), and its latest times.
    struct Seen {
        std::uint32_t offset = 0;
        Claim claim;
        Times at, latest;
        platform::WaitCount waits;
        Finding dead;
        bool Of(const Claim& c) const { return claim == c; }
        void Note(const Claim& c, const Times& t) { claim = c, at = t; }
        // Its waits, and its time on a processor, since then: 0 when unknown.
        std::int64_t WaitedSince(long long now) const { return Since(at.waitedMs, now); }
        std::int64_t RanSince(long long now) const { return Since(at.ranMs, now); }
        static std::int64_t Since(long long then, long long now) { return then >= 0 && now > then ? now - then : 0; }
    };
    Seen& SeenOf(Bytes f) {
        for (Seen& s : seen_)
            if (s.offset == f.offset) return s;
        for (Seen& s : seen_)
            if (s.offset == 0) return s.offset = f.offset, s;
        return seen_[0];
    }

    struct Viewed {
        std::uint32_t pid = 0;
        std::uint64_t step = 0;
        std::int64_t atMs = 0;
        bool times = false;
        platform::ProcessView v;
    };
    Viewed viewed_;
    std::uint64_t steps_ = 0;
    std::int64_t lastStep_ = -1;
    std::int64_t resumedAt_ = -1;
    std::int64_t stalledMs_ = 0;   // the watcher's own stalls, all told
    std::int64_t longGap_ = 0, longGapAt_ = 0;   // its longest gap of late, and when it ended
    std::int64_t goneAskedAt_ = -kGoneCheckMs;
    bool askGone_ = true;
    // Enough for every peer a watcher has.
    Seen seen_[6];
};

}  // namespace regmap
