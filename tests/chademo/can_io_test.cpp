// The CAN I/O process of a CHAdeMO session on the test clock.
#include <gtest/gtest.h>

#include "fake_scheduler.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "chademo_rig.h"
#include "syslog.h"
#include "write_queue.h"

namespace {

using namespace regmap;

void FramesComputed(ChademoRig& r) { r.map.set(ChargerFlag, kTimeLimitComputed | kFramesComputed); }

TEST(ChademoCanIo, NothingIsSentOrTimedOutBeforeTheVehicleTalks) {
    ChademoRig r;
    FramesComputed(r);
    r.bus.inbox.push_back(VehicleFrame(0x100, {0, 0, 0, 0, 0, 0, 0, 0}));
    r.bus.inbox.push_back(VehicleFrame(0x101, {0, 0, 0, 0, 0, 0, 0, 0}));
    r.Run(3000);
    EXPECT_EQ(r.map.get(StartRecv), 3);
    EXPECT_TRUE(r.bus.sent.empty());
    EXPECT_FALSE(r.map.get(ALARM_CHADEMO_COMM));
    EXPECT_EQ(r.map.get(SHRMEM_STOP_CHARGING), 0);
}

TEST(ChademoCanIo, TheThirdFrameCompletesTheSetAfterASettlingPause) {
    ChademoRig r;
    r.VehicleTalks();
    r.bus.inbox.push_back(VehicleFrame(0x100, {1, 1, 1, 1, 1, 1, 1, 1}));
    r.io.Pass();
    r.io.Pass();
    const std::int64_t before = r.clock.MonotonicMs();
    r.io.Pass();   // frame 0x102
    EXPECT_EQ(r.clock.MonotonicMs() - before, 200);
    EXPECT_EQ(r.map.get(StartRecv), 7);
    EXPECT_EQ(r.bus.inbox.size(), 1u);   // nothing read during the pause
    EXPECT_EQ(r.map.get(SHRMEM_CHADEMO_TARGET_VOLTAGE), 400);
}

TEST(ChademoCanIo, ChargerFramesOnTheirPeriodAndTheProtocolFrame) {
    struct Case { std::uint8_t protocol; bool sends118; };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}}) {
        ChademoRig r;
        r.VehicleTalks(c.protocol);
        r.Run(3);
        FramesComputed(r);
        r.map.bytes(CP109)[0] = c.protocol < 2 ? 1 : 2;
        r.map.set(SHRMEM_GET_V1, 3995);   // 399.5 V
        r.map.set(SHRMEM_GET_I1, 59);     // 5.9 A
        // Keep the vehicle talking every 100 ms.
        for (int t = 0; t < 10; ++t) {
            r.VehicleTalks(c.protocol);
            r.Run(100);
        }
        std::vector<std::uint32_t> ids = r.SentIds();
        ASSERT_GE(ids.size(), 2u);
        const std::size_t perSend = c.sends118 ? 3 : 2;
        EXPECT_EQ(ids.size() % perSend, 0u);
        EXPECT_EQ(ids[0], 0x108u);
        EXPECT_EQ(ids[1], 0x109u);
        if (c.sends118) {
            EXPECT_EQ(ids[2], 0x118u);
        }
        const std::size_t sends = ids.size() / perSend;
        EXPECT_GE(sends, 9u) << int(c.protocol);
        EXPECT_LE(sends, 11u) << int(c.protocol);
        const platform::CanFrame& f109 = r.bus.sent[1];
        EXPECT_EQ(f109.len, 8);
        EXPECT_EQ(f109.data[1] | f109.data[2] << 8, 399);
        EXPECT_EQ(f109.data[3], 5);       // 5.9 A, in whole A
        EXPECT_EQ(r.map.get(SHRMEM_CHADEMO_LOW_CURRENT), 1);
        EXPECT_EQ(r.bus.sent[0].data[0], 1);
    }
}

TEST(ChademoCanIo, PresentCurrentAndTheLowCurrentFlag) {
    // The whole 0.1 A value in A: 125.0 A (0x04E2) goes out as 125, not as
    // its low byte's 22; 25.6 A is not low; above one byte is 255.
    struct Case { std::uint16_t tenths; std::uint8_t sent, low; };
    for (const Case c : {Case{59, 5, 1}, Case{60, 6, 0}, Case{256, 25, 0}, Case{1250, 125, 0}, Case{2563, 255, 0}}) {
        ChademoRig r;
        r.VehicleTalks();
        r.Run(3);
        FramesComputed(r);
        r.map.set(SHRMEM_GET_I1, c.tenths);
        r.Run(100);
        ASSERT_GE(r.bus.sent.size(), 2u);
        EXPECT_EQ(r.bus.sent[1].data[3], c.sent) << c.tenths;
        EXPECT_EQ(r.map.get(SHRMEM_CHADEMO_LOW_CURRENT), c.low) << c.tenths;
    }
}

TEST(ChademoCanIo, CurrentRequestsFollowedOnlyWhenAskedAndNeverAboveTheAnnouncedCurrent) {
    // `sent` goes out in a 0x108, then the map's offer becomes `now` before
    // the vehicle's next request: a fall holds at once, a rise only once the
    // next 0x108 has told the vehicle.
    struct Case {
        bool follow;
        std::uint8_t request, sent, now;
        std::int16_t modules;                  // A the modules can give
        std::uint16_t setPoint, nextSetPoint;  // 0.1 A in the mailbox, then after the next 0x108
    };
    for (const Case c : {Case{false, 25, 125, 125, 125, 0, 0}, Case{true, 25, 125, 125, 125, 250, 250},
                         Case{true, 200, 69, 69, 80, 690, 690},     // the vehicle sees 69 A: it gets 69 A
                         Case{true, 100, 125, 125, 40, 400, 400},   // no more than the modules give
                         Case{true, 30, 0, 0, 80, 0, 0},            // nothing announced, nothing asked
                         Case{true, 200, 50, 55, 80, 500, 550},     // a raise waits for its 0x108
                         Case{true, 200, 55, 50, 80, 500, 500}}) {  // a fall holds at once
        ChademoRig r;
        r.map.set(U8{2204}, 125);
        r.map.set(S16Le{21506}, static_cast<std::uint16_t>(-1));
        r.map.set(S16Le{21512}, static_cast<std::uint16_t>(c.modules));
        r.map.set(CP108_AVAILABLE_CURRENT, c.sent);
        r.map.set(ChargerFlag, kTimeLimitComputed | kFramesComputed | (c.follow ? kFollowRequest : 0));
        r.VehicleTalks(2, c.request);
        r.Run(300);   // the settling pause, then the first frames
        const std::string name = std::to_string(c.request) + " A of " + std::to_string(c.sent) + "/" +
                                 std::to_string(c.now);
        ASSERT_FALSE(r.bus.sent.empty()) << name;
        EXPECT_EQ(r.bus.sent.front().data[3], c.sent) << name;
        r.map.set(CP108_AVAILABLE_CURRENT, c.now);
        r.map.set(SHRMEM_SET_PENDING, 0);
        r.bus.inbox.push_back(VehicleFrame(0x102, {2, 0x90, 0x01, c.request, 0, 0x01, 55, 0}));
        r.io.Pass();
        EXPECT_EQ(r.map.get(SHRMEM_SET_I1), c.setPoint) << name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), c.follow ? 255 : 0) << name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0) << name;
        r.Run(100);
        r.bus.inbox.push_back(VehicleFrame(0x102, {2, 0x90, 0x01, c.request, 0, 0x01, 55, 0}));
        r.io.Pass();
        EXPECT_EQ(r.map.get(SHRMEM_SET_I1), c.nextSetPoint) << name;
    }
}

TEST(ChademoCanIo, SilentVehicleStopsTheSessionWithOneLine) {
    ChademoRig r;
    r.VehicleTalks();
    r.Run(3);
    r.Run(1000);
    EXPECT_FALSE(r.map.get(ALARM_CHADEMO_COMM));
    EXPECT_EQ(r.map.get(ChargerFlag) & kFramesLost, 0);
    r.Run(5);
    EXPECT_TRUE(r.map.get(ALARM_CHADEMO_COMM));
    EXPECT_EQ(r.map.get(SHRMEM_STOP_CHARGING), 12);
    EXPECT_TRUE(r.map.get(CHADEMO_ALARM_CAN_TIMEOUT));
    EXPECT_EQ(r.map.get(ChargerFlag) & kFramesLost, 0);   // 1100 ms not yet
    r.Run(5000);
    EXPECT_NE(r.map.get(ChargerFlag) & kFramesLost, 0);
    const std::string log = r.Log();
    EXPECT_EQ(Count(log, "[Corvane][01871][EVSE] Timeout error - CAN communication fault"), 1) << log;
    // The re-announce bit of code 13.
    EXPECT_EQ(r.map.bytes(SHRMEM_CHADEMO_ALARM_MEM)[1] & 0x02, 0x02);
}

TEST(ChademoCanIo, SilenceWithD1OffIsNoTimeoutAndStoppingShortensTheFrameLoss) {
    ChademoRig r;
    r.d1 = 0;
    r.VehicleTalks();
    r.Run(3);
    r.map.set(ChargerFlag, kStopping);
    r.Run(160);
    EXPECT_NE(r.map.get(ChargerFlag) & kFramesLost, 0);
    r.Run(2000);
    EXPECT_FALSE(r.map.get(ALARM_CHADEMO_COMM));
    EXPECT_EQ(r.map.get(SHRMEM_STOP_CHARGING), 0);
}

TEST(ChademoCanIo, LostFramesPauseSendingUnlessTheStopAfterATimeoutRuns) {
    ChademoRig r;
    r.VehicleTalks();
    r.Run(3);
    r.map.set(ChargerFlag, kTimeLimitComputed | kFramesComputed | kFramesLost);
    r.Run(500);
    EXPECT_TRUE(r.bus.sent.empty());
    r.map.set(SHRMEM_CHADEMO_STOPPING, 1);
    r.Run(500);
    EXPECT_FALSE(r.bus.sent.empty());
}

TEST(ChademoCanIo, OnlyStandardDataFramesOfEightBytesAreTheVehicles) {
    ChademoRig r;
    platform::CanFrame ext = VehicleFrame(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    ext.can_id |= platform::kCanExtendedFlag;
    platform::CanFrame remote = VehicleFrame(0x101, {});
    remote.can_id |= platform::kCanRemoteFlag;
    platform::CanFrame shortFrame = VehicleFrame(0x102, {2, 0x90});
    for (const auto& f : {ext, remote, shortFrame}) r.bus.inbox.push_back(f);
    r.Run(5);
    EXPECT_EQ(r.map.get(StartRecv), 0);
    EXPECT_EQ(r.map.bytes(EV100)[0], 0);
}

TEST(ChademoCanIo, VehicleFaultsGoToAlarmByte341AndAreLoggedOnce) {
    ChademoRig r;
    r.bus.inbox.push_back(VehicleFrame(0x102, {2, 0x90, 0x01, 0, 0x03, 0x04, 0, 0}));
    r.bus.inbox.push_back(VehicleFrame(0x102, {2, 0x90, 0x01, 0, 0x03, 0x04, 0, 0}));
    r.Run(300);
    EXPECT_EQ(r.map.get(SHRMEM_CHADEMO_EV_ALARM), 0x43);
    const std::string log = r.Log();
    EXPECT_EQ(Count(log, "[Corvane][01970][EV] Battery overvoltage; "), 1) << log;
    EXPECT_EQ(Count(log, "[Corvane][01970][EV] Battery undervoltage; "), 1) << log;
    EXPECT_EQ(Count(log, "[Corvane][01970][EV] Charging system error; "), 1) << log;
    EXPECT_LT(log.find("Battery overvoltage"), log.find("Battery undervoltage"));
}

}  // namespace

namespace {

// A charger frame that leaves late is this process's own stall and says so
// in one line; frames on their period, and a pause while the vehicle's
// frames are lost, say nothing. With the log queued (as Corvane runs) the
// line is written by the writer thread and the loop goes on meanwhile.
TEST(ChademoCanIo, LateChargerFramesAreLoggedByTheProcessThatSendsThem) {
    for (bool background : {false, true}) {
        ChademoRig r;
        if (background) common::QueueLogLines();
        r.VehicleTalks(2);
        r.Run(3);
        FramesComputed(r);
        for (int t = 0; t < 5; ++t) {
            r.VehicleTalks(2);
            r.Run(100);
        }
        r.clock.Advance(450);   // the process stood still
        r.VehicleTalks(2);
        r.Run(100);
        // The vehicle's frames lost: sending pauses, which is no lateness.
        OrByteAtomic(r.map, ChargerFlag, kFramesLost);
        r.Run(1000);
        SetBitsAtomic(r.map, Bits{ChargerFlag.offset, kFramesLost}, false);
        r.VehicleTalks(2);
        r.Run(100);
        std::string log;
        for (int i = 0; i < 200; ++i) {
            r.io.Pass();
            log = r.Log();
            if (log.find("late") != std::string::npos) break;
            usleep(5000);
        }
        const std::size_t first = log.find("[Corvane] Charger frames late: ");
        ASSERT_NE(first, std::string::npos) << background << log;
        EXPECT_EQ(log.find("late", first + 30), std::string::npos) << background << log;
        const int ms = std::atoi(log.c_str() + first + 31);
        EXPECT_GE(ms, 450) << log;
        EXPECT_LT(ms, 600) << log;
        platform::SetWriteQueue(0);
    }
}

}  // namespace

namespace {

// The CAN process of a session that energises the outlet, with the other
// programs of the power path played on the test clock: Pellion and the
// session stamp their progress on every pass unless they are held, and the
// scheduler's view of each is what the case says.
struct PowerPathRig : ChademoRig {
    PowerPathRig() : io(map, bus, log, [this] { return d1; }, true) {
        io.permit.watch.view = sched.Hook();
        sched.Set(kPellion, FakeScheduler::Mode::Sleeping);
        sched.Set(kSession, FakeScheduler::Mode::Sleeping);
        ClaimProgress(map, PELLION_PROGRESS, kPellion, clock.MonotonicMs());
        ClaimProgress(map, CORVANE_PROGRESS, kSession, clock.MonotonicMs());
        VehicleTalks();
        Run(3);
        map.set(ChargerFlag, kTimeLimitComputed | kFramesComputed | kFollowRequest);
        map.set(SHRMEM_GET_I1, 300);
        map.set(SHRMEM_RECTIFIER2_RELAY, 0x03);
        map.set(SHRMEM_CHADEMO_ENERGY, kEnergyAsked);
        map.set(CP109_STATUS, kCpEnergising | kCpLocked);
    }
    // `ms` of passes, the vehicle talking every 100 ms, the peers stamping
    // while they run.
    void Run(std::int64_t ms) {
        const std::int64_t end = clock.MonotonicMs() + ms;
        while (clock.MonotonicMs() < end) {
            if (clock.MonotonicMs() - lastTalk >= 100) VehicleTalks(), lastTalk = clock.MonotonicMs();
            if (pellionStamps) StampProgress(map, SHRMEM_PELLION_PROGRESS, clock.MonotonicMs());
            if (sessionStamps) StampProgress(map, SHRMEM_CORVANE_PROGRESS, clock.MonotonicMs());
            io.Pass();
        }
    }
    bool Acted() const { return map.get(SHRMEM_CHADEMO_ENERGY) == kEnergyLost; }

    static constexpr int kPellion = 101, kSession = 102;
    FakeScheduler sched{clock};
    bool pellionStamps = true, sessionStamps = true;
    std::int64_t lastTalk = 0;
    chademo::CanIo io;
};

// Each break of the permit under a charge, as the CAN process meets it: the
// session is lost for every program, the relay asked open, the set-points
// zeroed, requests no longer followed, the vehicle told of a charger
// malfunction, once the relay answers open 0x109 says no current flows;
// a peer only starved of the processor is excused up to kDeadMs, one that spins is not, and nothing
// acts for an outlet no session energises.
TEST(ChademoCanIo, ABrokenPermitEndsTheChargeFromTheCanProcess) {
    struct Case {
        const char* name;
        std::function<void(PowerPathRig&)> fault;
        std::int64_t within;   // ms after the fault; -1: never acts
        std::int64_t notBefore;
    };
    const Case cases[] = {
        {"Pellion stopped", [](PowerPathRig& r) { r.pellionStamps = false, r.sched.Set(PowerPathRig::kPellion, FakeScheduler::Mode::Stopped); },
         kProgressHangMs + 2, kProgressHangMs},
        {"Pellion killed", [](PowerPathRig& r) { r.pellionStamps = false, r.sched.Set(PowerPathRig::kPellion, FakeScheduler::Mode::Gone); },
         52, 0},
        {"session stopped", [](PowerPathRig& r) { r.sessionStamps = false, r.sched.Set(PowerPathRig::kSession, FakeScheduler::Mode::Stopped); },
         kProgressHangMs + 2, kProgressHangMs},
        {"session deadlocked", [](PowerPathRig& r) { r.sessionStamps = false; }, kProgressHangMs + 2, kProgressHangMs},
        {"Pellion starved", [](PowerPathRig& r) { r.pellionStamps = false, r.sched.Set(PowerPathRig::kPellion, FakeScheduler::Mode::Starved); },
         regmap::ProgressWatch::kDeadMs + 2, regmap::ProgressWatch::kDeadMs},
        {"Pellion spinning", [](PowerPathRig& r) { r.pellionStamps = false, r.sched.Set(PowerPathRig::kPellion, FakeScheduler::Mode::Spinning); },
         kProgressHangMs + 2, kProgressHangMs},
        {"emergency button", [](PowerPathRig& r) { r.map.set(SHRMEM_STOP_BUTTON, 0x08); }, 2, 0},
        {"modules owe an answer",
         [](PowerPathRig& r) { StampProgress(r.map, SHRMEM_MODULES_OWED, r.clock.MonotonicMs() - kModulesAnswerMs); }, 3, 0},
        {"no session energises",
         [](PowerPathRig& r) {
             r.map.set(SHRMEM_CHADEMO_ENERGY, kEnergyNone);
             r.pellionStamps = false, r.sched.Set(PowerPathRig::kPellion, FakeScheduler::Mode::Stopped);
         },
         -1, 0},
    };
    for (const Case& c : cases) {
        PowerPathRig r;
        r.Run(300);
        ASSERT_FALSE(r.Acted()) << c.name;
        const std::int64_t t0 = r.clock.MonotonicMs();
        c.fault(r);
        while (!r.Acted() && r.clock.MonotonicMs() - t0 < 3000) r.Run(1);
        const std::int64_t took = r.clock.MonotonicMs() - t0;
        if (c.within < 0) {
            EXPECT_FALSE(r.Acted()) << c.name;
            EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x03) << c.name;
            continue;
        }
        EXPECT_GE(took, c.notBefore) << c.name;
        EXPECT_LE(took, c.within) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_I1), 0) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255) << c.name;
        EXPECT_FALSE(r.map.get(ChargerFlag) & kFollowRequest) << c.name;
        EXPECT_EQ(r.map.get(CP109_STATUS) & (kCpEnergising | kCpMalfunction | kCpStopped),
                  kCpMalfunction | kCpStopped) << c.name;
        // Requests are no longer followed into the mailbox.
        r.map.set(SHRMEM_SET_PENDING, 0);
        r.bus.inbox.push_back(VehicleFrame(0x102, {2, 0x90, 0x01, 30, 0, 0x01, 55, 0}));
        r.Run(150);
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 0) << c.name;
        EXPECT_EQ(r.map.get(CP109_PRESENT_CURRENT), 30) << c.name;   // the relay has not answered yet
        r.map.set(SHRMEM_RECTIFIER2_RELAY, 0x00);                      // the station opened it
        r.bus.sent.clear();
        r.Run(150);
        ASSERT_GE(r.bus.sent.size(), 2u) << c.name;
        EXPECT_EQ(r.bus.sent[1].data[3], 0) << c.name;
        // A relay closed again for a lost session is asked open again.
        r.map.set(SHRMEM_RECTIFIER2_RELAY, 0x03);
        r.Run(5);
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80) << c.name;
        const std::string log = r.Log();
        EXPECT_NE(log.find("[Corvane] Energy permit broken ("), std::string::npos) << c.name << log;
    }
}

// A permit lost by one session is that session's: once a new one starts
// (the energy byte cleared and asked again), its own break is acted on
// again in full.
TEST(ChademoCanIo, EachBreakOfThePermitIsActedOn) {
    PowerPathRig r;
    r.Run(300);
    r.map.set(SHRMEM_STOP_BUTTON, 0x08);
    r.Run(5);
    ASSERT_TRUE(r.Acted());
    r.map.set(SHRMEM_STOP_BUTTON, 0);
    r.map.set(SHRMEM_CHADEMO_ENERGY, kEnergyNone);
    r.map.set(CP109_STATUS, kCpEnergising | kCpLocked);
    r.map.set(SHRMEM_RECTIFIER2_RELAY, 0x03);
    r.Run(5);
    r.map.set(SHRMEM_CHADEMO_ENERGY, kEnergyAsked);
    r.map.set(SHRMEM_SET_PENDING, 0);
    r.Run(100);
    EXPECT_FALSE(r.Acted());
    r.map.set(SHRMEM_STOP_BUTTON, 0x08);
    r.Run(5);
    EXPECT_TRUE(r.Acted());
    EXPECT_EQ(r.map.get(CP109_STATUS) & (kCpEnergising | kCpMalfunction), kCpMalfunction);
    EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255);
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80);
}

// Charger frames that do not leave (a full queue, a bus-off) while the
// vehicle's frames still arrive: the process cannot tell the vehicle
// anything, so it breaks the permit in the pass of the first failed write,
// not once a peer's timer sees the charge go wrong; before it, nothing.
TEST(ChademoCanIo, ChargerFramesThatDoNotLeaveBreakThePermitInThatPass) {
    PowerPathRig r;
    r.Run(300);
    ASSERT_FALSE(r.Acted());
    r.bus.refuse = true;
    // Up to the pass that sends: each pass sends when its period is due.
    const std::int64_t t0 = r.clock.MonotonicMs();
    while (!r.Acted() && r.clock.MonotonicMs() - t0 < 1000) r.Run(1);
    EXPECT_LE(r.clock.MonotonicMs() - t0, chademo::kSendPeriodMs + 2);
    EXPECT_TRUE(r.Acted());
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80);
    EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0);
    EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255);
    const std::string log = r.Log();
    EXPECT_NE(log.find("[Corvane] Energy permit broken (this process's frames do not leave)"), std::string::npos)
        << log;
}

// The CAN process's own stall: held off longer than the permit's bound, it
// could not vouch for the outlet and ends the charge on its return; a
// shorter stall (a loaded machine) is nothing.
TEST(ChademoCanIo, HeldOffPastThePermitsBoundItEndsTheCharge) {
    for (const std::int64_t held : {std::int64_t{300}, kProgressHangMs + 50}) {
        PowerPathRig r;
        r.Run(300);
        r.clock.Advance(held);
        StampProgress(r.map, SHRMEM_PELLION_PROGRESS, r.clock.MonotonicMs());
        StampProgress(r.map, SHRMEM_CORVANE_PROGRESS, r.clock.MonotonicMs());
        r.io.Pass();
        EXPECT_EQ(r.Acted(), held > kProgressHangMs) << held;
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), held > kProgressHangMs ? 0x80 : 0x03) << held;
    }
}

// The module manager lost (gone, or no longer stamping its progress) at any
// step of a session: the modules' values in the map are stale, the module
// communication alarm stands (a charger fault that stops the session) and
// one line says so; a manager that only starves is not lost.
TEST(ChademoCanIo, ALostModuleManagerRaisesTheModuleAlarm) {
    for (const FakeScheduler::Mode state : {FakeScheduler::Mode::Gone, FakeScheduler::Mode::Starved}) {
        PowerPathRig r;
        r.map.set(SHRMEM_CHADEMO_ENERGY, kEnergyNone);
        r.Run(300);
        r.pellionStamps = false;
        r.sched.Set(PowerPathRig::kPellion, state);
        r.Run(kProgressHangMs + 2 * chademo::kModulesCheckMs);
        const bool lost = state == FakeScheduler::Mode::Gone;
        EXPECT_EQ(r.map.get(ALARM_SMR_COMM), lost);
        EXPECT_EQ(r.Log().find("[Corvane] Pellion not running: the power modules' values are stale") !=
                      std::string::npos,
                  lost)
            << r.Log();
    }
}

}  // namespace
