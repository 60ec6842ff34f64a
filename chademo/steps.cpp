/*
 * Gives the session its small shared steps: status bits, set-points, log calls and a sleep that
 * keeps watch. After TrackProgress, each slice of Sleep runs Progress, which stamps the process as
 * alive and checks the energy permit. On a break PermitBroken asks the relay open, zeroes the
 * output and marks the charger stopped with a malfunction.
 */
#include "steps.h"

#include <algorithm>
#include <optional>

#include "charger_frames.h"
#include "children.h"
#include "clock.h"
#include "regmap_fields.h"
#include "regmap_power.h"
#include "syslog.h"

namespace chademo {

using namespace regmap;

void StepPorts::Status(std::uint8_t bits, bool on) { SetBitsAtomic(map, Bits{CP109_STATUS.offset, bits}, on); }
bool StepPorts::StatusHas(std::uint8_t bits) const { return (map.get(CP109_STATUS) & bits) != 0; }
bool StepPorts::Emergency() const { return (map.get(SHRMEM_STOP_BUTTON) & 0x08) != 0; }

namespace {
std::optional<RegisterMap> g_progressMap;
// A forked child inherits these globals; the pid keeps it from stamping progress in its parent's
// name.
pid_t g_progressPid = 0;
std::optional<ChademoPermit> g_permit;
bool g_permitActed = false;
constexpr std::int64_t kProgressSliceMs = 50;
}  // namespace

std::int64_t Now() { return platform::GetClock().MonotonicMs(); }

void TrackProgress(const RegisterMap& map) {
    g_progressMap = map;
    g_progressPid = platform::OwnPid();
    g_permit.emplace(ChademoPermit::Program::Session);
    g_permitActed = false;
    StampProgress(*g_progressMap, CORVANE_PROGRESS, Now());
    Progress();
}

void UntrackProgress() {
    g_progressMap.reset();
    g_permit.reset();
}

void Progress() {
    if (!g_progressMap || platform::OwnPid() != g_progressPid) return;
    const std::int64_t now = Now();
    StampProgress(*g_progressMap, CORVANE_PROGRESS, now);
    const PermitBreak why = g_permit->Check(*g_progressMap, now);
    if (PermitBroken(*g_progressMap, why, g_permitActed))
        common::RecordSysLogf("[Corvane] Energy permit broken (%s): session ended, CHAdeMO relay asked open",
                              PermitBreakText(why));
}

// True only on the first call of a break, so the caller logs it once; an intact permit or no
// session re-arms it.
bool PermitBroken(RegisterMap& map, PermitBreak why, bool& acted) {
    if (why == PermitBreak::None || why == PermitBreak::NoSession) {
        acted = false;
        return false;
    }
    // This and the relay request repeat on every call while the break lasts, so a later ask for
    // energy or a relay closing is undone.
    MoveEnergy(map, kEnergyAsked, kEnergyLost);
    const std::uint8_t relay = map.get(SHRMEM_RECTIFIER2_RELAY);
    if ((relay & 0x03) != 0 && relay != 0x80) map.set(SHRMEM_RECTIFIER2_RELAY, 0x80);
    // The rest runs once per break, so set-points written later by the end steps are not
    // overwritten.
    if (acted) return false;
    acted = true;
    SetBitsAtomic(map, Bits{ChargerFlag.offset, kFollowRequest}, false);
    map.set(SHRMEM_SET_I1, 0);
    map.set(SHRMEM_SET_V1, 0);
    map.set(SHRMEM_SET_PENDING, 255);
    SetBitsAtomic(map, Bits{CP109_STATUS.offset, kCpEnergising}, false);
    OrByteAtomic(map, CP109_STATUS, kCpMalfunction | kCpStopped);
    return true;
}

void AskEnergy(RegisterMap& map) { MoveEnergy(map, kEnergyNone, kEnergyAsked); }

bool EnergyLost(const RegisterMap& map) { return map.get(SHRMEM_CHADEMO_ENERGY) == kEnergyLost; }

// Once energy is lost and the relay register reads 0, the meter is ignored; at 0x80 it still
// counts.
int OutletCurrent(const RegisterMap& map) {
    if (EnergyLost(map) && map.get(SHRMEM_RECTIFIER2_RELAY) == 0) return 0;
    return map.get(SHRMEM_GET_I1);
}

// 120 ms sleeps as 50, 50 and 20, with Progress before each slice; Sleep(0) still runs it once.
void Sleep(std::int64_t ms) {
    auto& clock = platform::GetClock();
    for (;;) {
        Progress();
        const std::int64_t slice = std::min(ms, kProgressSliceMs);
        clock.SleepMs(slice);
        ms -= slice;
        if (ms <= 0) return;
    }
}

void StepPorts::ZeroVoltage() {
    map.set(SHRMEM_SET_V1, 0);
    map.set(SHRMEM_SET_PENDING, 255);
}

void StepPorts::ZeroSetPoints() {
    map.set(SHRMEM_SET_I1, 0);
    map.set(SHRMEM_SET_V1, 0);
    // Raised last, once both values are in place.
    map.set(SHRMEM_SET_PENDING, 255);
}

void StepPorts::CurrentSetPoint(int tenths) {
    map.set(SHRMEM_SET_I1, CappedRequest(map, tenths));
    map.set(SHRMEM_SET_PENDING, 255);
}

void StepPorts::ClearRemainingTime() {
    map.set(U8{CP109.offset + 6}, 0);
    map.set(U8{CP109.offset + 7}, 0);
}

void StepPorts::LogCode(unsigned code, unsigned number) {
    log.systemLogHandle(code, number);
    log.writeSysLog();
}

// With write false the line stays queued for the next writeSysLog, but its values are those of
// now.
void StepPorts::NoPermissionLine(unsigned number, bool write) {
    SetBitsAtomic(map, ALARM_NO_PERMISSION, true);
    log.systemLogHandle(0, number);
    if (write) log.writeSysLog();
}

void StepPorts::ConnectorError(unsigned number) {
    // The bit must be set first, because the call below logs only changes in the alarm byte.
    SetBitsAtomic(map, ALARM_CONNECTOR_ERROR, true);
    log.trapAlarm29LogHandle(number);
}

}  // namespace chademo
