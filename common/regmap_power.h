// Register-map fields of the power modules and of the AC input contactors
// (main board). The module manager writes the measurements and its alarm
// bits; the station controller and the charging sides write the inputs.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>

#include "children.h"

#include "regmap_fields.h"

namespace regmap {

inline constexpr U16 SHRMEM_GET_I1{5};                     // sum of module output currents, 0.1 A
inline constexpr U16 SHRMEM_GET_P1{9};
inline constexpr U16 SHRMEM_RECTIFIER_OUTPUT_VOLT{21};     // module output voltage, 0.1 V
inline constexpr Bytes SHRMEM_SMR_TEMP1{67, 2};            // as the module sends them
inline constexpr Bytes SHRMEM_SMR_TEMP2{69, 2};
inline constexpr Bytes SHRMEM_SMR_TEMP3{77, 2};
inline constexpr U8 SHRMEM_RECTIFIER_QTY{89};              // addressed modules
inline constexpr Bytes SHRMEM_SMR1_FW_VERSION{92, 8};
inline constexpr Bytes SHRMEM_SMR2_FW_VERSION{100, 8};
inline constexpr U16 SHRMEM_SMR_GROUP1_VOLT{130};
inline constexpr U8 SHRMEM_RECTIFIER_FW_UPDATE{279};       // 1 primary, other non-zero secondary
inline constexpr Bytes SHRMEM_SMR_VERSION_STATUS{308, 4};
inline constexpr U8 SHRMEM_CHADEMO_HOLD{437};
inline constexpr U8 SHRMEM_FAN_SPEED_VALUE{523};
inline constexpr U8 SHRMEM_FAN_SPEED_CMD{524};             // bit 7 = command pending
inline constexpr U16 SHRMEM_FAN_SPEED1{528};
inline constexpr U16 SHRMEM_FAN_SPEED2{530};
inline constexpr U16Le SHRMEM_CHADEMO_TARGET_VOLTAGE{2066};  // EV102 bytes 1-2, V
inline constexpr U16Le SHRMEM_CHADEMO_PRESENT_VOLTAGE{2082}; // CP109 bytes 1-2, V
inline constexpr U8 SHRMEM_PCM_ONOFF{2115};                // last on/off code
inline constexpr U8 SHRMEM_SMR_CURRENT_LIMIT{2580};        // A
inline constexpr U8 SHRMEM_AC_CONTACTOR{2778};             // request | 0x80; answer bit 0 = closed
inline constexpr U8 SHRMEM_AC_CONTACTOR2{2779};
inline constexpr U8 SHRMEM_RECTIFIER1_RELAY{2782};
inline constexpr U8 SHRMEM_RECTIFIER2_RELAY{2783};
inline constexpr U16Le SHRMEM_SMR_VOUT1{20984};            // 0.1 V, native order
inline constexpr U16Le SHRMEM_SMR_VOUT2{20986};
inline constexpr U16Le SHRMEM_SMR_IOUT1{20988};            // 0.1 A, native order
inline constexpr U16Le SHRMEM_SMR_IOUT2{20990};
inline constexpr U16Le SHRMEM_SMR_AVAIL_POWER{21514};      // W
inline constexpr U8 SHRMEM_SMR_INPUT_POLL{21548};          // 1 = read the input voltages
inline constexpr Bytes SHRMEM_SMR_VALUES_21549{21549, 12};
inline constexpr U8 SHRMEM_SMR_INPUT_SEEN{21561};          // bits 0-5
inline constexpr U16Le SHRMEM_SMR_VOLT_OVERRIDE{21605};    // V
inline constexpr U8 SHRMEM_SMR_CURRENT_CAP{21609};         // A
// Input voltages 1-3 of the first module, then of the second, 4 bytes apart.
inline constexpr U16Le SmrInputVolt(unsigned i) { return U16Le{43098 + 4 * i}; }

inline constexpr Bits ALARM_SYSTEM_FILTER{312, 0x01};
inline constexpr Bits ALARM_SMR_COMM{312, 0x40};
inline constexpr Bits ALARM_SMR_HARDWARE{313, 0x01};
inline constexpr Bits ALARM_SMR_UPDATE{313, 0x08};
inline constexpr Bits ALARM_SMR_AMBIENT_OTP{315, 0x01};
inline constexpr Bits ALARM_SMR_FAN{315, 0x10};
inline constexpr Bits ALARM_SMR_TEMPORARY_315{315, 0x1F};   // ambient, PFC temperatures and fan
inline constexpr Bits ALARM_SMR_OUTPUT_OVP{316, 0x01};
inline constexpr Bits ALARM_SMR_OUTPUT_UVP{316, 0x02};
inline constexpr Bits ALARM_SMR_INPUT_OVP{316, 0x04};
inline constexpr Bits ALARM_SMR_INPUT_UVP{316, 0x08};

// Shared bytes that several programs change bit by bit are changed with one
// atomic read-modify-write, so a bit another program sets in between is kept.
inline void SetBitsAtomic(RegisterMap& map, Bits f, bool on) {
    std::atomic_ref<std::uint8_t> b(*map.bytes(Bytes{f.offset, 1}));
    if (on) b.fetch_or(f.mask); else b.fetch_and(static_cast<std::uint8_t>(~f.mask));
}
// Takes a request byte and leaves `value` in its place in one step.
inline std::uint8_t ExchangeByte(RegisterMap& map, U8 f, std::uint8_t value) {
    std::atomic_ref<std::uint8_t> b(*map.bytes(Bytes{f.offset, 1}));
    return b.exchange(value);
}

// Progress stamps of the programs on the CHAdeMO power path: the low 32 bits
// of the monotonic clock (ms, never 0) at each program's latest step, in the
// room past the settings image that the layout leaves free; 0 while the
// program does not run. Beside each stamp, the id of the process that
// stamps it, so that a watcher can ask the scheduler about it. A program
// that stops making progress (stopped, deadlocked, looping) leaves its stamp
// behind, which its peers read as a program that died.
inline constexpr Bytes SHRMEM_PELLION_PROGRESS{67600, 4};
inline constexpr Bytes SHRMEM_CORVANE_PROGRESS{67604, 4};        // the session process
inline constexpr Bytes SHRMEM_CORVANE_CANIO_PROGRESS{67608, 4};  // its CAN process
inline constexpr Bytes SHRMEM_PELLION_PID{67612, 4};
inline constexpr Bytes SHRMEM_CORVANE_PID{67616, 4};
inline constexpr Bytes SHRMEM_CORVANE_CANIO_PID{67620, 4};
// A stamp and the process that writes it.
struct ProgressField {
    Bytes stamp;
    Bytes pid;
};
inline constexpr ProgressField PELLION_PROGRESS{SHRMEM_PELLION_PROGRESS, SHRMEM_PELLION_PID};
inline constexpr ProgressField CORVANE_PROGRESS{SHRMEM_CORVANE_PROGRESS, SHRMEM_CORVANE_PID};
inline constexpr ProgressField CORVANE_CANIO_PROGRESS{SHRMEM_CORVANE_CANIO_PROGRESS, SHRMEM_CORVANE_CANIO_PID};
// A stamp this old belongs to a program that no longer makes progress.
inline constexpr std::int64_t kProgressHangMs = 600;
// Since when the power modules owe the module manager an answer (the same
// form as a stamp; 0 when they owe none): a command of the manager that no
// module has confirmed yet, or, while they are on, their next report. A debt
// older than kModulesAnswerMs is a module bus that no longer carries.
inline constexpr Bytes SHRMEM_MODULES_OWED{67624, 4};
inline constexpr std::int64_t kModulesAnswerMs = 1000;

namespace detail {
inline std::atomic_ref<std::uint32_t> Word(RegisterMap& map, Bytes f) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(map.bytes(f)));
}
}  // namespace detail

inline void StampProgress(RegisterMap& map, Bytes f, std::int64_t nowMs) {
    const auto v = static_cast<std::uint32_t>(nowMs);
    detail::Word(map, f).store(v ? v : 1, std::memory_order_relaxed);
}
inline void ClearProgress(RegisterMap& map, Bytes f) { detail::Word(map, f).store(0, std::memory_order_relaxed); }
// The process `pid` stamps `f` from now on.
inline void ClaimProgress(RegisterMap& map, ProgressField f, int pid, std::int64_t nowMs) {
    detail::Word(map, f.pid).store(static_cast<std::uint32_t>(pid), std::memory_order_relaxed);
    StampProgress(map, f.stamp, nowMs);
}
inline void ClearProgress(RegisterMap& map, ProgressField f) {
    ClearProgress(map, f.stamp);
    detail::Word(map, f.pid).store(0, std::memory_order_relaxed);
}
inline int ProgressPid(RegisterMap& map, ProgressField f) {
    return static_cast<int>(detail::Word(map, f.pid).load(std::memory_order_relaxed));
}
// Milliseconds since the program's latest step, or -1 when it does not run.
inline std::int64_t ProgressAge(RegisterMap& map, Bytes f, std::int64_t nowMs) {
    const std::uint32_t v = detail::Word(map, f).load(std::memory_order_relaxed);
    if (v == 0) return -1;
    const std::int32_t age = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs) - v);
    return age < 0 ? 0 : age;   // stamped after `nowMs` was taken
}

// A watcher's view of its peers' progress stamps, with the excuses a
// watcher may make for a stale stamp and their bound:
// - its own stall: when the watcher's own steps are far apart, it was not
//   running (the whole machine stalled, or only it did), and neither may the
//   peer have been: the peer's stamp then counts only from the watcher's
//   return. So a stall of the machine is not taken for a hung peer.
// - the peer starved: a peer the scheduler shows runnable is waiting for a
//   processor on a loaded machine, not hung. So is one that the scheduler
//   shows waiting for an event but that spent the stamp's age, all but the
//   hang bound, waiting for a processor: a starved program that, once it
//   runs, sleeps a moment before its next stamp.
// - neither excuses a peer the scheduler shows stopped or gone, nor one
//   without progress for kDeadMs of wall time, however often the watcher
//   itself was held off: a hung peer is found whatever the watcher's load.
class ProgressWatch {
public:
    // Steps this far apart are the watcher's own stall.
    static constexpr std::int64_t kOwnStallMs = 300;
    // Without progress this long, a peer is dead whatever excuses it.
    static constexpr std::int64_t kDeadMs = 1500;
    // From this age of a stamp on, the peer's waits for a processor are
    // counted (a stamp is renewed well within it while all is well).
    static constexpr std::int64_t kCountWaitsFromMs = 100;
    enum class Verdict { NotRunning, Progressing, Starved, Dead };

    // The scheduler's view of a process, and the time it has waited for a
    // processor (ms, -1 unknown); a test puts its own here.
    std::function<platform::RunState(int)> runState = [](int pid) { return platform::ProcessRunState(pid); };
    std::function<std::int64_t(int)> waitedMs = [](int pid) { return platform::ProcessWaitedMs(pid); };

    // Each of the watcher's steps, before it judges a peer: the time since
    // its previous step (0 at the first).
    std::int64_t Step(std::int64_t nowMs) {
        const std::int64_t gap = lastStep_ >= 0 ? nowMs - lastStep_ : 0;
        if (gap > kOwnStallMs) resumedAt_ = nowMs;
        lastStep_ = nowMs;
        return gap;
    }
    // ProgressAge of stamp `f` as the watcher may count it: from its own
    // return at most, unless the stamp is kDeadMs old.
    std::int64_t Age(RegisterMap& map, Bytes f, std::int64_t nowMs) const {
        const std::int64_t age = ProgressAge(map, f, nowMs);
        if (age < 0 || resumedAt_ < 0 || age >= kDeadMs) return age;
        return std::min(age, nowMs - resumedAt_);
    }
    // A peer whose stamp is older than `limitMs`, judged with the
    // scheduler's view of the process that stamps it. `askGone` asks the
    // scheduler also about a fresh stamp: a process that is gone (killed)
    // is dead at once.
    Verdict Judge(RegisterMap& map, ProgressField f, std::int64_t limitMs, std::int64_t nowMs,
                  bool askGone = false) {
        std::int64_t age = ProgressAge(map, f.stamp, nowMs);
        if (age < 0) return Verdict::NotRunning;
        const int pid = ProgressPid(map, f);
        Waits& waits = WaitsOf(f.stamp);
        if (age > kCountWaitsFromMs) waits.Note(map, f.stamp, pid, waitedMs);
        if (age <= limitMs) {
            if (askGone && pid > 0 && runState(pid) == platform::RunState::Gone &&
                ProgressPid(map, f) == pid && ProgressAge(map, f.stamp, nowMs) >= 0)
                return Verdict::Dead;
            return Verdict::Progressing;
        }
        const platform::RunState state = pid > 0 ? runState(pid) : platform::RunState::Waiting;
        // The peer may have stepped while the scheduler was asked.
        age = ProgressAge(map, f.stamp, nowMs);
        if (age < 0) return Verdict::NotRunning;
        if (age <= limitMs) return Verdict::Progressing;
        if (state == platform::RunState::Gone || state == platform::RunState::Stopped || age >= kDeadMs)
            return Verdict::Dead;
        if (state == platform::RunState::Runnable) return Verdict::Starved;
        if (Age(map, f.stamp, nowMs) <= limitMs) return Verdict::Progressing;
        // Each excuse on its own: the watcher's return, or the peer's waits.
        return age - waits.Since(map, f.stamp, pid, waitedMs) <= limitMs ? Verdict::Starved : Verdict::Dead;
    }

private:
    // The time a peer had waited for a processor when its present stamp was
    // first seen older than kCountWaitsFromMs.
    struct Waits {
        std::size_t offset = 0;
        std::uint32_t stamp = 0;
        int pid = 0;
        std::int64_t waitedMs = -1;
        void Note(RegisterMap& map, Bytes f, int peer, const std::function<std::int64_t(int)>& read) {
            const std::uint32_t now = detail::Word(map, f).load(std::memory_order_relaxed);
            if (now == stamp && peer == pid) return;
            stamp = now, pid = peer;
            waitedMs = peer > 0 ? read(peer) : -1;
        }
        // Its waits since then: 0 when unknown.
        std::int64_t Since(RegisterMap& map, Bytes f, int peer, const std::function<std::int64_t(int)>& read) const {
            if (waitedMs < 0 || peer != pid || detail::Word(map, f).load(std::memory_order_relaxed) != stamp) return 0;
            const std::int64_t now = read(peer);
            return now > waitedMs ? now - waitedMs : 0;
        }
    };
    Waits& WaitsOf(Bytes f) {
        for (Waits& w : waits_)
            if (w.offset == f.offset) return w;
        for (Waits& w : waits_)
            if (w.offset == 0) return w.offset = f.offset, w;
        return waits_[0];
    }

    std::int64_t lastStep_ = -1;
    std::int64_t resumedAt_ = -1;
    // Enough for every peer a watcher has.
    Waits waits_[4];
};

}  // namespace regmap
