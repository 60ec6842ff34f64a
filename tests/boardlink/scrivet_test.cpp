/*
 * Runs Scrivet's side of the CCS link against a simulated CCS board on a test clock, then checks
 * the main board's register map, the frames and the system log. Some tests go through LinkCycle;
 * others fill s.EVData by hand and call TakeStatusFrame, MirrorStatus or BuildEVSEData directly.
 * TakeStatusFrame waits for two agreeing frames before an arming or an alarm takes effect, while a
 * direct MirrorStatus call acts on one. Many map bytes are addressed by raw offset: 475 marks the
 * active outlet, 145 arms the set-point, 21545 holds the offered current. Map and log outlive a
 * loop's row, so rows that need a clean start reset them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "clock.h"
#include "fake_link_port.h"
#include "fake_scheduler.h"
#include "log_reader.h"
#include "regmap_chain.h"
#include "regmap_fields.h"
#include "scrivet.h"
#include "sim_slave.h"
#include "testroot.h"

using namespace boardlink;
using namespace regmap;

namespace {

// The members are built in declaration order and lean on each other: the scoped clock and the port
// take the clock, the map points into mem, and the slave hooks itself to the port. Keep that order
// when adding a member.
class ScrivetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ReadSystemLog opens this directory with an iterator that throws when it is missing, so
        // it has to exist even for a test that expects no log line at all.
        root.Make("/Storage/SystemLog");
        s.map = map;
        ModuleManagerRuns();
    }
    // The module manager runs beside Scrivet and the link has brought a
    // good frame, as the CCS outlet's permit asks: their stamps read fresh
    // at every moment of the test clock (stamped ahead of it: a stamp newer
    // than the look counts as just made) until the link's next good frame
    // stamps it as it comes.
    void ModuleManagerRuns() {
        // 100000000 ms is nearly 28 hours of test clock, far more than any silence played here, so
        // a test that does not care about the module manager never sees its stamp grow old.
        StampProgress(map, SHRMEM_PELLION_PROGRESS, clock.MonotonicMs() + 100000000);
        StampProgress(map, SHRMEM_CCS_LINK_PROGRESS, clock.MonotonicMs() + 100000000);
    }
    // A fresh Scrivet on an empty map, the module manager running.
    void StartOver() {
        // Zeroed in place: the map keeps a pointer to this buffer, so mem must not be resized or
        // replaced by a longer vector.
        std::fill(mem.begin(), mem.end(), 0);
        ModuleManagerRuns();
        // A new object drops what the last case left behind: the frame waiting for its
        // confirmation, the hold after a broken charge, the refusal count. It also drops the
        // scheduler hook, so JudgeOnTestScheduler has to come after StartOver, not before it.
        s = Scrivet{};
        s.map = map;
    }
    // Its hang verdict reads the test's scheduler, on which Scrivet itself
    // sleeps: on the machine's, the test's own waits for a processor would
    // excuse what it judges.
    void JudgeOnTestScheduler() {
        s.permit.watch.view = sched.Hook();
        // The test process itself is entered as sleeping, since Scrivet runs inside it and the
        // verdict looks at its own process too.
        sched.Add(getpid(), platform::OwnStartTime(), FakeScheduler::Mode::Sleeping);
    }
    // Returns everything logged since the directory was last emptied, over all rows of a loop.
    // Tests that count lines per row remove the directory and make it again.
    std::string Log() const { return ReadSystemLog(root.path()); }
    // The voltage sits high byte first in frame bytes 30 and 31, in steps of 0.1 V: 4000 becomes
    // 0x0F, 0xA0 and means 400.0 V.
    void SetFrameVoltage(std::uint16_t v) {
        s.EVData[30] = static_cast<std::uint8_t>(v >> 8);
        s.EVData[31] = static_cast<std::uint8_t>(v);
    }

    TestRoot root;
    platform::TestClock clock;
    platform::ScopedClock scoped{clock};
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kMapSize, 0);
    RegisterMap map{mem.data(), mem.size()};
    Scrivet s;
    FakeLinkPort port{clock};
    // Its answers come out of port.onWrite. A test that assigns a new handler without calling the
    // old one therefore silences the slave, and one that wants both wraps the old handler.
    SimSlave slave{port};
    // The module manager as a test plays it.
    FakeScheduler sched{clock};
    // While this is true, the permit test's afterRead hook refreshes the manager's progress stamp
    // after each read; a fault clears it to let the stamp age.
    bool pellionStamps = true;
    // Monotonic time in ms at which the hook brings the manager back by itself; -1 means it stays
    // as the fault left it.
    std::int64_t resumeAt = -1;
};

TEST_F(ScrivetTest, CycleCarriesStatusAndSetPointOverAndPresentValuesBack) {
    mem[475] = 1;
    map.set(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 398);
    mem[2196] = 57;
    mem[443] = 25;
    mem[2204] = 125;
    map.set(SHRMEM_AVAILABLE_POWER, 25000);  // the charge phase offers min(125, 100, 25000 / 403 = 62) A
    map.set(SHRMEM_SMR_AVAIL_CURRENT, 100);
    // With -1 in both OCPP limits neither takes part in the minimum, so the power quotient of 62 A
    // is what binds. The 50.0 A asked for below stays under it and arrives unclamped.
    map.set(SHRMEM_OCPP_CURRENT_LIMIT, -1);
    map.set(SHRMEM_OCPP_POWER_LIMIT, -1);
    mem[21608] = 255;
    slave.map.set(SHRMEM_CCS_PILOT_STATE, 4);
    slave.map.set(SHRMEM_CCS_EV_SOC, 55);
    slave.map.set(SHRMEM_CCS_EV_TARGET_VOLTAGE, 400);
    slave.map.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
    slave.map.set(SHRMEM_SET_I1, 500);
    slave.map.set(SHRMEM_SET_V1, 4000);
    slave.map.set(SHRMEM_SET_PENDING, 255);
    slave.map.set(SHRMEM_CCS_EVSE_ISOLATION, 1);
    slave.chunk = 5;  // every answer split across reads

    // Three cycles, because the first status frame is only remembered and the second one, agreeing
    // with it, is what reaches the map. The result is false as long as no firmware push is due.
    EXPECT_FALSE(LinkCycle(s, port, 3));
    EXPECT_EQ(mem[2160], 4);
    EXPECT_EQ(mem[2165], 55);
    EXPECT_EQ(map.get(SHRMEM_CCS_EV_TARGET_VOLTAGE), 400);
    EXPECT_EQ(map.get(SHRMEM_CCS_PLC_STATUS), 0x060A0000u);
    EXPECT_EQ(map.get(SHRMEM_SET_I1), 500);
    EXPECT_EQ(map.get(SHRMEM_SET_V1), 4000) << Log();
    EXPECT_EQ(mem[145], 255);
    EXPECT_EQ(slave.map.get(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE), 398);
    EXPECT_EQ(slave.mem[2196], 57);
    EXPECT_EQ(slave.mem[475], 1);
    // Three frames bring the same pilot state, but the line is written on the change alone.
    EXPECT_EQ(Count(Log(), "[Scrivet]SHRMEM_CCS_PILOT_STATE from 0 to 4"), 1) << Log();
}

TEST_F(ScrivetTest, LinkAlarmAfterSixtySecondsAndItsRecovery) {
    // Silent for 75 s, a stray three-byte answer meanwhile, then the CCS board answers.
    const std::int64_t t0 = clock.MonotonicMs();
    bool alarmSeen = false;
    slave.silent = true;
    // The init capture copies the slave's handler before the assignment replaces it, so inner is
    // the old handler and not this lambda calling itself.
    port.onWrite = [&, inner = port.onWrite](const std::vector<std::uint8_t>& b) {
        // Sampled at each write because the alarm has already been cleared again when LinkCycle
        // returns; looking only afterwards would miss it.
        alarmSeen = alarmSeen || map.get(ALARM_CCS_BOARD_COMM);
        slave.silent = clock.MonotonicMs() - t0 < 75000;
        if (slave.silent) port.Arrive({0x55, 0x00, 0x00}, 3);
        inner(b);
    };
    EXPECT_FALSE(LinkCycle(s, port, 1));
    EXPECT_TRUE(alarmSeen);
    EXPECT_FALSE(map.get(ALARM_CCS_BOARD_COMM));
    const std::string log = Log();
    EXPECT_EQ(Count(log, " - [Scrivet]HandShake:Communication between BA and CA is failure\n"), 1) << log;
    // The line shows the three bytes received and pads the dump with zeros to the eight bytes of a
    // command frame, while the length still says 3.
    EXPECT_EQ(Count(log, " - [Scrivet][158] BA and CA comm failed: RX len:3, Data:0x55 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"), 1)
        << log;
    EXPECT_EQ(Count(log, " - [Scrivet][1466] BA and CA communication failed recovery\n"), 1);
}

namespace {

// A line that babbles a byte every 2 ms until `quietAt`.
class BabblingPort : public FakeLinkPort {
public:
    BabblingPort(platform::TestClock& c, std::int64_t quietAt) : FakeLinkPort(c), clock_(c), quietAt_(quietAt) {}
    // Each read costs 2 ms and yields one byte whatever timeout was asked for, so code that waits
    // for the line to fall silent would never get there. A zero-length read goes to the base
    // class, as there is no room for a byte.
    ssize_t Read(std::uint8_t* buf, std::size_t len, int timeoutMs) override {
        if (clock_.MonotonicMs() >= quietAt_ || len == 0) return FakeLinkPort::Read(buf, len, timeoutMs);
        clock_.Advance(2);
        buf[0] = 0x13;
        return 1;
    }

private:
    platform::TestClock& clock_;
    // An absolute time on the monotonic clock, not a duration; from then on reads come from the
    // base class.
    std::int64_t quietAt_;
};

}  // namespace

TEST_F(ScrivetTest, LinkAlarmIsRaisedOnTimeOnALineThatNeverFallsSilent) {
    const std::int64_t t0 = clock.MonotonicMs();
    // Valid answers start to arrive after 100 s, but Read hands out only babble until 200 s, so
    // the hand-shake can end no sooner than that. The alarm has to rise while the noise still
    // runs.
    BabblingPort noisy(clock, t0 + 200000);
    std::int64_t alarmAt = -1;
    noisy.onWrite = [&](const std::vector<std::uint8_t>&) {
        // Keeps the first sighting only, as time since the start.
        if (alarmAt < 0 && map.get(ALARM_CCS_BOARD_COMM)) alarmAt = clock.MonotonicMs() - t0;
        if (clock.MonotonicMs() - t0 > 100000) noisy.Arrive({0x55, 0, 0, 0, 0, 0, 0, 0xAA});
    };
    HandShake(s, noisy);
    ASSERT_GE(alarmAt, 60000);
    // The alarm is noticed at the next write, not at the moment it rises, so the upper bound
    // leaves room for hand-shake rounds that straddle the minute.
    EXPECT_LE(alarmAt, 60000 + 2 * (kHandShakeReadMs + 1000) + 10000);
}

// A master that starts over says so with two hand-shakes answered in a row:
// the CCS board takes a single one for a command one bit on the line
// changed.
TEST_F(ScrivetTest, TheCycleStartsAfterTwoHandShakesAnsweredInARow) {
    // In "1011" the first answer is followed by a lost one and counts for nothing; the third and
    // fourth make the pair, so four are sent. "0101011" has lone answers at the second and fourth
    // and needs seven.
    const struct {
        const char* answers;  // per hand-shake: answered (1) or lost (0)
        int sent;
    } cases[] = {{"11", 2}, {"1011", 4}, {"0101011", 7}, {"00011", 5}};
    for (const auto& c : cases) {
        int n = 0;
        port.onWrite = [&](const std::vector<std::uint8_t>& b) {
            // The index moves only for a hand-shake command: && stops before n++ for other writes,
            // so n is also the number of hand-shakes sent.
            if (b.size() == 8 && b[1] == linkwire::kCmdHandShake && c.answers[n++] == '1') {
                port.Arrive({0x55, 0, 0, 0, 0, 0, 0, 0xAA}, 1);
            }
        };
        EXPECT_EQ(HandShake(s, port), 1);
        EXPECT_EQ(n, c.sent) << c.answers;
    }
}

TEST_F(ScrivetTest, NoAlarmWhenTheAnswerComesWithinSixtySeconds) {
    const std::int64_t t0 = clock.MonotonicMs();
    port.onWrite = [&, inner = port.onWrite](const std::vector<std::uint8_t>& b) {
        // 55 s of silence stays short of the 60 s after which the alarm is raised.
        slave.silent = clock.MonotonicMs() - t0 < 55000;
        inner(b);
    };
    EXPECT_FALSE(LinkCycle(s, port, 1));
    // Shows that the cycle really sat through the silence; without it the test would also pass if
    // the slave had answered at once.
    EXPECT_GE(clock.MonotonicMs() - t0, 55000);
    EXPECT_FALSE(map.get(ALARM_CCS_BOARD_COMM));
    // The failure, raw-data and recovery lines all contain this text, so one search rules out the
    // three of them.
    EXPECT_EQ(Log().find("BA and CA"), std::string::npos);
}

TEST_F(ScrivetTest, FailedStepsAreTriedAgainWithinTheLeaseThenRestartWithAHandShake) {
    // Saved before the first case replaces it. By the second case port.onWrite holds the first
    // case's counting wrapper, which must not be wrapped again.
    const auto slaveOnWrite = port.onWrite;
    struct Case {
        const char* line;
        std::function<void()> breakIt;
    };
    const Case cases[] = {
        {" - [Scrivet]SendEVSEData NG\n", [&] { port.onWrite = [&](const std::vector<std::uint8_t>& b) {
             if (b.size() == 8 && b[1] == 0) port.Arrive({0x55, 0, 0, 0, 0, 0, 0, 0xAA}, 1);
             if (b.size() == 8 && b[1] == 2) port.Arrive({0x55, 3, 0, 0, 0, 0, 0, 0xAA}, 1);  // wrong ack
         }; }},
        {" - [Scrivet]GetCCSData NG\n", [&] { port.onWrite = [&, inner = slaveOnWrite](const std::vector<std::uint8_t>& b) {
             // A status frame has 64 bytes, so 63 of them leave the read one short.
             if (b.size() == 8 && b[1] == 1) { port.Arrive(std::vector<std::uint8_t>(63, 0x55), 1); return; }  // short frame
             inner(b);
         }; }},
    };
    for (const auto& c : cases) {
        // Replaces the handler before anything is written. The old one refers to the previous
        // round's handShakes, which no longer exists.
        c.breakIt();
        int handShakes = 0;
        port.onWrite = [&, inner = port.onWrite](const std::vector<std::uint8_t>& b) {
            if (b.size() == 8 && b[1] == 0) ++handShakes;
            inner(b);
        };
        const std::int64_t t0 = clock.MonotonicMs();
        // Fifty cycles are far more than fit into the lease; the call comes back early, once the
        // lease is used up without a good status frame.
        EXPECT_FALSE(LinkCycle(s, port, 50));
        const std::int64_t took = clock.MonotonicMs() - t0;
        EXPECT_GE(Count(Log(), c.line), 3) << c.line << ": tried again, not back to the hand-shake";
        EXPECT_EQ(handShakes, 2) << c.line << ": only the pair that starts the cycle";
        EXPECT_GT(took, kChainLeaseMs) << c.line;
        // The lease can run out just after a step has begun, so the bound adds one status window,
        // one resynchronisation and 100 ms of slack.
        EXPECT_LE(took, kChainLeaseMs + kStatusWindowMs + kResyncMaxMs + 100) << c.line << ": the hand-shake once the lease is gone";
        // Empties the log so that the next case counts its own lines from zero.
        std::filesystem::remove_all(root.path() + "/Storage/SystemLog");
        root.Make("/Storage/SystemLog");
    }
    EXPECT_EQ(mem[2160], 0) << "nothing mirrored from a failed frame";
}

struct SettingsCase {
    const char* name;
    std::function<void(RegisterMap&)> setUp;
    // Put into the Scrivet's GFDSelfTest before the frame is built; 0 in the rows that are not
    // about the self-test.
    std::uint8_t gfdState;
    std::vector<std::pair<int, int>> expect;  // settings byte, value
};

TEST_F(ScrivetTest, SettingsFrameValues) {
    // The baseline of the charge-phase rows: 25000 W at 400 V with no OCPP limit. Rows change one
    // or two inputs of it to make another term the smallest.
    auto charging = [](RegisterMap& m) {
        m.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
        m.set(SHRMEM_AVAILABLE_POWER, 25000);
        m.set(mainb::SHRMEM_MAX_OUTPUT_CURRENT, 125);
        m.set(SHRMEM_OCPP_CURRENT_LIMIT, -1);
        m.set(SHRMEM_OCPP_POWER_LIMIT, -1);
        m.set(SHRMEM_SMR_AVAIL_CURRENT, 100);
        m.set(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 400);
        m.set(SHRMEM_CURRENT_CAP, 255);
    };
    const SettingsCase cases[] = {
        {"outside the charge phase", [](RegisterMap& m) {
             m.set(SHRMEM_MAX_OUTPUT_POWER, 30); m.set(mainb::SHRMEM_MAX_OUTPUT_CURRENT, 125);
             m.set(SHRMEM_CCS_PLC_STATUS, 0x06060000); m.set(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 0x0190);
             m.set(SHRMEM_CCS_EVSE_PRESENT_CURRENT, 12); m.set(SHRMEM_CCS_SELECTED, 1); m.set(mainb::SHRMEM_CCS_SETTING10, 10);
             m.set(mainb::SHRMEM_CCS_SETTING12, 12); m.set(mainb::SHRMEM_CCS_SETTING14, 14); m.set(SHRMEM_CCS_EVSE_ENERGY_TO_DELIVER, 80); },
         0, {{0, 0x55}, {1, 1}, {2, 30}, {3, 0x01}, {4, 0x90}, {5, 12}, {9, 80}, {10, 10}, {12, 12}, {13, 125}, {14, 14}, {15, 0xAA}}},
        {"charge phase: power quotient", charging, 0, {{2, 25}, {13, 61}}},
        {"charge phase: available current", [&](RegisterMap& m) { charging(m); m.set(SHRMEM_SMR_AVAIL_CURRENT, 40); }, 0, {{13, 40}}},
        {"charge phase: cap", [&](RegisterMap& m) { charging(m); m.set(SHRMEM_CURRENT_CAP, 33); }, 0, {{13, 33}}},
        {"charge phase: OCPP limits", [&](RegisterMap& m) { charging(m); m.set(SHRMEM_OCPP_POWER_LIMIT, 20999); m.set(SHRMEM_OCPP_CURRENT_LIMIT, 45); },
         0, {{2, 20}, {13, 45}}},
        {"charge phase: OCPP limits above the station's", [&](RegisterMap& m) { charging(m); m.set(SHRMEM_OCPP_POWER_LIMIT, 90000); m.set(SHRMEM_OCPP_CURRENT_LIMIT, 200); },
         0, {{2, 25}, {13, 61}}},
        {"charge phase: negative available current", [&](RegisterMap& m) { charging(m); m.set(SHRMEM_SMR_AVAIL_CURRENT, -5); }, 0, {{13, 0}}},
        {"GFD self-test holds the voltage back", charging, kGfdRunning, {{3, 0}, {4, 0}, {13, 100}}},
        {"stop input cleared while charging", [](RegisterMap& m) { m.set(SHRMEM_STOP_BUTTON, 0x02); m.set(SHRMEM_CHARGER_STATE, 1); }, 0, {{7, 0x00}, {11, 1}}},
        {"remote stop", [](RegisterMap& m) { m.set(SHRMEM_STOP_BUTTON, 0x02); m.set(SHRMEM_CHARGER_STATE, 1); m.set(SHRMEM_STOP_CHARGING, 6); }, 0, {{6, 6}, {7, 0x02}}},
        {"GFD stop", [](RegisterMap& m) { m.set(SHRMEM_STOP_CHARGING, 255); m.set(SHRMEM_STOP_BUTTON, 0x08); }, 0, {{6, 255}, {7, 0x0A}}},
        {"malfunction", [](RegisterMap& m) { m.set(ALARM_GFD, true); }, 0, {{8, 1}}},
    };
    for (const auto& c : cases) {
        std::fill(mem.begin(), mem.end(), 0);
        ModuleManagerRuns();
        c.setUp(map);
        map.set(SHRMEM_GFD_SELFTEST, 0x80);  // a running test is not answered yet
        s.GFDSelfTest = c.gfdState;
        // Starts the self-test's time at this moment; with an old start time the running test
        // would count as timed out.
        s.GFDSelfTestStartTime = common::MonotonicNow();
        BuildEVSEData(s);
        for (const auto& [byte, value] : c.expect) EXPECT_EQ(s.EVSEData[byte], value) << c.name << ", byte " << byte;
        // The two offers are also left in the map at 21544 and 21545. MirrorStatus later clamps
        // the requested current to 21545, so what was offered and what is enforced stay the same
        // number.
        EXPECT_EQ(mem[21544], s.EVSEData[2]) << c.name;
        EXPECT_EQ(mem[21545], s.EVSEData[13]) << c.name;
    }
}

TEST_F(ScrivetTest, VoltageSetPointIsClampedWithOneLinePerExcursion) {
    mem[475] = 1;
    mem[21545] = 200;
    const struct {
        std::uint16_t in, out;
    } steps[] = {{0, 0}, {499, 500}, {499, 500}, {5001, 5000}, {5001, 5000}, {499, 500}, {2000, 2000}, {1, 500}};
    for (const auto& st : steps) {
        SetFrameVoltage(st.in);
        MirrorStatus(s);
        EXPECT_EQ(map.get(SHRMEM_SET_V1), st.out) << st.in;
    }
    const std::string log = Log();
    // 49.9 V is logged on its first step, not on the repeat, and again after the trip above 500 V:
    // two lines. The last step, 0.1 V, comes after a value in range and so starts a new excursion
    // with its own line.
    EXPECT_EQ(Count(log, " - [Scrivet][380] Voltage command(49.9V) reaches lower limit(50V)\n"), 2) << log;
    EXPECT_EQ(Count(log, " - [Scrivet][380] Voltage command(0.1V) reaches lower limit(50V)\n"), 1);
    EXPECT_EQ(Count(log, " - [Scrivet][406] Voltage command(500.1V) reaches higher limit(500V)\n"), 1);
}

TEST_F(ScrivetTest, SetPointCopyRules) {
    s.EVData[1] = 4;      // pilot C
    // Bytes 23 and 24 are the top half of the status word: 0x06, 0x0A here is what 0x060A0000
    // carries in the link tests.
    s.EVData[23] = 0x06;  // in CurrentDemand
    s.EVData[24] = 0x0A;
    s.EVData[28] = 0x03;  // 80.0 A
    s.EVData[29] = 0x20;
    SetFrameVoltage(4000);
    s.EVData[32] = 255;

    // Stop request: voltage forced to 0, current (clamped to the 10 A
    // offered) and arming byte still copied.
    mem[475] = 1;
    mem[410] = 6;
    // The frame asks for 0x0320 = 800, or 80.0 A. The offer is in whole amperes, so 10 A becomes
    // 100 in the set-point's 0.1 A steps.
    mem[21545] = 10;
    MirrorStatus(s);
    EXPECT_EQ(map.get(SHRMEM_SET_V1), 0);
    EXPECT_EQ(map.get(SHRMEM_SET_I1), 100);
    EXPECT_EQ(mem[145], 255);
    // The same frame once more, to show that a lasting excess does not fill the log.
    MirrorStatus(s);
    EXPECT_EQ(Count(Log(), " - [Scrivet][448] Current command(80.0A) higher than available current(10A)\n"), 1) << "once";

    // Not the active outlet, or told not to take the set-point: nothing copied.
    for (auto setUp : {+[](std::vector<std::uint8_t>& m) { m[475] = 0; }, +[](std::vector<std::uint8_t>& m) { m[475] = 1; m[21547] = 2; }}) {
        // Clears the mailbox from byte 134 to 147, which holds current, voltage and arming byte,
        // so that whatever is copied shows against zeros.
        std::fill(mem.begin() + 134, mem.begin() + 148, 0);
        // The stop request is taken back, so a zero voltage below can only come from the outlet
        // rules under test.
        mem[410] = 0;
        setUp(mem);
        MirrorStatus(s);
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 0);
        EXPECT_EQ(map.get(SHRMEM_SET_I1), 0);
        EXPECT_EQ(mem[145], 0);
    }
}

TEST_F(ScrivetTest, StatusMirrorOfAlarmsVersionAndMac) {
    // 0x41 has bits set that the frame does not own. 0x08 from the frame makes 0x49, and 0x04 in
    // the second frame makes 0x45: the foreign bits survive both times.
    mem[321] = 0x41;
    mem[2215] = 0x77;
    s.EVData[33] = 0x08;
    s.EVData[34] = 1;
    s.EVData[35] = 1; s.EVData[36] = 3; s.EVData[37] = 0x0C; s.EVData[38] = 1;
    s.EVData[39] = 0x4E;
    s.EVData[42] = 0x11;
    s.EVData[44] = 1;
    s.EVData[45] = 0xAB;
    MirrorStatus(s);
    EXPECT_EQ(mem[321], 0x49) << "only bits 0x04 and 0x08 come from the frame";
    EXPECT_EQ(mem[2202], 1);
    EXPECT_EQ(std::vector<std::uint8_t>(mem.begin() + 517, mem.begin() + 521), (std::vector<std::uint8_t>{1, 3, 0x0C, 1}));
    EXPECT_EQ(mem[521], 0x4E);
    EXPECT_EQ(mem[21568], 0x11);
    EXPECT_EQ(mem[2214], 0) << "no MAC report asked for";
    EXPECT_EQ(mem[2215], 0x77) << "left untouched";

    // Byte 939 asks for the MAC report. Before this, the valid flag and address in the frame were
    // ignored, although they were already there.
    mem[939] = 1;
    // One frame ends the over-temperature and reports the broken sensor, so both lines carry the
    // same byte value, 4.
    s.EVData[33] = 0x04;
    MirrorStatus(s);
    EXPECT_EQ(mem[2214], 1);
    EXPECT_EQ(mem[2215], 0xAB);
    EXPECT_EQ(mem[321], 0x45);
    const std::string log = Log();
    EXPECT_EQ(Count(log, " - [Scrivet][487] CCS plug temp OTP: Byte33:8\n"), 1) << log;
    EXPECT_EQ(Count(log, " - [Scrivet][487] CCS plug temp OTP recovery: Byte33:4\n"), 1);
    EXPECT_EQ(Count(log, " - [Scrivet][507] CCS plug temp sensor broken; Byte33:4\n"), 1);
    EXPECT_EQ(Count(log, " - [Scrivet]SHRMEM_CCS_EV_PROXIMITY from 0 to 1\n"), 1);
}

TEST_F(ScrivetTest, StatusFrameBytesLandInTheirMainBoardBytes) {
    // Every frame byte a distinct value; where each one must land.
    for (std::size_t i = 1; i < s.EVData.size() - 1; ++i) s.EVData[i] = static_cast<std::uint8_t>(0x80 + i);
    s.EVData[33] = 0x0C;  // plug-temperature bits, checked on their own
    s.EVData[28] = 0x09;  // 0x099D = 246.1 A: within the 255 A offered, so not clamped
    mem[475] = 1;
    mem[21545] = 255;
    mem[939] = 1;
    // Bytes 30, 31 and 33 are missing on purpose: the voltage is clamped and the plug bits are
    // masked, so neither arrives as it was sent. They are checked separately below.
    const struct {
        std::size_t frameByte;
        std::uint32_t mapByte;
    } places[] = {
        {1, 2160},  {2, 2163},  {3, 2164},  {4, 2165},  {5, 2166},  {6, 2167},  {7, 2170},  {8, 2171},
        {9, 2172},  {10, 2173}, {11, 2186}, {12, 2189}, {13, 2190}, {14, 2191}, {15, 2184}, {16, 2185},
        {17, 2168}, {18, 2169}, {19, 2192}, {20, 2193}, {21, 2194}, {22, 2195}, {23, 2197}, {24, 2198},
        {25, 2199}, {26, 2200}, {27, 476},  {28, 134},  {29, 135},  {32, 145},  {34, 2202}, {35, 517},
        {36, 518},  {37, 519},  {38, 520},  {39, 521},  {40, 522},  {41, 2174}, {42, 21568}, {43, 21569},
        {44, 2214}, {45, 2215}, {46, 2216}, {47, 2217}, {48, 2218}, {49, 2219}, {50, 2220},
    };
    // The set-point with the pilot in C in CurrentDemand (no other state
    // takes energy), then every other byte.
    s.EVData[1] = 4;
    s.EVData[23] = 0x06;
    s.EVData[24] = 0x0A;
    MirrorStatus(s);
    s.EVData[23] = 0x80 + 23;
    s.EVData[24] = 0x80 + 24;
    // First pass: only the mailbox bytes below 150, which need a state that takes energy. That
    // state overwrites bytes 1, 23 and 24, so their own distinct values can be checked only in the
    // second pass.
    for (const auto& p : places) {
        if (p.mapByte < 150) {
            EXPECT_EQ(mem[p.mapByte], p.frameByte == 28 ? 0x09 : 0x80 + p.frameByte) << "frame byte " << p.frameByte;
        }
    }
    EXPECT_EQ(map.get(SHRMEM_SET_V1), 5000) << "0x9E9F clamped to 500.0 V";
    // Gives the pilot byte its distinct value back, 0x80 + 1.
    s.EVData[1] = 0x81;
    MirrorStatus(s);
    for (const auto& p : places) {
        if (p.mapByte >= 150) {
            EXPECT_EQ(mem[p.mapByte], 0x80 + p.frameByte) << "frame byte " << p.frameByte;
        }
    }
    EXPECT_EQ(map.get(SHRMEM_SET_V1), 0) << "withdrawn: pilot state 0x81 and status 0x9798 take no energy";
    EXPECT_EQ(mem[321], 0x0C);
}

TEST_F(ScrivetTest, EvMacIsPrintedOncePerValidReport) {
    mem[939] = 1;
    const std::uint8_t mac[] = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
    std::copy(std::begin(mac), std::end(mac), s.EVData.begin() + 45);
    // The address is printed when the flag goes from 0 to 1: at the first frame, not at the
    // second, and again at the fourth because the third took the flag back. That makes two.
    const std::uint8_t valid[] = {1, 1, 0, 1};
    std::string printed;
    for (std::uint8_t v : valid) {
        s.EVData[44] = v;
        ::testing::internal::CaptureStdout();
        MirrorStatus(s);
        printed += ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(Count(printed, "02:00:00:AB:CD:EF"), 2) << printed;
    EXPECT_EQ(std::vector<std::uint8_t>(mem.begin() + 2215, mem.begin() + 2221), std::vector<std::uint8_t>(std::begin(mac), std::end(mac)));
}

TEST_F(ScrivetTest, StatusWordChangesAreLoggedOnlyWithAVehicle) {
    mem[2202] = 1;         // disconnected
    // Proximity in the frame matches the map, so the vehicle stays disconnected and no change of
    // proximity gets in the way.
    s.EVData[34] = 1;
    s.EVData[23] = 0x01;   // phase byte changes
    MirrorStatus(s);
    EXPECT_EQ(Log().find("PLC_STATUS+0"), std::string::npos);
    s.EVData[1] = 2;       // pilot B1
    s.EVData[23] = 0x06;
    MirrorStatus(s);
    const std::string log = Log();
    // The old value is 0x1, although that change was never logged: without a vehicle the word is
    // still mirrored, only the line is left out.
    EXPECT_EQ(Count(log, " - [Scrivet]SHRMEM_CCS_PLC_STATUS+0 from 0x1 to 0x6\n"), 1) << log;
    // The second line gives the whole status word as it was before the change.
    EXPECT_EQ(Count(log, " - [Scrivet]SHRMEM_CCS_PLC_STATUS=0x1,0x0,0x0,0x0\n"), 1);
}

TEST_F(ScrivetTest, GfdSelfTestWalk) {
    const struct {
        const char* name;
        std::uint8_t answer;      // the detector's answer, 0x80 = none
        // 3001 ms is past the time the detector is given, 2000 ms is not; the other two rows
        // answer at once.
        std::int64_t waitMs;
        std::uint8_t endState;
    } cases[] = {
        {"fails", 1, 0, kGfdFailed},
        {"passes", 0, 0, kGfdDone},
        {"never answers", 0x80, 3001, kGfdFailed},
        {"still within its time", 0x80, 2000, kGfdRunning},
    };
    for (const auto& c : cases) {
        StartOver();
        mem[475] = 1;
        mem[21545] = 200;
        SetFrameVoltage(4000);
        s.EVData[28] = 0x01;
        // A new set-point on the active outlet is what asks for the self-test; it does not start
        // until the voltage is there.
        MirrorStatus(s);
        ASSERT_EQ(s.GFDSelfTest, kGfdRequested) << c.name;

        map.set(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 480);
        BuildEVSEData(s);
        EXPECT_EQ(s.GFDSelfTest, kGfdRequested) << "waits for 490 V";
        // Frame bytes 3 and 4 stay at 0 V until the test has passed, although the map already
        // reads 480 V.
        EXPECT_EQ(s.EVSEData[3] << 8 | s.EVSEData[4], 0);

        map.set(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 495);
        BuildEVSEData(s);
        // The request to the detector and "no answer yet" are the same value, 0x80. The rows
        // without an answer write it back and so change nothing.
        EXPECT_EQ(mem[108], 0x80);
        EXPECT_EQ(s.GFDSelfTest, kGfdRunning);

        mem[108] = c.answer;
        clock.SetWallSeconds(clock.WallSeconds() + 3600);  // calendar jumps do not count
        // Only the monotonic clock counts here. The hour added to the wall clock would otherwise
        // make the row that is still within its time fail as well.
        clock.Advance(c.waitMs);
        BuildEVSEData(s);
        EXPECT_EQ(s.GFDSelfTest, c.endState) << c.name;
        const bool failed = c.endState == kGfdFailed;
        EXPECT_EQ(map.get(ALARM_GFD_SELFTEST), failed) << c.name;
        // A failed test stops the charge with 255, writes a set-point of 0 V and 0 A, and arms it:
        // the modules act only on an armed set-point, so the switch-off needs 255 in byte 145 too.
        EXPECT_EQ(mem[410], failed ? 255 : 0) << c.name;
        if (failed) {
            EXPECT_EQ(map.get(SHRMEM_SET_V1), 0);
            EXPECT_EQ(map.get(SHRMEM_SET_I1), 0);
            EXPECT_EQ(mem[145], 255);
        }
        // A further frame after the verdict: the real 495 V goes out only when the test has
        // passed. Failed or still running, the CCS board keeps reading 0.
        BuildEVSEData(s);
        EXPECT_EQ(s.EVSEData[3] << 8 | s.EVSEData[4], c.endState == kGfdDone ? 495 : 0) << c.name;
    }
    // The log is kept over all rows, so this counts the rejected answer and the timeout together.
    EXPECT_EQ(Count(Log(), " - [Scrivet]:GFD self test NG\n"), 2);
}

TEST_F(ScrivetTest, GfdSelfTestRestartsOnPilotOrProximityChange) {
    for (int which = 0; which < 2; ++which) {
        s.GFDSelfTest = kGfdFailed;
        // With the outlet not active no set-point is copied, so no new self-test is asked for in
        // the same call.
        mem[475] = 0;
        // One input changes at a time: the pilot moves from 4 to 2 with proximity as the map has
        // it; the other round keeps the pilot and flips proximity.
        if (which == 0) { mem[2160] = 4; s.EVData[1] = 2; s.EVData[34] = mem[2202]; }
        else { s.EVData[1] = mem[2160]; s.EVData[34] = mem[2202] ^ 1; }
        MirrorStatus(s);
        EXPECT_EQ(s.GFDSelfTest, kGfdIdle) << which;
    }
}

TEST_F(ScrivetTest, InitialStatusBlockWritesEveryByteOfItsList) {
    // 0xEE rather than 0, so that a byte written as 0 can be told from one that was left alone.
    std::fill(mem.begin() + 2160, mem.begin() + 2221, 0xEE);
    map.set(SHRMEM_AVAILABLE_POWER, 30000);
    mem[452] = 90;
    InitCcsStatusBlock(map);
    // Indexed by map address, which is why it has 2221 entries though only the last 61 are
    // compared.
    std::vector<int> want(2221, 0);  // bytes 2160..2220; -1 = not written
    for (std::uint32_t b : {2161u, 2196u, 2203u, 2204u, 2205u, 2206u, 2207u, 2208u, 2209u, 2210u, 2211u, 2212u,
                            2213u, 2214u, 2187u, 2188u}) {
        want[b] = -1;
    }
    want[2175] = 1;
    want[2176] = 65;
    // 0x01F4 is the maximum of 500 V and 0x00C8 in bytes 2181 and 2182 the minimum of 200 V, each
    // high byte first. Byte 2183 is copied from 452.
    want[2177] = 30;
    want[2178] = 0x01;
    want[2179] = 0xF4;
    want[2180] = 2;
    want[2181] = 0x00;
    want[2182] = 0xC8;
    want[2183] = 90;
    want[2201] = 1;
    want[2202] = 1;
    for (std::uint32_t b = 2160; b <= 2220; ++b) {
        EXPECT_EQ(mem[b], want[b] < 0 ? 0xEE : want[b]) << "byte " << b;
    }
}

TEST_F(ScrivetTest, InitialStatusBlockFromAvailablePower) {
    const struct {
        std::uint16_t avail;
        // The current fits available power over 50, rounded down and held at 65: 3000 gives 60,
        // 3299 gives 65 and 3300 would give 66. The power is in whole kW, so 3299 is still 3.
        std::uint8_t maxCurrent, maxPower;
    } cases[] = {{3000, 60, 3}, {3299, 65, 3}, {3300, 65, 3}, {30000, 65, 30}};
    for (const auto& c : cases) {
        map.set(SHRMEM_AVAILABLE_POWER, c.avail);
        mem[452] = 90;
        // A leftover charge state, to show that the block clears it rather than keeping it.
        mem[2165] = 7;
        InitCcsStatusBlock(map);
        EXPECT_EQ(mem[2176], c.maxCurrent) << c.avail;
        EXPECT_EQ(mem[2177], c.maxPower) << c.avail;
        EXPECT_EQ(mem[2183], 90);
        EXPECT_EQ(mem[2165], 0);
        EXPECT_EQ(map.get(SHRMEM_CCS_EVSE_MAX_VOLTAGE), 500);
        EXPECT_EQ(map.get(SHRMEM_CCS_EVSE_MIN_VOLTAGE), 200);
        EXPECT_EQ(mem[2180], 2);
        EXPECT_EQ(mem[2202], 1);
    }
}

TEST_F(ScrivetTest, ChargerMalfunctionBits) {
    const Bits bits[] = {{316, 0x10}, {343, 0x02}, {313, 0x20}, {315, 0x80}, {323, 0x01}, {323, 0x04},
                         {323, 0x10}, {323, 0x40}, {324, 0x01}, {324, 0x04}};
    EXPECT_EQ(ChargerMalfun(map), 0);
    for (const Bits& b : bits) {
        // One bit at a time, cleared again afterwards, so each has to raise the malfunction by
        // itself.
        map.set(b, true);
        EXPECT_EQ(ChargerMalfun(map), 1) << b.offset << "/" << int(b.mask);
        map.set(b, false);
    }
    map.set(Bits{314, 0x80}, true);  // a pre-warning is not a malfunction
    map.set(Bits{323, 0x02}, true);
    EXPECT_EQ(ChargerMalfun(map), 0);
}

TEST_F(ScrivetTest, FirmwarePushRequestLeavesTheCycle) {
    mem[264] = 2;
    // True tells the caller to leave the cycle and run the push. With the outlet idle it does so
    // well before ten cycles are over.
    EXPECT_TRUE(LinkCycle(s, port, 10));
    FirmwarePush(s, port);
    // The request is cleared even though the push failed, so it is not started over and over; the
    // alarm is what remains.
    EXPECT_EQ(mem[264], 0);
    EXPECT_TRUE(map.get(ALARM_CCS_BOARD_UPDATE));
    EXPECT_EQ(Count(Log(), " - [Scrivet]Update Quorzel NG (transmission failed)\n"), 1);

    // Cleared by hand, so the check after the second push shows that a success raises nothing.
    map.set(ALARM_CCS_BOARD_UPDATE, false);
    // Stands in for the transfer; 1 is its result for success.
    s.updateCAImage = [](linkwire::LinkPort&) { return 1; };
    FirmwarePush(s, port);
    EXPECT_FALSE(map.get(ALARM_CCS_BOARD_UPDATE));
    EXPECT_EQ(Count(Log(), " - [Scrivet]Update Quorzel OK\n"), 1);
}

// A status frame as the CCS board sends it during a charge: pilot C, V2G
// CurrentDemand, 50.0 A at 400.0 V armed.
linkwire::EVDataFrame ChargingFrame() {
    // Value-initialised, so bytes not set here are zero. Tests change single bytes of this frame
    // and rely on the rest being accepted.
    linkwire::EVDataFrame f{};
    f[0] = 0x55;
    f[63] = 0xAA;
    f[1] = 4;
    f[12] = 1;
    f[23] = 0x06;
    f[24] = 0x0A;
    f[28] = 0x01;  // 50.0 A
    f[29] = 0xF4;
    f[30] = 0x0F;  // 400.0 V
    f[31] = 0xA0;
    f[32] = 255;
    f[41] = 1;
    return f;
}

TEST_F(ScrivetTest, StatusFrameWithAnImpossibleValueIsRefusedWhole) {
    mem[475] = 1;
    mem[21545] = 125;
    s.EVData = ChargingFrame();
    // Two agreeing frames arm the set-point first, so the map holds a live charge that a refused
    // frame could damage.
    ASSERT_TRUE(TakeStatusFrame(s));
    ASSERT_TRUE(TakeStatusFrame(s));
    map.set(SHRMEM_SET_PENDING, 0);  // taken by the modules
    // Several values sit right at the edge: 2551 is one step above 255.0 A and 5001 one above
    // 500.0 V. The others are far off, as 0x68E8 = 26856 is.
    const struct {
        std::size_t at;
        std::vector<std::uint8_t> bytes;
        const char* why;
    } cases[] = {
        {1, {211}, "pilot state 211"},
        {1, {8}, "pilot state 8"},
        {34, {2}, "proximity 2"},
        {32, {0x7F}, "set-point arming byte 127"},
        {28, {0x68, 0xE8}, "current set-point 26856"},
        {28, {0x09, 0xF7}, "current set-point 2551"},
        {30, {0xF0, 0xA0}, "voltage set-point 61600"},
        {30, {0x13, 0x89}, "voltage set-point 5001"},
        {23, {0x0C}, "status phase 12"},
        {26, {0x01}, "status result 1"},
        {3, {12}, "EV error code 12"},
        {12, {2}, "ReadyToCharge 2"},
        {41, {4}, "isolation status 4"},
        {44, {2}, "EV MAC valid flag 2"},
    };
    // Compared as a whole after each refusal, so a stray write to any byte is found and not only
    // one to the field under test.
    const std::vector<std::uint8_t> before = mem;
    unsigned refused = 0;
    for (const auto& c : cases) {
        // The same corrupted frame twice: agreeing frames confirm nothing impossible.
        for (int twice = 0; twice < 2; ++twice) {
            s.EVData = ChargingFrame();
            std::copy(c.bytes.begin(), c.bytes.end(), s.EVData.begin() + static_cast<std::ptrdiff_t>(c.at));
            ::testing::internal::CaptureStdout();
            EXPECT_FALSE(TakeStatusFrame(s)) << c.why;
            const std::string out = ::testing::internal::GetCapturedStdout();
            // The expected total is counted up inside the text itself, once for each frame: 14
            // rows sent twice end at 28.
            EXPECT_NE(out.find(std::string("Status frame refused (") + c.why + "), " + std::to_string(++refused) + " refused"),
                      std::string::npos) << out;
        }
        EXPECT_EQ(mem, before) << c.why << ": nothing of a refused frame reaches the map";
    }
    EXPECT_EQ(s.framesRefused, refused);

    // Through the link: a refused frame keeps the cycle going.
    slave.map.set(SHRMEM_CCS_PILOT_STATE, 9);
    EXPECT_FALSE(LinkCycle(s, port, 3));
    // Still the 4 from before the refused frames; the slave's 9 got nowhere.
    EXPECT_EQ(mem[2160], 4);
    // A refused frame arrived whole, so it is not logged as a failed step and does not use up
    // retries.
    EXPECT_EQ(Log().find("GetCCSData NG"), std::string::npos);
}

TEST_F(ScrivetTest, SetPointArmsOnlyWhenTwoFramesAgreeAndDisarmsAtOnce) {
    mem[475] = 1;
    mem[21545] = 100;
    struct Step {
        const char* what;
        std::uint16_t i, v;
        std::uint8_t arm;
        std::uint16_t wantI, wantV;
        std::uint8_t want145;
    };
    // Arming and changing need two frames in a row with the same set-point. Taking away does not:
    // a cleared arming byte or 0 V acts from a single frame, because waiting would keep power on
    // for longer.
    const Step steps[] = {
        {"first frame", 500, 4000, 255, 0, 0, 0},
        {"confirmed", 500, 4000, 255, 500, 4000, 255},
        {"taken by the modules", 0, 0, 0, 500, 4000, 0},  // (the stand-in for the modules clears 145)
        {"one frame changed on the line", 500, 3989, 255, 500, 4000, 0},
        {"back, but disagreeing with the frame before", 500, 4000, 255, 500, 4000, 0},
        {"agreeing again", 500, 4000, 255, 500, 4000, 255},
        {"a new set-point, once", 800, 4500, 255, 500, 4000, 255},
        {"the new set-point confirmed", 800, 4500, 255, 800, 4500, 255},
        {"disarmed at once", 800, 4500, 0, 800, 4500, 0},
        {"armed again after two frames", 800, 4500, 255, 800, 4500, 0},
        {"", 800, 4500, 255, 800, 4500, 255},
        {"switched off at once", 800, 0, 255, 0, 0, 255},
        {"more current than offered, once", 1500, 4000, 255, 0, 0, 255},
        {"clamped to the 100 A offered", 1500, 4000, 255, 1000, 4000, 255},
    };
    for (const Step& st : steps) {
        // This row sends no frame. It clears the arming byte as the modules do when they take a
        // set-point, so that a later arming is visible.
        if (std::string(st.what) == "taken by the modules") {
            mem[145] = 0;
            continue;
        }
        s.EVData = ChargingFrame();
        s.EVData[28] = static_cast<std::uint8_t>(st.i >> 8);
        s.EVData[29] = static_cast<std::uint8_t>(st.i);
        SetFrameVoltage(st.v);
        s.EVData[32] = st.arm;
        ASSERT_TRUE(TakeStatusFrame(s)) << st.what;
        EXPECT_EQ(map.get(SHRMEM_SET_I1), st.wantI) << st.what;
        EXPECT_EQ(map.get(SHRMEM_SET_V1), st.wantV) << st.what;
        EXPECT_EQ(mem[145], st.want145) << st.what;
    }
    // The excess is logged when the confirmed set-point is clamped, not for the single frame
    // before it.
    EXPECT_EQ(Count(Log(), " - [Scrivet][448] Current command(150.0A) higher than available current(100A)\n"), 1) << Log();
}

TEST_F(ScrivetTest, AChargeTheChainBrokeUnderIsNeverArmedAgainByAFrame) {
    // The frames of a charge in CurrentDemand, as the CCS board sends them.
    const linkwire::EVDataFrame armed = ChargingFrame();  // 50.0 A at 400.0 V, armed
    linkwire::EVDataFrame off = armed;  // the CCS board's switch-off in a broken session
    // Current and voltage go to zero while byte 32 stays 255: an armed set-point of 0 V, which is
    // how the board switches off. Pilot and status word still say that the charge runs.
    for (std::size_t at : {11, 12, 15, 16, 28, 29, 30, 31}) off[at] = 0;
    linkwire::EVDataFrame disarmed = armed;
    disarmed[32] = 0;
    linkwire::EVDataFrame over = off;  // the session over: standby, vehicle in B
    over[1] = 3;
    // The session counts as ended with phase 0x0B in the status word, and here with the pilot out
    // of C.
    over[23] = 0x0B;
    over[24] = 0;
    linkwire::EVDataFrame fresh = armed;  // a new charge: 80.0 A at 380.0 V
    // 0x0320 is 80.0 A and 0x0ED8 is 380.0 V, both different from the old charge, so a set-point
    // that is armed shows which charge it came from.
    fresh[28] = 0x03;
    fresh[29] = 0x20;
    fresh[30] = 0x0E;
    fresh[31] = 0xD8;
    linkwire::EVDataFrame powerDelivery = armed;  // the same set-point one step earlier
    // Same set-point, but the status word is one step before CurrentDemand. Agreement on the
    // set-point alone must not pass for a new charge.
    powerDelivery[24] = 0x09;
    linkwire::EVDataFrame pilotB = armed;
    pilotB[1] = 3;
    linkwire::EVDataFrame disarmedB = disarmed;
    disarmedB[1] = 3;
    linkwire::EVDataFrame overDisarmed = over;  // over, the set-point left behind disarmed
    std::copy(armed.begin() + 28, armed.begin() + 32, overDisarmed.begin() + 28);
    overDisarmed[32] = 0;

    // Each row: whether the chain broke first (BreakChain: a lapsed link, a
    // start or a resume), then frame after frame with the voltage the modules
    // run after it (0.1 V; they take each armed set-point).
    struct Row {
        const char* what;
        bool broken;
        std::vector<std::pair<const linkwire::EVDataFrame*, int>> frames;
    };
    // After a break, two agreeing frames of a finished session lift the hold: off, over, over,
    // then fresh twice gives 3800. A single over frame is not enough, since noise could have made
    // it, and the armed frames behind it stay without effect.
    const Row rows[] = {
        {"two old armed frames replayed after the break", true, {{&armed, 0}, {&armed, 0}}},
        {"the CCS board's switch-off all through the broken session, then two replayed", true,
         {{&off, 0}, {&off, 0}, {&off, 0}, {&armed, 0}, {&armed, 0}, {&armed, 0}}},
        {"disarmed frames in the broken session, then two replayed", true,
         {{&disarmed, 0}, {&disarmed, 0}, {&armed, 0}, {&armed, 0}}},
        {"one frame saying the session is over (changed on the line)", true,
         {{&off, 0}, {&over, 0}, {&armed, 0}, {&armed, 0}}},
        {"a start under a running session: the set-point agrees before the status word", true,
         {{&powerDelivery, 0}, {&armed, 0}, {&armed, 0}, {&armed, 0}}},
        {"the broken session ends, then a new charge arms", true,
         {{&off, 0}, {&over, 0}, {&over, 0}, {&fresh, 0}, {&fresh, 3800}}},
        {"the pilot leaves C under a live set-point: off, and off for the rest of the session", false,
         {{&armed, 0}, {&armed, 4000}, {&pilotB, 4000}, {&pilotB, 0}, {&armed, 0}, {&armed, 0},
          {&over, 0}, {&over, 0}, {&armed, 0}, {&armed, 4000}}},
        {"the CCS board disarms, then the pilot leaves C: the set-point the modules run goes", false,
         {{&armed, 0}, {&armed, 4000}, {&disarmed, 4000}, {&disarmed, 4000}, {&disarmedB, 4000}, {&disarmedB, 0},
          {&disarmed, 0}, {&disarmed, 0}}},
        // What a replay can still do: after a session's end (a real one, or
        // frames of one replayed), two old armed frames arm until the next
        // real frame, whose switch-off acts at once, or until two real frames
        // agree on anything else.
        {"a normal end, then two old armed frames replayed", false,
         {{&armed, 0}, {&armed, 4000}, {&over, 0}, {&over, 0}, {&armed, 0}, {&armed, 4000}, {&over, 0}}},
        {"a normal end that leaves a set-point disarmed, then two old armed frames replayed", false,
         {{&armed, 0}, {&armed, 4000}, {&overDisarmed, 4000}, {&overDisarmed, 0}, {&armed, 0}, {&armed, 4000},
          {&overDisarmed, 4000}, {&overDisarmed, 0}}},
        {"the break, then a session's end and two armed frames, all replayed", true,
         {{&over, 0}, {&over, 0}, {&armed, 0}, {&armed, 4000}, {&off, 0}}},
    };
    for (const Row& r : rows) {
        StartOver();
        mem[475] = 1;
        mem[21545] = 125;
        int running = 0;  // what the modules run
        // Plays the modules: an armed set-point is taken over and disarmed, an unarmed one is
        // ignored. So running changes only through an arming, and a withdrawal reaches it as an
        // armed 0 V.
        auto modules = [&] {
            if (mem[145] != 255) return;
            running = map.get(SHRMEM_SET_V1);
            mem[145] = 0;
        };
        if (r.broken) {
            // A charge runs, then the chain breaks under it.
            for (int k = 0; k < 2; ++k) {
                s.EVData = armed;
                ASSERT_TRUE(TakeStatusFrame(s));
                modules();
            }
            ASSERT_EQ(running, 4000) << r.what;
            // Called directly, without waiting for a lapsed lease; the frames that follow are then
            // judged against a charge known to be broken.
            BreakChain(s, "test");
            modules();
            ASSERT_EQ(running, 0) << r.what;
        }
        for (std::size_t k = 0; k < r.frames.size(); ++k) {
            s.EVData = *r.frames[k].first;
            ASSERT_TRUE(TakeStatusFrame(s)) << r.what;
            // After each frame, so the row's number is what the modules run at that point and not
            // just what stands in the mailbox.
            modules();
            EXPECT_EQ(running, r.frames[k].second) << r.what << ", frame " << k;
        }
    }
}

TEST_F(ScrivetTest, AlarmAndSessionBytesFollowWhenTwoFramesAgree) {
    // Each row: the frame byte, its values frame after frame and what the
    // main board holds after each (its own byte, or one alarm bit).
    struct Row {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> frames;
        // Read after each frame from the map, since the rows end up in different places: a whole
        // byte or one alarm bit.
        std::function<int()> held;
        std::vector<int> want;
    };
    // The plug bits are compared apart from the rest of byte 33: 0x48 and 0x18 differ, yet both
    // have 0x08 and raise the alarm. It falls with 0x84, the second frame without that bit. Byte
    // 42 is different: 0x96 and 0xB4 share bits and still raise nothing.
    const Row rows[] = {
        {"plug over-temperature", 33, {0x08, 0x00, 0x08, 0x08, 0x00, 0x08, 0x00, 0x00},
         [&] { return int(map.get(ALARM_CONNECTOR_OTP)); }, {0, 0, 0, 1, 1, 1, 1, 0}},
        {"pilot line broken", 42, {0x10, 0x10, 0x00, 0x10, 0x00, 0x00},
         [&] { return int(mem[21568]); }, {0, 0x10, 0x10, 0x10, 0x10, 0}},
        // A noisy line changes the byte in two frames, each its own way:
        // the bits both changes set raise nothing.
        {"alarm byte changed twice on the line", 42, {0x96, 0xB4, 0x00, 0x9C, 0x14, 0x00, 0x00},
         [&] { return int(mem[21568]); }, {0, 0, 0, 0, 0, 0, 0}},
        {"plug alarm bits beside others that change", 33, {0x48, 0x18, 0x28, 0x04, 0x84},
         [&] { return int(map.get(ALARM_CONNECTOR_OTP)); }, {0, 1, 1, 1, 0}},
        {"pilot state", 1, {4, 4, 1, 4, 1, 1},
         [&] { return int(mem[2160]); }, {0, 4, 4, 4, 4, 1}},
        {"proximity", 34, {0, 0, 1, 0, 1, 1},
         [&] { return int(mem[2202]); }, {9, 0, 0, 0, 0, 1}},
        {"status phase", 23, {6, 6, 0x0A, 6, 6},
         [&] { return int(mem[2197]); }, {0, 6, 6, 6, 6}},
    };
    for (const Row& r : rows) {
        StartOver();
        mem[2202] = 9;  // a value no frame brings
        for (std::size_t k = 0; k < r.frames.size(); ++k) {
            // Built anew for each frame, so the byte under test is the only one that can disagree
            // with the frame before.
            s.EVData = ChargingFrame();
            s.EVData[r.at] = r.frames[k];
            ASSERT_TRUE(TakeStatusFrame(s));
            EXPECT_EQ(r.held(), r.want[k]) << r.what << ", frame " << k;
        }
    }
    EXPECT_EQ(Count(Log(), "[Scrivet][487] CCS plug temp OTP: Byte33:8\n"), 1) << Log();
}

TEST_F(ScrivetTest, AFrameFromBeforeAHandShakeConfirmsNothing) {
    mem[475] = 1;
    mem[21545] = 100;
    slave.map.set(SHRMEM_CCS_PILOT_STATE, 4);
    // Each LinkCycle call begins with a hand-shake, and that drops the frame waiting to be
    // confirmed. Two calls of one cycle therefore bring two equal frames but no pair; the last
    // call brings two in one run.
    EXPECT_FALSE(LinkCycle(s, port, 1));
    EXPECT_EQ(mem[2160], 0) << "one frame";
    EXPECT_FALSE(LinkCycle(s, port, 1));
    EXPECT_EQ(mem[2160], 0) << "one frame after a hand-shake: the frame before it does not count";
    EXPECT_FALSE(LinkCycle(s, port, 2));
    EXPECT_EQ(mem[2160], 4);
}

TEST_F(ScrivetTest, SettingsFrameCarriesOnlyTheStopInputsTheCcsBoardKnows) {
    mem[412] = 0xFF;
    BuildEVSEData(s);
    // Of the eight input bits set, only 0x02 and 0x08 get into the frame; the rest are masked out.
    EXPECT_EQ(s.EVSEData[7], 0x0A);
    EXPECT_EQ(linkwire::EVSEDataFault(s.EVSEData), "");
}

}  // namespace

TEST_F(ScrivetTest, ASilentLinkWithdrawsTheSetPointAndRaisesItsAlarmWithinASecond) {
    mem[475] = 1;
    mem[2204] = 125;
    // This slave is only a pattern here. Its map is copied into the slaves that answer on each
    // round's own line.
    slave.map.set(SHRMEM_CCS_PILOT_STATE, 4);
    slave.map.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
    slave.map.set(SHRMEM_CCS_EVSE_ISOLATION, 1);
    slave.map.set(SHRMEM_SET_I1, 1000);
    slave.map.set(SHRMEM_SET_V1, 4000);
    slave.map.set(SHRMEM_SET_PENDING, 255);

    // Each way the link goes bad mid-charge: the CCS board falls silent, or
    // it answers only with frames that are refused.
    for (const bool silent : {true, false}) {
        const char* what = silent ? "silent" : "refused frames only";
        StartOver();
        JudgeOnTestScheduler();
        mem[475] = 1;
        mem[2204] = 125;
        // A line of its own for each round, so the hooks of one way to fail are gone before the
        // next begins.
        FakeLinkPort line(clock);
        SimSlave answering(line);
        // After every read: when the mailbox was first withdrawn and the alarm first rose.
        std::int64_t withdrawnAt = -1, alarmAt = -1;
        line.afterRead = [&] {
            // Takes the time the read began, so the wait inside that read is not counted as delay.
            // The alarm is timed in the same way, and the two can be compared exactly.
            if (withdrawnAt < 0 && map.get(SHRMEM_SET_V1) == 0 && map.get(SHRMEM_SET_I1) == 0) withdrawnAt = line.readStartedAt;
            if (alarmAt < 0 && map.get(ALARM_CCS_BOARD_COMM)) alarmAt = line.readStartedAt;
        };
        std::copy(slave.mem.begin(), slave.mem.end(), answering.mem.begin());
        ASSERT_FALSE(LinkCycle(s, line, 3)) << what;
        ASSERT_EQ(map.get(SHRMEM_SET_V1), 4000) << what;
        const std::int64_t lastGood = s.lastGoodStatusMs;
        ASSERT_GE(lastGood, 0);
        // Before the first arming the mailbox was empty too, so the hook has already recorded a
        // withdrawal; it is forgotten here, or the real one would never be noted.
        withdrawnAt = alarmAt = -1;

        if (silent) {
            // Quiet from the first settings command after the hand-shake on.
            line.onWrite = [&, inner = line.onWrite](const std::vector<std::uint8_t>& b) {
                // The hand-shake is still answered, so what runs out is the lease on status frames
                // and not the 60 s of an unanswered hand-shake.
                if (b.size() == 8 && b[1] == linkwire::kCmdSettings) answering.silent = true;
                inner(b);
            };
            EXPECT_FALSE(LinkCycle(s, line, 5)) << what;  // the settings command is never acknowledged
        } else {
            // Pilot state 211 is out of range, so each frame arrives in time and is refused.
            // Traffic alone must not renew the lease.
            answering.map.set(SHRMEM_CCS_PILOT_STATE, 211);
            ::testing::internal::CaptureStdout();
            EXPECT_FALSE(LinkCycle(s, line, 300)) << what;
            ::testing::internal::GetCapturedStdout();
        }
        ASSERT_GE(withdrawnAt, 0) << what;
        EXPECT_GT(withdrawnAt - lastGood, kChainLeaseMs) << what;
        EXPECT_LE(withdrawnAt - lastGood, kChainLeaseMs + 40) << what;
        // Both happen in the same look at the link, so no reader sees a withdrawn set-point
        // without its alarm, or the other way round.
        EXPECT_EQ(alarmAt, withdrawnAt) << what;
        EXPECT_EQ(mem[145], 255) << what << ": the 0-V set-point is armed as the switch-off";
        EXPECT_EQ(Count(Log(), "[Scrivet] No good status frame for " + std::to_string(kChainLeaseMs) + " ms: CCS link lost, set-point withdrawn\n"), 1) << what;

        // Back: the charge the link broke under is over. Its set-point is
        // not armed again, however many frames agree on it; the alarm stays
        // up until it has been seen (kLinkAlarmHoldMs) with the link back.
        line.onWrite = [&](const std::vector<std::uint8_t>&) {};
        SimSlave again(line);
        std::copy(slave.mem.begin(), slave.mem.end(), again.mem.begin());
        // The modules have taken the switch-off, so a later 255 here would be a new arming.
        mem[145] = 0;
        EXPECT_FALSE(LinkCycle(s, line, 4));
        // The round of refused frames may already have lasted longer than the hold, so the alarm
        // is checked only while the hold still runs.
        if (clock.MonotonicMs() - alarmAt < kLinkAlarmHoldMs) {
            EXPECT_TRUE(map.get(ALARM_CCS_BOARD_COMM)) << what << ": a lapse's alarm is up long enough to be read";
        } else {
            EXPECT_FALSE(silent) << "the silent link comes back within the alarm's hold";
        }
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 0) << what;
        EXPECT_EQ(mem[145], 0) << what;
        const std::int64_t backAt = clock.MonotonicMs();
        // Stops after twice the hold, so an alarm that never clears fails the check below instead
        // of hanging the test.
        while (map.get(ALARM_CCS_BOARD_COMM) && clock.MonotonicMs() - backAt < 2 * kLinkAlarmHoldMs) {
            clock.Advance(40);
            EXPECT_FALSE(LinkCycle(s, line, 1));
        }
        EXPECT_FALSE(map.get(ALARM_CCS_BOARD_COMM)) << what;
        EXPECT_GE(clock.MonotonicMs() - alarmAt, kLinkAlarmHoldMs) << what;
        EXPECT_EQ(Count(Log(), "[Scrivet][1466] BA and CA communication failed recovery\n"), 1) << what;
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 0) << what;
        // The CCS board's set-point off, then on again, in the session the
        // link broke under: nothing is armed.
        again.map.set(SHRMEM_SET_V1, 0);
        EXPECT_FALSE(LinkCycle(s, line, 2));
        again.map.set(SHRMEM_SET_V1, 4000);
        EXPECT_FALSE(LinkCycle(s, line, 2));
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 0) << what;
        // A new charge: the CCS board ended the session, then armed again.
        again.map.set(SHRMEM_SET_V1, 0);
        again.map.set(SHRMEM_CCS_PLC_STATUS, 0x0B000000);
        // The phase 0x0B has to be seen in two agreeing frames before the hold on the broken
        // charge is lifted. The pilot stays in C throughout: the status word alone ends the
        // session here.
        EXPECT_FALSE(LinkCycle(s, line, 3));
        again.map.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
        EXPECT_FALSE(LinkCycle(s, line, 2));
        again.map.set(SHRMEM_SET_V1, 4000);
        EXPECT_FALSE(LinkCycle(s, line, 2));
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 4000) << what;
        EXPECT_EQ(mem[145], 255) << what;
        std::filesystem::remove_all(root.path() + "/Storage/SystemLog");
        root.Make("/Storage/SystemLog");
    }
}

// The CCS outlet's energy permit as Scrivet checks it under a charge, each
// of the main board's inputs broken in turn: the module manager stopped,
// killed, spinning or starved, the modules owing an answer, the emergency
// button. Within its bound the set-point is withdrawn (the switch-off
// armed), the CCS relay asked open, the charge's energy lost and the CCS
// board told through the settings frames (its stop input, 412 bit 3); that
// charge is never armed again, however its frames agree, until the CCS
// board has ended its session; then a new one charges.
TEST_F(ScrivetTest, ABrokenCcsPermitWithdrawsTheSetPointAndTellsTheCcsBoard) {
    using M = FakeScheduler::Mode;
    // A process number that exists only in the test's scheduler; no real process is looked at.
    constexpr int kPellion = 301;
    struct Case {
        const char* name;
        std::function<void()> fault;
        // Bounds for the withdrawal. The lower one matters as well: acting too early would break
        // charges over a short stall.
        std::int64_t notBefore, within;   // ms from the fault; -1: the charge goes on
        const char* why;
    };
    auto pellion = [this](M mode) {
        return [this, mode] { pellionStamps = false, sched.Set(kPellion, mode); };
    };
    // A killed process is found at the next look at whether it still exists, so its bound is
    // short. A stopped or spinning one must first outlast kProgressHangMs, and a starved one is
    // given until kDeadMs since it cannot help being late. The last row starves for 500 ms only
    // and must not end the charge.
    const Case cases[] = {
        {"Pellion stopped", pellion(M::Stopped), kProgressHangMs, kProgressHangMs + 40, "Pellion makes no progress"},
        {"Pellion killed", pellion(M::Gone), 0, ProgressWatch::kGoneCheckMs + 40, "Pellion makes no progress"},
        {"Pellion spinning", pellion(M::Spinning), kProgressHangMs, kProgressHangMs + 40, "Pellion makes no progress"},
        {"Pellion starved", pellion(M::Starved), ProgressWatch::kDeadMs, ProgressWatch::kDeadMs + 40,
         "Pellion makes no progress"},
        {"the modules owe an answer",
         [this] { StampProgress(map, SHRMEM_MODULES_OWED, clock.MonotonicMs()); }, kModulesAnswerMs,
         kModulesAnswerMs + 40, "the modules do not answer"},
        {"the emergency button", [this] { map.set(SHRMEM_STOP_BUTTON, 0x08); }, 0, 40, "emergency stop"},
        {"Pellion starved 500 ms",
         [this] {
             pellionStamps = false, sched.Set(kPellion, M::Starved);
             resumeAt = clock.MonotonicMs() + 500;
         },
         0, -1, nullptr},
    };
    for (const Case& c : cases) {
        std::fill(mem.begin(), mem.end(), 0);
        std::fill(slave.mem.begin(), slave.mem.end(), 0);
        // StartOver is not used, because its stamps lie far ahead of the clock and a manager that
        // stopped would still look fresh. Here the stamps are real ones.
        s = Scrivet{};
        s.map = map;
        JudgeOnTestScheduler();
        mem[475] = 1;
        mem[2204] = 125;
        mem[21608] = 255;
        map.set(SHRMEM_AVAILABLE_POWER, 60000);
        map.set(SHRMEM_SMR_AVAIL_CURRENT, 125);
        map.set(SHRMEM_OCPP_CURRENT_LIMIT, -1);
        map.set(SHRMEM_OCPP_POWER_LIMIT, -1);
        map.set(SHRMEM_RECTIFIER1_RELAY, 0x03);
        pellionStamps = true;
        resumeAt = -1;
        // Gives the process number a fresh life, as an earlier row may have left it stopped or
        // gone; the claim then records the start time that belongs to it.
        sched.Reuse(kPellion, M::Sleeping);
        ClaimProgress(map, PELLION_PROGRESS, kPellion, clock.MonotonicMs(), sched.Start(kPellion));
        slave.map.set(SHRMEM_CCS_PILOT_STATE, 4);
        slave.map.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
        slave.map.set(SHRMEM_CCS_EVSE_ISOLATION, 1);
        slave.map.set(SHRMEM_SET_I1, 500);
        slave.map.set(SHRMEM_SET_V1, 4000);
        slave.map.set(SHRMEM_SET_PENDING, 255);
        std::int64_t withdrawnAt = -1;
        // Runs after each read on the line and so plays the manager in step with the test clock:
        // it resumes when due, stamps if it is alive, and looks for the withdrawal.
        port.afterRead = [&] {
            if (resumeAt >= 0 && clock.MonotonicMs() >= resumeAt) pellionStamps = true, sched.Set(kPellion, M::Sleeping);
            if (pellionStamps) StampProgress(map, SHRMEM_PELLION_PROGRESS, clock.MonotonicMs());
            // Asks for the arming byte too, so the empty mailbox before the first arming does not
            // count as a withdrawal.
            if (withdrawnAt < 0 && map.get(SHRMEM_SET_V1) == 0 && mem[145] == 255) withdrawnAt = port.readStartedAt;
        };
        EXPECT_FALSE(LinkCycle(s, port, 3)) << c.name;
        ASSERT_EQ(map.get(SHRMEM_SET_V1), 4000) << c.name;
        ASSERT_EQ(map.get(SHRMEM_CCS_ENERGY), kEnergyAsked) << c.name;
        const std::int64_t t0 = clock.MonotonicMs();
        c.fault();
        while (withdrawnAt < 0 && clock.MonotonicMs() - t0 < 2000) EXPECT_FALSE(LinkCycle(s, port, 1));
        // The loop above has then run its full 2 s without a withdrawal; energy word and relay
        // must be as they were before the fault.
        if (c.within < 0) {
            EXPECT_LT(withdrawnAt, 0) << c.name;
            EXPECT_EQ(map.get(SHRMEM_CCS_ENERGY), kEnergyAsked) << c.name;
            EXPECT_EQ(map.get(SHRMEM_RECTIFIER1_RELAY), 0x03) << c.name;
            continue;
        }
        ASSERT_GE(withdrawnAt, 0) << c.name;
        EXPECT_GE(withdrawnAt - t0, c.notBefore) << c.name;
        EXPECT_LE(withdrawnAt - t0, c.within) << c.name;
        EXPECT_EQ(map.get(SHRMEM_RECTIFIER1_RELAY), 0x80) << c.name;
        EXPECT_EQ(map.get(SHRMEM_CCS_ENERGY), kEnergyLost) << c.name;
        EXPECT_EQ(Count(Log(), std::string("[Scrivet] CCS energy permit broken (") + c.why +
                                   "): set-point withdrawn, CCS relay asked open\n"),
                  1)
            << c.name << Log();
        // The CCS board learns it from two agreeing settings frames.
        EXPECT_FALSE(LinkCycle(s, port, 3)) << c.name;
        // The bit is set even where the emergency button was never pressed: it is how the CCS
        // board learns of any broken permit.
        EXPECT_EQ(slave.map.get(SHRMEM_STOP_BUTTON) & 0x08, 0x08) << c.name;
        // The fault gone, the charge it broke is still over.
        map.set(SHRMEM_STOP_BUTTON, 0);
        ClearProgress(map, SHRMEM_MODULES_OWED);
        pellionStamps = true;
        sched.Reuse(kPellion, M::Sleeping);
        ClaimProgress(map, PELLION_PROGRESS, kPellion, clock.MonotonicMs(), sched.Start(kPellion));
        // Off and on again inside the same session: a fresh rise of the set-point does not count
        // as a new charge.
        slave.map.set(SHRMEM_SET_V1, 0);
        EXPECT_FALSE(LinkCycle(s, port, 2)) << c.name;
        slave.map.set(SHRMEM_SET_V1, 4000);
        EXPECT_FALSE(LinkCycle(s, port, 3)) << c.name;
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 0) << c.name;
        // The CCS board ends the session: the energy and its word go; a new
        // session charges.
        slave.map.set(SHRMEM_SET_V1, 0);
        slave.map.set(SHRMEM_CCS_PLC_STATUS, 0x0B000000);
        EXPECT_FALSE(LinkCycle(s, port, 4)) << c.name;
        EXPECT_EQ(map.get(SHRMEM_CCS_ENERGY), kEnergyNone) << c.name;
        // With the session over the stop input is taken back, otherwise the CCS board could not
        // start the next one.
        EXPECT_EQ(slave.map.get(SHRMEM_STOP_BUTTON) & 0x08, 0) << c.name;
        // The broken permit left the relay word at 0x80; the test puts back the value it had
        // during the charge.
        map.set(SHRMEM_RECTIFIER1_RELAY, 0x03);
        slave.map.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
        EXPECT_FALSE(LinkCycle(s, port, 2)) << c.name;
        slave.map.set(SHRMEM_SET_V1, 4000);
        EXPECT_FALSE(LinkCycle(s, port, 3)) << c.name;
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 4000) << c.name;
        EXPECT_EQ(map.get(SHRMEM_CCS_ENERGY), kEnergyAsked) << c.name;
        std::filesystem::remove_all(root.path() + "/Storage/SystemLog");
        root.Make("/Storage/SystemLog");
    }
}

TEST_F(ScrivetTest, ALostLinkLeavesAMailboxItDoesNotOwnAlone) {
    // CHAdeMO holds the outlet's modules: the lost CCS link raises its alarm only.
    mem[475] = 0;
    EXPECT_FALSE(LinkCycle(s, port, 2));
    // Values that no CCS frame here carries, so any touch by the lost link would show in one of
    // the three checks.
    map.set(SHRMEM_SET_I1, 700);
    map.set(SHRMEM_SET_V1, 3500);
    mem[145] = 255;
    port.onWrite = [&, inner = port.onWrite](const std::vector<std::uint8_t>& b) {
        if (b.size() == 8 && b[1] == linkwire::kCmdSettings) slave.silent = true;  // quiet after the hand-shake
        inner(b);
    };
    EXPECT_FALSE(LinkCycle(s, port, 10));
    EXPECT_TRUE(map.get(ALARM_CCS_BOARD_COMM));
    EXPECT_EQ(map.get(SHRMEM_SET_I1), 700);
    EXPECT_EQ(map.get(SHRMEM_SET_V1), 3500);
    EXPECT_EQ(mem[145], 255);
}

TEST_F(ScrivetTest, AVehiclesValuesAreCheckedAndTakeEffectWhenTwoFramesAgree) {
    struct Row {
        const char* what;
        std::size_t at;
        // Held as 16 bits for both kinds of row; the SOC rows use only the low byte.
        std::vector<std::uint16_t> frames;  // the field's value frame after frame
        std::uint32_t mapByte;
        bool wide;
        std::vector<int> want;  // the main board's field after each frame
    };
    // A value out of range is skipped while the rest of the frame counts: SOC 105 twice leaves 55,
    // and 100 twice is taken. For the target voltage 600 is still accepted and 601 is not.
    const Row rows[] = {
        {"SOC", 4, {55, 55, 105, 105, 121, 100, 100, 56, 57, 57}, 2165, false, {0, 55, 55, 55, 55, 55, 100, 100, 100, 57}},
        {"EV target voltage", 15, {400, 400, 16769, 16769, 600, 600, 601, 601}, 2184, true,
         {0, 400, 400, 400, 400, 600, 600, 600}},
        {"EV maximum voltage", 17, {410, 410, 65535, 65535}, 2168, true, {0, 410, 410, 410}},
    };
    for (const Row& r : rows) {
        StartOver();
        for (std::size_t k = 0; k < r.frames.size(); ++k) {
            s.EVData = ChargingFrame();
            if (r.wide) {
                s.EVData[r.at] = static_cast<std::uint8_t>(r.frames[k] >> 8);
                s.EVData[r.at + 1] = static_cast<std::uint8_t>(r.frames[k]);
            } else {
                s.EVData[r.at] = static_cast<std::uint8_t>(r.frames[k]);
            }
            ::testing::internal::CaptureStdout();
            ASSERT_TRUE(TakeStatusFrame(s)) << r.what << ": a vehicle's odd value does not refuse the frame";
            ::testing::internal::GetCapturedStdout();
            const int held = r.wide ? mem[r.mapByte] << 8 | mem[r.mapByte + 1] : mem[r.mapByte];
            EXPECT_EQ(held, r.want[k]) << r.what << ", frame " << k;
            // The pilot state is confirmed by the second frame as usual, odd vehicle value or not.
            EXPECT_EQ(mem[2160], k == 0 ? 0 : 4) << r.what << ": the rest of the frame is taken";
        }
    }
}

TEST_F(ScrivetTest, TheOfferedCurrentBindsEveryFrame) {
    mem[475] = 1;
    mem[21545] = 125;
    s.EVData = ChargingFrame();
    s.EVData[28] = 0x04;  // 125.0 A
    s.EVData[29] = 0xE2;
    ASSERT_TRUE(TakeStatusFrame(s));
    ASSERT_TRUE(TakeStatusFrame(s));
    ASSERT_EQ(map.get(SHRMEM_SET_I1), 1250);
    mem[145] = 0;  // taken by the modules

    // The limit falls to 124 A while frames disagree (the set-point moves).
    mem[21545] = 124;
    // 0xA0 becomes 0xA1, or 400.1 V. The frame disagrees with the one before, so its set-point is
    // not taken: the voltage stays 4000 and only the current is brought down to the new limit.
    s.EVData[31] ^= 0x01;
    ASSERT_TRUE(TakeStatusFrame(s));
    EXPECT_EQ(map.get(SHRMEM_SET_I1), 1240);
    EXPECT_EQ(map.get(SHRMEM_SET_V1), 4000);
    EXPECT_EQ(mem[145], 255) << "the lower current is armed for the modules";
    EXPECT_EQ(Count(Log(), " - [Scrivet][448] Current command(125.0A) higher than available current(124A)\n"), 1) << Log();

    // The CCS board disarms and writes a new set-point: the modules run the
    // old one, which the limit still binds; the new values, never armed,
    // stay unarmed whatever the limit does.
    mem[145] = 0;
    s.EVData[32] = 0;
    s.EVData[28] = 0x07;  // 200.0 A
    s.EVData[29] = 0xD0;
    s.EVData[30] = 0x0E;  // 380.0 V
    s.EVData[31] = 0xD8;
    // Two agreeing frames, so nothing but the cleared arming byte keeps 200.0 A at 380.0 V from
    // the modules.
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(TakeStatusFrame(s));
    EXPECT_EQ(mem[145], 0);
    mem[21545] = 100;
    // No frame is needed for this: WatchLink applies a lowered limit to the set-point the modules
    // run, and arms it so that they take the lower current.
    WatchLink(s);
    EXPECT_EQ(mem[145], 255);
    EXPECT_EQ(map.get(SHRMEM_SET_I1), 1000) << "the running set-point, lowered";
    EXPECT_EQ(map.get(SHRMEM_SET_V1), 4000);

    // Withdrawn (the link lapsed, say), then frames with values but the
    // arming byte clear: nothing is armed again, however far the limit falls.
    BreakChain(s, "test");
    mem[145] = 0;
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(TakeStatusFrame(s));
    // Falling limits are what armed the lowered set-point above. After a withdrawal nothing runs,
    // so the same fall has nothing to arm.
    for (std::uint8_t limit : {90, 10, 0}) {
        mem[21545] = limit;
        WatchLink(s);
        ASSERT_TRUE(TakeStatusFrame(s));
        EXPECT_EQ(mem[145], 0) << int(limit);
    }
}

TEST_F(ScrivetTest, ARefusedFrameBreaksTheAgreementAroundIt) {
    mem[475] = 1;
    mem[21545] = 125;
    linkwire::EVDataFrame alarm = ChargingFrame();
    alarm[42] = 0x10;  // CCS pilot line broken
    linkwire::EVDataFrame refused = alarm;
    refused[1] = 211;
    // Alarm, refused, alarm: the two good frames are equal, but the one between them clears the
    // memory, so the third counts as a first one again.
    for (const auto* f : {&alarm, &refused, &alarm}) {
        s.EVData = *f;
        ::testing::internal::CaptureStdout();
        TakeStatusFrame(s);
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(mem[21568], 0) << "frames around a refused one are not consecutive";
    s.EVData = alarm;
    // Directly after the last alarm frame, so now there are two in a row and the bit is taken.
    ASSERT_TRUE(TakeStatusFrame(s));
    EXPECT_EQ(mem[21568], 0x10);
}

TEST_F(ScrivetTest, APushWaitsWhileTheOutletIsInUse) {
    mem[264] = 2;
    slave.map.set(SHRMEM_CCS_PILOT_STATE, 4);
    EXPECT_FALSE(LinkCycle(s, port, 10));
    // One line for the whole wait, although the request is looked at again in later cycles.
    EXPECT_EQ(Count(Log(), " - [Scrivet] FW update of CCS board waits: the CCS outlet is in use\n"), 1) << Log();
    slave.map.set(SHRMEM_CCS_PILOT_STATE, 1);
    slave.map.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
    // The pilot has left C, but the status word still says CurrentDemand. Either one keeps the
    // push waiting; only with both clear does LinkCycle return true.
    EXPECT_FALSE(LinkCycle(s, port, 10)) << "a session still runs";
    slave.map.set(SHRMEM_CCS_PLC_STATUS, 0);
    EXPECT_TRUE(LinkCycle(s, port, 10));
}
