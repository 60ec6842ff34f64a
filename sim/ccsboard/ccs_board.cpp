/*
 * Plays the station's side of a charge on the register map, one step per Tick, in one of two roles
 * chosen by Options. On the CCS board a tick reads the session step, ends the authorisation and
 * isolation waits when their time is up, and turns the vehicle's targets into a set-point and a
 * modelled output. On the main board it answers the ground-fault self-test, watches the energy
 * permit, takes set-points from the mailbox and moves the output toward the last one. Waits,
 * set-point and output carry over between ticks, so Start comes first and the times passed in must
 * not run backwards.
 */
#include "ccs_board.h"

#include <algorithm>

#include "regmap_fields.h"
#include "regmap_power.h"

namespace ccsboard {

namespace {

// DIN steps of the status word that matter to the station side.
constexpr std::uint8_t kPhaseV2g = 0x06;
// TickCcs also compares the step with less-than against this value, so its numeric place matters:
// lower steps reset both waits.
constexpr std::uint8_t kStepContractAuthentication = 0x04;
constexpr std::uint8_t kStepCableCheck = 0x07;
constexpr std::uint8_t kStepPreCharge = 0x08;
constexpr std::uint8_t kStepPowerDelivery = 0x09;
constexpr std::uint8_t kStepCurrentDemand = 0x0A;

// Never passes the target: with a rise of 50, 380 toward 400 gives 400, not 430; with a fall of
// 100, 120 toward 0 gives 20 and then 0.
std::int32_t Toward(std::int32_t now, std::int32_t target, std::int32_t up, std::int32_t down) {
    return now < target ? std::min(now + up, target) : std::max(now - down, target);
}

// The set-point and output registers hold tenths: 400 becomes 4000. Out-of-range values are held
// at the ends instead of wrapping, so 7000 gives 65535 and a negative value gives 0.
std::uint16_t Tenths(std::int32_t v) { return static_cast<std::uint16_t>(std::clamp(v * 10, 0, 0xFFFF)); }

}  // namespace

// Upper case only; a newline or 'c' gives -1, which a caller can skip.
int PilotFromLine(char letter) {
    switch (letter) {
    case 'A': return 1;
    case 'B': return 3;
    case 'C': return 4;
    case 'D': return 5;
    case 'E': return 6;
    case 'F': return 7;
    default: return -1;
    }
}

// Volts and amps move independently. With steps of 50 V and 20 A, going from zero to 400 V and 125
// A takes 8 ticks for the voltage and 7 for the current.
Output StepOutput(Output now, Output target, const Options& o) {
    return {Toward(now.volts, target.volts, o.slewVolts, o.fallVolts),
            Toward(now.amps, target.amps, o.slewAmps, o.fallAmps)};
}

void StandIn::Start() {
    using namespace regmap;
    if (o_.mainBoard) return;
    if (o_.pilot != 0) map_.set(SHRMEM_CCS_PILOT_STATE, static_cast<std::uint8_t>(o_.pilot));
    map_.set(SHRMEM_CCS_RESPONSE_CODE, static_cast<std::uint8_t>(o_.responseCode));
    map_.set(SHRMEM_CCS_EVSE_STATUS_CODE, 1);  // EVSE_Ready
    map_.set(SHRMEM_CCS_CPD_PROCESSING, 0);    // the parameters are known at once
    map_.set(SHRMEM_CCS_EVSE_ISOLATION, 0);    // not tested yet
}

std::string StandIn::Tick(std::int64_t nowMs) { return o_.mainBoard ? TickMain(nowMs) : TickCcs(nowMs); }

void StandIn::WriteSetPoint(Output target) {
    // An unchanged target does not arm the mailbox again. lastSetPoint_ starts at -1, -1, so the
    // first call writes even a target of 0 V and 0 A.
    if (target.volts == lastSetPoint_.volts && target.amps == lastSetPoint_.amps) return;
    lastSetPoint_ = target;
    map_.set(regmap::SHRMEM_SET_I1, Tenths(target.amps));
    map_.set(regmap::SHRMEM_SET_V1, Tenths(target.volts));
    // Armed after both values are in place: a reader that acts on 255, as TickMain does, could
    // otherwise take an old pair.
    map_.set(regmap::SHRMEM_SET_PENDING, 255);
}

std::string StandIn::TickCcs(std::int64_t nowMs) {
    using namespace regmap;
    std::string line;
    std::uint32_t word = map_.get(SHRMEM_CCS_PLC_STATUS);
    // The top byte is the phase and the next one the step: 0x06070000 is a V2G session in
    // CableCheck. Outside a session the step counts as 0, which also resets the waits.
    bool inSession = (word >> 24) == kPhaseV2g;
    std::uint8_t step = inSession ? static_cast<std::uint8_t>(word >> 16) : 0;
    if (step < kStepContractAuthentication) {  // a new session starts over
        authSince_ = isolationSince_ = -1;
    }

    // Authorisation: the vehicle waits in ContractAuthentication. Once per
    // session: ChargeParameterDiscovery raises the flag again for the cable
    // check, and a tick can see it before the step that follows.
    if (step == kStepContractAuthentication && authSince_ != kDone && map_.get(SHRMEM_CCS_EVSE_PROCESSING) != 0) {
        // kDone is negative too, so the condition above must rule it out first, or a finished wait
        // would begin again. This tick only notes the time: with authMs 300 and a start at 1000,
        // the flag falls at the first tick from 1300 on.
        if (authSince_ < 0) {
            authSince_ = nowMs;
        } else if (nowMs - authSince_ >= o_.authMs) {
            authSince_ = kDone;
            map_.set(SHRMEM_CCS_EVSE_PROCESSING, 0);
            line = "ccsboard: vehicle authorised";
        }
    }
    // Isolation test: CableCheck is answered Ongoing until it is done.
    if (step == kStepCableCheck && isolationSince_ != kDone && map_.get(SHRMEM_CCS_EVSE_PROCESSING) != 0) {
        if (isolationSince_ < 0) {
            isolationSince_ = nowMs;
            map_.set(SHRMEM_CCS_EVSE_ISOLATION, 0);
        } else if (nowMs - isolationSince_ >= o_.isolationMs) {
            isolationSince_ = kDone;
            // The result is written before the flag is cleared, so the flag does not fall while
            // the register still holds the 0 from the start of the test.
            map_.set(SHRMEM_CCS_EVSE_ISOLATION, static_cast<std::uint8_t>(o_.isolationResult));
            map_.set(SHRMEM_CCS_EVSE_PROCESSING, 0);
            line = o_.isolationResult == 1 ? "ccsboard: isolation tested: valid" : "ccsboard: isolation tested: fault";
        }
    }

    // The output follows the vehicle's targets from PreCharge until it stops.
    bool ready = map_.get(SHRMEM_CCS_EV_READY_TO_CHARGE) == 1 && map_.get(SHRMEM_CCS_EV_CHARGING_COMPLETE) == 0;
    // PreCharge needs no ready flag; the two later steps do. In any other case the target stays 0
    // V and 0 A, and the output falls.
    bool live = step == kStepPreCharge || ((step == kStepPowerDelivery || step == kStepCurrentDemand) && ready);
    Output target;
    if (live) {
        std::int32_t volts = map_.get(SHRMEM_CCS_EV_TARGET_VOLTAGE);
        std::int32_t amps = std::min<std::int32_t>(map_.get(SHRMEM_CCS_EV_TARGET_CURRENT),
                                                   map_.get(SHRMEM_CCS_EVSE_MAX_CURRENT));
        // The limit is in kW: 50 kW at 500 V allows 100 A, even if the current limit is 125 A. The
        // lower bound of 1 avoids a division by zero while the target voltage is 0.
        std::int32_t powerCap = map_.get(SHRMEM_CCS_EVSE_MAX_POWER) * 1000 / std::max(volts, 1);
        target = {volts, std::min(amps, powerCap)};
    }
    // Logged on the change only. A message already made in this tick takes precedence, but the new
    // state is recorded either way.
    if (live != delivering_) {
        delivering_ = live;
        if (line.empty()) {
            line = live ? "ccsboard: output on, " + std::to_string(target.volts) + " V" : "ccsboard: output off";
        }
    }
    WriteSetPoint(target);
    if (!o_.presentFromLink) {
        out_ = StepOutput(out_, target, o_);
        map_.set(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, static_cast<std::uint16_t>(out_.volts));
        // The value is stored as one byte, so it stops at 255; without the limit 300 A would read
        // as 44.
        map_.set(SHRMEM_CCS_EVSE_PRESENT_CURRENT, static_cast<std::uint8_t>(std::min(out_.amps, 255)));
    }
    return line;
}

std::string StandIn::TickGfd(std::int64_t nowMs) {
    using namespace regmap;
    // Writing the result replaces 0x80, which ends the test. If the request disappears earlier,
    // the wait is dropped and a later request gets its full time.
    if (map_.get(SHRMEM_GFD_SELFTEST) != 0x80) {
        gfdSince_ = -1;
        return "";
    }
    if (gfdSince_ < 0) gfdSince_ = nowMs;
    if (nowMs - gfdSince_ < o_.gfdTestMs) return "";
    gfdSince_ = -1;
    map_.set(SHRMEM_GFD_SELFTEST, o_.gfdFails ? 1 : 0);
    return o_.gfdFails ? "ccsboard: GFD self-test failed" : "ccsboard: GFD self-test passed";
}

std::string StandIn::TickMain(std::int64_t nowMs) {
    using namespace regmap;
    std::string line = TickGfd(nowMs);
    StampProgress(map_, PELLION_PROGRESS, nowMs);
    const PermitBreak why = permit_.Check(map_, nowMs);
    // Acts on the tick in which the permit breaks, not on each tick while it stays broken, and
    // only with the CCS outlet selected.
    if (Broken(why) && !permitBroken_ && map_.get(SHRMEM_CCS_SELECTED) == 1) {
        MoveEnergy(map_, SHRMEM_CCS_ENERGY, kEnergyAsked, kEnergyLost);
        WithdrawSetPoint(map_);
        if (!line.empty()) line += "\n";
        line += std::string("ccsboard: CCS energy permit broken (") + PermitBreakText(why) + "): set-point withdrawn";
    }
    permitBroken_ = Broken(why);
    if (o_.progressOnly) return line;
    if (map_.get(SHRMEM_SET_PENDING) == 255) {
        // Back from tenths to whole units; the division drops the fraction, so 4005 becomes 400 V.
        Output sp{map_.get(SHRMEM_SET_V1) / 10, map_.get(SHRMEM_SET_I1) / 10};
        map_.set(SHRMEM_SET_PENDING, 0);  // taken, as the module manager does
        if (sp.volts != lastSetPoint_.volts || sp.amps != lastSetPoint_.amps) {
            if (!line.empty()) line += "\n";
            line += "ccsboard: set-point " + std::to_string(sp.volts) + " V " + std::to_string(sp.amps) + " A";
        }
        lastSetPoint_ = sp;
    }
    // Until the mailbox delivers a first set-point the stored voltage is -1, which counts as
    // output off. Later ticks without a new set-point keep moving toward the last one.
    Output target = lastSetPoint_.volts < 0 ? Output{} : lastSetPoint_;
    if (target.volts == 0) target.amps = 0;  // a set-point of 0 V switches the output off
    out_ = StepOutput(out_, target, o_);
    map_.set(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, static_cast<std::uint16_t>(out_.volts));
    map_.set(SHRMEM_CCS_EVSE_PRESENT_CURRENT, static_cast<std::uint8_t>(std::min(out_.amps, 255)));
    // The same output in tenths, beside the whole volts and amps written above: 400 V is stored
    // here as 4000.
    map_.set(SHRMEM_GET_V1, Tenths(out_.volts));
    map_.set(SHRMEM_GET_I1, Tenths(out_.amps));
    // Every module is there: the whole rated power and current are
    // available to the charge (the board link derives the CCS maximum power
    // and current from them).
    map_.set(SHRMEM_AVAILABLE_POWER, static_cast<std::uint16_t>(std::min(map_.get(SHRMEM_MAX_OUTPUT_POWER) * 1000, 0xFFFF)));
    map_.set(SHRMEM_SMR_AVAIL_CURRENT, static_cast<std::int16_t>(map_.get(mainb::SHRMEM_MAX_OUTPUT_CURRENT)));
    return line;
}

}  // namespace ccsboard
