/*
 * Exercises the start of the supervisor and its neighbours on a simulated station: plug
 * temperature, proximity input, Ethernet details, hourly rate and the watch over the charging
 * chain. The fixture joins one byte vector, seen through a register map, to a temporary file root,
 * a hand-driven clock, a command recorder and a fake ADC. Its tests prepare flash, device files or
 * register bytes, call StartUp or one of its helpers, then read back raw bytes, named registers,
 * files or recorded commands. What a test prepares must be in place before the call, and tests
 * that loop over several starts reset the shared state between rounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "files.h"
#include "gpio.h"
#include "link_slave.h"
#include "regmap_chain.h"
#include "regmap_fields.h"
#include "startup.h"
#include "testroot.h"

using namespace regmap;
using namespace supervisor;

namespace {

// Lies after kClockValidAfter, so a start at this time issues no date command and leaves byte 469
// at 0.
constexpr std::int64_t kGoodTime = 1765000000;  // December 2025

// The map in `s` is a view of `mem`, so a byte written through either shows in the other. Tests
// clear the registers with mem.assign(kMapSize, 0), which keeps the size and so the storage;
// resizing `mem` would leave the view dangling.
class StartUpTest : public ::testing::Test {
protected:
    // Neither the flash device, the serial line nor the MAC address file is created here. A plain
    // StartUp therefore runs from the defaults and raises ALARM_INIT_FAIL; tests that want it
    // clear must add the files themselves.
    StartUpTest() {
        root.Make("/sys/class/gpio");
        root.Make("/sys/class/net/eth0");
        root.Make("/dev");
        s.map = RegisterMap(mem.data(), mem.size());
    }

    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kMapSize, 0);
    TestRoot root;
    platform::TestClock clock{kGoodTime};
    // Declared after the clock it installs, so it is destroyed first and the clock is never left
    // installed once it is gone. The runner and its scope below follow the same order.
    platform::ScopedClock clockScope{clock};
    platform::RecordingRunner runner;
    platform::ScopedRunner runnerScope{runner};
    platform::FakeAdc adc;
    Supervisor s;
    RegisterMap& map() { return s.map; }
};

}  // namespace

// Results are compared as unsigned 16-bit values, so a negative temperature appears wrapped: raw 0
// gives -141, which is 65395 here.
TEST(PlugTemperatureConversion, MatchesTheSensorScale) {
    const struct { std::int32_t raw; std::uint16_t v; } cases[] = {
        {1389, 13}, {1407, 15}, {6945 / 5, 13}, {0, static_cast<std::uint16_t>(-141)}, {2400, 125},
        // Any 32-bit reading converts without overflow, wrapped to 16 bits.
        {INT32_MAX, 58112}, {INT32_MIN, 7141},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertPlugTemperature(c.raw), c.v) << c.raw;
}

// Raw 1389 converts to 13 and 1407 to 15, so the stored sums are 6 x 13 = 78 and 6 x 15 = 90. Had
// the sum carried on after the first store, the second would be 168. Both fit in the low byte at
// 438, which leaves 439 at 0.
TEST(PlugTemperatureFilter, SixSamplesStoreTheSumLowByteFirst) {
    std::vector<std::uint8_t> mem(kMapSize, 0);
    RegisterMap map(mem.data(), mem.size());
    PlugTemperature t;
    for (int i = 0; i < 5; ++i) t.Sample(map, 1389);
    EXPECT_EQ(mem[438], 0) << "nothing stored before the sixth sample";
    t.Sample(map, 1389);
    EXPECT_EQ(mem[438], 78);
    EXPECT_EQ(mem[439], 0);
    for (int i = 0; i < 6; ++i) t.Sample(map, 1407);
    EXPECT_EQ(mem[438], 90) << "sum restarts after each store";
}

// The counter counts samples in a row of one zone and starts again at 1 when another zone is seen;
// an alarm bit changes when it reaches 10. A reading in the band between normal and
// over-temperature, such as 1400, neither counts nor restarts, so nine samples of 1407, one of
// 1400 and one more of 1407 still make ten.
TEST(PlugTemperatureFilter, ZonesNeedTenSamplesAndTheBandHoldsEverything) {
    // Feeds `raw` in `repeat` times; the bits and the counter are compared only after the last of
    // them.
    struct Step {
        std::int32_t raw;
        int repeat;
        bool sensorBit, otpBit;
        int counter;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"ten over-temperature samples set OTP on the tenth",
         {{1407, 9, false, false, 9}, {1407, 1, false, true, 10}}},
        {"a band sample restarts nothing",
         {{1407, 9, false, false, 9}, {1400, 1, false, false, 9}, {1407, 1, false, true, 10}}},
        {"a fault sample after nine over-temperature ones restarts the counter",
         {{1407, 9, false, false, 9}, {2400, 1, false, false, 1}, {2400, 9, true, false, 10}}},
        {"low readings are a sensor fault too", {{150, 10, true, false, 10}}},
        {"normal clears both after ten",
         {{2400, 10, true, false, 10}, {1389, 9, true, false, 9}, {1389, 1, false, false, 10}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> mem(kMapSize, 0);
        RegisterMap map(mem.data(), mem.size());
        // Each case has a fresh filter and map, while the steps within a case share them, since a
        // later step depends on the count the earlier ones left.
        PlugTemperature t;
        for (const auto& st : c.steps) {
            for (int i = 0; i < st.repeat; ++i) t.Sample(map, st.raw);
            EXPECT_EQ(map.get(ALARM_CONNECTOR_SENSOR_BROKEN), st.sensorBit) << c.name << " raw " << st.raw;
            EXPECT_EQ(map.get(ALARM_CONNECTOR_OTP), st.otpBit) << c.name << " raw " << st.raw;
            EXPECT_EQ(t.counter(), st.counter) << c.name << " raw " << st.raw;
        }
    }
}

// With no flash image the defaults apply: the fixed address and gateway are set first and the DHCP
// client runs after them. The two long-running programs come last, when the network commands have
// been issued.
TEST_F(StartUpTest, CommandsComeInStartUpOrder) {
    StartUp(s, adc);
    EXPECT_EQ(runner.Texts(), (std::vector<std::string>{
                                  "cd /root;./Tavish",
                                  "sync",
                                  "/sbin/ifconfig eth0 192.168.1.10 netmask 255.255.255.0",
                                  "route add default gw 192.168.1.254 eth0",
                                  "/sbin/udhcpc -i eth0 -n -s /root/simple.script",
                                  "/root/Marlet &",
                                  "/root/Grisel > /dev/ttyS0 &",
                              }));
    EXPECT_TRUE(runner.commands[5].background);
    // Marlet shares Halvard's session (its weight); Grisel does not.
    EXPECT_TRUE(runner.commands[5].powerPath);
    EXPECT_TRUE(runner.commands[6].background);
    EXPECT_FALSE(runner.commands[6].powerPath);
    // The recorded command holds the redirection and the working directory in fields of their own
    // beside its text, so both forms are checked.
    EXPECT_EQ(runner.commands[6].stdoutPath, "/dev/ttyS0");
    EXPECT_EQ(runner.commands[0].cwd, "/root");
    // Start-up fields.
    EXPECT_EQ(mem[128], 0x80);
    EXPECT_EQ((std::vector<std::uint8_t>{mem[257], mem[258], mem[259], mem[260]}),
              (std::vector<std::uint8_t>{0x01, 0x0C, 0x03, 0x01}));
    EXPECT_EQ(mem[2202], 1);
    EXPECT_EQ(mem[469], 0);
    // Outputs as the board wants them after start-up.
    platform::SysfsGpio gpio;
    for (auto [line, value] : std::vector<std::pair<int, char>>{{87, '1'}, {72, '1'}, {73, '0'}, {79, '1'}, {67, '0'}, {45, '1'}}) {
        EXPECT_EQ(gpio.ReadChar(line), value) << "gpio " << line;
    }
    EXPECT_EQ(platform::ReadTextFile(root.path() + "/sys/class/gpio/gpio78/direction"), "in\n");
    EXPECT_EQ(adc.requests.size(), 2u);
    EXPECT_EQ(adc.requests[0].second, (std::vector<std::uint32_t>{1, 0, 2500, 0, 0, 1000000, 0}));
    EXPECT_EQ(adc.requests[1].second, (std::vector<std::uint32_t>{5, 0, 1000000, 0}));
}

TEST_F(StartUpTest, StaticAddressesSkipDhcpAndKeepOnlyTheMac) {
    // A restored image that selects static addresses.
    std::vector<std::uint8_t> flash(262144, 0);
    // The settings image begins at 196608, so register byte n is flash byte 196608 + n. Byte 280
    // at 1 selects static addresses, and 0 selects DHCP.
    flash[196608 + 280] = 1;
    flash[196608 + 266] = 7;
    {
        // The inner block closes the stream, which flushes the image to the file before StartUp
        // reads it.
        std::ofstream f(root.path() + "/dev/mtdblock4", std::ios::binary);
        f.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    }
    // The address file and a serial line that opens are both needed for the final check, as the
    // lack of either raises the init alarm.
    platform::AppendToFile(root.path() + "/sys/class/net/eth0/address", "02:11:22:33:44:55\n");
    platform::AppendToFile(root.path() + "/dev/ttyS2", "");
    StartUp(s, adc);
    for (const auto& t : runner.Texts()) EXPECT_EQ(t.find("udhcpc"), std::string::npos);
    EXPECT_EQ(map().get(SHRMEM_ETH0_MAC), "02:11:22:33:44:55");
    EXPECT_EQ(mem[266], 7) << "static address kept";
    EXPECT_FALSE(map().get(ALARM_INIT_FAIL));
}

// The limit itself still counts as invalid: a clock at kClockValidAfter is reset, one second later
// it is kept. Byte 469 records that the reset took place.
TEST_F(StartUpTest, ClockAtOrBeforeTheValidDateIsReset) {
    const struct { std::int64_t wall; bool reset; } cases[] = {
        {kClockValidAfter, true}, {kClockValidAfter + 1, false}, {0, true},
    };
    for (const auto& c : cases) {
        // The recorder keeps commands from earlier starts, so without this the date command of the
        // first round would be found in the second.
        runner.commands.clear();
        mem.assign(kMapSize, 0);
        clock.SetWallSeconds(c.wall);
        StartUp(s, adc);
        auto texts = runner.Texts();
        bool dated = std::find(texts.begin(), texts.end(), "date -s \"1970.01.01-00:00:00\"") != texts.end();
        EXPECT_EQ(dated, c.reset) << c.wall;
        EXPECT_EQ(mem[469], c.reset ? 1 : 0) << c.wall;
    }
}

// The first start has a failing ADC configuration and no serial line; the second removes both
// causes and supplies the address file, so the alarm must stay clear.
TEST_F(StartUpTest, SetUpFailuresRaiseTheInitAlarm) {
    adc.configure_ok = false;
    StartUp(s, adc);
    EXPECT_TRUE(map().get(ALARM_INIT_FAIL)) << "ADC configuration and missing line";

    // Wipes the alarm raised by the first start, so that the final check judges the second start
    // alone.
    mem.assign(kMapSize, 0);
    adc.configure_ok = true;
    // A line that opens (a regular file stands in for the device).
    platform::AppendToFile(root.path() + "/dev/ttyS2", "");
    platform::AppendToFile(root.path() + "/sys/class/net/eth0/address", "02:11:22:33:44:55\n");
    mem[280] = 1;  // the defaults leave 280; static, so no kernel address is needed
    std::vector<std::uint8_t> flash(262144, 0);
    flash[196608 + 280] = 1;
    {
        std::ofstream f(root.path() + "/dev/mtdblock4", std::ios::binary);
        f.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    }
    StartUp(s, adc);
    EXPECT_FALSE(map().get(ALARM_INIT_FAIL));
}

TEST_F(StartUpTest, TemperatureIsSampledEveryTenSecondsAndFailedReadsAreSkipped) {
    StartUp(s, adc);
    // Seven queued readings, one of them failed, hold exactly the six good samples that one stored
    // sum needs. The size of the queue shows whether a call took a reading.
    adc.samples = {1389, std::nullopt, 1389, 1389, 1389, 1389, 1389};
    SampleTemperatureIfDue(s);
    EXPECT_EQ(adc.samples.size(), 7u) << "not due right after start";
    clock.Advance(9999);
    SampleTemperatureIfDue(s);
    EXPECT_EQ(adc.samples.size(), 7u) << "9.999 s is not more than 9 s";
    // Six due calls use up five good readings and the failed one, so the sum is still one short.
    // The seventh call completes it and stores 6 x 13 = 78.
    for (int i = 0; i < 6; ++i) {
        clock.Advance(10000);
        SampleTemperatureIfDue(s);
    }
    EXPECT_EQ(mem[438], 0) << "the failed read did not count as a sample";
    clock.Advance(10000);
    SampleTemperatureIfDue(s);
    EXPECT_EQ(mem[438], 78);
}

namespace {

// A proximity input that plays a sequence of readings, then repeats the last.
class ScriptedGpio final : public platform::Gpio {
public:
    explicit ScriptedGpio(std::string seq) : seq_(std::move(seq)) {}
    bool Export(int) override { return true; }
    bool SetDirection(int, const std::string&) override { return true; }
    bool Write(int, int) override { return true; }
    std::optional<char> ReadChar(int) override {
        // Must come before the index below: with an empty script, size() - 1 would wrap round to a
        // huge value.
        if (seq_.empty()) return std::nullopt;
        // The position keeps growing past the end while the index stays on the last character, so
        // a script may be shorter than the number of reads.
        char c = seq_[std::min(pos_, seq_.size() - 1)];
        ++pos_;
        return c;
    }

private:
    std::string seq_;
    std::size_t pos_ = 0;
};

}  // namespace

// The input reads '0' for connected and '1' for disconnected, and an input that cannot be read
// counts as disconnected. ProxiDisconn waits on the installed test clock, so the 3 s pass without
// real delay.
TEST(Proximity, FiveEqualReadingsWithinThreeSeconds) {
    platform::TestClock clock;
    platform::ScopedClock scope(clock);
    const struct { const char* seq; int expect; } cases[] = {
        {"000000", 0},
        {"111111", 1},
        {"0010000000000", 0},   // a bounce, then five equal
        {"", 1},                // unreadable
    };
    for (const auto& c : cases) {
        ScriptedGpio g(c.seq);
        // SetGpio hands back the input it replaces; restoring it matters because `g` is a local
        // that ends with this round.
        platform::Gpio* prev = platform::SetGpio(&g);
        EXPECT_EQ(ProxiDisconn(), c.expect) << c.seq;
        platform::SetGpio(prev);
    }
    // Never settles: gives up after 3 s as disconnected.
    std::string flapping;
    // The script has to outlast the 3 s limit. After its 1001 readings it would repeat '0', which
    // would settle at 0 instead of giving up.
    for (int i = 0; i < 1000; ++i) flapping += (i % 2) ? '1' : '0';
    flapping += '0';
    ScriptedGpio g(flapping);
    platform::Gpio* prev = platform::SetGpio(&g);
    auto t0 = clock.MonotonicMs();
    EXPECT_EQ(ProxiDisconn(), 1);
    EXPECT_GE(clock.MonotonicMs() - t0, 3000);
    platform::SetGpio(prev);
}

// The sampler the board link looks at in its waits: what a status frame
// says after each look, 10 ms apart ("-" for an input that cannot be read).
TEST(Proximity, SamplerSettlesOnFiveEqualReadingsAndGoesStale) {
    // The value starts as 1 and changes on the fifth equal reading: "00000" gives four times 1 and
    // then 0. A change back also takes five, so in "0000011111" only the tenth look says 1 again.
    const struct {
        const char* seq;
        const char* said;  // the value after each look
    } cases[] = {
        {"00000", "11110"},
        {"0000011111", "1111000001"},
        {"00000100000", "11110000000"},   // one bounce: the settled value stands
        {"000001010101", "111100000000"},
        {"00000-", "111101"},              // unreadable: disconnected at once
    };
    for (const auto& c : cases) {
        platform::TestClock clock;
        std::string seq = c.seq;
        // A NUL character stands for the unreadable input. It survives in the middle of the text
        // because std::string carries its length and the class below takes a std::string, not a C
        // string.
        for (char& ch : seq) {
            if (ch == '-') ch = 0;
        }
        class Input final : public platform::Gpio {
        public:
            explicit Input(const std::string& s) : s_(s) {}
            bool Export(int) override { return true; }
            bool SetDirection(int, const std::string&) override { return true; }
            bool Write(int, int) override { return true; }
            std::optional<char> ReadChar(int) override {
                const char ch = s_[std::min(pos_++, s_.size() - 1)];
                return ch ? std::optional<char>(ch) : std::nullopt;
            }

        private:
            std::string s_;
            std::size_t pos_ = 0;
        } input(seq);
        platform::Gpio* prev = platform::SetGpio(&input);
        ProximitySampler p;
        std::string said;
        for (std::size_t i = 0; i < seq.size(); ++i) {
            p.Look(clock.MonotonicMs());
            // Were this look to take a reading, the script would advance twice a pass and "00000"
            // would settle on the third pass instead of the fifth.
            p.Look(clock.MonotonicMs() + 5);  // too soon: no reading
            said += static_cast<char>('0' + p.Value(clock.MonotonicMs()));
            clock.Advance(ProximitySampler::kLookMs);
        }
        EXPECT_EQ(said, c.said) << c.seq;
        platform::SetGpio(prev);
    }
    // Never settling again for 3 s: disconnected or unknown.
    platform::TestClock clock;
    // Six steady readings settle the value at 0, then 400 alternating ones follow. At 10 ms a look
    // these last 4 s, longer than the stale time, so the repeated last reading never comes into
    // play.
    std::string readings = "000000";
    for (int i = 0; i < 400; ++i) readings += i % 2 ? '0' : '1';
    ScriptedGpio flapping(readings);
    platform::Gpio* prev = platform::SetGpio(&flapping);
    ProximitySampler p;
    for (int i = 0; i < 6; ++i, clock.Advance(10)) p.Look(clock.MonotonicMs());
    EXPECT_EQ(p.Value(clock.MonotonicMs()), 0);
    // The sixth look, 10 ms ago, was the last to see five equal readings. The stale time runs from
    // that look, not from the fifth one that first settled the value.
    const std::int64_t settled = clock.MonotonicMs() - 10;
    while (clock.MonotonicMs() - settled <= ProximitySampler::kStaleMs) {
        p.Look(clock.MonotonicMs());
        EXPECT_EQ(p.Value(clock.MonotonicMs()), clock.MonotonicMs() - settled <= ProximitySampler::kStaleMs ? 0 : 1);
        clock.Advance(10);
    }
    // No look is made after the last advance, so it is Value itself that compares the time passed
    // with the limit. At exactly kStaleMs the old value still stands; just beyond it the answer is
    // 1.
    EXPECT_EQ(p.Value(clock.MonotonicMs()), 1);
    platform::SetGpio(prev);
}

// The bytes are set beforehand so that a start which merely left them alone would fail.
TEST_F(StartUpTest, StartClearsTheChargerStateSelectionAndBoardAlarms) {
    mem[263] = 1;
    mem[475] = 1;
    mem[2205] = 0xFF;
    mem[2206] = 0xFF;
    StartUp(s, adc);
    EXPECT_EQ(mem[263], 0);
    EXPECT_EQ(mem[475], 0);
    EXPECT_EQ(map().get(ccsb::SHRMEM_CCS_BOARD_ALARM), 0);
}

// A supervisor started under a running session (its predecessor died under
// the charge) keeps the vehicle told EVSE_EmergencyShutdown until the
// session has ended; with no session the chain holds at once.
TEST_F(StartUpTest, StartTakesARunningSessionAsOneTheChainBrokeUnder) {
    for (const bool session : {true, false}) {
        ResetSettingsIntake();
        // Clears the flag that the session round leaves at 1, so the next check sees what StartUp
        // itself wrote.
        mem[SHRMEM_CCS_CHAIN_BROKEN.offset] = 0;
        StartUp(s, adc);
        // Right after the start the flag is 1 in both rounds; only the status words that follow
        // decide whether it may drop.
        EXPECT_EQ(map().get(SHRMEM_CCS_CHAIN_BROKEN), 1) << session;
        // Marlet runs on and writes its status word every pass.
        for (int pass = 0; pass < 5; ++pass) {
            clock.Advance(20);
            // Both progress stamps are renewed before each watch, so the status word is the only
            // difference between the rounds. After five passes, 100 ms in all, the flag is still 1
            // with a session and back to 0 without one.
            StampProgress(map(), SHRMEM_MARLET_PROGRESS, clock.MonotonicMs());
            StampProgress(map(), SHRMEM_MARLET_DRIVER_PROGRESS, clock.MonotonicMs());
            map().set(SHRMEM_CCS_PLC_STATUS, session ? 0x060A0000u : 0x0B000000u);
            WatchChain(map());
        }
        EXPECT_EQ(map().get(SHRMEM_CCS_CHAIN_BROKEN), session ? 1 : 0) << session;
    }
}

// A missing file raises the alarm even with static addresses and keeps the old MAC. An empty file
// overwrites the MAC with nothing, and raises the alarm only with DHCP.
TEST_F(StartUpTest, Eth0InfoKeepsTheMacInItsSlotAndRaisesTheInitAlarmOnFailure) {
    const std::string kMac = "02:11:22:33:44:55";
    const struct {
        const char* name;
        const char* addressFile;  // nullptr: missing
        // Copied to byte 280 as it stands, where 0 selects DHCP and 1 static addresses.
        std::uint8_t dhcp;
        bool alarm;
        std::string mac;
    } cases[] = {
        {"missing address file", nullptr, 1, true, "old"},
        {"empty MAC with DHCP", "", 0, true, ""},
        {"empty MAC with static addresses", "", 1, false, ""},
        {"MAC text", "02:11:22:33:44:55\n", 1, false, kMac},
        {"overlong text is cut to 17 bytes", "02:11:22:33:44:55:66:77:88\n", 1, false, kMac},
    };
    const std::string file = root.path() + "/sys/class/net/eth0/address";
    for (const auto& c : cases) {
        mem.assign(kMapSize, 0);
        std::filesystem::remove(file);
        if (c.addressFile != nullptr) std::ofstream(file) << c.addressFile;
        // A marker that tells a slot left untouched ("old") from one overwritten with empty text.
        map().set(SHRMEM_ETH0_MAC, "old");
        mem[280] = c.dhcp;
        // The return value is 0 in the failing cases too, so the alarm bit is the only sign of
        // failure.
        EXPECT_EQ(GetEth0Info(map()), 0) << c.name;
        EXPECT_EQ(map().get(ALARM_INIT_FAIL), c.alarm) << c.name;
        EXPECT_EQ(map().get(SHRMEM_ETH0_MAC), c.mac) << c.name;
        // A MAC text is 17 characters, six pairs and five colons, so byte 299 is the slot's
        // eighteenth byte and must stay free for the terminator even when the file holds more.
        EXPECT_EQ(mem[299], 0) << c.name << ": the slot ends in a NUL";
    }
}

TEST_F(StartUpTest, RateOfTheCurrentLocalHourIsCopied) {
    // Makes every hour recognisable in both bytes: the high byte is h and the low byte 10 * h + 5,
    // at most 235, so it never carries. Hour 13 gives 3463, which is returned as 346.3 and copied
    // as the bytes 13 and 135.
    for (unsigned h = 0; h < 24; ++h) map().set(RateTableEntry(h), static_cast<std::uint16_t>(0x0100 * h + 10 * h + 5));
    for (std::int64_t wall : {kGoodTime, kGoodTime + 5 * 3600, kGoodTime + 13 * 3600}) {
        clock.SetWallSeconds(wall);
        std::time_t t = static_cast<std::time_t>(wall);
        std::tm local{};
        // The expected hour is worked out in the time zone of the process, so the test does not
        // depend on where it runs.
        localtime_r(&t, &local);
        const unsigned h = static_cast<unsigned>(local.tm_hour);
        const std::uint16_t entry = static_cast<std::uint16_t>(0x0100 * h + 10 * h + 5);
        EXPECT_FLOAT_EQ(GetRateOfHour(map()), entry / 10.0f) << h;
        // The copy is stored high byte first, unlike the plug temperature sum at 438.
        EXPECT_EQ(mem[261], entry >> 8) << h;
        EXPECT_EQ(mem[262], entry & 0xFF) << h;
    }
}

TEST_F(StartUpTest, DhcpRemovesTheResolverFileAndEveryStartClearsARestoredSession) {
    const struct { std::uint8_t dhcp; bool resolverKept; } cases[] = {{0, false}, {1, true}};
    for (const auto& c : cases) {
        root.Make("/etc");
        // Written anew in each round, because the DHCP round removes it. The temporary stream
        // closes at the end of the statement, before the start.
        std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 192.168.1.1\n";
        // A flash image saved in the middle of a session.
        std::vector<std::uint8_t> flash(262144, 0);
        std::uint8_t* image = flash.data() + 196608;
        image[280] = c.dhcp;
        image[2162] = 9;
        std::memset(image + 2197, 0x06, 4);
        // The reverse of its neighbours: saved as 0, it must come back as 1, while the other
        // session bytes must come back as 0.
        image[2201] = 0;
        std::memset(image + 2207, 0x11, 7);
        image[145] = 255;  // an armed set-point
        image[2160] = 2;   // pilot state B
        {
            std::ofstream f(root.path() + "/dev/mtdblock4", std::ios::binary);
            f.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        }
        mem.assign(kMapSize, 0);
        StartUp(s, adc);
        // The flag is printed through int because a std::uint8_t would be streamed as a character.
        EXPECT_EQ(std::filesystem::exists(root.path() + "/etc/resolv.conf"), c.resolverKept) << int{c.dhcp};
        EXPECT_EQ(mem[2162], 0);
        EXPECT_EQ(map().get(SHRMEM_CCS_PLC_STATUS), 0u);
        EXPECT_EQ(mem[2201], 1);
        EXPECT_EQ(std::vector<std::uint8_t>(mem.begin() + 2207, mem.begin() + 2214), std::vector<std::uint8_t>(7, 0));
        EXPECT_EQ(mem[145], 0);
        EXPECT_EQ(mem[2160], 0);
    }
}

TEST_F(StartUpTest, ErasedOrBlankFlashStartsFromTheDefaults) {
    // Flash that is all 0x00 or all 0xFF holds no settings; in both cases the defaults must be
    // written and announced on standard output.
    for (std::uint8_t blank : {0x00, 0xFF}) {
        {
            std::ofstream f(root.path() + "/dev/mtdblock4", std::ios::binary);
            const std::vector<char> flash(262144, static_cast<char>(blank));
            f.write(flash.data(), static_cast<std::streamsize>(flash.size()));
        }
        mem.assign(kMapSize, 0);
        testing::internal::CaptureStdout();
        StartUp(s, adc);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[Halvard] No settings in flash: writing defaults"), std::string::npos) << int{blank};
        EXPECT_EQ(map().ipv4Text(SHRMEM_ETH0_IP), "192.168.1.10") << int{blank};
        EXPECT_EQ(map().ipv4Text(SHRMEM_ETH0_NETMASK), "255.255.255.0") << int{blank};
        EXPECT_EQ(mem[343] & ~ALARM_INIT_FAIL.mask, 0) << int{blank} << ": only the missing test devices are alarmed";
        // Taken over as it stands, the 0xFF image would put 255 here, the armed set-point of the
        // test above.
        EXPECT_EQ(mem[145], 0) << int{blank};
        EXPECT_EQ(map().get(SHRMEM_SET_I1), 0) << int{blank};
    }
}

namespace {

// Writes GPIO operations and commands into one journal, to check how they interleave.
struct Journal {
    std::vector<std::string> lines;
};

class JournalGpio final : public platform::Gpio {
public:
    explicit JournalGpio(Journal& j) : j_(j) {}
    bool Export(int line) override { return note("export " + std::to_string(line)); }
    bool SetDirection(int line, const std::string& d) override { return note(std::to_string(line) + " " + d); }
    bool Write(int line, int v) override { return note(std::to_string(line) + " = " + std::to_string(v)); }
    // Reads are answered with a fixed '1' and not journalled, so the journal shows only operations
    // that change a line, and commands.
    std::optional<char> ReadChar(int) override { return '1'; }

private:
    // Reports success for each operation, so start-up goes on as it would on working hardware.
    bool note(std::string s) {
        j_.lines.push_back(std::move(s));
        return true;
    }
    Journal& j_;
};

class JournalRunner final : public platform::CommandRunner {
public:
    explicit JournalRunner(Journal& j) : j_(j) {}
    // Notes the text and reports success without running anything.
    int Run(const platform::Command& c) override {
        j_.lines.push_back(c.text);
        return 0;
    }

private:
    Journal& j_;
};

}  // namespace

TEST_F(StartUpTest, OutputsAndCommandsInterleaveInStartUpOrder) {
    Journal j;
    JournalGpio gpio(j);
    JournalRunner journalRunner(j);
    platform::Gpio* prev = platform::SetGpio(&gpio);
    // Takes over from the fixture's recorder until the end of the test, so the commands go into
    // the same journal as the GPIO operations.
    platform::ScopedRunner scope(journalRunner);
    StartUp(s, adc);
    platform::SetGpio(prev);
    // Setting an output is expected as three steps in this order: export, direction, value.
    auto out = [](int line, int v) {
        const std::string n = std::to_string(line);
        return std::vector<std::string>{"export " + n, n + " out", n + " = " + std::to_string(v)};
    };
    std::vector<std::string> want;
    for (auto [line, v] : {std::pair{87, 1}, {78, 0}, {72, 0}, {73, 0}}) {
        auto o = out(line, v);
        want.insert(want.end(), o.begin(), o.end());
    }
    for (const char* c : {"cd /root;./Tavish", "sync", "/sbin/ifconfig eth0 192.168.1.10 netmask 255.255.255.0",
                          "route add default gw 192.168.1.254 eth0", "/sbin/udhcpc -i eth0 -n -s /root/simple.script",
                          "export 43"}) {
        want.push_back(c);
    }
    for (auto [line, v] : {std::pair{72, 1}, {73, 0}, {79, 1}, {67, 0}, {45, 1}}) {
        auto o = out(line, v);
        want.insert(want.end(), o.begin(), o.end());
    }
    want.push_back("78 in");
    want.push_back("/root/Marlet &");
    want.push_back("/root/Grisel > /dev/ttyS0 &");
    // The whole journal is compared, so an extra or repeated operation fails the test just as a
    // missing or misplaced one does.
    EXPECT_EQ(j.lines, want);
}
