#include "scrivet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "firmware_push.h"
#include "regmap_fields.h"
#include "syslog.h"

namespace boardlink {

using namespace regmap;
using common::RecordSysLog;
using common::RecordSysLogf;
using linkwire::LinkPort;

namespace {

// The status phase of a running V2G session.
constexpr std::uint8_t kPhaseV2g = 0x06;

bool WatchPermit(Scrivet& s, std::int64_t now);

bool ChargePhase(const RegisterMap& map) {
    const std::uint32_t w = map.get(SHRMEM_CCS_PLC_STATUS);
    return (w >> 24) == kPhaseV2g && ((w >> 16) & 0xFF) >= 7;
}

bool SendCommand(LinkPort& port, std::uint8_t command) {
    const linkwire::LinkCommandFrame f = linkwire::MakeCommandFrame(command);
    return linkwire::WriteFrame(port, f.data(), f.size(), kAckWindowMs);
}

// The switch-off of the CCS outlet's output (0 A, 0 V armed): nothing of
// it runs any longer.
void SwitchOutputOff(Scrivet& s) {
    WithdrawSetPoint(s.map);
    s.liveVolts = s.liveAmps = 0;
}

void GfdFailure(Scrivet& s) {
    RegisterMap& map = s.map;
    SwitchOutputOff(s);
    map.set(ALARM_GFD_SELFTEST, true);
    map.set(SHRMEM_STOP_CHARGING, 255);
    RecordSysLog("[Scrivet]:GFD self test NG");
    s.GFDSelfTest = kGfdFailed;
}

// One step of the GFD self-test; returns whether the present voltage is held
// back (sent as 0) in this frame.
bool GfdStep(Scrivet& s) {
    const std::uint8_t state = s.GFDSelfTest;
    if (state == kGfdRequested && s.map.get(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE) >= 490) {
        s.map.set(SHRMEM_GFD_SELFTEST, 0x80);
        s.GFDSelfTestStartTime = common::MonotonicNow();
        s.GFDSelfTest = kGfdRunning;
    }
    if (s.GFDSelfTest == kGfdRunning) {
        const std::uint8_t answer = s.map.get(SHRMEM_GFD_SELFTEST);
        if (answer == 1) {
            GfdFailure(s);
        } else if (answer == 0) {
            s.GFDSelfTest = kGfdDone;
        } else if (common::ElapsedMs(s.GFDSelfTestStartTime) > kGfdAnswerMs) {
            GfdFailure(s);  // a detector that never answers has not passed
        }
    }
    return state >= kGfdRequested && state <= kGfdFailed;
}

}  // namespace

void InitCcsStatusBlock(RegisterMap& map) {
    const std::uint16_t avail = map.get(SHRMEM_AVAILABLE_POWER);
    map.set(SHRMEM_CCS_RESPONSE_CODE, 0);
    map.set(SHRMEM_CCS_EVSE_ISOLATION, 0);
    map.set(SHRMEM_CCS_EVSE_STATUS_CODE, 1);
    map.set(SHRMEM_CCS_EVSE_MAX_POWER, static_cast<std::uint8_t>(avail / 1000));
    map.set(SHRMEM_CCS_EVSE_MAX_CURRENT, static_cast<std::uint8_t>(avail <= 3299 ? avail / 50 : 65));
    map.set(SHRMEM_CCS_EVSE_MIN_CURRENT, 2);
    map.set(SHRMEM_CCS_EVSE_ENERGY_TO_DELIVER, map.get(SHRMEM_ENERGY_TO_DELIVER));
    map.set(SHRMEM_CCS_EVSE_PROCESSING, 1);
    map.set(SHRMEM_CCS_EVSE_MAX_VOLTAGE, 500);
    map.set(SHRMEM_CCS_EVSE_MIN_VOLTAGE, 200);
    map.set(SHRMEM_CCS_PILOT_STATE, 0);
    for (std::uint32_t b : {2163u, 2164u, 2165u, 2166u, 2167u, 2170u, 2171u, 2172u, 2173u, 2186u, 2189u, 2190u, 2191u}) {
        map.set(U8{b}, 0);
    }
    map.set(SHRMEM_CCS_EV_TARGET_VOLTAGE, 0);
    map.set(SHRMEM_CCS_EV_MAX_VOLTAGE, 0);
    map.set(SHRMEM_CCS_EV_TIME_TO_FULL, 0);
    map.set(SHRMEM_CCS_EV_TIME_TO_BULK, 0);
    map.set(SHRMEM_CCS_PLC_STATUS, 0);
    map.set(SHRMEM_CCS_EV_PROXIMITY, 1);
    std::memset(map.bytes(Bytes{2215, 6}), 0, 6);
}

int ChargerMalfun(const RegisterMap& map) {
    static constexpr Bits kMalfunctions[] = {
        ALARM_EMERGENCY_BUTTON, ALARM_SURGE_PROTECTION, ALARM_DISPLAY_COMM, ALARM_GFD,
        Bits{323, 0x01}, Bits{323, 0x04}, Bits{323, 0x10}, Bits{323, 0x40},  // contactor and relay welding
        Bits{324, 0x01}, Bits{324, 0x04},
    };
    return std::any_of(std::begin(kMalfunctions), std::end(kMalfunctions), [&](Bits b) { return map.get(b); }) ? 1 : 0;
}

namespace {

// The power the CCS board is offered, kW.
std::uint8_t PowerOffer(const RegisterMap& map, bool charging) {
    if (!charging) return map.get(SHRMEM_MAX_OUTPUT_POWER);
    std::uint8_t power = static_cast<std::uint8_t>(map.get(SHRMEM_AVAILABLE_POWER) / 1000);
    const std::int32_t ocppW = map.get(SHRMEM_OCPP_POWER_LIMIT);
    if (ocppW >= 0 && ocppW / 1000 < power) power = static_cast<std::uint8_t>(ocppW / 1000);
    return power;
}

// The current the CCS board is offered at `volts`, A.
std::uint8_t CurrentOffer(const RegisterMap& map, bool charging, std::uint8_t power, std::uint16_t volts) {
    const std::uint8_t rated = map.get(mainb::SHRMEM_MAX_OUTPUT_CURRENT);
    std::int32_t current = rated;
    if (charging) {
        const std::int32_t ocppA = map.get(SHRMEM_OCPP_CURRENT_LIMIT);
        if (ocppA >= 0 && ocppA < rated) current = ocppA;
        current = std::min<std::int32_t>(current, map.get(SHRMEM_SMR_AVAIL_CURRENT));
        current = std::min<std::int32_t>(current, power * 1000 / (volts + 5));
        current = std::min<std::int32_t>(current, map.get(SHRMEM_CURRENT_CAP));
        current = std::max<std::int32_t>(current, 0);  // a negative available current offers nothing
    }
    return static_cast<std::uint8_t>(current);
}

}  // namespace

void BuildEVSEData(Scrivet& s) {
    RegisterMap& map = s.map;
    auto& f = s.EVSEData;
    f.fill(0);
    f[0] = linkwire::kFrameStart;
    f[15] = linkwire::kFrameEnd;
    const bool charging = ChargePhase(map);

    f[1] = map.get(SHRMEM_CCS_SELECTED);

    if (charging) map.set(SHRMEM_CCS_EVSE_MAX_POWER, static_cast<std::uint8_t>(map.get(SHRMEM_AVAILABLE_POWER) / 1000));
    map.set(mainb::SHRMEM_CCS_POWER_LIMIT, PowerOffer(map, charging));
    f[2] = map.get(mainb::SHRMEM_CCS_POWER_LIMIT);

    const std::uint16_t volts = GfdStep(s) ? 0 : map.get(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE);
    f[3] = static_cast<std::uint8_t>(volts >> 8);
    f[4] = static_cast<std::uint8_t>(volts);
    f[5] = map.get(SHRMEM_CCS_EVSE_PRESENT_CURRENT);
    const std::uint8_t stop = map.get(SHRMEM_STOP_CHARGING);
    f[6] = stop;
    // Only the stop inputs the CCS board knows: it refuses a frame with others.
    std::uint8_t inputs = map.get(SHRMEM_STOP_BUTTON) & linkwire::kStopInputBits;
    if (map.get(SHRMEM_CHARGER_STATE) == 1) inputs &= static_cast<std::uint8_t>(~0x02);
    if (stop == 6 || stop == 255) inputs |= 0x02;
    f[7] = inputs;
    // A charge the CCS outlet's permit broke under is a charger malfunction
    // to the CCS board too: its session tells the vehicle to stop.
    f[8] = static_cast<std::uint8_t>(ChargerMalfun(map) || map.get(SHRMEM_CCS_ENERGY) == kEnergyLost);
    f[9] = map.get(SHRMEM_CCS_EVSE_ENERGY_TO_DELIVER);
    f[10] = map.get(mainb::SHRMEM_CCS_SETTING10);
    f[11] = map.get(SHRMEM_CHARGER_STATE);
    f[12] = map.get(mainb::SHRMEM_CCS_SETTING12);

    map.set(mainb::SHRMEM_CCS_CURRENT_LIMIT, CurrentOffer(map, charging, f[2], volts));
    f[13] = map.get(mainb::SHRMEM_CCS_CURRENT_LIMIT);
    f[14] = map.get(mainb::SHRMEM_CCS_SETTING14);
}

int SendEVSEData(Scrivet& s, LinkPort& port) {
    if (!SendCommand(port, linkwire::kCmdSettings)) return 0;
    std::uint8_t ack[linkwire::kCommandSize] = {};
    const std::size_t n = linkwire::GatherFrame(port, ack, sizeof ack, kAckWindowMs, kFrameGapMs);
    if (!linkwire::IsFramed(ack, n, sizeof ack) || ack[1] != linkwire::kCmdSettings) return 0;
    BuildEVSEData(s);
    return linkwire::WriteFrame(port, s.EVSEData.data(), s.EVSEData.size(), kSettingsWriteWindowMs) ? 1 : 0;
}

namespace {

// Status-frame bytes copied unchanged: {frame byte, main-board byte, count}.
constexpr std::uint32_t kPlainCopies[][3] = {
    {2, 2163, 5}, {7, 2170, 4}, {11, 2186, 1}, {12, 2189, 3}, {15, 2184, 2}, {17, 2168, 2}, {19, 2192, 4}, {27, 476, 1},
};

// How much of a frame's set-point bytes (28-32) takes effect.
enum class SetPointTake {
    Keep,       // not confirmed: the mailbox keeps what it holds
    Confirmed,  // two frames agree
    Disarm,     // the CCS board's arming byte is clear: a pending set-point is withdrawn at once
    SwitchOff,  // 0 V armed: the output is switched off at once
};

void CurrentAboveLimit(Scrivet& s, unsigned i, unsigned limit) {
    if (!s.iCmdHighFlag) {
        RecordSysLogf("[Scrivet][%d] Current command(%3.1fA) higher than available current(%dA)", 448, i / 10.0, limit);
    }
    s.iCmdHighFlag = 1;
}

// The offered limit binds on every frame, agreeing or not: the set-point the
// modules run that now lies above a fallen limit is lowered to it and armed
// again, so they take the lower current at once. Only that one: values of
// frames that were never armed stay unarmed.
void ClampHeldCurrent(Scrivet& s) {
    RegisterMap& map = s.map;
    if (map.get(SHRMEM_CCS_SELECTED) != 1 || map.get(mainb::SHRMEM_CCS_SETTING14) == 2) return;
    const unsigned limit = map.get(mainb::SHRMEM_CCS_CURRENT_LIMIT);
    if (s.liveVolts == 0 || s.liveAmps <= limit * 10) return;
    CurrentAboveLimit(s, s.liveAmps, limit);
    s.liveAmps = static_cast<std::uint16_t>(limit * 10);
    map.set(SHRMEM_SET_I1, s.liveAmps);
    map.set(SHRMEM_SET_V1, s.liveVolts);
    map.set(SHRMEM_SET_PENDING, 255);
}

void MirrorSetPoint(Scrivet& s, const linkwire::EVDataFrame& f, SetPointTake take) {
    RegisterMap& map = s.map;
    if (map.get(SHRMEM_CCS_SELECTED) != 1) {
        s.vCmdLowFlag = s.vCmdHighFlag = s.iCmdHighFlag = 0;
        return;
    }
    if (map.get(mainb::SHRMEM_CCS_SETTING14) == 2) return;
    switch (take) {
    case SetPointTake::Keep:
        ClampHeldCurrent(s);
        return;
    case SetPointTake::Disarm:
        map.set(SHRMEM_SET_PENDING, 0);
        return;
    case SetPointTake::SwitchOff:
        SwitchOutputOff(s);
        return;
    case SetPointTake::Confirmed:
        break;
    }

    // The CCS board's own set-point is off: nothing of it is armed.
    const bool ccsOff = (f[30] == 0 && f[31] == 0) || f[32] == 0;
    // Energy only into a vehicle in state C or D whose session is in a step
    // that takes it (CableCheck to CurrentDemand), and never again in a
    // charge the chain broke under (EndArmBlockWithSession). A disarmed
    // frame leaves the modules at the set-point they run, so that one goes
    // too.
    const std::uint32_t word = map.get(SHRMEM_CCS_PLC_STATUS);
    const bool stepOk = (word >> 24) == kPhaseV2g && ((word >> 16) & 0xFF) >= 7 && ((word >> 16) & 0xFF) <= 10;
    const bool pilotOk = PilotTakesEnergy(map.get(SHRMEM_CCS_PILOT_STATE)) && stepOk;
    if ((!ccsOff || s.liveVolts != 0) && (s.armBlocked || !pilotOk)) {
        // Said once per withdrawal: after a session's end the block is
        // forgotten frame by frame while a set-point the CCS board left
        // behind is refused.
        if (map.get(SHRMEM_SET_V1) != 0 || s.liveVolts != 0) {
            if (!s.armBlocked) RecordSysLogf("[Scrivet] Pilot state %d takes no energy: set-point withdrawn", map.get(SHRMEM_CCS_PILOT_STATE));
            SwitchOutputOff(s);
        }
        s.armBlocked = true;
        return;
    }

    // Nothing is armed while the outlet's permit does not hold.
    if (!ccsOff && !WatchPermit(s, common::MonotonicNow().ms)) {
        if (map.get(SHRMEM_SET_V1) != 0 || s.liveVolts != 0) SwitchOutputOff(s);
        return;
    }

    std::uint16_t v = static_cast<std::uint16_t>(f[30] << 8 | f[31]);
    if (v >= 1 && v <= 499) {
        if (!s.vCmdLowFlag) RecordSysLogf("[Scrivet][%d] Voltage command(%3.1fV) reaches lower limit(%dV)", 380, v / 10.0, 50);
        s.vCmdLowFlag = 1;
        s.vCmdHighFlag = 0;
        v = 500;
    } else if (v > 5000) {
        if (!s.vCmdHighFlag) RecordSysLogf("[Scrivet][%d] Voltage command(%3.1fV) reaches higher limit(%dV)", 406, v / 10.0, 500);
        s.vCmdHighFlag = 1;
        s.vCmdLowFlag = 0;
        v = 5000;
    } else {
        s.vCmdLowFlag = s.vCmdHighFlag = 0;
    }
    if (map.get(SHRMEM_STOP_CHARGING) != 0) v = 0;

    // More current than the station offered is never asked of the modules.
    unsigned i = static_cast<unsigned>(f[28] << 8 | f[29]);
    const unsigned limit = map.get(mainb::SHRMEM_CCS_CURRENT_LIMIT);
    if (i > limit * 10) {
        CurrentAboveLimit(s, i, limit);
        i = limit * 10;
    } else {
        s.iCmdHighFlag = 0;
    }
    map.set(SHRMEM_SET_I1, static_cast<std::uint16_t>(i));
    map.set(SHRMEM_SET_V1, v);
    map.set(SHRMEM_SET_PENDING, f[32]);  // armed after current and voltage are in place
    if (f[32] == 255) {
        if (v != 0) MoveEnergy(map, SHRMEM_CCS_ENERGY, kEnergyNone, kEnergyAsked);
        s.liveVolts = v;
        s.liveAmps = v != 0 ? static_cast<std::uint16_t>(i) : 0;
    }
}

void MirrorPlugAlarms(RegisterMap& map, std::uint8_t byte33) {
    struct Row {
        Bits bit;
        int number;
        const char* format;
    };
    static constexpr Row kRows[] = {
        {ALARM_CONNECTOR_OTP, 487, "[Scrivet][%d] CCS plug temp OTP%s: Byte33:%d"},
        {ALARM_CONNECTOR_SENSOR_BROKEN, 507, "[Scrivet][%d] CCS plug temp sensor broken%s; Byte33:%d"},
    };
    for (const Row& r : kRows) {
        const bool now = (byte33 & r.bit.mask) != 0;
        if (now != map.get(r.bit)) RecordSysLogf(r.format, r.number, now ? "" : " recovery", byte33);
    }
    for (const Row& r : kRows) map.set(r.bit, (byte33 & r.bit.mask) != 0);
}

}  // namespace

namespace {

void Mirror(Scrivet& s, const linkwire::EVDataFrame& f, SetPointTake take) {
    RegisterMap& map = s.map;

    const std::uint8_t oldPilot = map.get(SHRMEM_CCS_PILOT_STATE);
    if (f[1] != oldPilot) {
        if (f[1] < 3) s.GFDSelfTest = kGfdIdle;
        RecordSysLogf("[Scrivet]SHRMEM_CCS_PILOT_STATE from %d to %d", oldPilot, f[1]);
        RecordSysLogf("[Scrivet]SHRMEM_CCS_PLC_STATUS=0x%x,0x%x,0x%x,0x%x", map.get(U8{2197}), map.get(U8{2198}),
                      map.get(U8{2199}), map.get(U8{2200}));
        map.set(SHRMEM_CCS_PILOT_STATE, f[1]);
    }
    for (const auto& c : kPlainCopies) std::memcpy(map.bytes(Bytes{c[1], c[2]}), &f[c[0]], c[2]);

    for (std::uint32_t k = 0; k < 4; ++k) {
        const U8 field{2197 + k};
        const std::uint8_t old = map.get(field);
        const std::uint8_t now = f[23 + k];
        if (now != old && (map.get(SHRMEM_CCS_EV_PROXIMITY) == 0 || map.get(SHRMEM_CCS_PILOT_STATE) >= 2)) {
            RecordSysLogf("[Scrivet]SHRMEM_CCS_PLC_STATUS+%u from 0x%x to 0x%x", static_cast<unsigned>(k), old, now);
        }
        map.set(field, now);
    }
    MirrorSetPoint(s, f, take);
    MirrorPlugAlarms(map, f[33]);

    const std::uint8_t oldProximity = map.get(SHRMEM_CCS_EV_PROXIMITY);
    if (f[34] != oldProximity) {
        s.GFDSelfTest = kGfdIdle;
        RecordSysLogf("[Scrivet]SHRMEM_CCS_EV_PROXIMITY from %d to %d", oldProximity, f[34]);
        map.set(SHRMEM_CCS_EV_PROXIMITY, f[34]);
    }
    std::memcpy(map.bytes(mainb::SHRMEM_CCS_FW_VERSION), &f[35], 4);
    std::memcpy(map.bytes(Bytes{521, 2}), &f[39], 2);
    map.set(SHRMEM_CCS_EVSE_ISOLATION, f[41]);
    map.set(mainb::SHRMEM_CCS_ALARM, f[42]);
    map.set(mainb::SHRMEM_CCS_ALARM2, f[43]);
    const bool macReport = map.get(mainb::SHRMEM_PEV_MAC_REPORT) != 0;
    if (macReport) {
        std::memcpy(map.bytes(mainb::SHRMEM_CCS_PEV_MAC_COPY), &f[44], 7);
    } else {
        map.set(U8{2214}, 0);
    }

    if (map.get(SHRMEM_SET_V1) != 0 && map.get(SHRMEM_CCS_EVSE_ISOLATION) == 0 && map.get(SHRMEM_CCS_SELECTED) == 1 &&
        s.GFDSelfTest == kGfdIdle) {
        s.GFDSelfTest = kGfdRequested;
    }

    if (f[44] != 1) {
        s.u8PevStatusUpdate = 0;
    } else if (macReport && !s.u8PevStatusUpdate) {
        common::PrintLinef("[Scrivet] EV MAC %02X:%02X:%02X:%02X:%02X:%02X", f[45], f[46], f[47], f[48], f[49], f[50]);
        s.u8PevStatusUpdate = 1;
    }
}

}  // namespace

void MirrorStatus(Scrivet& s) { Mirror(s, s.EVData, SetPointTake::Confirmed); }

namespace {

bool InUse(std::uint8_t pilot, std::uint8_t phase) { return (pilot >= 2 && pilot <= 5) || phase == kPhaseV2g; }

}  // namespace

bool OutletCharging(const RegisterMap& map) {
    return InUse(map.get(SHRMEM_CCS_PILOT_STATE), static_cast<std::uint8_t>(map.get(SHRMEM_CCS_PLC_STATUS) >> 24));
}

namespace {

void RaiseLinkAlarm(Scrivet& s) {
    if (s.alarmSinceMs < 0 || !s.map.get(ALARM_CCS_BOARD_COMM)) s.alarmSinceMs = common::MonotonicNow().ms;
    s.map.set(ALARM_CCS_BOARD_COMM, true);
}

// The alarm falls once the link is back (two consecutive good frames) and it
// has been up long enough to be seen.
void ClearLinkAlarm(Scrivet& s) {
    if (s.linkLost || s.lastGoodStatusMs < 0 || !s.haveLastFrame || !s.map.get(ALARM_CCS_BOARD_COMM)) return;
    if (s.alarmSinceMs >= 0 && common::MonotonicNow().ms - s.alarmSinceMs < kLinkAlarmHoldMs) return;
    RecordSysLogf("[Scrivet][%d] BA and CA communication failed recovery", 1466);
    s.map.set(ALARM_CCS_BOARD_COMM, false);
    s.alarmSinceMs = -1;
}

}  // namespace

void BreakChain(Scrivet& s, const char* why) {
    RegisterMap& map = s.map;
    s.armBlocked = true;
    s.haveLastFrame = false;  // nothing from before the break confirms a frame after it
    s.statusKnown = false;
    // The mailbox is ours only while the CCS outlet is selected.
    if (map.get(SHRMEM_CCS_SELECTED) == 1 && map.get(mainb::SHRMEM_CCS_SETTING14) != 2) SwitchOutputOff(s);
    RaiseLinkAlarm(s);
    RecordSysLogf("[Scrivet] %s, set-point withdrawn", why);
}

namespace {

bool SessionRunning(const RegisterMap& map) { return (map.get(SHRMEM_CCS_PLC_STATUS) >> 24) == 0x06; }

// The CCS outlet's energy permit, every pass. A break under a charge ends it
// for good: its energy is lost until the CCS board's status (confirmed by
// two frames since the link came up) shows that session ended; the
// set-point is withdrawn while the CCS outlet holds the mailbox and the CCS
// relay asked open (again if it closes again), and the settings frames tell
// the CCS board (BuildEVSEData). True while energy may flow to a charge.
bool WatchPermit(Scrivet& s, std::int64_t now) {
    RegisterMap& map = s.map;
    if (s.statusKnown && !SessionRunning(map)) {
        MoveEnergy(map, SHRMEM_CCS_ENERGY, kEnergyAsked, kEnergyNone);
        MoveEnergy(map, SHRMEM_CCS_ENERGY, kEnergyLost, kEnergyNone);
    }
    const PermitBreak why = s.permit.Check(map, now);
    if (!Broken(why)) {
        s.permitActed = false;
        return s.permit.Inputs() == PermitBreak::None;
    }
    MoveEnergy(map, SHRMEM_CCS_ENERGY, kEnergyAsked, kEnergyLost);
    const std::uint8_t relay = map.get(SHRMEM_RECTIFIER1_RELAY);
    if ((relay & 0x03) != 0 && relay != 0x80) map.set(SHRMEM_RECTIFIER1_RELAY, 0x80);
    if (s.permitActed) return false;
    s.permitActed = true;
    s.armBlocked = true;
    if (map.get(SHRMEM_CCS_SELECTED) == 1 && map.get(mainb::SHRMEM_CCS_SETTING14) != 2) SwitchOutputOff(s);
    if (why != PermitBreak::Lost)
        RecordSysLogf("[Scrivet] CCS energy permit broken (%s): set-point withdrawn, CCS relay asked open",
                      PermitBreakText(why));
    return false;
}

}  // namespace

void WatchLink(Scrivet& s) {
    const std::int64_t now = common::MonotonicNow().ms;
    StampProgress(s.map, SCRIVET_PROGRESS, now);
    WatchPermit(s, now);
    const PermitBreak inputs = s.permit.Inputs();
    if (inputs == PermitBreak::OwnStall) {
        // Held off longer than the lease, this program was as good as dead
        // to the module manager and the CCS board: it starts over, and the
        // link's own lease counts from now.
        if (s.lastGoodStatusMs >= 0) {
            s.lastGoodStatusMs = now;
            StampProgress(s.map, MAIN_BOARD_LINK, now);
        }
        BreakChain(s, "Held off longer than the lease");
    } else if (inputs == PermitBreak::Link && s.lastGoodStatusMs >= 0) {
        s.lastGoodStatusMs = -1;
        s.linkLost = true;
        char why[96];
        std::snprintf(why, sizeof why, "No good status frame for %lld ms: CCS link lost",
                      static_cast<long long>(kChainLeaseMs));
        BreakChain(s, why);
    }
    ClampHeldCurrent(s);
    ClearLinkAlarm(s);
}

namespace {

// The arm block ends with the session it was set in: once two agreeing
// frames report the CCS board's session over (status phase other than V2G
// communication, 0x06), a new charge may arm. A frame whose set-point is off
// ends nothing: the CCS board sends the switch-off itself all through a
// session the chain broke under, and frames replayed after it would arm
// that session's set-point again.
void EndArmBlockWithSession(Scrivet& s, const linkwire::EVDataFrame& f, bool phaseAgrees) {
    if (phaseAgrees && f[23] != kPhaseV2g) s.armBlocked = false;
}

}  // namespace

bool TakeStatusFrame(Scrivet& s) {
    const linkwire::EVDataFrame& f = s.EVData;
    const std::string fault = linkwire::EVDataFault(f);
    if (!fault.empty()) {
        common::PrintLinef("[Scrivet] Status frame refused (%s), %u refused", fault.c_str(), ++s.framesRefused);
        s.haveLastFrame = false;  // the frames around a refused one are not consecutive
        return false;
    }
    s.lastGoodStatusMs = common::MonotonicNow().ms;
    StampProgress(s.map, MAIN_BOARD_LINK, s.lastGoodStatusMs);
    s.linkLost = false;
    const RegisterMap& map = s.map;
    const linkwire::EVDataFrame& p = s.lastFrame;
    auto agree = [&](std::size_t at, std::size_t n) {
        return s.haveLastFrame && std::memcmp(&f[at], &p[at], n) == 0;
    };
    // Values that stop a session, start the GFD self-test or raise an alarm
    // take effect once two frames agree; until then the map keeps its own.
    struct Held {
        std::size_t at;
        std::uint32_t mapByte;
        std::uint32_t n;
    };
    static constexpr Held kHeld[] = {
        {1, 2160, 1},  {2, 2163, 1},  {3, 2164, 1},  {12, 2189, 1}, {13, 2190, 1},
        {14, 2191, 1}, {23, 2197, 4}, {34, 2202, 1}, {41, 2174, 1},
        // The vehicle's values: SOC, maximum current and power, energy
        // capacity and request, full and bulk SOC, target current, target
        // and maximum voltage, times to full and bulk SOC; and the CCS
        // board's firmware version.
        {4, 2165, 1},  {5, 2166, 1},  {6, 2167, 1},  {7, 2170, 1},  {8, 2171, 1},  {9, 2172, 1},
        {10, 2173, 1}, {11, 2186, 1}, {15, 2184, 2}, {17, 2168, 2}, {19, 2192, 2}, {21, 2194, 2},
        {35, mainb::SHRMEM_CCS_FW_VERSION.offset, 4},
    };
    linkwire::EVDataFrame e = f;
    // A vehicle's value beyond what its field can hold is refused alone: the
    // map keeps the last good one.
    auto possible = [&](std::size_t at) {
        for (const linkwire::CheckedValue& v : linkwire::kEVDataChecked) {
            const unsigned value = linkwire::FieldValue(f.data(), v);
            if (v.at != at || value <= v.max) continue;
            if (s.valuesRefused++ % 100 == 0) {  // a lying vehicle repeats itself every frame
                common::PrintLinef("[Scrivet] Status value refused (%s %u), %u refused", v.field, value, s.valuesRefused);
            }
            return false;
        }
        return true;
    };
    for (const Held& h : kHeld) {
        if (!possible(h.at) || !agree(h.at, h.n)) std::memcpy(&e[h.at], map.bytes(Bytes{h.mapByte, h.n}), h.n);
    }
    // Alarm bits follow once two frames agree on all the bits this board
    // takes of their byte (`used`). Bit by bit, two frames that a noisy line
    // changed at the same byte, each in its own way, would agree on the bits
    // both changes set, and raise an alarm no board raised.
    auto bits = [&](std::size_t at, std::uint8_t now, std::uint8_t used) {
        e[at] = s.haveLastFrame && ((f[at] ^ p[at]) & used) == 0 ? f[at] : now;
    };
    bits(33, map.get(U8{321}), ALARM_CONNECTOR_OTP.mask | ALARM_CONNECTOR_SENSOR_BROKEN.mask);
    bits(42, map.get(mainb::SHRMEM_CCS_ALARM), 0xFF);
    bits(43, map.get(mainb::SHRMEM_CCS_ALARM2), 0xFF);

    if (agree(23, 4)) s.statusKnown = true;
    SetPointTake take = SetPointTake::Keep;
    if (agree(28, 5)) {
        take = SetPointTake::Confirmed;
    } else if (f[32] == 0) {
        take = SetPointTake::Disarm;
    } else if (f[30] == 0 && f[31] == 0) {
        take = SetPointTake::SwitchOff;
    }
    Mirror(s, e, take);
    EndArmBlockWithSession(s, f, agree(23, 1));
    s.lastFrame = f;
    s.haveLastFrame = true;
    ClearLinkAlarm(s);
    return true;
}

int GetCCSData(Scrivet& s, LinkPort& port) {
    s.EVData.fill(0);
    if (!SendCommand(port, linkwire::kCmdStatus)) return 0;
    const std::size_t n = linkwire::GatherFrame(port, s.EVData.data(), s.EVData.size(), kStatusWindowMs, kFrameGapMs);
    if (!linkwire::IsFramed(s.EVData.data(), n, s.EVData.size())) return 0;
    // A refused frame is an exchange that worked: the cycle goes on, the map
    // keeps the last good values.
    TakeStatusFrame(s);
    return 1;
}

int HandShake(Scrivet& s, LinkPort& port) {
    const common::TimeStamp start = common::MonotonicNow();
    bool reported = false;
    // Two hand-shakes answered in a row: the CCS board tells a master that
    // starts over from a command that one bit on the line turned into a
    // hand-shake.
    int answered = 0;
    for (;;) {
        std::uint8_t answer[linkwire::kCommandSize] = {};
        SendCommand(port, linkwire::kCmdHandShake);
        const std::size_t n = linkwire::GatherFrame(port, answer, sizeof answer, kHandShakeReadMs, kFrameGapMs);
        if (linkwire::IsFramed(answer, n, sizeof answer) && answer[1] == linkwire::kCmdHandShake) {
            if (++answered == 2) return 1;
            continue;
        }
        answered = 0;

        linkwire::DrainLine(port, kResyncQuietMs, 1, kResyncMaxMs);
        port.Pause(kHandShakePauseMs);
        if (common::ElapsedMs(start) > kLinkAlarmAfterMs) {
            if (!reported) {
                RecordSysLog("[Scrivet]HandShake:Communication between BA and CA is failure");
                RecordSysLogf("[Scrivet][%d] BA and CA comm failed: RX len:%d, Data:0x%02X 0x%02X 0x%02X 0x%02X 0x%02X "
                              "0x%02X 0x%02X 0x%02X",
                              158, static_cast<int>(n), answer[0], answer[1], answer[2], answer[3], answer[4], answer[5],
                              answer[6], answer[7]);
                reported = true;
            }
            RaiseLinkAlarm(s);
            port.Pause(10000);
        }
    }
}

bool LinkCycle(Scrivet& s, LinkPort& port, int maxCycles) {
    // Every wait of the cycle, the hand-shake's included, watches the lease.
    linkwire::WatchedPort watched(port, [&s] { WatchLink(s); });
    HandShake(s, watched);
    s.GFDSelfTest = kGfdIdle;
    s.haveLastFrame = false;  // a frame from before the break confirms nothing
    // A failed exchange is tried again while the link's lease holds; only a
    // link that brought nothing for the lease goes back to the hand-shake.
    std::int64_t lastExchangeMs = common::MonotonicNow().ms;
    for (int cycles = 0; maxCycles < 0 || cycles < maxCycles; ++cycles) {
        const char* failed = nullptr;
        if (!SendEVSEData(s, watched)) {
            failed = "[Scrivet]SendEVSEData NG";
        } else if (!GetCCSData(s, watched)) {
            failed = "[Scrivet]GetCCSData NG";
        }
        if (failed != nullptr) {
            RecordSysLog(failed);
            // A link that never brought a good status frame since the
            // hand-shake has no lease yet: it starts over after the lease's time.
            if (s.linkLost || (s.lastGoodStatusMs < 0 && common::MonotonicNow().ms - lastExchangeMs > kChainLeaseMs))
                return false;
            linkwire::DrainLine(watched, kResyncQuietMs, 1, kResyncMaxMs);
            continue;
        }
        lastExchangeMs = common::MonotonicNow().ms;
        DIN_ErrHandling(s.map, s.din);
        if (s.map.get(SHRMEM_FW_UPDATE) == 2) {
            // A push reboots the CCS board: never while its outlet is in use,
            // as the map holds it or the last frame (not yet confirmed) says.
            const bool inUse = OutletCharging(s.map) || !s.haveLastFrame || InUse(s.lastFrame[1], s.lastFrame[23]);
            if (!inUse) return true;
            if (!s.pushWaitSaid) RecordSysLog("[Scrivet] FW update of CCS board waits: the CCS outlet is in use");
            s.pushWaitSaid = true;
        } else {
            s.pushWaitSaid = false;
        }
    }
    return false;
}

void FirmwarePush(Scrivet& s, LinkPort& port) {
    const int ok = s.updateCAImage ? s.updateCAImage(port) : UpdateCAImage(s.map, port);
    if (ok == 1) {
        RecordSysLog("[Scrivet]Update Quorzel OK");
    } else {
        s.map.set(ALARM_CCS_BOARD_UPDATE, true);
        RecordSysLog("[Scrivet]Update Quorzel NG (transmission failed)");
    }
    s.map.set(SHRMEM_FW_UPDATE, 0);
}

}  // namespace boardlink
