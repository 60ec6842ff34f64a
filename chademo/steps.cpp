#include "steps.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "charger_frames.h"
#include "clock.h"
#include "regmap_fields.h"
#include "regmap_power.h"

namespace chademo {

using namespace regmap;

void StepPorts::Status(std::uint8_t bits, bool on) { SetBitsAtomic(map, Bits{CP109_STATUS.offset, bits}, on); }
bool StepPorts::StatusHas(std::uint8_t bits) const { return (map.get(CP109_STATUS) & bits) != 0; }
bool StepPorts::Emergency() const { return (map.get(SHRMEM_STOP_BUTTON) & 0x08) != 0; }

namespace {
std::optional<RegisterMap> g_progressMap;
pid_t g_progressPid = 0;
constexpr std::int64_t kProgressSliceMs = 50;
}  // namespace

std::int64_t Now() { return platform::GetClock().MonotonicMs(); }

void TrackProgress(const RegisterMap& map) {
    g_progressMap = map;
    g_progressPid = getpid();
    Progress();
}

void Progress() {
    if (g_progressMap && getpid() == g_progressPid) StampProgress(*g_progressMap, SHRMEM_CORVANE_PROGRESS, Now());
}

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

void StepPorts::NoPermissionLine(unsigned number, bool write) {
    SetBitsAtomic(map, ALARM_NO_PERMISSION, true);
    log.systemLogHandle(0, number);
    if (write) log.writeSysLog();
}

void StepPorts::ConnectorError(unsigned number) {
    SetBitsAtomic(map, ALARM_CONNECTOR_ERROR, true);
    log.trapAlarm29LogHandle(number);
}

}  // namespace chademo
