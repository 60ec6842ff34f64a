// The CCS outlet's energy permit, the twin of the CHAdeMO outlet's
// (regmap_chademo.h). Its path runs over two boards: Marlet (its controller
// loop and its modem driver) and Halvard on the CCS board, the board link
// between them, Scrivet and Pellion on the main board. Each program stamps
// its progress (regmap_progress.h) in a block of its own past the settings
// image, each program sees only its own board's map, and what the other
// board does reaches it through the link; every living program checks the
// one permit each pass and acts with what it controls.
#pragma once

#include <cstdint>
#include <span>

#include "regmap_fields.h"
#include "regmap_power.h"

namespace regmap {

// ---- Progress stamps of the CCS path (a block of their own) ----------------
// CCS board: Marlet's controller loop, Marlet's modem driver, Halvard.
inline constexpr Bytes SHRMEM_MARLET_PROGRESS{67648, 4};
inline constexpr Bytes SHRMEM_MARLET_DRIVER_PROGRESS{67652, 4};
inline constexpr Bytes SHRMEM_HALVARD_PROGRESS{67656, 4};
// CCS board: Halvard's word to the V2G session, 1 while the chain is broken
// under a vehicle (the permit broke): the vehicle is then answered
// EVSE_EmergencyShutdown whatever the board's own software keeps in 2175,
// which nobody writes on the session's behalf.
inline constexpr U8 SHRMEM_CCS_CHAIN_BROKEN{67660};
// Main board: Scrivet's link cycle.
inline constexpr Bytes SHRMEM_SCRIVET_PROGRESS{67664, 4};
// Each board: when the other board's last good frame came (CCS board: a
// settings frame, main board: a status frame), stamped by the program that
// keeps the link (Halvard, Scrivet) beside its own id. The link is judged as
// its keeper is: the keeper's waits for a processor excuse the link's
// silence as they excuse the keeper's own stamp, and nothing else does.
inline constexpr Bytes SHRMEM_CCS_LINK_PROGRESS{67668, 4};
// The process ids and start times beside the stamps.
inline constexpr Bytes SHRMEM_MARLET_PID{67672, 4};
inline constexpr Bytes SHRMEM_MARLET_DRIVER_PID{67676, 4};
inline constexpr Bytes SHRMEM_HALVARD_PID{67680, 4};
inline constexpr Bytes SHRMEM_SCRIVET_PID{67684, 4};
inline constexpr Bytes SHRMEM_MARLET_START{67688, 4};
inline constexpr Bytes SHRMEM_MARLET_DRIVER_START{67692, 4};
inline constexpr Bytes SHRMEM_HALVARD_START{67696, 4};
inline constexpr Bytes SHRMEM_SCRIVET_START{67700, 4};
inline constexpr Bytes SHRMEM_CCS_CHAIN_BLOCK{67648, 56};  // all of the above
// Main board: the CCS outlet's energy (kEnergyNone, kEnergyAsked,
// kEnergyLost): asked from the first set-point Scrivet arms for a session
// until that session has ended, lost once the permit broke under it, which
// stays until the CCS board has ended that session.
inline constexpr U8 SHRMEM_CCS_ENERGY{67704};

inline constexpr ProgressField MARLET_PROGRESS{SHRMEM_MARLET_PROGRESS, SHRMEM_MARLET_PID, SHRMEM_MARLET_START};
inline constexpr ProgressField MARLET_DRIVER_PROGRESS{SHRMEM_MARLET_DRIVER_PROGRESS, SHRMEM_MARLET_DRIVER_PID,
                                                      SHRMEM_MARLET_DRIVER_START};
inline constexpr ProgressField HALVARD_PROGRESS{SHRMEM_HALVARD_PROGRESS, SHRMEM_HALVARD_PID, SHRMEM_HALVARD_START};
inline constexpr ProgressField SCRIVET_PROGRESS{SHRMEM_SCRIVET_PROGRESS, SHRMEM_SCRIVET_PID, SHRMEM_SCRIVET_START};
inline constexpr ProgressField CCS_BOARD_LINK{SHRMEM_CCS_LINK_PROGRESS, SHRMEM_HALVARD_PID, SHRMEM_HALVARD_START};
inline constexpr ProgressField MAIN_BOARD_LINK{SHRMEM_CCS_LINK_PROGRESS, SHRMEM_SCRIVET_PID, SHRMEM_SCRIVET_START};

// Every link of the chain shows progress within this, or the chain is broken:
// the hang bound of every program, so that the output is dead within a
// second of any break.
inline constexpr std::int64_t kChainLeaseMs = kProgressHangMs;

// CCS board: a vehicle is at the outlet: its pilot state is B1 to D, or the
// V2G session runs (status phase 0x06).
inline bool CcsVehicleConnected(const RegisterMap& map) {
    const std::uint8_t pilot = map.get(SHRMEM_CCS_PILOT_STATE);
    return (pilot >= 2 && pilot <= 5) || (map.get(SHRMEM_CCS_PLC_STATUS) >> 24) == 0x06;
}

// The one energy permit of the CCS outlet. Energy may flow only while a
// session energises it, the emergency stop is released, every program of
// its path shows progress as ProgressWatch judges it, the board link
// carries good frames within kChainLeaseMs and the modules owe no answer
// older than kModulesAnswerMs. Each board checks what its map holds:
// - CCS board (Marlet, Halvard): a vehicle connected (CcsVehicleConnected)
//   and the chain not broken under it (67660: lost); the main board's stop
//   input (412 bit 3, the emergency button or a charger malfunction, as the
//   settings frames carry it, Scrivet's word that its permit broke among
//   them); Marlet's loop and driver and Halvard; the settings frames.
// - main board (Scrivet, Pellion): SHRMEM_CCS_ENERGY; the emergency button
//   (412 bit 3); Scrivet and Pellion; the status frames; the modules' debt.
//   What breaks on the CCS board reaches it as the switch-off that Halvard
//   then sends in every status frame.
// A program whose own steps were more than kProgressHangMs apart could not
// vouch for the outlet meanwhile: the permit is broken for it (Pellion, who
// switches the modules off whatever broke, excepted); so it is for a program
// whose own part fails (PermitHolder). The main board's third watcher
// (Guard, Pellion's CCS guard) is no input of the permit: it judges Scrivet,
// the link and Pellion as they judge each other, and neither its stamp nor
// its own stall counts, so that its stall never breaks a charge. A CCS
// board on which no supervisor ever stamped (Marlet alone in a test or a
// simulation) has no chain to break: no energy can reach it.
class CcsPermit : public PermitHolder {
public:
    enum class Program { Marlet, Halvard, Scrivet, Pellion, Guard };
    explicit CcsPermit(Program self) : self_(self) {}

    PermitBreak Check(RegisterMap& map, std::int64_t nowMs) {
        const std::int64_t gap = watch.Step(nowMs);
        // No supervisor ever stamped: no chain, nothing to break.
        const bool chain = self_ != Program::Marlet || ProgressAge(map, HALVARD_PROGRESS.stamp, nowMs) >= 0;
        failed_ = 0;
        inputs_ = chain ? CheckInputs(map, nowMs, gap) : PermitBreak::None;
        if (OnCcsBoard()) {
            if (map.get(SHRMEM_CCS_CHAIN_BROKEN) == 1) return PermitBreak::Lost;
            if (!CcsVehicleConnected(map)) return PermitBreak::NoSession;
        } else {
            const std::uint8_t energy = map.get(SHRMEM_CCS_ENERGY);
            if (energy == kEnergyLost) return PermitBreak::Lost;
            if (energy != kEnergyAsked) return PermitBreak::NoSession;
        }
        return inputs_;
    }
    // At the latest check, the first of the permit's inputs that broke,
    // whether or not a session is there to lose energy (None: all hold).
    PermitBreak Inputs() const { return inputs_; }
    // At the latest check, whether a peer (PermitBreak::Marlet ...
    // Pellion, or Link) showed progress; the checking program itself does.
    bool Shows(PermitBreak peer) const { return (failed_ & Bit(peer)) == 0; }

private:
    bool OnCcsBoard() const { return self_ == Program::Marlet || self_ == Program::Halvard; }
    PermitBreak OwnBreak() const {
        static constexpr PermitBreak kOwn[] = {PermitBreak::Marlet, PermitBreak::Halvard, PermitBreak::Scrivet,
                                               PermitBreak::Pellion, PermitBreak::None};
        return kOwn[static_cast<int>(self_)];
    }

    PermitBreak CheckInputs(RegisterMap& map, std::int64_t nowMs, std::int64_t gap) {
        PermitBreak first = PermitBreak::None;
        if (map.get(SHRMEM_STOP_BUTTON) & 0x08) first = PermitBreak::Emergency;
        else first = HolderBreak(gap, self_ != Program::Pellion && self_ != Program::Guard);
        struct Peer {
            ProgressField field;
            PermitBreak brk;
        };
        static constexpr Peer kCcsBoard[] = {{MARLET_PROGRESS, PermitBreak::Marlet},
                                             {MARLET_DRIVER_PROGRESS, PermitBreak::MarletDriver},
                                             {HALVARD_PROGRESS, PermitBreak::Halvard},
                                             {CCS_BOARD_LINK, PermitBreak::Link}};
        static constexpr Peer kMainBoard[] = {{SCRIVET_PROGRESS, PermitBreak::Scrivet},
                                              {MAIN_BOARD_LINK, PermitBreak::Link},
                                              {PELLION_PROGRESS, PermitBreak::Pellion}};
        // Every peer is judged at every check, so that each one's own state
        // is known whatever broke first.
        for (const Peer& p : OnCcsBoard() ? std::span<const Peer>(kCcsBoard) : std::span<const Peer>(kMainBoard)) {
            // A program's own stamp is its to renew; the link its keeper
            // judges as everybody does.
            if (p.brk == OwnBreak()) continue;
            if (watch.Holds(map, p.field, nowMs)) continue;
            failed_ |= Bit(p.brk);
            if (first == PermitBreak::None) first = p.brk;
        }
        if (first == PermitBreak::None && !OnCcsBoard() &&
            ProgressAge(map, SHRMEM_MODULES_OWED, nowMs) > kModulesAnswerMs)
            first = PermitBreak::Modules;
        return first;
    }
    static unsigned Bit(PermitBreak b) { return 1u << static_cast<unsigned>(b); }

    Program self_;
    PermitBreak inputs_ = PermitBreak::None;
    unsigned failed_ = 0;
};

// The switch-off of the output: 0 A and 0 V, armed, so the module manager
// acts on it (a mailbox left unarmed would leave running modules at their
// last set-point).
inline void WithdrawSetPoint(RegisterMap& map) {
    map.set(SHRMEM_SET_I1, 0);
    map.set(SHRMEM_SET_V1, 0);
    map.set(SHRMEM_SET_PENDING, 255);
}

// The mailbox emptied by the module manager's side: 0 A and 0 V, nothing
// armed (the modules are switched off by their own command).
inline void EmptySetPoint(RegisterMap& map) {
    map.set(SHRMEM_SET_V1, 0);
    map.set(SHRMEM_SET_I1, 0);
    map.set(SHRMEM_SET_PENDING, 0);
}

// The pilot states in which a vehicle takes energy: C and D.
inline bool PilotTakesEnergy(std::uint8_t pilot) { return pilot == 4 || pilot == 5; }

}  // namespace regmap
