/*
 * Takes the session from a dead output to a passed insulation test, once for each protocol
 * generation. Each step first checks voltage, faults and permission, then locks the connector,
 * asks for the outlet's energy and requests the test through a byte in the register map. It then
 * polls that byte every 5 ms while repeating the checks, so a stop, a lost permission or an opened
 * lock ends the wait early. A return of 0 leaves the reason in the status bits, alarms and log.
 */
#include "insulation.h"

#include "clock.h"
#include "relays.h"
#include "syslog.h"

namespace chademo {

using namespace regmap;

namespace {

constexpr int kLiveVolts = 11;  // a dead output reads 10.9 V or less

// The withdrawn charging permission is not part of this test; the callers check it separately
// because it has its own log line.
bool Stop09(StepPorts& s) {
    std::uint32_t flags = 0;
    return ChargerMalfun(s.map, flags) || s.EvFaults() != 0 || (s.EvStatus() & (kEvShiftPosition | kEvFault)) ||
           s.map.get(SHRMEM_STOP_CHARGING) != 0 || s.map.get(SHRMEM_STOP_BUTTON) >= 2;
}

}  // namespace

// The output voltage is tested before anything else, since a live output means that the test must
// not begin. Exits before the lock zero the voltage at most, while most exits after the request
// zero the set-points.
int CH_SUB_03(StepPorts& s) {
    const int volts = s.PresentVolts();
    if (volts >= kLiveVolts) {
        common::RecordSysLogf("[Corvane]CH_SUB_03:Vehicle relay ON:Vdc(%d)>Vdc_LIMIT(10)", volts);
        s.Status(kCpSystemMalfunction);
        SetBitsAtomic(s.map, CHADEMO_ALARM_VOLTAGE_BEFORE_TEST, true);
        s.LogCode(19, 608);
        Sleep(90);
        return 0;
    }
    if (Stop09(s)) {
        if (s.Emergency()) s.Status(kCpMalfunction);
        s.Status(kCpStopped);
        s.ZeroVoltage();
        return 0;
    }
    if (s.NoPermission()) {
        s.NoPermissionLine(629);
        s.Status(kCpStopped);
        s.ZeroVoltage();
        return 0;
    }
    // The lock is asked for only after the other checks have passed, and 0x109 reports it only
    // after the answer is 1.
    if (s.signals.ConnectorLock(1) != 1) {
        common::RecordSysLog("[Corvane]CH_SUB_03:Isolation NG:ChademoConnectorError");
        s.Status(kCpMalfunction | kCpStopped);
        s.ZeroVoltage();
        s.ConnectorError(662);
        return 0;
    }
    s.Status(kCpLocked);
    Sleep(100);
    // The test closes the outlet's relay: the session holds the outlet's
    // energy from here until its end has the relay open again.
    AskEnergy(s.map);
    // Writing 1 also replaces an answer left from an earlier test, so a 3 or 4 read below belongs
    // to this request.
    s.map.set(SHRMEM_CHADEMO_INSULATION_TEST, 1);
    const std::int64_t start = Now();
    for (;; Sleep(kInsulationPollMs)) {
        // The time limit is tested before the answer, so a result that arrives on the pass where
        // the 35 s run out no longer counts.
        if (Now() - start >= kInsulationWaitMs09) {
            SetBitsAtomic(s.map, CHADEMO_ALARM_PROCESS_TIMEOUT, true);
            s.LogCode(23, 681);
            s.Status(kCpMalfunction | kCpStopped);
            s.ZeroSetPoints();
            return 0;
        }
        if (Stop09(s)) {
            if (s.Emergency()) s.Status(kCpMalfunction);
            s.Status(kCpStopped);
            s.ZeroSetPoints();
            return 0;
        }
        if (!(s.EvStatus() & kEvChargingEnabled) || s.NoPermission()) {
            s.NoPermissionLine(709);
            s.Status(kCpStopped);
            s.D1(0);
            s.ZeroSetPoints();
            return 0;
        }
        if (s.signals.ConnectorLock(2) != 1) {
            common::RecordSysLog("[Corvane]CH_SUB_03:connector released");
            s.Status(kCpMalfunction | kCpStopped);
            s.ClearRemainingTime();
            s.ConnectorError(747);
            return 0;
        }
        // Read after the other checks, so a pass is accepted only while vehicle, charger and lock
        // are still in order. Values other than 3 and 4 keep the loop waiting.
        const std::uint8_t answer = s.map.get(SHRMEM_CHADEMO_INSULATION_TEST);
        if (answer == 4) {
            s.Status(kCpMalfunction | kCpStopped);
            s.ZeroSetPoints();
            return 0;
        }
        if (answer == 3) {
            s.ZeroVoltage();
            return 1;
        }
    }
}

// Follows the same course as CH_SUB_03 with a wait of 25 s. It checks vehicle and permission twice
// before the lock and switches d1 off on its failing exits, except where the frame computation has
// already refused the battery.
int V2_CH_SUB_03(StepPorts& s) {
    auto vehicleStops = [&] {
        return s.EvFaults() != 0 || (s.EvStatus() & (kEvShiftPosition | kEvFault)) ||
               !(s.EvStatus() & kEvChargingEnabled);
    };
    auto stationStops = [&] {
        // Bits 1 and 3 of the button byte count here: 2 and 8 stop the step, 1 and 4 do not.
        // Stop09 takes every value from 2 up.
        return s.map.get(SHRMEM_STOP_CHARGING) != 0 || (s.map.get(SHRMEM_STOP_BUTTON) & 0x0A);
    };
    // Permission gone before the lock: nothing was asked of the station yet.
    auto refuse = [&](unsigned number) {
        s.D1(0);
        s.NoPermissionLine(number);
        s.Status(kCpStopped);
        s.ZeroVoltage();
        return 0;
    };
    std::uint32_t flags = 0;
    // The same bound as kLiveVolts. The result is kept because the voltage may change before the
    // branches below use it.
    const bool live = s.PresentVolts() > 10;
    if (live || V2_ChargerMalfun(s.map, flags) || vehicleStops() || stationStops()) {
        if (live) {
            SetBitsAtomic(s.map, CHADEMO_ALARM_VOLTAGE_BEFORE_TEST, true);
            s.log.systemLogHandle(19, 802);
            OrByteAtomic(s.map, ChargerFlag, kStopping);
            s.D1(0);
            s.log.writeSysLog();
        }
        if (!(s.EvStatus() & kEvChargingEnabled)) {
            s.NoPermissionLine(811);
        }
        s.Status(kCpSystemMalfunction);
        Sleep(100);
        s.D1(0);
        s.Status(kCpStopped);
        if (live) common::RecordSysLogf("[Corvane][V2_CH_SUB_03]:Vehicle relay ON:Vdc(%d)>Vdc_LIMIT(10)", s.PresentVolts());
        s.ZeroVoltage();
        return 0;
    }
    if (s.NoPermission()) return refuse(855);
    // FramePass sets these bits when the target voltage is above the battery's maximum or above
    // 500 V. It switches d1 off itself, so only the voltage is left to zero here.
    if (s.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction)) {
        s.ZeroVoltage();
        return 0;
    }
    // The vehicle may have changed its mind while the charger looked.
    if (vehicleStops()) {
        if (!(s.EvStatus() & kEvChargingEnabled)) {
            s.NoPermissionLine(898);
        }
        s.D1(0);
        s.Status(kCpStopped);
        s.ZeroVoltage();
        return 0;
    }
    // Asked again directly before the lock, because the permission can go while the checks above
    // run.
    if (s.NoPermission()) return refuse(918);
    if (s.signals.ConnectorLock(1) != 1) {
        s.D1(0);
        s.Status(kCpMalfunction | kCpStopped);
        s.ZeroVoltage();
        s.ConnectorError(947);
        common::RecordSysLog("[Corvane]CH_SUB_03:Isolation NG:ChademoConnectorError");
        return 0;
    }
    s.Status(kCpLocked);
    AskEnergy(s.map);
    s.map.set(SHRMEM_CHADEMO_INSULATION_TEST, 1);
    const std::int64_t start = Now();
    // A failed test stops the session with the lock released on 0x109.
    auto release = [&] {
        Sleep(500);
        OrByteAtomic(s.map, ChargerFlag, kStopping);
        s.Status(kCpLocked, false);
    };
    for (;; Sleep(kInsulationPollMs)) {
        if (Now() - start >= kInsulationWaitMs1x) {
            SetBitsAtomic(s.map, CHADEMO_ALARM_PROCESS_TIMEOUT, true);
            s.log.systemLogHandle(23, 983);
            s.Status(kCpMalfunction);
            s.D1(0);
            s.Status(kCpStopped);
            release();
            s.ZeroSetPoints();
            // Written last, after the lines and set-points are down, so that the log cannot delay
            // them.
            s.log.writeSysLog();
            return 0;
        }
        // kEvNormalStop is watched only from here on; before the lock, vehicleStops does not look
        // at it.
        if (V2_ChargerMalfun(s.map, flags) || s.EvFaults() != 0 ||
            (s.EvStatus() & (kEvShiftPosition | kEvFault | kEvNormalStop)) || !(s.EvStatus() & kEvChargingEnabled) ||
            stationStops()) {
            if (!(s.EvStatus() & kEvChargingEnabled) || (s.EvStatus() & kEvNormalStop)) {
                s.NoPermissionLine(1005, false);
            }
            if (s.Emergency()) s.Status(kCpMalfunction);
            Sleep(100);
            s.D1(0);
            s.Status(kCpStopped);
            s.ZeroSetPoints();
            Sleep(100);
            s.log.writeSysLog();
            return 0;
        }
        if (s.NoPermission()) {
            s.NoPermissionLine(1037, false);
            s.Status(kCpMalfunction);
            s.D1(0);
            s.Status(kCpStopped);
            s.ZeroSetPoints();
            Sleep(100);
            s.log.writeSysLog();
            return 0;
        }
        // FramePass runs in a process of its own and can raise these bits during the test, so they
        // are looked at on each pass.
        if (s.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction)) {
            s.D1(0);
            s.ZeroSetPoints();
            Sleep(100);
            return 0;
        }
        if (s.signals.ConnectorLock(2) != 1) {
            common::RecordSysLog("[Corvane][V2_CH_SUB_03][EVSE] CHAdeMO connector lock is broken; Detect status:0");
            s.Status(kCpMalfunction);
            s.D1(0);
            s.Status(kCpStopped);
            release();
            s.ClearRemainingTime();
            s.ConnectorError(1099);
            return 0;
        }
        const std::uint8_t answer = s.map.get(SHRMEM_CHADEMO_INSULATION_TEST);
        if (answer == 4) {
            s.Status(kCpMalfunction);
            s.D1(0);
            s.Status(kCpStopped);
            release();
            s.ZeroSetPoints();
            return 0;
        }
        // On a pass the voltage is zeroed as well, but the lock and the energy request stay in
        // place for the step that follows.
        if (answer == 3) {
            s.ZeroVoltage();
            return 1;
        }
    }
}

}  // namespace chademo
