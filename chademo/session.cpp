/*
 * Drives one charging session from plug-in to unplugging. Startup clears the shared registers, a
 * child process handles CAN I/O, and the protocol number in the vehicle's frames selects RunV09 or
 * RunV1x. Both paths wait for permission, run a test, let the output discharge, raise d2, wait for
 * a current request and enter the charging loop. Session, children and station meet in the
 * register map, above all in StartRecv, ChargerFlag and the 0x109 status. A step that meets a stop
 * runs its end routine itself, so its caller must return at once. The ends lead into FinalEnd, and
 * the connector is unlocked after the output voltage has fallen.
 */
#include "session.h"

#include <cstdio>
#include <cstring>

#include "charging_loop.h"
#include "children.h"
#include "clock.h"
#include "contactor.h"
#include "insulation.h"
#include "regmap_chademo.h"
#include "regmap_fields.h"
#include "regmap_power.h"
#include "relays.h"
#include "syslog.h"

namespace chademo {

using namespace regmap;

namespace {
constexpr Bytes pChaDeMoAlarm{21517, 4};
// Vehicle status bits that stop a session before charging. Stop09 names two of them itself and
// leaves out kEvNormalStop.
constexpr std::uint8_t kEvStopBits = kEvShiftPosition | kEvFault | kEvNormalStop;

void Zero(RegisterMap& map, Bytes b) { std::memset(map.bytes(b), 0, b.size); }
}  // namespace

// Builds the same command twice, as one text and as separate arguments. `args` must have single
// spaces: two in a row would pass an empty argument. "type can bitrate 500000 restart-ms 100" adds
// six arguments to the four fixed ones.
void SetCan1(platform::CommandRunner& runner, const std::string& args) {
    platform::Command c;
    c.text = "/sbin/ip link set can1 " + args;
    c.argv = {"/sbin/ip", "link", "set", "can1"};
    for (std::size_t pos = 0; pos < args.size();) {
        std::size_t sp = args.find(' ', pos);
        if (sp == std::string::npos) sp = args.size();
        c.argv.push_back(args.substr(pos, sp - pos));
        pos = sp + 1;
    }
    runner.Run(c);
}

// The link must be down when this runs, because Linux refuses to change the bit rate of a CAN
// interface that is up.
void ConfigureCan1(platform::CommandRunner& runner) {
    SetCan1(runner, "type can bitrate 500000 restart-ms 100");
    SetCan1(runner, "txqueuelen " + std::to_string(platform::kCanTxQueueFrames));
}

// Chooses the 0.9 end after a failed test. With 2 the output is still reported as energising, so
// d1 stays as it is and RampDown09 takes the session down; with 1 d1 goes off and End09 follows
// directly.
int CH_SUB_10(StepPorts& s) {
    if (s.StatusHas(kCpEnergising)) return 2;
    s.D1(0);
    return 1;
}

// Finds how far the handshake got, testing from its earliest stage on: frames complete, connector
// locked, d2 on. The first stage not reached gives 1, 2 or 3. With all three reached, a normal
// stop from the vehicle gives 4 and leaves the signals alone, and otherwise d2 goes off for 5.
// InsulationTest1x turns the number into an end.
int V2_CH_SUB_11(StepPorts& s) {
    if (s.map.get(StartRecv) != 7) return s.D1(0), 1;
    if (!s.StatusHas(kCpLocked)) return s.D1(0), 2;
    if (s.signals.GetD1D2(2) != 1) return s.D1(0), 3;
    if (!(s.EvStatus() & kEvNormalStop)) return s.D2(0), 5;
    return 4;
}

// Result 65 is taken before the other tests, so an energising output goes to the contactor-open
// end whatever else is wrong. A stop asked by button bit 1 or by the vehicle is left to
// V2_CH_SUB_11.
int V2_CH_SUB_10(StepPorts& s) {
    if (s.StatusHas(kCpEnergising)) return 65;
    if ((s.map.get(SHRMEM_STOP_BUTTON) & 0x02) || (s.EvStatus() & kEvNormalStop)) return V2_CH_SUB_11(s);
    std::uint32_t flags = 0;
    if (!V2_ChargerMalfun(s.map, flags)) {
        if (!s.StatusHas(kCpLocked)) return s.D1(0), 2;
        if (s.signals.GetD1D2(2) != 1) return s.D1(0), 3;
        // The vehicle already asks for current, so d2 is left on here and the contactor-open end
        // switches it off after its waits.
        if (s.map.get(EV102_CURRENT_REQUEST) != 0) return 4;
        return s.D2(0), 5;
    }
    // With a charger malfunction the stages are tested again, now including the frames. Once
    // frames and lock are there the result is 3 either way; d2 is switched off here just when
    // GetD1D2(2) does not read 1.
    if (s.map.get(StartRecv) != 7) return s.D1(0), 1;
    if (!s.StatusHas(kCpLocked)) return s.D1(0), 2;
    if (s.signals.GetD1D2(2) != 1) return s.D1(0), s.D2(0), 3;
    return s.D1(0), 3;
}

// Must run before StartCanIo: the frame areas and StartRecv are cleared here, and clearing them
// later could wipe what the new child has already received. d1 is raised last, on a clean state.
void Session::Startup() {
    auto& m = p_.map;
    SetBitsAtomic(m, ALARM_SMR_COMM, false);
    SetBitsAtomic(m, Bits{340, 0xE0}, false);
    m.set(SHRMEM_CHADEMO_EV_ALARM, 0);
    m.set(SHRMEM_CHADEMO_STOPPING, 0);
    m.set(SHRMEM_CHADEMO_PLUGGED, 0);
    for (Bytes b : {EV100, EV101, EV102, CP108, CP109, mainb::CP118, pChaDeMoAlarm}) Zero(m, b);
    for (S32Le w : {LIMIT_I, LIMIT_VOLT, LIMIT_TIME, RESID_TIME}) m.set(w, 0);
    // PlugIn and AwaitVehicleFrames take the value 7 as all frames received, so a 7 left from the
    // previous session would start this one without a vehicle.
    m.set(StartRecv, 0);
    m.set(ChargerFlag, 0);
    m.set(SHRMEM_CHADEMO_ENERGY, kEnergyNone);
    // A pid of 0 means there is no child to end; KillChildren and PlugOut act on positive pids
    // only.
    canIoPid_ = framesPid_ = timePid_ = 0;
    // A session killed before its end may have left its set-point armed or
    // waiting: this session starts from none.
    s_.ZeroSetPoints();
    s_.Status(kCpStopped);
    s_.ClearRemainingTime();
    // d2 as a killed session may have left it: the vehicle closes its
    // contactor only when this session asks.
    s_.D2(0);
    s_.D1(1);
}

// A missing start hook counts as a failure here, and so does pid 0, because the session cannot run
// without this child.
bool Session::StartCanIo() {
    const pid_t pid = p_.startCanIo ? p_.startCanIo() : -1;
    if (pid <= 0) return false;
    canIoPid_ = pid;
    return true;
}

// Unlike StartCanIo, a missing hook is accepted: it gives pid 0, and only a negative pid fails.
// The second child is started even when the first failed, so callers must go to an end that runs
// KillChildren.
bool Session::StartComputations() {
    framesPid_ = p_.startFrames ? p_.startFrames() : 0;
    timePid_ = p_.startTime ? p_.startTime() : 0;
    return framesPid_ >= 0 && timePid_ >= 0;
}

void Session::PlugIn() {
    while (p_.map.get(StartRecv) != 7 && !p_.signals.Proximity()) Sleep(1);
    // Reached by either sign of a vehicle, complete frames or the proximity signal; the wait
    // before it has no time limit.
    p_.map.set(SHRMEM_CHADEMO_PLUGGED, 1);
    // The permission waits of both protocols count from this moment, so time spent waiting for
    // frames or held by the station is part of their limit.
    sessionStamp_ = Now();
}

// Uses the 0.9 malfunction test because the protocol is not known yet. That test also sets
// malfunction bits in the status, so calling this is more than a query. A stop button value of 1
// is not a stop here; 2 and above are.
bool Session::StartStopCondition() {
    const auto& m = p_.map;
    std::uint32_t flags = 0;
    return m.get(SHRMEM_STOP_BUTTON) >= 2 || ChargerMalfun(p_.map, flags) || m.get(SHRMEM_STOP_CHARGING) != 0 ||
           m.get(EV102_FAULTS) != 0 || (m.get(EV102_STATUS) & kEvStopBits) != 0;
}

// A vehicle that asked for a normal stop withdrew its permission: say so.
void Session::StopOnFrames(unsigned number) {
    if (s_.EvStatus() & kEvNormalStop) {
        s_.NoPermissionLine(number, false);
        s_.D1(0);
        p_.log.writeSysLog();
    }
    // Switches d1 off for the stops that skipped the block above; after that block it merely
    // repeats the order.
    s_.D1(0);
}

// Waits for StartRecv to reach 7 and returns the protocol path, or None after a stop or a
// time-out. On None the signals are already off and the reason is recorded, and Run goes on to
// FinalEnd.
Path Session::AwaitVehicleFrames() {
    auto& m = p_.map;
    const std::int64_t step = Now();
    for (;;) {
        // Remembers a permission seen before the frames were complete. It is never taken back
        // here, and RunV1x refuses the session for it, while RunV09 does not look at it.
        if (p_.signals.GetOptoJ() == 0 || (s_.EvStatus() & kEvChargingEnabled)) earlyPermission_ = true;
        // Leaves before the stop test, which is why that test is repeated after the loop.
        if (m.get(StartRecv) == 7) break;
        if (StartStopCondition()) {
            StopOnFrames(2782);
            OrByteAtomic(m, ChargerFlag, kStopping);
            return Path::None;
        }
        if (Now() - step >= kFrameWaitMs) break;
        Sleep(kWaitPauseMs);
    }
    // Read again, so that frames completed just as the time ran out still count and raise no
    // alarm.
    const bool allFrames = m.get(StartRecv) == 7;
    if (!allFrames || StartStopCondition()) {
        OrByteAtomic(m, ChargerFlag, kStopping);
        if (!allFrames) {
            SetBitsAtomic(m, ALARM_CHADEMO_COMM, true);
            SetBitsAtomic(m, CHADEMO_ALARM_NO_FRAMES, true);
            s_.LogCode(12, 2805);
        }
        StopOnFrames(2811);
        s_.ClearRemainingTime();
        return Path::None;
    }
    // Protocol numbers 0 and 1 take the 0.9 path, 2 and above the 1.x path.
    return m.get(EV102_PROTOCOL) <= 1 ? Path::V09 : Path::V1x;
}

// Whichever way it goes, FinalEnd runs before this returns, so the caller gets control back with
// the vehicle unplugged. The returned path is None when the session ended before a protocol was
// chosen.
Path Session::Run() {
    Startup();
    Path path = Path::None;
    if (!StartCanIo()) {
        // Without its CAN I/O the session cannot talk to a vehicle.
        SetBitsAtomic(p_.map, ALARM_CHADEMO_COMM, true);
        s_.D1(0);
        FinalEnd();
        return path;
    }
    PlugIn();
    path = AwaitVehicleFrames();
    if (path == Path::V09) RunV09();
    else if (path == Path::V1x) RunV1x();
    else FinalEnd();
    return path;
}

// ---------------------------------------------------------------- shared

void Session::VoltageSetPoint(const char* path, unsigned lowNumber, unsigned highNumber) {
    // A session that lost its permit, also while it was held off just
    // before this step, switches nothing on.
    Progress();
    if (EnergyLost(p_.map)) {
        p_.map.set(SHRMEM_SET_V1, 0);
        return;
    }
    // The set-point is in tenths of a volt and is kept within 500 to 5000. A target of 40 V gives
    // 400 and is raised to 500; 600 V gives 6000 and is lowered to 5000; 50 V gives exactly 500
    // and passes unchanged.
    int target = p_.map.get(EV102_TARGET_VOLTAGE) * 10;
    if (target <= 499) {
        common::RecordSysLogf("[Corvane][%s][%d] Voltage command(%dV) reaches lower limit(%dV)", path, lowNumber,
                              target / 10, 50);
        target = 500;
    } else if (target > 5000) {
        common::RecordSysLogf("[Corvane][%s][%d] Voltage command(%dV) reaches higher limit(%dV)", path, highNumber,
                              target / 10, 500);
        target = 5000;
    }
    p_.map.set(SHRMEM_SET_V1, static_cast<std::uint16_t>(target));
}

// Common part of a handshake time-out on both paths. The malfunction status stands for 90 ms
// before d1 and d2 go off. It does not end the session: the caller still has to write the log and
// run its end.
void Session::WaitTimedOut(regmap::Bits alarm, unsigned code, unsigned number) {
    SetBitsAtomic(p_.map, alarm, true);
    p_.log.systemLogHandle(code, number);
    s_.Status(kCpSystemMalfunction);
    Sleep(90);
    s_.D1(0);
    s_.D2(0);
}

// Ends the two computation children and leaves the CAN I/O child running, since the end routines
// still watch for the vehicle's frames; PlugOut ends that one. Resetting the pids makes repeated
// calls harmless, and the ends do call it repeatedly.
void Session::KillChildren() {
    for (pid_t* pid : {&framesPid_, &timePid_}) {
        if (*pid > 0) platform::EndChild(*pid);
        *pid = 0;
    }
}

// Waits for a bounded time until the outlet current is 59 or less. After 400 ms the energising bit
// is cleared even if current still flows. A current that falls sooner leaves the bit set, so
// callers clear it themselves afterwards.
void Session::AwaitCurrentFall() {
    const std::int64_t step = Now();
    while (OutletCurrent(p_.map) > 59 && Now() - step < kCurrentFallWaitMs) {
        if (Now() - step > 400) s_.Status(kCpEnergising, false);
        Sleep(kWaitPauseMs);
    }
}

// ---------------------------------------------------------------- protocol 0.9

bool Session::Stop09() {
    std::uint32_t flags = 0;
    return ChargerMalfun(p_.map, flags) || s_.EvFaults() != 0 || (s_.EvStatus() & (kEvShiftPosition | kEvFault)) ||
           p_.map.get(SHRMEM_STOP_CHARGING) != 0 || p_.map.get(SHRMEM_STOP_BUTTON) >= 2;
}

// The status bits and the zero voltage come before End09 because that call returns only after the
// whole session end.
void Session::Stop09End() {
    if (p_.map.get(SHRMEM_STOP_BUTTON) & 0x08) s_.Status(kCpMalfunction);
    s_.Status(kCpStopped);
    s_.ZeroVoltage();
    End09();
}

// Runs the 0.9 handshake in order, and each way out passes through End09, directly or by way of
// RampDown09. Stops and withdrawn permission are tested again in each wait and once more after the
// discharge, because they can arrive during a step that does not look for them.
void Session::RunV09() {
    auto& m = p_.map;
    if (!StartComputations()) {
        s_.D1(0);
        return End09();
    }
    // The station may hold the start; it never holds it for ever.
    bool permissionTimeout = false;
    for (int hold = 0; m.get(SHRMEM_CHADEMO_ENABLE) != 0; Sleep(10)) {
        // With 10 ms a pass, 2000 passes hold the start for about 20 s at the longest. A station
        // stop leaves the hold early and is dealt with by the tests below.
        if (m.get(SHRMEM_STOP_CHARGING) != 0 || ++hold > 2000) break;
        if (Now() - sessionStamp_ >= kPermissionWaitMs09 && !(s_.EvStatus() & kEvChargingEnabled)) {
            permissionTimeout = true;
            break;
        }
    }
    std::uint32_t flags = 0;
    int state = 0;
    // After a time-out in the hold the wait is skipped and `state` stays 0, which leads into the
    // missing-permission branch below.
    if (!permissionTimeout) {
        for (;; Sleep(kWaitPauseMs)) {
            // The two signs of permission are collected separately, 1 from the signal line and 2
            // from the vehicle's status frame. They may come in either order and in different
            // passes; 3 means both were seen.
            if (p_.signals.GetOptoJ() == 0) state |= 1;
            if (s_.EvStatus() & kEvChargingEnabled) state |= 2;
            if (state == 3) break;
            if (m.get(SHRMEM_STOP_BUTTON) >= 2 || ChargerMalfun(m, flags) || m.get(SHRMEM_STOP_CHARGING) != 0) {
                s_.D1(0);
                s_.ClearRemainingTime();
                return End09();
            }
            if (Now() - sessionStamp_ >= kPermissionWaitMs09) break;
        }
    }
    // The loop above can leave on state 3 or on time-out without having tested for a stop in that
    // pass, so the stops are tested here again. Missing permission is the one case that raises an
    // alarm and code 14.
    if (state != 3 || m.get(SHRMEM_STOP_BUTTON) >= 2 || ChargerMalfun(m, flags) || m.get(SHRMEM_STOP_CHARGING) != 0) {
        if (state != 3) {
            s_.Status(kCpSystemMalfunction);
            SetBitsAtomic(m, CHADEMO_ALARM_NO_PERMISSION_IN_TIME, true);
            p_.log.systemLogHandle(14, 2909);
        } else {
            s_.Status(kCpStopped);
        }
        Sleep(90);
        s_.D1(0);
        p_.log.writeSysLog();
        return End09();
    }

    // Taken before the test, so the discharge limit below includes the time the test itself took.
    std::int64_t step = Now();
    if (CH_SUB_03(s_) == 0) {
        return CH_SUB_10(s_) == 2 ? RampDown09() : End09();
    }
    // Runs the complete end, so a caller must return straight after it. The reason is logged
    // before the status and voltage change.
    auto permissionLost = [&](unsigned number) {
        s_.NoPermissionLine(number, false);
        s_.Status(kCpStopped);
        s_.ZeroVoltage();
        p_.log.writeSysLog();
        End09();
    };
    // The output discharges after the test before the vehicle closes its contactor.
    for (; m.get(SHRMEM_GET_V1) > 209; Sleep(kWaitPauseMs)) {
        if (Stop09()) return Stop09End();
        if (s_.NoPermission()) return permissionLost(2962);
        if (Now() - step > kDischargeWaitMs) {
            s_.Status(kCpStopped);
            s_.ZeroVoltage();
            SetBitsAtomic(m, CHADEMO_ALARM_VOLTAGE_AFTER_TEST, true);
            s_.LogCode(20, 2983);
            return End09();
        }
    }
    // The discharge loop is not entered when the voltage is already low, and leaves without a last
    // test when it falls, so both tests are needed before d2 is raised.
    if (Stop09()) return Stop09End();
    if (s_.NoPermission()) return permissionLost(3003);

    // From here the vehicle may close its contactor. Its battery then shows at the output, which
    // the next wait takes as the sign: 500, that is 50.0 V, or more.
    s_.D2(1);
    step = Now();
    if (m.get(SHRMEM_CHADEMO_OVP_DISABLE) == 0) {
        for (; m.get(SHRMEM_GET_V1) <= 499; Sleep(kWaitPauseMs)) {
            if (Stop09()) return Stop09End();
            if (s_.NoPermission()) return permissionLost(3052);
            if (Now() - step >= kContactorWaitMs09) {
                WaitTimedOut(CHADEMO_ALARM_CONTACTOR_NOT_CLOSED, 15, 3072);
                p_.log.writeSysLog();
                return End09();
            }
        }
    }
    for (; m.get(EV102_CURRENT_REQUEST) == 0; Sleep(kWaitPauseMs)) {
        if (Stop09()) return Stop09End();
        if (s_.NoPermission()) return permissionLost(3127);
        // `step` was last set when d2 went on, so the contactor wait uses up part of this limit.
        if (Now() - step >= kCurrentRequestWaitMs09) {
            SetBitsAtomic(m, CHADEMO_ALARM_NO_CURRENT_REQUEST, true);
            p_.log.systemLogHandle(16, 3147);
            s_.Status(kCpSystemMalfunction);
            s_.ZeroVoltage();
            Sleep(90);
            s_.D1(0);
            s_.D2(0);
            p_.log.writeSysLog();
            return End09();
        }
    }
    VoltageSetPoint("v0.9", 3179, 3200);
    // The set-point lies one unit above the request, in tenths: a request of 50 gives (50 + 1) *
    // 10 = 510.
    const int current = (m.get(EV102_CURRENT_REQUEST) + 1) * 10;
    s_.CurrentSetPoint(current);
    KillChildren();
    // Given again once the children have ended, so that the loop starts from this value.
    s_.CurrentSetPoint(current);
    CH_SUB_04(s_);
    OrByteAtomic(m, ChargerFlag, kLoopEnded);
    RampDown09();
}

// Takes the output down after the charging loop, or after a failed test with the output still
// energising. The set-points go to zero first, then it waits for the current to fall and for the
// vehicle to withdraw its permission, and only then are the signals switched off. Both waits are
// bounded, so a vehicle or meter that does not follow cannot hold the session here.
void Session::RampDown09() {
    auto& m = p_.map;
    s_.ZeroSetPoints();
    OrByteAtomic(m, ChargerFlag, kOutputOff);
    std::int64_t step = Now();
    for (; m.get(SHRMEM_CHADEMO_LOW_CURRENT) == 0; Sleep(kWaitPauseMs)) {
        if (Now() - step > 5000) {
            common::RecordSysLogf("[Corvane][%d]main:SHRMEM_GET_I1=%d > 5 ", 3288, m.get(SHRMEM_GET_I1) / 10);
            break;
        }
    }
    // Start of the minimum time d1 stays on in the normal case below. The wait for low current is
    // not part of it.
    const std::int64_t rampStamp = Now();
    if (p_.log.Pending()) p_.log.writeSysLog();
    if (m.get(SHRMEM_STOP_CHARGING) == 255) Sleep(250);
    SetBitsAtomic(m, Bits{ChargerFlag.offset, kFollowRequest}, false);
    s_.Status(kCpStopped);
    s_.ClearRemainingTime();
    step = Now();
    // A vehicle that keeps its permission after the current fell: the AC
    // input is opened once, and the wait ends after a bound.
    bool lineWritten = false, inputOpened = false;
    for (; p_.signals.GetOptoJ() == 0 && Now() - step < kPermissionReleaseWaitMs; Sleep(kWaitPauseMs)) {
        if (Now() - step > 2000) {
            if (!lineWritten)
                common::RecordSysLogf("[Corvane][%d]main:SHRMEM_GET_I1=%d > 5 ", 3338, m.get(SHRMEM_GET_I1) / 10);
            lineWritten = true;
            s_.Status(kCpEnergising, false);
        }
        if (Now() - step > 5000 && !inputOpened) {
            common::SwitchSS(m, 0);
            inputOpened = true;
        }
    }
    if (!s_.StatusHas(kCpMalfunction)) Sleep(1000);
    SetBitsAtomic(m, Bits{ChargerFlag.offset, kOutputOff}, false);
    s_.Status(kCpEnergising, false);
    // With a malfunction d2 goes off at once and d1 follows 500 ms later. Otherwise both stay on
    // until more than 3.9 s after `rampStamp`, and d1 goes first.
    if (s_.StatusHas(kCpMalfunction)) {
        s_.D2(0);
        Sleep(500);
        s_.D1(0);
    } else {
        while (Now() - rampStamp <= 3900) Sleep(10);
        s_.D1(0);
        s_.D2(0);
    }
    End09();
}

// Common end of the 0.9 path, reached from any stage, so its steps must also hold when nothing was
// switched on or the children are already gone. It goes on to FinalEnd after the relays are open
// and the station's hold is released.
void Session::End09() {
    auto& m = p_.map;
    // The output must be dead before the connector is unlocked: the end
    // repeats until it is.
    for (;;) {
        s_.D1(0);
        s_.D2(0);
        KillChildren();
        SetBitsAtomic(m, Bits{ChargerFlag.offset, kFollowRequest}, false);
        s_.ClearRemainingTime();
        s_.ZeroVoltage();
        // Each round allows 11 s for the discharge before the signals, children and set-point are
        // switched off again.
        const std::int64_t step = Now();
        while (m.get(SHRMEM_GET_V1) > kDeadOutputVoltage && Now() - step <= 10999) Sleep(kWaitPauseMs);
        if (m.get(SHRMEM_GET_V1) <= kDeadOutputVoltage) break;
        // The alarm bit doubles as the mark that code 22 was logged, so further rounds do not log
        // it again.
        if (!m.get(CHADEMO_ALARM_NOT_DISCHARGED)) {
            SetBitsAtomic(m, CHADEMO_ALARM_NOT_DISCHARGED, true);
            s_.LogCode(22, 3453);
        }
        s_.Status(kCpSystemMalfunction);
        Sleep(90);
    }
    OrByteAtomic(m, ChargerFlag, kStopping);
    s_.Status(kCpLocked, false);
    Unlock();
    OrByteAtomic(m, ChargerFlag, kStopping | kSessionEnded);
    const std::int64_t step = Now();
    while (!(m.get(ChargerFlag) & kFramesLost) && Now() - step <= 5999) Sleep(kWaitPauseMs);
    // The vehicle has about 6 s to stop sending. SHRMEM_CHADEMO_CAN_AFTER_END records the result:
    // 0 when its frames ended, 1 when they were still coming.
    if (m.get(ChargerFlag) & kFramesLost) {
        m.set(SHRMEM_CHADEMO_CAN_AFTER_END, 0);
    } else {
        m.set(SHRMEM_CHADEMO_CAN_AFTER_END, 1);
        s_.Status(kCpSystemMalfunction);
        Sleep(200);
    }
    SetCHAdeMORelay(m, 0);
    SetCCSRelay(m, 0);
    while (m.get(SHRMEM_CHADEMO_HOLD) == 1) Sleep(1000);
    FinalEnd();
}

// ---------------------------------------------------------------- protocol 1.x

bool Session::HoldStop1x() {
    // Looks at bits 1 and 3 of the stop button, where StationStop takes any value from 2 up: a
    // value of 4 stops there but not here.
    std::uint32_t flags = 0;
    return V2_ChargerMalfun(p_.map, flags) || (p_.map.get(SHRMEM_STOP_BUTTON) & 0x0A) ||
           p_.map.get(SHRMEM_STOP_CHARGING) != 0 || s_.EvFaults() != 0 || (s_.EvStatus() & kEvStopBits) ||
           s_.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction);
}

// A missing charging-enabled bit counts as a stop, so this is usable only after the permission has
// been given; earlier it would always be true.
bool Session::VehicleStop() {
    return s_.EvFaults() != 0 || (s_.EvStatus() & kEvStopBits) || !(s_.EvStatus() & kEvChargingEnabled);
}

// Separates a withdrawn permission from a stop for a fault or shift position alone, so that the
// no-permission line is logged for the first kind.
bool Session::VehicleStopIsNoPermission() {
    return !(s_.EvStatus() & kEvChargingEnabled) || (s_.EvStatus() & kEvNormalStop);
}

bool Session::StationStop() {
    std::uint32_t flags = 0;
    return V2_ChargerMalfun(p_.map, flags) || p_.map.get(SHRMEM_STOP_CHARGING) != 0 ||
           p_.map.get(SHRMEM_STOP_BUTTON) >= 2;
}

// For a 1.x vehicle whose permission came too early, before its frames were complete, or whose
// status enables charging while the signal line does not. It needs no contactor or decay wait of
// its own, because d2 has not been raised yet; FinalEnd still checks the voltage before unlocking.
void Session::EarlyPermissionEnd(unsigned number) {
    s_.D1(0);
    SetBitsAtomic(p_.map, ALARM_CHADEMO_COMM, true);
    SetBitsAtomic(p_.map, CHADEMO_ALARM_EARLY_PERMISSION, true);
    s_.Status(kCpSystemMalfunction);
    s_.LogCode(27, number);
    VehicleReleaseEnd();
}

// Waits while the station holds the start, about 20 s at the longest, and reports through `p` what
// the vehicle did meanwhile. A stop leaves the hold without a mark, because PermissionWait1x tests
// for it again in its first pass.
void Session::StartHold1x(Permission1x& p) {
    auto& m = p_.map;
    bool seen = false;
    for (int hold = 0; m.get(SHRMEM_CHADEMO_ENABLE) != 0; Sleep(10)) {
        if (m.get(SHRMEM_STOP_CHARGING) != 0 || ++hold > 2000) break;
        // The division drops the tenths, so 109 still passes as 10 and the hold ends from 110,
        // that is 11.0 V.
        if (HoldStop1x() || m.get(SHRMEM_GET_V1) / 10 > 10) break;
        const bool j = p_.signals.GetOptoJ() == 0;
        // A line that was never on is not a withdrawal; only on followed by off sets `dropped`.
        if (!seen && j) seen = true;
        else if (seen && !j) {
            p.dropped = true;
            break;
        }
        if ((s_.EvStatus() & kEvChargingEnabled) && !j) {
            p.enabledWithout = true;
            break;
        }
        if (Now() - sessionStamp_ >= kPermissionWaitMs1x && !(s_.EvStatus() & kEvChargingEnabled)) {
            p.timeout = true;
            break;
        }
    }
}

// False means that an end has already run. True does not mean permission: it is also returned on
// time-out and on a contradictory vehicle, and PermissionCheck1x tells these apart by `state` and
// `enabledWithout`.
bool Session::PermissionWait1x(Permission1x& p) {
    auto& m = p_.map;
    for (;; Sleep(kWaitPauseMs)) {
        if (HoldStop1x() || p.dropped) {
            if ((s_.EvStatus() & kEvNormalStop) || p.dropped) s_.NoPermissionLine(3647, false);
            s_.Status(kCpStopped);
            s_.D1(0);
            KillChildren();
            s_.ClearRemainingTime();
            OrByteAtomic(m, ChargerFlag, kStopping);
            p_.log.writeSysLog();
            // After a battery or system malfunction the wait for the vehicle to end its frames is
            // skipped.
            if (s_.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction)) FinalEnd();
            else VehicleReleaseEnd();
            return false;
        }
        // The line was on in an earlier pass and is off now. The next pass finds `dropped` and
        // runs the end above, so there is one exit for it.
        if ((p.state & 1) && p_.signals.GetOptoJ() == 1) {
            p.dropped = true;
            continue;
        }
        if (p_.signals.GetOptoJ() == 0) p.state |= 1;
        if (s_.EvStatus() & kEvChargingEnabled) {
            p.state |= 2;
            if (p_.signals.GetOptoJ() == 1) {
                p.enabledWithout = true;
                return true;
            }
        }
        // On time-out `state` is still below 3, which the check afterwards reports as missing
        // permission.
        if (p.state == 3 || Now() - sessionStamp_ >= kPermissionWaitMs1x) return true;
    }
}

bool Session::PermissionCheck1x(const Permission1x& p) {
    auto& m = p_.map;
    if (p.enabledWithout) {
        // The comma runs the end first and then gives false; the same form is used for the ends in
        // the other steps.
        return EarlyPermissionEnd(3721), false;
    }
    std::uint32_t flags = 0;
    const bool malfunction = V2_ChargerMalfun(m, flags);
    if (p.state != 3 || (m.get(SHRMEM_STOP_BUTTON) & 0x02) || malfunction || m.get(SHRMEM_STOP_CHARGING) != 0 ||
        s_.EvFaults() != 0 || (s_.EvStatus() & kEvStopBits) ||
        s_.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction)) {
        if (s_.EvStatus() & kEvNormalStop) s_.NoPermissionLine(3733);
        if (p.state != 3) {
            // With a charger malfunction V2_ChargerMalfun has already set its own status bit, so
            // the system malfunction is added only without one.
            if (!malfunction) s_.Status(kCpSystemMalfunction);
            SetBitsAtomic(m, CHADEMO_ALARM_NO_PERMISSION_IN_TIME, true);
            s_.LogCode(14, 3746);
        } else {
            s_.Status(kCpStopped);
        }
        s_.D1(0);
        KillChildren();
        s_.ClearRemainingTime();
        return VehicleReleaseEnd(), false;
    }
    return true;
}

// A result other than 0 from V2_CH_SUB_03 lets the sequence go on. Otherwise d1 goes off and
// V2_CH_SUB_10 decides which end fits the stage reached.
bool Session::InsulationTest1x() {
    if (V2_CH_SUB_03(s_) != 0) return true;
    s_.D1(0);
    // The later the stage, the longer the end: 1 goes straight to FinalEnd, 2 still waits for the
    // vehicle's frames to end, and 3 first waits for the voltage to decay. The default takes 4 and
    // 65, where current or a closed contactor is possible, and so waits for the contactor to open.
    switch (V2_CH_SUB_10(s_)) {
    case 1: FinalEnd(); break;
    case 2: VehicleReleaseEnd(); break;
    case 3: VoltageDecayEnd(); break;
    case 5: SignalOffEnd(); break;
    default: ContactorOpenEnd(); break;
    }
    return false;
}

// `step` is the stamp from before the insulation test, so the limit covers the test as well. The
// wait is over at 209, that is 20.9 V, or less.
bool Session::OutputDischargeWait1x(std::int64_t step) {
    auto& m = p_.map;
    for (; m.get(SHRMEM_GET_V1) > 209; Sleep(kWaitPauseMs)) {
        // A stop, a withdrawn permission or a fault found meanwhile: one end.
        const bool stop = VehicleStop() || (m.get(SHRMEM_STOP_BUTTON) & 0x0A) || m.get(SHRMEM_STOP_CHARGING) != 0;
        // Asked only when no stop was found, so that one pass logs the withdrawn permission once
        // and not under both numbers.
        const bool noPermission = !stop && s_.NoPermission();
        if (stop || noPermission || s_.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction)) {
            if (stop && VehicleStop() && VehicleStopIsNoPermission()) s_.NoPermissionLine(3818);
            s_.D1(0);
            if (noPermission) s_.NoPermissionLine(3838);
            s_.Status(kCpStopped);
            s_.ZeroVoltage();
            return VoltageDecayEnd(), false;
        }
        if (Now() - step > kDischargeWaitMs) {
            s_.Status(kCpStopped);
            s_.ZeroVoltage();
            SetBitsAtomic(m, CHADEMO_ALARM_VOLTAGE_AFTER_TEST, true);
            p_.log.systemLogHandle(20, 3876);
            s_.D1(0);
            p_.log.writeSysLog();
            return VoltageDecayEnd(), false;
        }
    }
    return true;
}

// The time limit counts from `contactorStamp`, taken on entry, while `step` is handed back as the
// moment the contactor closed, for the current request wait. The order of the tests matters when
// several hold at once: the first match decides which end runs.
bool Session::VehicleContactorWait1x(std::int64_t& step) {
    auto& m = p_.map;
    const std::int64_t contactorStamp = Now();
    bool closing = false;
    for (;; Sleep(kWaitPauseMs)) {
        const bool open = s_.EvStatus() & kEvContactorOpen;
        // `closing` lets `step` be set once, in the first pass without the contactor-open bit. If
        // the bit comes back later, the stamp stays.
        if (!open && !closing) {
            closing = true;
            step = Now();
        }
        // Two signs are needed: 50.0 V or more at the output and a vehicle that no longer reports
        // its contactor open.
        if (m.get(SHRMEM_GET_V1) > 499 && !open) return true;
        if (StationStop()) {
            if (m.get(SHRMEM_STOP_BUTTON) & 0x08) {
                s_.Status(kCpMalfunction);
                Sleep(90);
                s_.D1(0);
                s_.D2(0);
                Sleep(200);
            }
            s_.Status(kCpStopped);
            s_.ZeroVoltage();
            s_.D2(0);
            s_.D1(0);
            OrByteAtomic(m, ChargerFlag, kStopping);
            s_.Status(kCpLocked, false);
            KillChildren();
            s_.ClearRemainingTime();
            // The station-side stop goes to the signal-off end without waiting for the vehicle's
            // contactor, where the vehicle stops below use the contactor-open end.
            return SignalOffEnd(), false;
        }
        if (s_.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction)) {
            s_.D2(0);
            s_.Status(kCpStopped);
            KillChildren();
            s_.ZeroVoltage();
            OrByteAtomic(m, ChargerFlag, kStopping);
            s_.Status(kCpLocked, false);
            return VoltageDecayEnd(), false;
        }
        if (VehicleStop()) {
            if (VehicleStopIsNoPermission()) s_.NoPermissionLine(4031, false);
            s_.Status(kCpStopped);
            s_.D2(0);
            s_.ZeroVoltage();
            s_.D1(0);
            p_.log.writeSysLog();
            KillChildren();
            return ContactorOpenEnd(), false;
        }
        if (s_.NoPermission()) {
            s_.NoPermissionLine(4074, false);
            s_.D2(0);
            s_.D1(0);
            s_.Status(kCpStopped);
            Sleep(200);
            OrByteAtomic(m, ChargerFlag, kStopping);
            s_.Status(kCpLocked, false);
            KillChildren();
            s_.ZeroVoltage();
            p_.log.writeSysLog();
            return ContactorOpenEnd(), false;
        }
        if (Now() - contactorStamp > kContactorWaitMs1x) {
            WaitTimedOut(CHADEMO_ALARM_CONTACTOR_NOT_CLOSED, 15, 4153);
            p_.log.writeSysLog();
            return VoltageDecayEnd(), false;
        }
    }
}

// A request that is already there is accepted before the stops are tested. `step` is the contactor
// closing seen by VehicleContactorWait1x, or the start of the insulation test when that wait was
// skipped.
bool Session::CurrentRequestWait1x(std::int64_t step) {
    auto& m = p_.map;
    for (;; Sleep(kWaitPauseMs)) {
        if (m.get(EV102_CURRENT_REQUEST) != 0) return true;
        if (StationStop()) {
            // Button bit 3 switches d1 off first and bit 1 switches d2 off first, with 200 ms
            // before the other signal follows. If both bits are set, bit 3 decides. For other
            // station stops both signals go off together below.
            if (m.get(SHRMEM_STOP_BUTTON) & 0x08) {
                s_.D1(0);
                s_.ZeroVoltage();
                Sleep(200);
                s_.D2(0);
            } else if (m.get(SHRMEM_STOP_BUTTON) & 0x02) {
                s_.D2(0);
                s_.ZeroVoltage();
                Sleep(200);
                s_.D1(0);
            }
            KillChildren();
            s_.Status(kCpStopped);
            s_.ZeroVoltage();
            s_.D2(0);
            s_.D1(0);
            return SignalOffEnd(), false;
        }
        if (s_.StatusHas(kCpBatteryIncompatible | kCpSystemMalfunction)) {
            s_.D1(0);
            s_.ZeroVoltage();
            s_.D2(0);
            s_.Status(kCpStopped);
            KillChildren();
            return VoltageDecayEnd(), false;
        }
        if (VehicleStop()) {
            if (VehicleStopIsNoPermission()) s_.NoPermissionLine(4363, false);
            s_.Status(kCpStopped);
            s_.D2(0);
            s_.ZeroVoltage();
            Sleep(500);
            s_.D1(0);
            p_.log.writeSysLog();
            KillChildren();
            return ContactorOpenEnd(), false;
        }
        if (s_.NoPermission()) {
            s_.NoPermissionLine(4425, false);
            s_.Status(kCpStopped);
            s_.D2(0);
            KillChildren();
            s_.ZeroVoltage();
            p_.log.writeSysLog();
            return ContactorOpenEnd(), false;
        }
        if (Now() - step > kCurrentRequestWaitMs1x) {
            WaitTimedOut(CHADEMO_ALARM_NO_CURRENT_REQUEST, 16, 4478);
            // The voltage set-point was already given before this wait, so it has to be taken back
            // on time-out.
            s_.ZeroSetPoints();
            Sleep(200);
            KillChildren();
            p_.log.writeSysLog();
            return VoltageDecayEnd(), false;
        }
    }
}

// Hands over to the charging loop and turns its result into an end. Results 1 and 3 wait for the
// vehicle to withdraw its permission, 2 goes directly to the contactor-open end, and 4 switches
// the signals off after the current has fallen.
void Session::Charging1x() {
    auto& m = p_.map;
    const int current = (m.get(EV102_CURRENT_REQUEST) + 1) * 10;
    s_.CurrentSetPoint(current);
    KillChildren();
    s_.CurrentSetPoint(current);
    s_.Status(kCpEnergising);
    s_.Status(kCpStopped, false);
    const int result = V2_CH_SUB_04(s_);
    // Shared by results 1 to 4. The set-points must be zero before the waits that follow, since
    // those wait for a falling current or a vehicle letting go.
    auto loopEnded = [&] {
        OrByteAtomic(m, ChargerFlag, kLoopEnded);
        SetBitsAtomic(m, Bits{ChargerFlag.offset, kFollowRequest}, false);
        s_.Status(kCpStopped);
        s_.ZeroSetPoints();
    };
    if (result == 1 || result == 3) {
        loopEnded();
        const std::int64_t step = Now();
        // A silent vehicle will not withdraw its permission: its frames lost
        // end the wait, and the contactor-open end lets it go at once.
        auto lost = [&] { return (m.get(ChargerFlag) & kFramesLost) != 0; };
        while (p_.signals.GetOptoJ() == 0 && !lost() && Now() - step <= 4000) Sleep(kWaitPauseMs);
        // A withdrawn permission or lost frames lead to the contactor-open end. What is left is a
        // vehicle that still sends and keeps its permission after 4 s, which is an alarm.
        if (p_.signals.GetOptoJ() == 1 || lost()) return ContactorOpenEnd();
        SetBitsAtomic(m, CHADEMO_ALARM_PERMISSION_KEPT, true);
        p_.log.systemLogHandle(24, 4583);
        s_.Status(kCpSystemMalfunction);
        AwaitCurrentFall();
        s_.Status(kCpEnergising, false);
        s_.D1(0);
        s_.D2(0);
        p_.log.writeSysLog();
        return VoltageDecayEnd();
    }
    if (result == 2 || result == 4) {
        loopEnded();
        if (result == 2) return ContactorOpenEnd();
        AwaitCurrentFall();
        s_.Status(kCpEnergising, false);
        s_.D1(0);
        s_.D2(0);
        return VoltageDecayEnd();
    }
    ContactorOpenEnd();
}

// The start-up handshake in its steps; each step that meets an end runs it
// and answers false, and the sequence stops there.
void Session::RunV1x() {
    auto& m = p_.map;
    // Tested before the children are started, so this end has nothing of theirs to stop.
    if (earlyPermission_) return EarlyPermissionEnd(3569);
    if (!StartComputations()) {
        s_.D1(0);
        return VehicleReleaseEnd();
    }
    Permission1x permission;
    StartHold1x(permission);
    // A time-out or a contradictory vehicle found during the hold needs no further waiting;
    // PermissionCheck1x reports it.
    if (!permission.timeout && !permission.enabledWithout && !PermissionWait1x(permission)) return;
    if (!PermissionCheck1x(permission)) return;

    // The step stamp: the start of the insulation test, moved to the moment
    // the vehicle contactor closes when that is seen.
    std::int64_t step = Now();
    if (!InsulationTest1x() || !OutputDischargeWait1x(step)) return;
    common::PrintLinef("Vout=%d", s_.PresentVolts());
    Sleep(500);
    s_.D2(1);

    if (m.get(SHRMEM_CHADEMO_OVP_DISABLE) == 0 && !VehicleContactorWait1x(step)) return;
    // A small current value and the voltage are put in place first, and SHRMEM_SET_PENDING is
    // written after both. If the permit was lost, VoltageSetPoint has written 0 and that is what
    // stands.
    m.set(SHRMEM_SET_I1, 10);
    VoltageSetPoint("v1.2", 4187, 4208);
    m.set(SHRMEM_SET_PENDING, 255);

    if (!CurrentRequestWait1x(step)) return;
    Charging1x();
}

// Orderly 1.x end for a vehicle whose contactor may be closed: the current falls first, then the
// vehicle opens its contactor, then the signals go off. The first wait lasts about 400 ms and the
// second about 10 s, so neither can hold the session for good.
void Session::ContactorOpenEnd() {
    auto& m = p_.map;
    std::int64_t step = Now();
    while (OutletCurrent(m) > 59) {
        if (Now() - step > 400) {
            s_.Status(kCpEnergising, false);
            s_.ClearRemainingTime();
            break;
        }
        Sleep(kWaitPauseMs);
    }
    s_.Status(kCpEnergising, false);
    s_.ClearRemainingTime();
    step = Now();
    // A vehicle that fell silent says nothing more about its contactor: its
    // signals go off at once instead of after the wait.
    auto silent = [&] { return (m.get(ChargerFlag) & kFramesLost) != 0; };
    while (!(s_.EvStatus() & kEvContactorOpen) && !silent() && Now() - step <= 10000) Sleep(kWaitPauseMs);
    if (silent()) {
        s_.D1(0);
        s_.D2(0);
    } else if (!(s_.EvStatus() & kEvContactorOpen)) {
        // The vehicle still sends frames but has not reported its contactor open in time, so both
        // signals go off and code 25 is logged.
        s_.Status(kCpSystemMalfunction);
        s_.D1(0);
        s_.D2(0);
        SetBitsAtomic(m, CHADEMO_ALARM_CONTACTOR_NOT_OPEN, true);
        s_.LogCode(25, 4678);
    }
    // In the normal case d2 goes off here while d1 stays on; SignalOffEnd switches it off after
    // 350 + 100 = 450 ms.
    s_.D2(0);
    s_.ClearRemainingTime();
    Sleep(350);
    SignalOffEnd();
}

// The connector is never released on a live output, on either path: the
// unlock waits, however long, for the output to fall to 10 V. An output that
// stays up is a fault of its own (code 22, once).
void Session::Unlock() {
    auto& m = p_.map;
    const std::int64_t step = Now();
    for (; m.get(SHRMEM_GET_V1) > kDeadOutputVoltage; Sleep(kWaitPauseMs)) {
        // VoltageDecayEnd and End09 use the same alarm bit, so a discharge fault they have logged
        // is not logged here a second time.
        if (Now() - step > 3999 && !m.get(CHADEMO_ALARM_NOT_DISCHARGED)) {
            s_.Status(kCpSystemMalfunction);
            SetBitsAtomic(m, CHADEMO_ALARM_NOT_DISCHARGED, true);
            s_.LogCode(22, 4728);
        }
    }
    p_.signals.ConnectorLock(0);
}

// Enters the chain of ends below the contactor wait: d1 goes off between two short pauses and the
// voltage decay follows. It does not touch d2, so callers have dealt with it before.
void Session::SignalOffEnd() {
    Sleep(100);
    s_.D1(0);
    Sleep(100);
    KillChildren();
    s_.ClearRemainingTime();
    VoltageDecayEnd();
}

// Waits without limit for the output to fall to the dead voltage. After 4 s the malfunction status
// is set again in each pass, but the alarm and its log entry come once.
void Session::VoltageDecayEnd() {
    auto& m = p_.map;
    const std::int64_t step = Now();
    for (; m.get(SHRMEM_GET_V1) > kDeadOutputVoltage; Sleep(kWaitPauseMs)) {
        if (Now() - step > 3999) {
            s_.Status(kCpSystemMalfunction);
            if (!m.get(CHADEMO_ALARM_NOT_DISCHARGED)) {
                SetBitsAtomic(m, CHADEMO_ALARM_NOT_DISCHARGED, true);
                s_.LogCode(22, 4728);
            }
        }
    }
    // Checks the voltage again itself, so a rise since the loop above keeps the connector locked.
    // The locked bit and kSessionEnded change only after it returns.
    Unlock();
    OrByteAtomic(m, ChargerFlag, kStopping);
    s_.Status(kCpLocked, false);
    OrByteAtomic(m, ChargerFlag, kSessionEnded);
    KillChildren();
    s_.ClearRemainingTime();
    VehicleReleaseEnd();
}

// Last common step of the 1.x ends before FinalEnd. Some ends enter here directly, without
// signal-off or decay, so it sets kStopping and ends the children itself.
void Session::VehicleReleaseEnd() {
    auto& m = p_.map;
    OrByteAtomic(m, ChargerFlag, kStopping);
    // The vehicle releases the session by ending its frames.
    const std::int64_t step = Now();
    while (!(m.get(ChargerFlag) & kFramesLost) && Now() - step <= 2499) Sleep(kWaitPauseMs);
    if (m.get(ChargerFlag) & kFramesLost) {
        m.set(SHRMEM_CHADEMO_CAN_AFTER_END, 0);
    } else {
        // The vehicle was still sending after 2.5 s. The locked bit is cleared here too, for the
        // callers that did not come through VoltageDecayEnd.
        m.set(SHRMEM_CHADEMO_CAN_AFTER_END, 1);
        s_.Status(kCpLocked, false);
        s_.Status(kCpSystemMalfunction);
    }
    KillChildren();
    s_.ClearRemainingTime();
    Sleep(200);
    while (m.get(SHRMEM_CHADEMO_HOLD) == 1) Sleep(1000);
    FinalEnd();
}

// ---------------------------------------------------------------- final end

void Session::DrainCan() {
    // Returns after eleven empty reads in a row, about 100 ms of silence. A frame starts the count
    // again, so a bus that stays busy keeps this running.
    int empty = 0;
    platform::CanFrame f{};
    for (;;) {
        if (p_.bus.Read(f)) {
            empty = 0;
        } else if (++empty > 10) {
            return;
        }
        Sleep(10);
    }
}

// Tests whether a vehicle is still connected: it empties the bus, raises d1 and listens for a
// frame. The draining must come first, or an old frame would pass for an answer. d1 is off again
// on return, whatever the result.
bool Session::NoCanFrames() {
    DrainCan();
    Sleep(kSilenceDrainMs);
    s_.D1(1);
    const std::int64_t start = Now();
    bool silent = true;
    platform::CanFrame f{};
    while (Now() - start < kSilenceWindowMs) {
        if (p_.bus.Read(f)) {
            silent = false;
            break;
        }
        Sleep(100);
    }
    s_.D1(0);
    return silent;
}

// Blocks until the vehicle is gone. It gives the frames a bounded time to stop and ends the CAN
// I/O child before probing. With the proximity signal present it waits for that to go; without it,
// it repeats NoCanFrames until the bus stays silent, which fits PlugIn accepting frames without
// proximity.
void Session::PlugOut() {
    const std::int64_t start = Now();
    while (p_.map.get(StartRecv) == 7 && !(p_.map.get(ChargerFlag) & kFramesLost) &&
           Now() - start < kFramesStopWaitMs)
        Sleep(100);
    // The pid is 0 when StartCanIo failed, as Run calls FinalEnd in that case too.
    if (canIoPid_ > 0) platform::EndChild(canIoPid_);
    canIoPid_ = 0;
    ClearProgress(p_.map, CORVANE_CANIO_PROGRESS);
    if (p_.signals.SettledProximity() == 1) {
        while (p_.signals.SettledProximity() != 0) Sleep(100);
    } else {
        while (!NoCanFrames()) Progress();
    }
    p_.map.set(SHRMEM_CHADEMO_PLUGGED, 0);
}

// Where all the ends meet, and also called directly when a session fails early, so it repeats
// steps that an earlier end may have done. The order is fixed by Unlock and PlugOut: the relays
// open after the voltage has fallen, and the registers are cleared after the vehicle has gone.
void Session::FinalEnd() {
    auto& m = p_.map;
    OrByteAtomic(m, ChargerFlag, kStopping);
    KillChildren();
    s_.ClearRemainingTime();
    Unlock();
    // What an earlier session left goes; what the relays answer now stays
    // for the alarm manager to report.
    SetBitsAtomic(m, Bits{323, 0xC0}, false);
    // Together with the line above this clears the four alarm bits of relay 2: 0x80 and 0x40 in
    // 323, 0x08 and 0x04 in 324. It must come before the relays are switched, or it would wipe
    // their new answers.
    SetBitsAtomic(m, Bits{324, 0x0C}, false);
    SetCHAdeMORelay(m, 0);
    SetCCSRelay(m, 0);
    // The outlet is the session's no longer; a lost permit stays lost.
    MoveEnergy(m, kEnergyAsked, kEnergyNone);
    // The CAN I/O child ends in here, so the frame areas zeroed below are no longer filled by it.
    PlugOut();
    m.set(SHRMEM_SET_V1, 0);
    m.set(SHRMEM_SET_I1, kEndCurrentSetPoint);
    m.set(SHRMEM_SET_PENDING, 255);
    SetBitsAtomic(m, Bits{316, 0x8A}, false);
    for (Bytes b : {EV100, EV101, EV102, CP108, CP109}) Zero(m, b);
    // The link goes down first because its bit rate cannot be changed while it is up. The loop
    // then brings it up once and down again, so the session leaves can1 down.
    SetCan1(p_.runner, "down");
    ConfigureCan1(p_.runner);
    for (const char* args : {"up", "down"}) SetCan1(p_.runner, args);
}

}  // namespace chademo
