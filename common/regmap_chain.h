// The CCS outlet's energy as a chain of leases. The set-point the main board
// applies stays armed only while every program on its path shows progress:
// Marlet (its controller loop and its modem driver) and Halvard on the CCS
// board, the board link between them, and Scrivet on the main board. Each
// program stamps its progress the way the CHAdeMO path does (regmap_power.h)
// in room past the settings image that the layouts leave free, and each
// living program at the end of a broken chain acts with what it controls.
#pragma once

#include <cstdint>

#include "regmap_fields.h"
#include "regmap_power.h"

namespace regmap {

// ---- Progress stamps of the CCS chain (a block of their own) ---------------
// CCS board: Marlet's controller loop, Marlet's modem driver, Halvard.
inline constexpr Bytes SHRMEM_MARLET_PROGRESS{67648, 4};
inline constexpr Bytes SHRMEM_MARLET_DRIVER_PROGRESS{67652, 4};
inline constexpr Bytes SHRMEM_HALVARD_PROGRESS{67656, 4};
// CCS board: Halvard's word to the V2G session, 1 while the chain is broken
// under a vehicle (the link lapsed or Marlet stalled): the vehicle is then
// answered EVSE_EmergencyShutdown whatever the board's own software keeps
// in 2175, which nobody writes on the session's behalf.
inline constexpr U8 SHRMEM_CCS_CHAIN_BROKEN{67660};
// Main board: Scrivet's link cycle.
inline constexpr Bytes SHRMEM_SCRIVET_PROGRESS{67664, 4};
inline constexpr Bytes SHRMEM_CCS_CHAIN_BLOCK{67648, 20};  // all of the above

// Every link of the chain shows progress within this, or the chain is broken:
// the hang bound of the CHAdeMO path, so that the output is dead within a
// second of any break (the lease, then a status frame's way to the main board
// and the modules' switch-off).
inline constexpr std::int64_t kChainLeaseMs = kProgressHangMs;

// The one rule of the chain: a program holds its link while it stamped within
// the lease, as the watcher's ProgressWatch counts the stamp's age (so a
// stall of the watcher itself is not taken for the peer's). A program that
// never stamped (0) holds nothing.
inline bool ChainHolds(const ProgressWatch& watch, RegisterMap& map, Bytes stamp, std::int64_t nowMs) {
    const std::int64_t age = watch.Age(map, stamp, nowMs);
    return age >= 0 && age <= kChainLeaseMs;
}

// A program's own view of its passes: a pass that comes more than the lease
// after the one before was a stall long enough for its peers to have taken
// the chain as broken, so the program must not carry on where it stopped.
class OwnLease {
public:
    // Each pass; true when this pass follows such a stall.
    bool ResumedAfterStall(std::int64_t nowMs) {
        const bool stalled = last_ >= 0 && nowMs - last_ > kChainLeaseMs;
        last_ = nowMs;
        return stalled;
    }

private:
    std::int64_t last_ = -1;
};

// Main board: the program that applies the set-point mailbox (the module
// manager) withdraws the CCS outlet's set-point when Scrivet, which keeps it,
// no longer shows progress: stopped, looping or killed. Only while the CCS
// outlet holds the mailbox (475 = 1) and a live set-point is in it; a
// Scrivet that never ran (no stamp) has put nothing there.
class CcsSetPointGuard {
public:
    // Each pass; true once per break, when the caller has to switch the
    // output off (0 A, 0 V armed: WithdrawSetPoint).
    bool MustWithdraw(RegisterMap& map, std::int64_t nowMs) {
        watch_.Step(nowMs);
        const bool stale = map.get(SHRMEM_CCS_SELECTED) == 1 && watch_.Age(map, SHRMEM_SCRIVET_PROGRESS, nowMs) >= 0 &&
                           !ChainHolds(watch_, map, SHRMEM_SCRIVET_PROGRESS, nowMs);
        const bool act = stale && !broken_ && map.get(SHRMEM_SET_V1) != 0;
        if (act || !stale) broken_ = stale;
        return act;
    }

private:
    ProgressWatch watch_;
    bool broken_ = false;
};

// The switch-off of the output: 0 A and 0 V, armed, so the module manager
// acts on it (a mailbox left unarmed would leave running modules at their
// last set-point).
inline void WithdrawSetPoint(RegisterMap& map) {
    map.set(SHRMEM_SET_I1, 0);
    map.set(SHRMEM_SET_V1, 0);
    map.set(SHRMEM_SET_PENDING, 255);
}

// The pilot states in which a vehicle takes energy: C and D.
inline bool PilotTakesEnergy(std::uint8_t pilot) { return pilot == 4 || pilot == 5; }

}  // namespace regmap
