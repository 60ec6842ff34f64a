#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <unistd.h>
#include <vector>

#include "regmap_fields.h"
#include "regmap_chain.h"
#include "regmap_power.h"

#include "fake_scheduler.h"

using namespace regmap;

namespace {

struct Golden {
    const char* name;
    FieldInfo actual;
    FieldInfo expected;
};

constexpr ByteOrder H = ByteOrder::HighFirst;
constexpr ByteOrder L = ByteOrder::LowFirst;
constexpr ByteOrder N = ByteOrder::None;

#define ROW(field, off, width, order) Golden{#field, (field).info(), FieldInfo{off, width, order}}

// The layout every program of both boards relies on. A change here is a change
// of the wire and flash formats.
const Golden kGolden[] = {
    ROW(SHRMEM_GET_V1, 1, 2, H),
    ROW(SHRMEM_ACTIVE_CONNECTOR, 110, 1, N),
    ROW(SHRMEM_SUPERVISOR_STARTED, 128, 1, N),
    ROW(SHRMEM_SET_I1, 134, 2, H),
    ROW(SHRMEM_SET_POWER, 138, 2, H),
    ROW(SHRMEM_REMAIN_TIME, 141, 4, H),
    ROW(SHRMEM_SET_PENDING, 145, 1, N),
    ROW(SHRMEM_SET_V1, 146, 2, H),
    ROW(SHRMEM_MODULE_PARAMS, 196, 46, N),
    ROW(SHRMEM_PARAM_LENGTH, 196, 2, H),
    ROW(SHRMEM_PARAM_CRC, 250, 2, H),
    ROW(SHRMEM_FW_VERSION, 257, 4, H),
    ROW(SHRMEM_RATE_NOW_HIGH, 261, 1, N),
    ROW(SHRMEM_RATE_NOW_LOW, 262, 1, N),
    ROW(SHRMEM_CHARGER_STATE, 263, 1, N),
    ROW(SHRMEM_FW_UPDATE, 264, 1, N),
    ROW(SHRMEM_ETH0_IP, 266, 4, L),
    ROW(SHRMEM_ETH0_NETMASK, 270, 4, L),
    ROW(SHRMEM_ETH0_GATEWAY, 274, 4, L),
    ROW(SHRMEM_DHCP, 280, 1, N),
    ROW(SHRMEM_ETH0_MAC, 282, 18, N),
    ROW(SHRMEM_FW_SERVER_IP, 300, 4, L),
    ROW(SHRMEM_ADDRESS_SLOT_304, 304, 4, L),
    ROW(SHRMEM_ALARM_MAP, 312, 32, N),
    ROW(SHRMEM_SNMP_TRAP_IP, 344, 4, L),
    ROW(SHRMEM_RATE_TABLE, 352, 48, N),
    ROW(RateTableEntry(23), 398, 2, H),
    ROW(SHRMEM_NTP_SERVER_IP, 400, 4, L),
    ROW(SHRMEM_ADDRESS_SLOT_404, 404, 4, L),
    ROW(SHRMEM_STOP_CHARGING, 410, 1, N),
    ROW(SHRMEM_STOP_BUTTON, 412, 1, N),
    ROW(SHRMEM_ADDRESS_SLOT_433, 433, 4, L),
    ROW(ccsb::SHRMEM_CCS_PLUG_TEMP_SUM, 438, 2, L),
    ROW(SHRMEM_MAX_OUTPUT_POWER, 443, 1, N),
    ROW(SHRMEM_MAX_CHARGING_DURATION, 444, 1, N),
    ROW(SHRMEM_ENERGY_TO_DELIVER, 452, 1, N),
    ROW(SHRMEM_VALUE_459, 459, 4, H),
    ROW(SHRMEM_CONNECTION_TIMEOUT, 463, 4, L),
    ROW(SHRMEM_BYTE_467, 467, 1, N),
    ROW(SHRMEM_CLOCK_CHANGED, 469, 1, N),
    ROW(SHRMEM_CCS_SELECTED, 475, 1, N),
    ROW(SHRMEM_AVAILABLE_POWER, 515, 2, H),
    ROW(SHRMEM_MODEL_NAME, 1024, 64, N),
    ROW(SHRMEM_STATION_NAME, 1088, 32, N),
    ROW(SHRMEM_SERIAL_NUMBER, 1120, 32, N),
    ROW(SHRMEM_LOCATION, 1152, 32, N),
    ROW(SHRMEM_REMAIN_TIME_TEXT, 1216, 32, N),
    ROW(SHRMEM_PASS_TIME_TEXT, 1248, 32, N),
    ROW(SHRMEM_TEXT_SLOT_1280, 1280, 32, N),
    ROW(SHRMEM_SNMP_COMMUNITY, 1312, 32, N),
    ROW(SHRMEM_TEXT_SLOT_1344, 1344, 32, N),
    ROW(SHRMEM_SNMP_SEC_LEVEL, 1376, 16, N),
    ROW(SHRMEM_SNMP_AUTH_PROTO, 1392, 8, N),
    ROW(SHRMEM_SNMP_AUTH_PASS, 1400, 32, N),
    ROW(SHRMEM_SNMP_PRIV_PROTO, 1432, 8, N),
    ROW(SHRMEM_SNMP_PRIV_PASS, 1440, 32, N),
    ROW(SHRMEM_OUTPUT_ENERGY_TEXT, 1472, 32, N),
    ROW(SHRMEM_ID_TAG, 1504, 32, N),
    ROW(SHRMEM_ENERGY_OFFSET, 2029, 4, L),
    ROW(SHRMEM_MAX_CHARGE_TIME, 2048, 1, N),
    ROW(SHRMEM_CCS_PILOT_STATE, 2160, 1, N),
    ROW(SHRMEM_CCS_BYTE_2161, 2161, 1, N),
    ROW(SHRMEM_CCS_RESPONSE_CODE, 2162, 1, N),
    ROW(SHRMEM_CCS_EV_READY, 2163, 1, N),
    ROW(SHRMEM_CCS_EV_ERROR_CODE, 2164, 1, N),
    ROW(SHRMEM_CCS_EV_SOC, 2165, 1, N),
    ROW(SHRMEM_CCS_EV_MAX_CURRENT, 2166, 1, N),
    ROW(SHRMEM_CCS_EV_MAX_POWER, 2167, 1, N),
    ROW(SHRMEM_CCS_EV_MAX_VOLTAGE, 2168, 2, H),
    ROW(SHRMEM_CCS_EV_ENERGY_CAPACITY, 2170, 1, N),
    ROW(SHRMEM_CCS_EV_ENERGY_REQUEST, 2171, 1, N),
    ROW(SHRMEM_CCS_EV_FULL_SOC, 2172, 1, N),
    ROW(SHRMEM_CCS_EV_BULK_SOC, 2173, 1, N),
    ROW(SHRMEM_CCS_EVSE_ISOLATION, 2174, 1, N),
    ROW(SHRMEM_CCS_EVSE_STATUS_CODE, 2175, 1, N),
    ROW(SHRMEM_CCS_EVSE_MAX_CURRENT, 2176, 1, N),
    ROW(SHRMEM_CCS_EVSE_MAX_POWER, 2177, 1, N),
    ROW(SHRMEM_CCS_EVSE_MAX_VOLTAGE, 2178, 2, H),
    ROW(SHRMEM_CCS_EVSE_MIN_CURRENT, 2180, 1, N),
    ROW(SHRMEM_CCS_EVSE_MIN_VOLTAGE, 2181, 2, H),
    ROW(SHRMEM_CCS_EVSE_ENERGY_TO_DELIVER, 2183, 1, N),
    ROW(SHRMEM_CCS_EV_TARGET_VOLTAGE, 2184, 2, H),
    ROW(SHRMEM_CCS_EV_TARGET_CURRENT, 2186, 1, N),
    ROW(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 2187, 2, H),
    ROW(SHRMEM_CCS_EV_READY_TO_CHARGE, 2189, 1, N),
    ROW(SHRMEM_CCS_EV_BULK_COMPLETE, 2190, 1, N),
    ROW(SHRMEM_CCS_EV_CHARGING_COMPLETE, 2191, 1, N),
    ROW(SHRMEM_CCS_EV_TIME_TO_FULL, 2192, 2, H),
    ROW(SHRMEM_CCS_EV_TIME_TO_BULK, 2194, 2, H),
    ROW(SHRMEM_CCS_EVSE_PRESENT_CURRENT, 2196, 1, N),
    ROW(SHRMEM_CCS_PLC_STATUS, 2197, 4, H),
    ROW(SHRMEM_CCS_EVSE_PROCESSING, 2201, 1, N),
    ROW(SHRMEM_CCS_EV_PROXIMITY, 2202, 1, N),
    ROW(SHRMEM_CCS_CPD_PROCESSING, 2203, 1, N),
    ROW(ccsb::SHRMEM_CCS_CPD_DONE, 2204, 1, N),
    ROW(ccsb::SHRMEM_CCS_BOARD_ALARM, 2205, 2, H),
    ROW(ccsb::SHRMEM_CCS_PEV_MAC_VALID, 2207, 1, N),
    ROW(ccsb::SHRMEM_CCS_PEV_MAC, 2208, 6, N),
    ROW(mainb::SHRMEM_MAX_OUTPUT_CURRENT, 2204, 1, N),
    ROW(mainb::SHRMEM_CCS_PEV_MAC_COPY, 2214, 7, N),
    // Board link
    ROW(SHRMEM_GFD_SELFTEST, 108, 1, N),
    ROW(SHRMEM_CCS_RELAYED_BYTE, 476, 1, N),
    ROW(SHRMEM_CHARGE_STEP, 21562, 1, N),
    ROW(SYSEVT_CCS_PILOT_BROKEN, 21529, 1, N),
    ROW(ccsb::SHRMEM_RESET_NOTICE, 474, 1, N),
    ROW(ccsb::SHRMEM_SETTING_482, 482, 1, N),
    ROW(ccsb::SHRMEM_SYSTEM_READY, 21505, 1, N),
    ROW(ccsb::SHRMEM_CCS_FW_WRITING, 7142, 1, N),
    ROW(mainb::SHRMEM_CCS_FW_VERSION, 517, 4, N),
    ROW(mainb::SHRMEM_CCS_PLUG_TEMP, 521, 2, L),
    ROW(mainb::SHRMEM_CCS_SETTING12, 525, 1, N),
    ROW(mainb::SHRMEM_PEV_MAC_REPORT, 939, 1, N),
    ROW(mainb::SHRMEM_CCS_POWER_LIMIT, 21544, 1, N),
    ROW(mainb::SHRMEM_CCS_CURRENT_LIMIT, 21545, 1, N),
    ROW(mainb::SHRMEM_CCS_SETTING14, 21547, 1, N),
    ROW(mainb::SHRMEM_CCS_ALARM, 21568, 1, N),
    ROW(mainb::SHRMEM_CCS_SETTING10, 21570, 1, N),
    ROW(SHRMEM_OCPP_CURRENT_LIMIT, 21506, 2, L),
    ROW(SHRMEM_OCPP_POWER_LIMIT, 21508, 4, L),
    ROW(SHRMEM_SMR_AVAIL_CURRENT, 21512, 2, L),
    ROW(SHRMEM_SYS_EVT, 21529, 4, N),
    ROW(SHRMEM_DIN_EVT, 21533, 11, N),
    ROW(SHRMEM_CURRENT_CAP, 21608, 1, N),
    ROW(ccsb::SHRMEM_SETTINGS_MIRROR, 196608, 65536, N),
    // Alarm reporting and the OCPP 1.5 status record
    ROW(SHRMEM_SNMP_TRAP_PORT, 508, 6, N),
    ROW(SHRMEM_OCPP_ENABLE, 481, 1, N),
    ROW(SHRMEM_OCPP_MODE, 514, 1, N),
    ROW(SHRMEM_OCPP_URL, 1536, 256, N),
    ROW(SHRMEM_CHADEMO_ALARM, 21517, 4, N),
    ROW(SHRMEM_CHADEMO_ALARM_MEM, 21523, 6, N),
    ROW(mainb::SHRMEM_SYSTEM_READY, 21505, 1, N),
    ROW(SHRMEM_OCPP15_CP_REQUEST, 445, 1, N),
    ROW(SHRMEM_OCPP15_CS_REQUEST2, 448, 1, N),
    ROW(OCPP15_STS_CONNECTOR, 3239, 4, L),
    ROW(OCPP15_STS_STATUS, 3243, 1, N),
    ROW(OCPP15_STS_ERROR_CODE, 3244, 1, N),
    ROW(OCPP15_STS_INFO, 3245, 50, N),
    ROW(OCPP15_STS_TIMESTAMP, 3295, 4, L),
    ROW(OCPP15_STS_VENDOR_ID, 3299, 255, N),
    ROW(OCPP15_STS_VENDOR_ERROR, 3554, 50, N),
    ROW(SHRMEM_AVAILABILITY, 451, 1, N),
    ROW(SHRMEM_OCPP15_RESERVED, 7388, 1, N),
    ROW(SHRMEM_OCPP15_RESET_TYPE, 7389, 1, N),
    ROW(SHRMEM_OCPP15_FW_STATE, 7909, 1, N),
    ROW(SHRMEM_OCPP15_RESET_PENDING, 7910, 1, N),
};

}  // namespace

TEST(RegisterMapLayout, EveryFieldSitsAtItsOffsetWidthAndOrder) {
    for (const auto& g : kGolden) {
        EXPECT_EQ(g.actual, g.expected) << g.name;
        EXPECT_LE(g.actual.offset + g.actual.width, kMapSize) << g.name;
    }
}

class RegisterMapTest : public ::testing::Test {
protected:
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kMapSize, 0);
    RegisterMap map{mem.data(), mem.size()};
};

TEST_F(RegisterMapTest, NumbersUseTheirFieldsByteOrder) {
    map.set(SHRMEM_CCS_EVSE_MAX_VOLTAGE, 500);
    EXPECT_EQ(mem[2178], 0x01);
    EXPECT_EQ(mem[2179], 0xF4);

    map.set(SHRMEM_CONNECTION_TIMEOUT, 300);  // native little-endian exception
    EXPECT_EQ((std::vector<std::uint8_t>{mem[463], mem[464], mem[465], mem[466]}),
              (std::vector<std::uint8_t>{0x2C, 0x01, 0x00, 0x00}));

    map.set(ccsb::SHRMEM_CCS_PLUG_TEMP_SUM, 0x1234);  // low byte first
    EXPECT_EQ(mem[438], 0x34);
    EXPECT_EQ(mem[439], 0x12);

    map.set(SHRMEM_CCS_PLC_STATUS, 0x060A00FE);
    EXPECT_EQ((std::vector<std::uint8_t>{mem[2197], mem[2198], mem[2199], mem[2200]}),
              (std::vector<std::uint8_t>{0x06, 0x0A, 0x00, 0xFE}));
    EXPECT_EQ(map.get(SHRMEM_CCS_PLC_STATUS), 0x060A00FEu);

    map.set(SHRMEM_OCPP_CURRENT_LIMIT, -1);
    EXPECT_EQ(mem[21506], 0xFF);
    EXPECT_EQ(map.get(SHRMEM_OCPP_CURRENT_LIMIT), -1);
}

TEST_F(RegisterMapTest, Ipv4IsStoredLastOctetFirst) {
    ASSERT_TRUE(map.setIpv4Text(SHRMEM_ETH0_GATEWAY, "192.168.1.254"));
    EXPECT_EQ((std::vector<std::uint8_t>{mem[274], mem[275], mem[276], mem[277]}),
              (std::vector<std::uint8_t>{254, 1, 168, 192}));
    EXPECT_EQ(map.ipv4Text(SHRMEM_ETH0_GATEWAY), "192.168.1.254");

    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", "1234.1.1.1"}) {
        EXPECT_FALSE(map.setIpv4Text(SHRMEM_ETH0_IP, bad)) << bad;
    }
    EXPECT_EQ(map.get(SHRMEM_ETH0_IP), 0u) << "a refused address writes nothing";
}

TEST_F(RegisterMapTest, TextsNeverLeaveTheirSlot) {
    // A slot full of garbage without a NUL reads as the slot, not beyond.
    std::memset(mem.data() + 1120, 'X', 32);
    mem[1152] = 'Y';
    EXPECT_EQ(map.get(SHRMEM_SERIAL_NUMBER), std::string(32, 'X'));

    // A long text is cut so that its NUL still fits.
    map.set(SHRMEM_SERIAL_NUMBER, std::string(100, 'Z'));
    EXPECT_EQ(map.get(SHRMEM_SERIAL_NUMBER), std::string(31, 'Z'));
    EXPECT_EQ(mem[1151], 0);
    EXPECT_EQ(mem[1152], 'Y') << "neighbour untouched";

    map.set(SHRMEM_SERIAL_NUMBER, "SN1");
    EXPECT_EQ(map.get(SHRMEM_SERIAL_NUMBER), "SN1");
}

TEST(RegisterMapBounds, AccessOutsideASmallViewDies) {
    std::vector<std::uint8_t> small(100);
    RegisterMap m(small.data(), small.size());
    EXPECT_DEATH(m.get(SHRMEM_CCS_PILOT_STATE), "outside");
}

namespace {

// The one verdict, as each program that watches another meets it: peers
// that stop stamping in every way a program can (stopped, killed, its id
// taken by another process, deadlocked, spinning alone or on processors
// shared with other work, starved, starved and then asleep), alone and two
// at once, and the watcher itself held off. Each peer's row says from when
// (ms after it last stamped) the watcher, stepping every 10 ms, takes it
// for dead, or that it never does.
TEST(ProgressWatchRules, AHungPeerIsDeadWithinTheBoundsAndOnlyItsWaitsForAProcessorAreExcused) {
    using M = FakeScheduler::Mode;
    constexpr std::int64_t kNever = -1;
    struct Event {
        std::int64_t at;   // ms from the peer's last stamp before its fault
        M mode;
        bool stamps;
        bool reused = false;   // another process takes the id
        int percent = 50;      // of a processor, Sharing
    };
    using Rule = ProgressWatch::Finding::Rule;
    struct Peer {
        std::vector<Event> events;
        std::int64_t deadAt;
        Rule rule = Rule::None;   // the rule that finds it (None: not looked at)
    };
    struct Case {
        const char* name;
        std::vector<Peer> peers;
        std::int64_t heldFrom = -1, heldTo = -1;   // the watcher takes no step meanwhile
        std::int64_t heldEvery = 0;                // and again every so many ms
    };
    const std::int64_t bound = kProgressHangMs, dead = ProgressWatch::kDeadMs;
    const Case cases[] = {
        {"stamping", {{{}, kNever}}},
        {"stopped", {{{{0, M::Stopped, false}}, bound, Rule::Stopped}}},
        {"killed", {{{{0, M::Gone, false}}, 0, Rule::Gone}}},
        {"its id taken by a spinning process", {{{{0, M::Gone, false}, {1, M::Spinning, false, true}}, 0}}},
        {"deadlocked", {{{{0, M::Sleeping, false}}, bound, Rule::NotStarved}}},
        {"spinning", {{{{0, M::Spinning, false}}, bound, Rule::Loop}}},
        {"starved, then stamping again", {{{{0, M::Starved, false}, {850, M::Sleeping, true}}, kNever}}},
        {"starved past the bound", {{{{0, M::Starved, false}}, dead, Rule::PastBound}}},
        // Its waits count from the stamp's first stale look (100 ms).
        {"starved 300 ms, then asleep", {{{{0, M::Starved, false}, {300, M::Sleeping, false}}, bound + 200}}},
        // A loop that ran kLoopRunMs from the stamp's first stale look
        // (100 ms), then starved or on processors it shares with other work.
        {"spinning 300 ms, then starved", {{{{0, M::Spinning, false}, {300, M::Starved, false}}, bound}}},
        {"spinning on a shared processor", {{{{0, M::Sharing, false}}, std::max(bound, 100 + 2 * ProgressWatch::kLoopRunMs)}}},
        {"spinning on a shared processor while the watcher is held 300 ms from 450 ms",
         {{{{0, M::Sharing, false}}, 750}}, 450, 750},
        {"stopped while the watcher is held 350 ms from 450 ms", {{{{0, M::Stopped, false}}, 800}}, 450, 800},
        {"deadlocked while the watcher is held 350 ms from 450 ms", {{{{0, M::Sleeping, false}}, dead}}, 450, 800},
        // What it ran while the watcher was held counts from the watcher's
        // look before the hold: found at the watcher's return, not at
        // kDeadMs (the watcher is held again 150 ms after it).
        {"spinning on a shared processor while the watcher is held 350 ms of every 500 ms",
         {{{{0, M::Sharing, false}}, 850}}, 0, 350, 500},
        {"deadlocked while the watcher is held 350 ms of every 500 ms", {{{{0, M::Sleeping, false}}, dead}}, 0, 350, 500},
        // Running but without progress, in whatever slices: a peer on a
        // part of a processor (a busy machine, a quota), alone or two
        // sharing one part, is found at the watcher's first look after
        // the bound, never carried into a hold that ends past a second.
        {"spinning on 0.4 of a processor while the watcher is held 350 ms of every 500 ms",
         {{{{0, M::Sharing, false, false, 40}}, 850}}, 0, 350, 500},
        {"two spinning, 0.2 of a processor each, while the watcher is held 350 ms of every 500 ms",
         {{{{0, M::Sharing, false, false, 20}}, 850}, {{{0, M::Sharing, false, false, 20}}, 850}}, 0, 350, 500},
        {"spinning on 0.05 of a processor while the watcher is held 350 ms of every 500 ms",
         {{{{0, M::Sharing, false, false, 5}}, 850}}, 0, 350, 500},
        // Its bound would fall in the watcher's next hold: found now.
        {"spinning on 0.05 of a processor while the watcher is held 350 ms of every 500 ms from 150 ms",
         {{{{0, M::Sharing, false, false, 5}}, bound, Rule::NextLook}}, 150, 500, 500},
        {"spinning on 0.2 of a processor", {{{{0, M::Sharing, false, false, 20}}, bound}}},
        {"stamping while the watcher is held 700 ms", {{{}, kNever}}, 450, 1150},
        {"two at once: stopped and spinning",
         {{{{0, M::Stopped, false}}, bound}, {{{0, M::Spinning, false}}, bound}}},
        {"two at once: killed and starved",
         {{{{0, M::Gone, false}}, 0}, {{{0, M::Starved, false}, {700, M::Sleeping, true}}, kNever}}},
    };
    const ProgressField fields[] = {PELLION_PROGRESS, CORVANE_PROGRESS};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> mem(kMapSize);
        RegisterMap map(mem.data(), mem.size());
        platform::TestClock clock;
        FakeScheduler sched(clock);
        ProgressWatch w;
        w.view = sched.Hook();
        const std::int64_t t0 = clock.MonotonicMs() + 1000;   // the faults' time
        std::vector<bool> stamps(c.peers.size(), true);
        std::vector<std::int64_t> deadAt(c.peers.size(), kNever);
        for (std::size_t p = 0; p < c.peers.size(); ++p)
            ClaimProgress(map, fields[p], 4242 + static_cast<int>(p), clock.MonotonicMs(), sched.Start(4242 + static_cast<int>(p)));
        for (std::int64_t now = clock.MonotonicMs(); now <= t0 + 3000; clock.Advance(1), now = clock.MonotonicMs()) {
            for (std::size_t p = 0; p < c.peers.size(); ++p) {
                const int pid = 4242 + static_cast<int>(p);
                // A program that runs stamps every 20 ms and sleeps between;
                // its last stamp before a fault is at the fault's time.
                if (stamps[p] && (now - t0) % 20 == 0) StampProgress(map, fields[p].stamp, now);
                for (const Event& e : c.peers[p].events) {
                    if (now != t0 + e.at) continue;
                    if (e.reused) sched.Reuse(pid, e.mode);
                    else if (e.mode == M::Sharing) sched.Share(pid, e.percent);
                    else sched.Set(pid, e.mode);
                    stamps[p] = e.stamps;
                }
            }
            const std::int64_t since = now - t0 - c.heldFrom;
            const bool held = since >= 0 && (c.heldEvery > 0 ? since % c.heldEvery : since) < c.heldTo - c.heldFrom;
            if (held || (now - t0) % 10 != 0) continue;
            w.Step(now);
            for (std::size_t p = 0; p < c.peers.size(); ++p)
                if (deadAt[p] == kNever && !w.Holds(map, fields[p], now)) deadAt[p] = now - t0;
        }
        for (std::size_t p = 0; p < c.peers.size(); ++p) {
            const std::int64_t want = c.peers[p].deadAt;
            if (want == kNever) {
                EXPECT_EQ(deadAt[p], kNever) << c.name << ", peer " << p;
                continue;
            }
            // Gone is asked every kGoneCheckMs; a stale stamp at each step.
            const std::int64_t late = want == 0 ? ProgressWatch::kGoneCheckMs + 10 : 12;
            EXPECT_GE(deadAt[p], want) << c.name << ", peer " << p;
            EXPECT_LE(deadAt[p], want + late) << c.name << ", peer " << p;
            EXPECT_LT(deadAt[p], 1000) << c.name << ", peer " << p << ": past a second from its cause";
            // The rule that found it, and the age it weighed.
            const ProgressWatch::Finding& found = w.LastDead(fields[p]);
            char why[160];
            found.Describe(why, sizeof why);
            if (c.peers[p].rule != Rule::None) {
                EXPECT_EQ(found.rule, c.peers[p].rule) << c.name << ": " << why;
            }
            EXPECT_GE(found.ageMs, want) << c.name << ": " << why;
        }
    }
    // A peer that does not run.
    std::vector<std::uint8_t> mem(kMapSize);
    RegisterMap map(mem.data(), mem.size());
    ProgressWatch w;
    EXPECT_EQ(w.Judge(map, PELLION_PROGRESS, 100000), ProgressWatch::Verdict::NotRunning);
}

// A program knows itself by its id and its start time: the stamp it leaves
// names it, again after a supervisor cleared the block under it.
TEST(ProgressWatchRules, AStampCarriesTheIdAndStartOfItsProcess) {
    std::vector<std::uint8_t> mem(kMapSize);
    RegisterMap map(mem.data(), mem.size());
    auto start = [&] {
        std::uint32_t v = 0;
        std::memcpy(&v, mem.data() + PELLION_PROGRESS.start.offset, 4);
        return v;
    };
    for (int pass = 0; pass < 2; ++pass) {
        StampProgress(map, PELLION_PROGRESS, 5000);
        EXPECT_EQ(ProgressPid(map, PELLION_PROGRESS), static_cast<int>(getpid()));
        EXPECT_EQ(start(), platform::OwnStartTime());
        EXPECT_NE(platform::OwnStartTime(), 0u);
        EXPECT_EQ(platform::ViewProcess(getpid()).start, platform::OwnStartTime());
        std::memset(mem.data() + 67600, 0, 48);
    }
    ProgressWatch w;
    StampProgress(map, PELLION_PROGRESS, 5000);
    EXPECT_EQ(w.Judge(map, PELLION_PROGRESS, 5000, true), ProgressWatch::Verdict::Progressing);
    // The same id with another start: not this process.
    const std::uint32_t other = platform::OwnStartTime() + 1;
    std::memcpy(mem.data() + PELLION_PROGRESS.start.offset, &other, 4);
    EXPECT_EQ(w.Judge(map, PELLION_PROGRESS, 5000, true), ProgressWatch::Verdict::Dead);
}

// The CCS outlet's permit as each program holding it checks it from its
// own board's map: every input broken in turn, on each board, with and
// without a session to lose energy; what stands first when several break.
TEST(CcsPermitInputs, EachProgramChecksItsBoardsInputsAndNamesTheFirstBreak) {
    using P = CcsPermit::Program;
    using B = PermitBreak;
    using M = FakeScheduler::Mode;
    struct World {
        RegisterMap& map;
        FakeScheduler& sched;
        bool linkSilent = false;
    };
    struct Case {
        const char* name;
        P self;
        std::function<void(World&)> fault;
        B inputs;   // the permit's inputs once the fault has lasted
        B with;     // Check's answer with a session energising the outlet
    };
    auto hang = [](int pid) { return [pid](World& w) { w.sched.Set(pid, M::Stopped); }; };
    auto silent = [](World& w) { w.linkSilent = true; };
    const Case cases[] = {
        {"CCS board, all holds", P::Halvard, nullptr, B::None, B::None},
        {"Marlet stopped, as Halvard sees it", P::Halvard, hang(11), B::Marlet, B::Marlet},
        {"the driver stopped, as Halvard sees it", P::Halvard, hang(12), B::MarletDriver, B::MarletDriver},
        {"the driver stopped, as Marlet sees it", P::Marlet, hang(12), B::MarletDriver, B::MarletDriver},
        {"Halvard stopped, as Marlet sees it", P::Marlet, hang(13), B::Halvard, B::Halvard},
        {"the settings frames silent, as Halvard sees it", P::Halvard, silent, B::Link, B::Link},
        {"the main board's stop input", P::Marlet, [](World& w) { w.map.set(SHRMEM_STOP_BUTTON, 0x08); },
         B::Emergency, B::Emergency},
        {"the chain broke under the session", P::Marlet, [](World& w) { w.map.set(SHRMEM_CCS_CHAIN_BROKEN, 1); },
         B::None, B::Lost},
        {"no supervisor ever stamped: no chain", P::Marlet,
         [](World& w) { w.sched.Set(13, M::Gone), w.sched.Set(12, M::Stopped), ClearProgress(w.map, HALVARD_PROGRESS); },
         B::None, B::None},
        {"main board, all holds", P::Scrivet, nullptr, B::None, B::None},
        {"Pellion stopped, as Scrivet sees it", P::Scrivet, hang(22), B::Pellion, B::Pellion},
        {"Scrivet stopped, as Pellion sees it", P::Pellion, hang(21), B::Scrivet, B::Scrivet},
        {"the status frames silent, as Pellion sees it", P::Pellion, silent, B::Link, B::Link},
        {"the modules owe an answer", P::Scrivet,
         [](World& w) { StampProgress(w.map, SHRMEM_MODULES_OWED, 1000000); }, B::Modules, B::Modules},
        {"the button and Pellion: the button first", P::Scrivet,
         [](World& w) { w.map.set(SHRMEM_STOP_BUTTON, 0x08), w.sched.Set(22, M::Stopped); }, B::Emergency,
         B::Emergency},
        {"the charge lost before", P::Pellion, [](World& w) { w.map.set(SHRMEM_CCS_ENERGY, kEnergyLost); }, B::None,
         B::Lost},
    };
    const struct {
        ProgressField field;
        int pid;
    } programs[] = {{MARLET_PROGRESS, 11}, {MARLET_DRIVER_PROGRESS, 12}, {HALVARD_PROGRESS, 13},
                    {SCRIVET_PROGRESS, 21}, {PELLION_PROGRESS, 22}};
    for (const Case& c : cases) {
        for (const bool session : {false, true}) {
            std::vector<std::uint8_t> mem(kMapSize);
            RegisterMap map(mem.data(), mem.size());
            platform::TestClock clock;
            FakeScheduler sched(clock);
            World w{map, sched};
            for (const auto& p : programs) sched.Set(p.pid, M::Sleeping);
            const bool ccs = c.self == P::Marlet || c.self == P::Halvard;
            if (ccs) map.set(SHRMEM_CCS_PILOT_STATE, session ? 4 : 0);
            else map.set(SHRMEM_CCS_ENERGY, session ? kEnergyAsked : kEnergyNone);
            // Every program that runs stamps every 20 ms, and so does the
            // link's keeper on each good frame (its id beside the stamp).
            const int keeper = ccs ? 13 : 21;
            auto step = [&] {
                const std::int64_t now = clock.MonotonicMs();
                for (const auto& p : programs)
                    if (sched.View(p.pid).state == platform::RunState::Waiting)
                        ClaimProgress(map, p.field, p.pid, now, sched.Start(p.pid));
                if (!w.linkSilent && sched.View(keeper).state == platform::RunState::Waiting)
                    StampProgress(map, SHRMEM_CCS_LINK_PROGRESS, now);
            };
            CcsPermit permit(c.self);
            permit.watch.view = sched.Hook();
            for (int i = 0; i < 50; ++i, clock.Advance(20)) {
                step();
                ASSERT_EQ(permit.Check(map, clock.MonotonicMs()), session ? B::None : B::NoSession) << c.name;
            }
            if (c.fault) c.fault(w);
            PermitBreak got = B::None;
            for (int i = 0; i < 50; ++i, clock.Advance(20)) {
                step();
                got = permit.Check(map, clock.MonotonicMs());
            }
            const std::string what = std::string(c.name) + (session ? ", a session" : ", no session");
            EXPECT_EQ(permit.Inputs(), c.inputs) << what;
            EXPECT_EQ(got, session || c.with == B::Lost ? c.with : B::NoSession) << what;
        }
    }
}

}  // namespace
