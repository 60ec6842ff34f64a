#include "pellion_guard.h"

#include "children.h"
#include "clock.h"
#include "instance_lock.h"
#include "priority.h"
#include "regmap_power.h"
#include "syslog.h"
#include "write_queue.h"

namespace pellion {

using namespace regmap;

bool CcsGuard::Pass(std::int64_t nowMs) {
    const PermitBreak why = permit.Check(map_, nowMs);
    const std::uint8_t relay = map_.get(SHRMEM_RECTIFIER1_RELAY);
    const bool holdsMailbox = map_.get(SHRMEM_CCS_SELECTED) == 1;
    const bool wasCut = cut_;
    cut_ = Broken(why) && (RelayMayFeed(relay) || holdsMailbox);
    if (!cut_ || wasCut) return false;
    MoveEnergy(map_, SHRMEM_CCS_ENERGY, kEnergyAsked, kEnergyLost);
    if (holdsMailbox) EmptySetPoint(map_);
    if (relay & 0x03) map_.set(SHRMEM_RECTIFIER1_RELAY, 0x80);
    // A break the others acted on (the charge lost before) is theirs to log.
    if (why != PermitBreak::Lost)
        common::RecordSysLogf("[Pellion] CCS guard: energy permit broken (%s%s) with the CCS relay at 0x%x: CCS "
                              "relay asked open, energy lost",
                              PermitBreakText(why),
                              why != PermitBreak::Pellion && !permit.Shows(PermitBreak::Pellion)
                                  ? ", and Pellion makes no progress"
                                  : "",
                              relay);
    return true;
}

bool CcsGuard::OutletSafe() const {
    return map_.get(SHRMEM_CCS_ENERGY) != kEnergyAsked || !RelayMayFeed(map_.get(SHRMEM_RECTIFIER1_RELAY));
}

std::int64_t CcsGuard::NextPassMs() const {
    return map_.get(SHRMEM_CCS_ENERGY) == kEnergyNone ? kIdlePassMs : kPassMs;
}

pid_t StartCcsGuard(RegisterMap map) {
    const pid_t parent = platform::OwnPid();
    const pid_t pid = platform::StartChild(
        [map, parent] {
            // A Pellion started again takes its lock at once, whatever the
            // guard of the one before still does.
            platform::LeaveInstanceLocks();
            // Its one line a break is written by itself: Pellion's writer,
            // which its lines would go to, is stopped or gone just then.
            platform::SetWriteQueue(0);
            platform::EnterPowerPath();
            CcsGuard guard(map);
            platform::Clock& clock = platform::GetClock();
            for (;;) {
                guard.Pass(clock.MonotonicMs());
                if (platform::ParentGone(parent) && guard.OutletSafe()) return 0;
                clock.SleepMs(guard.NextPassMs());
            }
        },
        platform::ChildEnd::OnItsOwn);
    if (pid > 0) platform::EndChildWithParent(pid);
    return pid;
}

}  // namespace pellion
