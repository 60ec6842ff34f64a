// Register-map fields of the power modules and of the AC input contactors
// (main board). The module manager writes the measurements and its alarm
// bits; the station controller and the charging sides write the inputs.
#pragma once

#include <atomic>

#include "regmap_fields.h"
#include "regmap_progress.h"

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
// Until an output relay answers open (0) the modules may feed its outlet:
// its contacts are closed (bits 0 and 1), or a request is still pending
// (bit 7).
inline bool RelayMayFeed(std::uint8_t relay) { return (relay & 0x83) != 0; }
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
// Pellion's CCS guard ended and no new one has yet run for a second.
inline constexpr Bits ALARM_CCS_GUARD{312, 0x04};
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

// Progress stamps of the programs on the CHAdeMO power path
// (regmap_progress.h), in the room past the settings image that the layout
// leaves free: each program's stamp, the id of the process that stamps it
// and that process's start time.
inline constexpr Bytes SHRMEM_PELLION_PROGRESS{67600, 4};
inline constexpr Bytes SHRMEM_CORVANE_PROGRESS{67604, 4};        // the session process
inline constexpr Bytes SHRMEM_CORVANE_CANIO_PROGRESS{67608, 4};  // its CAN process
inline constexpr Bytes SHRMEM_PELLION_PID{67612, 4};
inline constexpr Bytes SHRMEM_CORVANE_PID{67616, 4};
inline constexpr Bytes SHRMEM_CORVANE_CANIO_PID{67620, 4};
inline constexpr Bytes SHRMEM_PELLION_START{67632, 4};
inline constexpr Bytes SHRMEM_CORVANE_START{67636, 4};
inline constexpr Bytes SHRMEM_CORVANE_CANIO_START{67640, 4};
inline constexpr ProgressField PELLION_PROGRESS{SHRMEM_PELLION_PROGRESS, SHRMEM_PELLION_PID, SHRMEM_PELLION_START};
inline constexpr ProgressField CORVANE_PROGRESS{SHRMEM_CORVANE_PROGRESS, SHRMEM_CORVANE_PID, SHRMEM_CORVANE_START};
inline constexpr ProgressField CORVANE_CANIO_PROGRESS{SHRMEM_CORVANE_CANIO_PROGRESS, SHRMEM_CORVANE_CANIO_PID,
                                                      SHRMEM_CORVANE_CANIO_START};
// Since when the power modules owe the module manager an answer (the same
// form as a stamp; 0 when they owe none): a command of the manager that no
// module has confirmed yet, or, while they are on, their next report. A debt
// older than kModulesAnswerMs is a module bus that no longer carries.
inline constexpr Bytes SHRMEM_MODULES_OWED{67624, 4};
inline constexpr std::int64_t kModulesAnswerMs = 1000;

// An outlet's energy, as its session asks it (each outlet has its byte):
// none while no session energises the outlet, asked while one does, lost
// once the outlet's energy permit broke under the session. Lost stays until
// the next session starts: no program lets energy flow to that session again.
inline constexpr std::uint8_t kEnergyNone = 0, kEnergyAsked = 1, kEnergyLost = 2;
// Moves an outlet's energy from `from` to `to` in one step; false when it
// was not `from` (another program moved it first).
inline bool MoveEnergy(RegisterMap& map, U8 energy, std::uint8_t from, std::uint8_t to) {
    return std::atomic_ref<std::uint8_t>(*map.bytes(Bytes{energy.offset, 1})).compare_exchange_strong(from, to);
}

// What broke an outlet's energy permit, first found first: no session
// energises the outlet, the permit was lost before, the emergency stop, the
// checking program's own part failing or its own stall, a program of the
// outlet's path without progress, the board link, the modules' debt.
enum class PermitBreak {
    None, NoSession, Lost, Emergency, OwnPart, OwnStall,
    Pellion, Session, CanIo,                        // the CHAdeMO path's own
    Marlet, MarletDriver, Halvard, Link, Scrivet,   // the CCS path's own
    Modules
};

inline const char* PermitBreakText(PermitBreak b) {
    switch (b) {
    case PermitBreak::None: return "none";
    case PermitBreak::NoSession: return "no session energises the outlet";
    case PermitBreak::Lost: return "lost before";
    case PermitBreak::Emergency: return "emergency stop";
    case PermitBreak::OwnPart: return "this process's frames do not leave";
    case PermitBreak::OwnStall: return "this process was held off";
    case PermitBreak::Pellion: return "Pellion makes no progress";
    case PermitBreak::Session: return "Corvane's session makes no progress";
    case PermitBreak::CanIo: return "Corvane's CAN process makes no progress";
    case PermitBreak::Marlet: return "Marlet makes no progress";
    case PermitBreak::MarletDriver: return "Marlet makes no progress in its modem driver";
    case PermitBreak::Halvard: return "Halvard makes no progress";
    case PermitBreak::Link: return "no good frame over the board link";
    case PermitBreak::Scrivet: return "Scrivet makes no progress";
    case PermitBreak::Modules: return "the modules do not answer";
    }
    return "?";
}
// A break that stops the outlet's energy (not merely no session to feed).
inline bool Broken(PermitBreak b) { return b != PermitBreak::None && b != PermitBreak::NoSession; }

// What every holder of an outlet's permit brings to it besides the map: its
// verdict on its peers, and its word on its own part of the path. A program
// that knows it cannot carry out its part (its frames do not leave, its bus
// or its device is gone) sets `partFails`, and its permit is broken from
// that check on until the part is carried out again: it does not vouch for
// the outlet until a peer's timer (the modules' debt, its lease) sees it.
class PermitHolder {
public:
    ProgressWatch watch;
    bool partFails = false;

protected:
    // The holder's own break, ahead of its peers': its part failing, or its
    // steps `gap` ms apart where its stall counts (`stalls`).
    PermitBreak HolderBreak(std::int64_t gap, bool stalls) const {
        if (partFails) return PermitBreak::OwnPart;
        if (stalls && gap > kProgressHangMs) return PermitBreak::OwnStall;
        return PermitBreak::None;
    }
};

}  // namespace regmap
