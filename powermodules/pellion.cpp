// Pellion's frame: start-up, the polling loop and what no wait may hold up
// (supervision of the sessions and of the modules, the stop inputs), the
// frame dispatch and the program.
#include "pellion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "children.h"
#include "clock.h"
#include "contactor.h"
#include "crc.h"
#include "files.h"
#include "instance_lock.h"
#include "paths.h"
#include "pellion_guard.h"
#include "pellion_internal.h"
#include "priority.h"
#include "regmap_power.h"
#include "shm.h"
#include "smr_protocol.h"
#include "syslog.h"

namespace pellion {

using platform::CanFrame;
using namespace regmap;
using namespace smr;
using namespace detail;

Pellion::Pellion(RegisterMap map, platform::CanBus& bus) : map_(map), bus_(bus) {}

std::int64_t Pellion::NowMs() const { return platform::GetClock().MonotonicMs(); }

void Pellion::SetAlarm(Bits bit, bool on) { SetBitsAtomic(map_, bit, on); }

bool Pellion::Operational(int index) const {
    return index >= 0 && index < kTableSize && SmrAddrMsn[index].state == 4 && SmrAddrMsn[index].address != 0;
}

bool Pellion::ChademoAlive() const { return chademoAlive ? chademoAlive() : platform::InstanceRunning("Corvane"); }

int Pellion::EntryOfAddress(unsigned address) const {
    for (int i = 0; i < kTableSize; ++i)
        if (Operational(i) && SmrAddrMsn[i].address == address) return i;
    return -1;
}

std::uint32_t Pellion::Addressed(std::uint32_t base, int index) const {
    const std::uint32_t a = (index >= 0 && index < kTableSize) ? SmrAddrMsn[index].address : 0;
    return base | PresentModule | a;
}

bool Pellion::Send(const CanFrame& f) {
    if (bus_.Write(f)) {
        if (writesFail_) FramesLeave();
        return true;
    }
    BusFault();
    return false;
}

// A frame that did not leave, or a bus that hung up: the modules hear nothing
// the loop sends, which the CHAdeMO session must know as a module fault.
// Pellion can no longer switch the modules off: both outlets' permits break
// in this step (their relays asked open), not at the modules' debt a second
// later. Said once per change of the writes, not per frame.
void Pellion::BusFault() {
    if (!busFault_) {
        busFault_ = true;
        busFaultAlarm_ = !Alarm(ALARM_SMR_COMM);
        backSaid_ = false;
    }
    // Held for as long as it lasts, also when a session cleared it.
    SetAlarm(ALARM_SMR_COMM, true);
    if (writesFail_) return;
    writesFail_ = true;
    chademoPermit.partFails = ccsPermit.partFails = true;
    common::RecordSysLogf("[Pellion] can0 lost: frames to the modules do not leave");
    WatchChademo();
    WatchCcs();
}

// A frame left again after the writes failed: the permits are whole again
// as far as Pellion is concerned. The modules may still not have heard what
// was lost: the fault stands until one answers (BusBack).
void Pellion::FramesLeave() {
    writesFail_ = false;
    chademoPermit.partFails = ccsPermit.partFails = false;
    backSaid_ = true;
    common::RecordSysLogf("[Pellion] can0 back: frames to the modules leave again");
}

// A module of the table answered again on a bus that carries the frames
// sent, no module that should report is silent, and no on/off command
// waits for its confirmation. A report read while the writes fail says
// nothing of them; a report while a command is unconfirmed says the bus
// carries the module's frames, not that the module heard the command the
// fault was raised on: the fault stands, told once, until one confirms.
void Pellion::BusBack() {
    if (!busFault_ || writesFail_ || bus_.Lost() || mute_[0] || mute_[1] || unconfirmedSince_ >= 0) return;
    busFault_ = false;
    if (busFaultAlarm_) SetAlarm(ALARM_SMR_COMM, false);
    busFaultAlarm_ = false;
    if (!backSaid_) common::RecordSysLogf("[Pellion] can0 back: the modules answer");
    backSaid_ = false;
    // What was sent while the bus was gone may never have arrived, and the
    // sessions it fed have stopped on the fault: the modules are told off
    // (or forced off) again, and the next set-point switches them on.
    const int code = commanded == kOn ? kOff : commanded;
    SwitchPCM(-1, code);
    SwitchPCM(-1, code);
}

// The fan command needs the modules' output up: below 40 V they are brought
// to 50 V / 1 A first, once per request, and only while every output relay
// is open and no session holds the mailbox, so that neither an outlet nor a
// session's zero set-point ever gets the 50 V. Modules that do not come up
// end the request with a line instead of a mailbox armed for ever.
void Pellion::FanCommand() {
    if (static_cast<std::int16_t>(map_.get(SHRMEM_RECTIFIER_OUTPUT_VOLT)) > 399) {
        SetFanRPM(-1);
        fanPostedAt_ = -1;
        return;
    }
    if (fanPostedAt_ < 0) {
        for (U8 relay : {SHRMEM_RECTIFIER1_RELAY, SHRMEM_RECTIFIER2_RELAY, U8{2784}})
            if (RelayMayFeed(map_.get(relay))) return;
        if (ChademoAlive() || map_.get(SHRMEM_SET_PENDING) != 0) return;
        map_.set(SHRMEM_SET_V1, 500);
        map_.set(SHRMEM_SET_I1, 10);
        map_.set(SHRMEM_SET_PENDING, 255);
        fanPostedAt_ = NowMs();
        return;
    }
    if (NowMs() - fanPostedAt_ <= kFanRiseMs) return;
    common::RecordSysLogf("[Pellion] Fan command 0x%02x: the modules did not reach 40 V; given up",
                          map_.get(SHRMEM_FAN_SPEED_CMD));
    SetBitsAtomic(map_, Bits{SHRMEM_FAN_SPEED_CMD.offset, 0x80}, false);
    map_.set(SHRMEM_SET_V1, 0);
    map_.set(SHRMEM_SET_I1, 0);
    map_.set(SHRMEM_SET_PENDING, 255);
    fanPostedAt_ = -1;
}

// An outlet whose permit broke while the modules may feed it: the charge
// is lost for every program (`energy`), its mailbox emptied when it holds
// it, and running modules told off (forced off with the button).
void Pellion::CutOutlet(U8 energy, bool emptyMailbox) {
    MoveEnergy(map_, energy, kEnergyAsked, kEnergyLost);
    if (emptyMailbox) EmptySetPoint(map_);
    if (commanded != kOn) return;
    const int code = (map_.get(SHRMEM_STOP_BUTTON) & 0x08) ? kForcedOff : kOff;
    SwitchPCM(-1, code);
    SwitchPCM(-1, code);
}

// The CCS guard is a watcher of the power path, and watched as one: its
// end (killed, crashed, exited) is seen in the pass it happens, the
// process reaped, the end told by a line and alarm 312.0x04, and a new
// guard started at once; starts are kGuardRetryMs apart at least, so a
// guard that cannot start or ends as it starts costs no pass more than a
// fork. While none runs, the CCS outlet starts no charge (the set-point
// step leaves its mailbox armed); a charge under way runs on, which
// Scrivet and Pellion still watch. A guard that has run kGuardSteadyMs
// ends the fault: one line and one alarm per fault, however many starts.
void Pellion::WatchGuard() {
    if (!startGuard) return;
    const std::int64_t now = NowMs();
    std::string how;
    if (guardPid > 0 && platform::ChildEnded(guardPid, &how)) {
        if (!guardDown_)
            common::RecordSysLogf("[Pellion] CCS guard (pid %d) ended, %s: the CCS outlet starts no charge until a "
                                  "new one runs",
                                  static_cast<int>(guardPid), how.c_str());
        guardDown_ = true;
        guardPid = -1;
        SetAlarm(ALARM_CCS_GUARD, true);
    }
    if (guardPid <= 0 && now - guardSinceMs_ >= kGuardRetryMs) {
        guardSinceMs_ = now;
        guardPid = startGuard();
        if (guardPid <= 0 && !guardDown_) {
            guardDown_ = true;
            SetAlarm(ALARM_CCS_GUARD, true);
            common::RecordSysLog("[Pellion] CCS guard not started: the CCS outlet starts no charge until one runs");
        }
    }
    if (guardPid > 0 && guardDown_ && now - guardSinceMs_ >= kGuardSteadyMs) {
        guardDown_ = false;
        SetAlarm(ALARM_CCS_GUARD, false);
        common::RecordSysLogf("[Pellion] CCS guard runs again (pid %d)", static_cast<int>(guardPid));
    }
}

// The CHAdeMO outlet's energy permit, checked every pass: broken while
// the outlet's relay has not answered open, the modules may feed an outlet
// that may not have energy. They are told off and the mailbox is
// emptied on every such pass, the session is marked lost for every program
// (it does not energise again), the relay is asked open and the break is
// logged once.
void Pellion::WatchChademo() {
    const std::int64_t now = NowMs();
    const PermitBreak why = chademoPermit.Check(map_, now);
    const std::uint8_t relay = map_.get(SHRMEM_RECTIFIER2_RELAY);
    const bool wasCut = outletCut_;
    outletCut_ = why != PermitBreak::None && RelayMayFeed(relay);
    if (!outletCut_) return;
    CutOutlet(SHRMEM_CHADEMO_ENERGY, true);
    if (wasCut) return;
    if (relay & 0x03) map_.set(SHRMEM_RECTIFIER2_RELAY, 0x80);
    using P = ChademoPermit::Program;
    const int pid = ProgressPid(map_, why == PermitBreak::CanIo ? CORVANE_CANIO_PROGRESS : CORVANE_PROGRESS);
    if ((why == PermitBreak::Session || why == PermitBreak::CanIo) &&
        chademoPermit.watch.view(pid, false).state != platform::RunState::Gone)
        common::RecordSysLogf("[Pellion] Corvane makes no progress (session %lld ms, CAN process %lld ms) with the "
                              "CHAdeMO relay closed (0x%x): modules off, relay opened",
                              static_cast<long long>(chademoPermit.Age(P::Session)),
                              static_cast<long long>(chademoPermit.Age(P::CanIo)), relay);
    else if (why == PermitBreak::Session || why == PermitBreak::CanIo || !ChademoAlive())
        common::RecordSysLogf("[Pellion] Corvane ended with the CHAdeMO relay closed (0x%x): modules off, relay opened",
                              relay);
    else
        common::RecordSysLogf("[Pellion] CHAdeMO energy permit broken (%s) with the relay closed (0x%x): modules "
                              "off, relay opened",
                              PermitBreakText(why), relay);
}

// The CCS outlet's energy permit, checked every pass: broken while the CCS
// relay (2782) has not answered open or the CCS outlet holds the mailbox,
// the modules may feed an outlet that may not have energy. They are told off
// (forced off with the button) and the CCS outlet's mailbox emptied on every
// such pass, the charge is marked lost for every program, the relay is asked
// open and the break is logged once. Scrivet gone or hung leaves the CCS
// outlet out of service whatever charges: alarm 312 bit 0x20 (a Scrivet
// that starts again raises it itself, and clears it once its link is back).
void Pellion::WatchCcs() {
    const PermitBreak why = ccsPermit.Check(map_, NowMs());
    const bool scrivet = ccsPermit.Shows(PermitBreak::Scrivet);
    if (scrivetHeld_ && !scrivet) {
        SetAlarm(ALARM_CCS_BOARD_COMM, true);
        common::RecordSysLog("[Pellion] Scrivet makes no progress: the CCS outlet is out of service");
    }
    scrivetHeld_ = scrivet;
    const std::uint8_t relay = map_.get(SHRMEM_RECTIFIER1_RELAY);
    const bool holdsMailbox = map_.get(SHRMEM_CCS_SELECTED) == 1;
    const bool wasCut = ccsCut_;
    ccsCut_ = Broken(why) && (RelayMayFeed(relay) || holdsMailbox);
    if (!ccsCut_) return;
    CutOutlet(SHRMEM_CCS_ENERGY, holdsMailbox);
    if (wasCut) return;
    if (relay & 0x03) map_.set(SHRMEM_RECTIFIER1_RELAY, 0x80);
    if (why != PermitBreak::Lost)
        common::RecordSysLogf("[Pellion] CCS energy permit broken (%s): modules off, CCS relay asked open",
                              PermitBreakText(why));
}

void Pellion::Heard(int entry) {
    if (entry < 0 || entry > 1) return;
    lastReport_[entry] = NowMs();
    if (!mute_[entry]) return;
    mute_[entry] = false;
    common::RecordSysLogf("[Pellion] Module #%d reports again", entry + 1);
}

// Frames leave, but the modules owe an answer past kModulesAnswerMs: the
// module communication alarm stands while it lasts; true when the fault is
// new.
bool Pellion::BusQuiet() {
    SetAlarm(ALARM_SMR_COMM, true);
    if (busFault_) return false;
    busFault_ = busFaultAlarm_ = true;
    backSaid_ = false;
    return true;
}

// Modules that should be on and report nothing for a second: the bus, or
// the module, is lost though frames still leave. The silent module's last
// reading leaves the sums (the current is what the live modules report),
// the module communication alarm stands while it lasts, and the modules are
// told off; the on/off state changes only once a module confirms it.
// Modules that are off owe no report: a bus lost meanwhile is found by the
// next command no module confirms.
void Pellion::WatchModules() {
    if (!operational || PCMOnOff != kOn) return;
    const std::int64_t now = NowMs();
    bool silent = false;
    for (int m = 0; m < 2; ++m) {
        const std::int64_t since = std::max(lastReport_[m], readsFrom_);
        if (!Operational(m) || now - since <= kModulesAnswerMs) continue;
        silent = true;
        if (mute_[m]) continue;
        mute_[m] = true;
        const unsigned a = SmrAddrMsn[m].address;
        if (a == 1 || a == 2) {
            TotalOutputCurrent[a - 1] = 0;
            map_.set(a == 1 ? SHRMEM_SMR_IOUT1 : SHRMEM_SMR_IOUT2, 0);
            SumOutputCurrent();
        }
        common::RecordSysLogf("[Pellion] Module #%d silent for %lld ms while on", m + 1,
                              static_cast<long long>(now - since));
    }
    if (!silent) return;
    if (!BusQuiet()) return;
    common::RecordSysLogf("[Pellion] can0 quiet: no report from a module for 1 s while on");
    if (commanded == kOn) {
        SwitchPCM(-1, kOff);
        SwitchPCM(-1, kOff);
    }
}

// An on/off command that no module confirmed within a second: the modules
// may not have heard it, whatever was sent. Without an addressed module
// there is nobody to confirm it (a module without its address is off).
void Pellion::WatchCommand() {
    if (unconfirmedSince_ < 0 || !(Operational(0) || Operational(1)) ||
        NowMs() - unconfirmedSince_ <= kModulesAnswerMs)
        return;
    if (!BusQuiet()) return;
    common::RecordSysLogf("[Pellion] can0 quiet: no module confirmed the on/off command %d within 1 s", commanded);
}

void Pellion::PublishOwed() {
    std::int64_t owed = Operational(0) || Operational(1) ? unconfirmedSince_ : -1;
    if (operational && PCMOnOff == kOn)
        for (int m = 0; m < 2; ++m) {
            if (!Operational(m)) continue;
            const std::int64_t since = std::max(lastReport_[m], readsFrom_);
            owed = owed < 0 ? since : std::min(owed, since);
        }
    if (owed < 0) ClearProgress(map_, SHRMEM_MODULES_OWED);
    else StampProgress(map_, SHRMEM_MODULES_OWED, owed);
}

// The emergency button forces the modules off in every state: armed or not,
// whoever owns the mailbox, whatever the sessions do.
void Pellion::EmergencyStop() {
    if (updating_ || !(map_.get(SHRMEM_STOP_BUTTON) & 0x08) || commanded == kForcedOff) return;
    SwitchPCM(-1, kForcedOff);
    SwitchPCM(-1, kForcedOff);
}

void Pellion::Supervise(bool inWait) {
    StampProgress(map_, PELLION_PROGRESS, NowMs());
    // The modules report what the loop asks them; a wait asks nothing, so
    // their silence counts only from the end of the wait.
    if (inWait) readsFrom_ = NowMs();
    PublishOwed();
    WatchGuard();
    WatchChademo();
    WatchCcs();
    if (!inWait) WatchModules();
    WatchCommand();
    // A mailbox that stops the modules first, so that the emergency stop it
    // carries goes out once.
    ServeStop();
    EmergencyStop();
    // An on/off command that no module confirmed is sent again until one
    // does, paced so that a quiet bus is not flooded.
    if (unconfirmedSince_ >= 0 && !bus_.Lost() && NowMs() - lastResendMs_ >= kResendMs) SwitchPCM(-1, commanded);
    PublishOwed();
}

bool Pellion::Recv(CanFrame& f) {
    f = CanFrame{};
    return bus_.Read(f);
}

// Switching off never waits for the loop: within any wait of a pass (an
// object access, a status read, the pause between its tries) a mailbox that
// asks for 0 V, or any with the emergency stop pressed, is served at once. A
// set-point that would switch the modules on waits for the loop's own step.
void Pellion::ServeStop() {
    if (!operational || updating_ || map_.get(SHRMEM_SET_PENDING) == 0) return;
    const bool emergency = (map_.get(SHRMEM_STOP_BUTTON) & 0x08) != 0;
    if (map_.get(SHRMEM_SET_V1) != 0 && !emergency && !outletCut_ && !ccsCut_) return;
    if (ExchangeByte(map_, SHRMEM_SET_PENDING, 0) == 0) return;
    const int code = emergency ? kForcedOff : kOff;
    SwitchPCM(-1, code);
    SwitchPCM(-1, code);
}

void Pellion::Pause(std::int64_t ms) {
    const std::int64_t t0 = NowMs();
    while (NowMs() - t0 < ms) {
        Supervise(true);
        platform::GetClock().SleepMs(std::min<std::int64_t>(10, ms - (NowMs() - t0)));
    }
}

bool Pellion::Window(std::int64_t ms, const std::function<bool(std::uint32_t, const CanFrame&)>& take) {
    const std::int64_t t0 = NowMs();
    while (NowMs() - t0 <= ms) {
        Supervise(true);
        CanFrame f;
        if (!Recv(f)) continue;
        const std::uint32_t id = FrameId(f);
        if (id == 0) continue;
        // A confirmation of the on/off command counts when it comes.
        NoteConfirmation(f);
        if (take(id, f)) return true;
        if (held_.size() < kHeldFrames) held_.push_back(f);
    }
    return false;
}

bool Pellion::WaitFor(std::uint32_t id, std::int64_t ms, CanFrame* got) {
    return Window(ms, [&](std::uint32_t rid, const CanFrame& f) {
        if (rid != id) return false;
        if (got) *got = f;
        return true;
    });
}

void Pellion::ResetTable() {
    map_.set(SHRMEM_RECTIFIER_QTY, 0);
    std::fill(std::begin(hardwareFault_), std::end(hardwareFault_), false);
    for (auto& e : SmrAddrMsn) e = SmrEntry{};
}

// ---- Start-up and the polling loop -------------------------------------------

void Pellion::Startup() {
    map_.set(SHRMEM_GET_V1, 0);
    map_.set(SHRMEM_GET_I1, 0);
    map_.set(SHRMEM_SET_I1, 0);
    map_.set(SHRMEM_SET_V1, 0);
    map_.set(SHRMEM_SET_PENDING, 0);
    map_.set(SHRMEM_SMR_VOLT_OVERRIDE, 0);
    map_.set(SHRMEM_SMR_INPUT_SEEN, 0);
    for (U16Le f : {SHRMEM_SMR_VOUT1, SHRMEM_SMR_VOUT2, SHRMEM_SMR_IOUT1, SHRMEM_SMR_IOUT2}) map_.set(f, 0);
    std::memset(map_.bytes(SHRMEM_SMR_VALUES_21549), 0, SHRMEM_SMR_VALUES_21549.size);
    ResetTable();
    StampProgress(map_, PELLION_PROGRESS, NowMs());
    ClearProgress(map_, SHRMEM_MODULES_OWED);
    Send(MakeFrame(kAnnounce));

    startS_ = lastHeartbeat_ = lastAck_ = lastTemp_ = lastInput_ = lastRefresh_ = lastFan_ = NowS();
    startMs_ = lastAvailMs_ = NowMs();
    map_.set(SHRMEM_CHADEMO_HOLD, 0);
    for (int i = 0; i < 2; ++i) TotalOutputCurrent[i] = 0, TotalAvaliableCurrent[i] = 0, TotalAvaliablePower[i] = 0;
    map_.set(SHRMEM_SMR_AVAIL_CURRENT, static_cast<std::int16_t>(map_.get(mainb::SHRMEM_MAX_OUTPUT_CURRENT)));
    map_.set(SHRMEM_SMR_AVAIL_POWER, 0);
    map_.set(SHRMEM_AVAILABLE_POWER, Sat16(map_.get(SHRMEM_MAX_OUTPUT_POWER) * 1000u));
}

void Pellion::LoopPass() {
    const std::int64_t now = NowS();

    if (bus_.Lost()) BusFault();
    Supervise(false);

    AssignmentStep();

    // Module detection.
    if (!operational) {
        if (Operational(0) || Operational(1)) {
            operational = true;
            lastHeartbeat_ = lastAck_ = NowS();
        } else if (now - startS_ > 14 && ((map_.get(SHRMEM_AC_CONTACTOR) & 1) || (map_.get(SHRMEM_AC_CONTACTOR2) & 1)) &&
                   !Alarm(ALARM_SMR_COMM)) {
            SetAlarm(ALARM_SMR_COMM, true);
            common::RecordSysLogf("[Pellion][%d] No SMR in operation; AC contactor1:%d, AC contactor2:%d", 7330,
                                  map_.get(SHRMEM_AC_CONTACTOR), map_.get(SHRMEM_AC_CONTACTOR2));
        }
    }

    // Acknowledge supervision.
    if (operational && lastHeartbeat_ - lastAck_ > 2 * NodeLifeTime && common::SwitchSS(map_, 2) == 1) {
        if (!Alarm(ALARM_SMR_COMM)) {
            static const char* const kText[2] = {
                "[Pellion][%d]main:#1 - No ping acknowledge,SHRMEM_RECTIFIER1_RELAY=%d,SHRMEM_RECTIFIER2_RELAY=%d",
                "[Pellion][%d]main:#2 - No ping acknowledge,SHRMEM_RECTIFIER1_RELAY=%d,SHRMEM_RECTIFIER2_RELAY=%d"};
            for (int m = 0; m < 2; ++m) {
                if (!ackFlag_[m] && !reportedFlag_[m]) {
                    reportedFlag_[m] = true;
                    common::RecordSysLogf(kText[m], m == 0 ? 7354 : 7367, map_.get(SHRMEM_RECTIFIER1_RELAY),
                                          map_.get(SHRMEM_RECTIFIER2_RELAY));
                }
            }
            if (reportedFlag_[0] && reportedFlag_[1]) SetAlarm(ALARM_SMR_COMM, true);
        }
        lastAck_ = lastHeartbeat_;
        ackFlag_[0] = ackFlag_[1] = false;
    }

    // Heartbeat.
    if (operational && now - lastHeartbeat_ > 4) {
        const std::uint16_t crc = map_.get(SHRMEM_PARAM_CRC);
        for (std::uint32_t a : {1u, 2u})
            Send(MakeFrame(kHeartbeat | a, {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
        lastHeartbeat_ = NowS();
    }

    // Set-point mailbox: taken in one step, so a set-point armed while this
    // one is applied stays armed for the next pass. One that would start a
    // CCS charge while no CCS guard runs stays armed until one does.
    const bool ccsWaits = !GuardRuns() && commanded != kOn && map_.get(SHRMEM_CCS_SELECTED) == 1 &&
                          map_.get(SHRMEM_SET_V1) != 0;
    if (operational && !ccsWaits && map_.get(SHRMEM_SET_PENDING) != 0 &&
        ExchangeByte(map_, SHRMEM_SET_PENDING, 0) != 0) {
        const bool emergency = (map_.get(SHRMEM_STOP_BUTTON) & 0x08) != 0;
        if (map_.get(SHRMEM_SET_V1) == 0 || emergency || outletCut_ || ccsCut_) {
            const int code = emergency ? kForcedOff : kOff;
            SwitchPCM(-1, code);
            SwitchPCM(-1, code);
        } else {
            SetOutputVoltByPercentage(-1);
            if (commanded != kOn) {
                SwitchPCM(-1, kOn);
                SwitchPCM(-1, kOn);
            }
        }
    }

    // Output readings, while the output is live or its current not yet read
    // as gone: the voltage and current answers are separate frames, and a
    // bus that drops the current's after the voltage's low one would leave
    // the sessions telling the vehicle of a current that no longer flows.
    if (operational && (static_cast<std::int16_t>(map_.get(SHRMEM_RECTIFIER_OUTPUT_VOLT)) > 109 ||
                        map_.get(SHRMEM_GET_I1) != 0 || now - lastHeartbeat_ > 4)) {
        ReadRequest(0, kOutputVolt);
        ReadRequest(1, kOutputVolt);
        ReadRequest(0, kOutputAmp);
        ReadRequest(1, kOutputAmp);
    }

    // No module at all.
    if (SmrAddrMsn[0].state == 0 && SmrAddrMsn[0].address == 0 && SmrAddrMsn[1].state == 0 &&
        SmrAddrMsn[1].address == 0 && NowMs() - startMs_ > 180000 && common::SwitchSS(map_, 2) == 1) {
        if (!Alarm(ALARM_SMR_COMM))
            common::RecordSysLogf("[Pellion][%d] No SMR in operation; AC contactor1:%d, AC contactor2:%d", 7533,
                                  map_.get(SHRMEM_AC_CONTACTOR), map_.get(SHRMEM_AC_CONTACTOR2));
        SetAlarm(ALARM_SMR_COMM, true);
    }

    // Firmware update.
    if (Operational(0) && map_.get(SHRMEM_RECTIFIER_FW_UPDATE) != 0) {
        SwitchPCM(-1, kForcedOff);
        // The modules are held forced off for the whole update.
        updating_ = true;
        if (map_.get(SHRMEM_RECTIFIER_FW_UPDATE) == 1) PCMPrimaryFirmwareUP(); else PCMSecondaryFirmwareUP();
        updating_ = false;
        map_.set(SHRMEM_RECTIFIER_FW_UPDATE, 0);
    }

    // Temperatures.
    if (operational && now - lastTemp_ > 60) {
        tempPollAt_ = NowMs();
        for (int m = 0; m < 2; ++m)
            for (unsigned c = 0; c < 3; ++c) ReadRequest(m, kTemp1 + c);
        lastTemp_ = NowS();
    }

    // Input voltages.
    if (operational && map_.get(SHRMEM_SMR_INPUT_POLL) == 1 && now - lastInput_ > 1) {
        for (int m = 0; m < 2; ++m)
            for (unsigned c = 0; c < 3; ++c) ReadRequest(m, kInputVolt1 + c);
        lastInput_ = NowS();
    }

    // Set-point refresh, once a second while the modules are on or off.
    if (operational && now != lastRefresh_) {
        if (commanded > 0) SetOutputVoltByPercentage(-1);
        lastRefresh_ = NowS();
    }

    // Available current.
    if (operational && std::llabs(NowMs() - lastAvailMs_) > 99) {
        GetAvaliableCurrent(-1);
        lastAvailMs_ = NowMs();
    }

    if (operational && (map_.get(SHRMEM_FAN_SPEED_CMD) & 0x80)) FanCommand();

    // Receive: six frames at most, so that the timed steps keep their periods.
    for (int count = 0; count < 6;) {
        CanFrame f;
        if (!held_.empty()) {
            f = held_.front();
            held_.pop_front();
        } else if (!Recv(f)) {
            if (operational && Alarm(ALARM_SYSTEM_FILTER) && now - lastFan_ > 5) {
                GetFanSpeed(0);
                GetFanSpeed(1);
                lastFan_ = NowS();
            }
            break;
        }
        ++count;
        if (run_.step != AssignStep::Idle && AssignmentFrame(f)) continue;
        Dispatch(f);
    }
}

void Pellion::Dispatch(const CanFrame& f) {
    const std::uint32_t id = FrameId(f);
    if (id == 0) return;
    switch (Class(id)) {
    case kClassControl:
        if (!IsModuleKind(Kind(id))) return;
        if ((id & (1u << 17)) && !(id & (1u << 20))) {
            DecodeReply(f);
        } else if (!(id & (1u << 17)) && !(id & (1u << 20)) && Type(id) == 1 && Command(id) == 0x55) {
            DecodeStatusReport(f);
        }
        return;
    case kClassAssign:
        if (Command(id) == 0x10 && Type(id) == 0) StartAssignment();
        return;
    case kClassHeartbeat:
        if (IsModuleKind(Kind(id)) && ((id >> 18) & 7) == 0 && Command(id) == 0x41 && Type(id) == 0) Acknowledge(f);
        return;
    default:
        return;
    }
}


// ---- The program ------------------------------------------------------------------------

int PellionMain() {
    std::string error;
    if (!platform::CheckStationRoot(&error)) {
        std::fprintf(stderr, "Pellion: not started: %s\n", error.c_str());
        return 1;
    }
    std::uint8_t* base = platform::AttachSegment(kMapKey, kMapSize, false, 0777, &error);
    if (base == nullptr) {
        // Without the map there is nothing to supervise and nowhere to report.
        common::RecordSysLogf("[Pellion][%d] System init failed:%s", 7121, "Shm(User)");
        return 0;
    }
    RegisterMap map(base, kMapSize);
    // One manager per board: two would both address the modules.
    if (!platform::HoldInstanceLock("Pellion", &error)) {
        common::RecordSysLogf("[Pellion] Not started: %s", error.c_str());
        return 1;
    }
    common::PrintLinef("PromoteSelfPrior:%s", platform::EnterPowerPath() ? "niceness -10" : "not permitted");
    // The CCS outlet's third watcher on this board, beside Scrivet and this
    // program, started before the bus opens; it ends with this program's
    // ordinary end, and here. The loop watches it from then on and starts
    // it again when it ends.
    struct Guard {
        pid_t pid;
        ~Guard() {
            platform::EndChildWithParent(0);
            platform::EndChild(pid);
        }
    } guard{StartCcsGuard(map)};

    platform::CanOpenStep step = platform::CanOpenStep::Ok;
    std::unique_ptr<platform::CanBus> bus = platform::OpenCan("can0", &step);
    if (!bus) {
        if (step == platform::CanOpenStep::FirstOption || step == platform::CanOpenStep::Socket)
            common::RecordSysLogf("[Pellion][%d] setsockopt is failed", 7153);
        else if (step == platform::CanOpenStep::LaterOption)
            common::RecordSysLogf("[Pellion][%d] setsockopt is failed", 7179);
        else
            common::RecordSysLogf("[Pellion][%d] CAN interface can0 not available", 7185);
        SetBitsAtomic(map, ALARM_SMR_COMM, true);
        return 0;
    }
    Pellion p(map, *bus);
    p.startGuard = [map] { return StartCcsGuard(map); };
    p.guardPid = guard.pid;
    p.Startup();
    for (;;) p.LoopPass();
}

}  // namespace pellion
