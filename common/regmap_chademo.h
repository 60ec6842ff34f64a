// The CHAdeMO frame mirror of the main board's register map: the vehicle's
// and the charger's frames in CAN byte order, the session's limits and flags,
// shared by Corvane's processes and read by the other programs.
#pragma once

#include "regmap_power.h"

namespace regmap {

inline constexpr Bytes EV100{2049, 8};
inline constexpr Bytes EV101{2057, 8};
inline constexpr Bytes EV102{2065, 8};
inline constexpr Bytes CP108{2073, 8};
inline constexpr Bytes CP109{2081, 8};
inline constexpr S32Le LIMIT_I{2089};          // A
inline constexpr S32Le LIMIT_VOLT{2093};       // V
inline constexpr S32Le LIMIT_TIME{2097};       // s
inline constexpr S32Le RESID_TIME{2101};       // s
inline constexpr U8 StartRecv{2105};           // bits 0-2: frames 0x100, 0x101, 0x102 seen
inline constexpr U8 ChargerFlag{2106};
inline constexpr Bytes ChademoFrameMirror{2049, 58};  // 2049-2106
namespace mainb {
inline constexpr Bytes CP118{2206, 8};
}  // namespace mainb

inline constexpr U16Le EV100_MAX_BATTERY_VOLTAGE{2053};
inline constexpr U8 EV102_PROTOCOL{2065};
inline constexpr U8 EV102_CURRENT_REQUEST{2068};
inline constexpr U8 EV102_FAULTS{2069};
inline constexpr U8 EV102_STATUS{2070};
inline constexpr U16Le CP108_AVAILABLE_VOLTAGE{2074};
inline constexpr U8 CP108_AVAILABLE_CURRENT{2076};
inline constexpr U8 CP109_PRESENT_CURRENT{2084};
inline constexpr U8 CP109_STATUS{2086};

// ChargerFlag bits.
inline constexpr std::uint8_t kTimeLimitComputed = 0x01, kFollowRequest = 0x02, kOutputOff = 0x04,
                              kStopping = 0x08, kLoopEnded = 0x10, kSessionEnded = 0x20, kFramesLost = 0x40,
                              kFramesComputed = 0x80;

inline constexpr U8 SHRMEM_CHADEMO_STOPPING{20983};
inline constexpr U8 SHRMEM_CHADEMO_LOW_CURRENT{21604};
inline constexpr Bits ALARM_CHADEMO_COMM{312, 0x80};
inline constexpr U8 SHRMEM_CHADEMO_EV_ALARM{341};     // vehicle faults, set bit by bit
inline constexpr Bits CHADEMO_ALARM_CAN_TIMEOUT{21518, 0x02};  // pChaDeMoAlarm byte 1
inline constexpr Bits CHADEMO_ALARM_OVER_BATTERY_MAX{21517, 0x01};  // pChaDeMoAlarm byte 0
inline constexpr Bits ALARM_CHADEMO_BATTERY_INCOMPATIBLE{340, 0x80};
inline constexpr U16Le EV102_TARGET_VOLTAGE{2066};
inline constexpr U8 EV101_TIME_10S{2058};
inline constexpr U8 EV101_TIME_MIN{2059};
inline constexpr U8 CP109_PROTOCOL{2081};
// CP109 byte 5 bits.
inline constexpr std::uint8_t kCpEnergising = 0x01, kCpMalfunction = 0x02, kCpLocked = 0x04,
                              kCpBatteryIncompatible = 0x08, kCpSystemMalfunction = 0x10, kCpStopped = 0x20;
inline constexpr std::uint8_t kStopCanTimeout = 12;    // SHRMEM_STOP_CHARGING

// The CHAdeMO outlet's energy, as its session asks it: 0 while no session
// energises the outlet, 1 from the session's insulation test until its end
// has the outlet's relay open, 2 once the energy permit broke under the
// session. 2 stays until the next session starts: no program lets energy
// flow to that session again.
inline constexpr U8 SHRMEM_CHADEMO_ENERGY{67628};
// Moves the outlet's energy from `from` to `to` in one step; false when it
// was not `from` (another program moved it first).
inline bool MoveEnergy(RegisterMap& map, std::uint8_t from, std::uint8_t to) {
    return MoveEnergy(map, SHRMEM_CHADEMO_ENERGY, from, to);
}

// The one energy permit of the CHAdeMO outlet. Energy may flow only while
// a session energises it (SHRMEM_CHADEMO_ENERGY 1), the emergency stop is
// released, every program of the power path (Pellion, Corvane's session
// process and its CAN process) shows progress within kProgressHangMs (as
// ProgressWatch judges it), and the modules owe no answer older than
// kModulesAnswerMs. Each of the three programs holds one, checks it every
// pass from these inputs and acts with what it controls when it is broken.
// A Corvane process whose own steps were more than kProgressHangMs apart
// could not vouch for the outlet meanwhile: the permit is broken for it; so
// it is for a program whose own part fails (PermitHolder).
class ChademoPermit : public PermitHolder {
public:
    enum class Program { Pellion, Session, CanIo };
    explicit ChademoPermit(Program self) : self_(self) {}

    PermitBreak Check(RegisterMap& map, std::int64_t nowMs) {
        const std::int64_t gap = watch.Step(nowMs);
        for (int p = 0; p < 3; ++p) ages_[p] = ProgressAge(map, kFields[p].stamp, nowMs);
        const std::uint8_t energy = map.get(SHRMEM_CHADEMO_ENERGY);
        if (energy == kEnergyLost) return PermitBreak::Lost;
        if (energy != kEnergyAsked) return PermitBreak::NoSession;
        if (map.get(SHRMEM_STOP_BUTTON) & 0x08) return PermitBreak::Emergency;
        if (const PermitBreak own = HolderBreak(gap, self_ != Program::Pellion); own != PermitBreak::None) return own;
        static constexpr PermitBreak kBreaks[3] = {PermitBreak::Pellion, PermitBreak::Session, PermitBreak::CanIo};
        for (int p = 0; p < 3; ++p)
            if (p != static_cast<int>(self_) && !watch.Holds(map, kFields[p], nowMs)) return kBreaks[p];
        const std::int64_t owed = ProgressAge(map, SHRMEM_MODULES_OWED, nowMs);
        if (owed > kModulesAnswerMs) return PermitBreak::Modules;
        return PermitBreak::None;
    }
    // Milliseconds since the latest step of a program at the latest check,
    // -1 when it does not run.
    std::int64_t Age(Program p) const { return ages_[static_cast<int>(p)]; }

private:
    static constexpr ProgressField kFields[3] = {PELLION_PROGRESS, CORVANE_PROGRESS, CORVANE_CANIO_PROGRESS};
    Program self_;
    std::int64_t ages_[3] = {-1, -1, -1};
};

// ORs bits into a shared byte in one step.
inline void OrByteAtomic(RegisterMap& map, U8 f, std::uint8_t bits) {
    std::atomic_ref<std::uint8_t> b(*map.bytes(Bytes{f.offset, 1}));
    b.fetch_or(bits);
}

}  // namespace regmap
