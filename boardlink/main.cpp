// Scrivet: the board link controller of the main board.
#include <cstdio>
#include <string>

#include "clock.h"
#include "instance_lock.h"
#include "paths.h"
#include "priority.h"
#include "regmap_chain.h"
#include "regmap_fields.h"
#include "scrivet.h"
#include "serial.h"
#include "shm.h"
#include "syslog.h"

int main() {
    using namespace regmap;
    // Log lines are written beside the loop: a storage that holds a write
    // must not hold a step of the power path.
    common::QueueLogLines();
    std::string error;
    if (!platform::CheckStationRoot(&error)) {
        std::fprintf(stderr, "Scrivet: not started: %s\n", error.c_str());
        return 1;
    }
    // One link master per board: two would answer each other's frames.
    if (!platform::HoldInstanceLock("Scrivet", &error)) {
        common::RecordSysLogf("[Scrivet] Not started: %s", error.c_str());
        return 1;
    }
    std::uint8_t* base = platform::AttachSegment(kMapKey, kMapSize, false, 0777, &error);
    if (base == nullptr) {
        const bool attach = error.rfind("shmat", 0) == 0;
        common::RecordSysLogf("[Scrivet][%d] System init failed:%s", attach ? 1352 : 1332,
                              attach ? "shmat(User)" : "shmget(User)");
        return 0;
    }
    // The link master keeps the main board's end of the CCS chain: it runs
    // at the power path's priority.
    platform::EnterPowerPath();
    boardlink::Scrivet s;
    s.map = RegisterMap(base, kMapSize);

    const int fd = platform::OpenSerial(platform::SystemPath("/dev/ttyAMA4"));
    if (fd < 1) {
        common::RecordSysLogf("[Scrivet][%d] System init failed:%s", 1376, "open(ttyAMA4)");
        s.map.set(ALARM_INIT_FAIL, true);
        return 0;
    }
    platform::FlushInput(fd);
    // A charge that ran under the last link master is over: its energy is
    // lost until the CCS board has ended that session.
    MoveEnergy(s.map, SHRMEM_CCS_ENERGY, kEnergyAsked, kEnergyLost);
    boardlink::InitCcsStatusBlock(s.map);
    // A link master that starts knows nothing of the charge the last one
    // may have left armed: it starts disarmed, its alarm up, until the CCS
    // board answers with agreeing frames and a charge of its own.
    boardlink::BreakChain(s, "Link master started");

    linkwire::FdLinkPort port(fd);
    while (!boardlink::LinkCycle(s, port)) {
    }
    // The push and the idle time after it are this program's own steps:
    // it shows progress, while the link's lease (no link is served) lapses.
    auto stamp = [&s] { StampProgress(s.map, SCRIVET_PROGRESS, platform::GetClock().MonotonicMs()); };
    linkwire::WatchedPort watched(port, stamp);
    boardlink::FirmwarePush(s, watched);
    for (;;) {
        stamp();
        platform::GetClock().SleepMs(100);
    }
}
