// Corvane: one CHAdeMO session per process. A new process is started for the
// next session.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "can_io.h"
#include "charger_frames.h"
#include "clock.h"
#include "children.h"
#include "command.h"
#include "instance_lock.h"
#include "paths.h"
#include "priority.h"
#include "regmap_chademo.h"
#include "regmap_power.h"
#include "session.h"
#include "shm.h"
#include "syslog.h"

int main() {
    using namespace regmap;
    // Log lines are written beside the loop: a storage that holds a write
    // must not hold a step of the power path.
    common::QueueLogLines();
    std::string error;
    if (!platform::CheckStationRoot(&error)) {
        std::fprintf(stderr, "Corvane: not started: %s\n", error.c_str());
        return 1;
    }
    std::uint8_t* base = platform::AttachSegment(kMapKey, kMapSize, false, 0777, &error);
    if (base == nullptr) {
        // No step of a session runs without the map.
        common::RecordSysLogf("[Corvane][%d] System init failed:%s", 2622, "Shm(User)");
        return 1;
    }
    RegisterMap map(base, kMapSize);
    // Two sessions on one connector would both drive the vehicle's lines.
    if (!platform::HoldInstanceLock("Corvane", &error)) {
        common::RecordSysLogf("[Corvane] Not started: %s", error.c_str());
        return 1;
    }
    // The session runs at the power path's priority: on a loaded board a
    // session held off past the permit's bound would have to end its charge.
    platform::EnterPowerPath();
    // The session's progress is stamped from here on; the CAN process stamps
    // its own once it runs. The other programs of the power path take a
    // stamp left behind for a hung Corvane and switch the outlet off. A
    // new session starts from no energy: a lost permit stays with the
    // session that lost it.
    ClearProgress(map, CORVANE_CANIO_PROGRESS);
    map.set(SHRMEM_CHADEMO_ENERGY, kEnergyNone);
    chademo::TrackProgress(map);
    platform::SystemRunner runner;
    chademo::ConfigureCan1(runner);
    chademo::SetCan1(runner, "up");
    SetBitsAtomic(map, ALARM_SMR_COMM, false);

    platform::CanOpenStep step = platform::CanOpenStep::Ok;
    std::unique_ptr<platform::CanBus> bus = platform::OpenCan("can1", &step, chademo::kCan1TimeoutUs);
    if (!bus) {
        if (step != platform::CanOpenStep::LaterOption) SetBitsAtomic(map, ALARM_CHADEMO_COMM, true);
        return 0;
    }
    chademo::VehicleSignals signals;
    signals.Setup();
    chademo::SessionLog log(map, {[&] { return signals.GetOptoJ(); }, [&] { return signals.ConnectorLock(2); }});
    chademo::SessionPorts ports{map, log, signals, *bus, runner, [&]() -> pid_t {
        return platform::StartChild([&] {
            // The charger's frames keep their period only ahead of the rest.
            platform::EnterPowerPath(platform::PowerPathRole::Bus);
            StampProgress(map, CORVANE_CANIO_PROGRESS, platform::GetClock().MonotonicMs());
            chademo::CanIo io(map, *bus, log, [&] { return signals.GetD1D2(1); }, true);
            for (;;) io.Pass();
            return 0;
        });
    }};
    // The two computations pause between passes: the I/O process sends
    // their bytes every 92 ms.
    auto computation = [&](void (chademo::ChargerFrames::*pass)()) {
        return platform::StartChild([&, pass] {
            chademo::ChargerFrames frames(map, log, [&] { signals.SwitchD1D2(1, 0); });
            for (;;) {
                (frames.*pass)();
                platform::GetClock().SleepMs(10);
            }
            return 0;
        });
    };
    ports.startFrames = [&] { return computation(&chademo::ChargerFrames::FramePass); };
    ports.startTime = [&] { return computation(&chademo::ChargerFrames::TimePass); };
    chademo::Session session(ports);
    session.Run();
    ClearProgress(map, CORVANE_CANIO_PROGRESS);
    ClearProgress(map, CORVANE_PROGRESS);
    return 0;
}
