#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "crc.h"
#include "fake_link_port.h"
#include "gpio.h"
#include "link_frames.h"
#include "link_slave.h"
#include "self_update.h"
#include "serial_loader.h"
#include "regmap_chain.h"
#include "regmap_fields.h"
#include "testroot.h"

using namespace supervisor;
using namespace linkwire;
using namespace regmap;
using Bytes8 = std::vector<std::uint8_t>;

namespace {

Bytes8 Frame(const LinkCommandFrame& f) { return Bytes8(f.begin(), f.end()); }

class LinkSlaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinkSlaveHooks h;
        h.proximity = [this] { return proximity; };
        h.reboot = [this] { ++reboots; };
        h.startInstall = [this] { ++installs; if (installResult >= 0) map.set(SHRMEM_FW_UPDATE, static_cast<std::uint8_t>(installResult)); };
        h.runLoader = [this](LinkPort&, const std::uint8_t* start, std::size_t len) {
            loaderStart.assign(start, start + len);
            return loaderRuns;
        };
        SetLinkSlaveHooks(h);
        ResetSettingsIntake();
    }
    void TearDown() override { SetLinkSlaveHooks({}); }
    // Raw image transfers of a short test image.
    void RawImageSize(std::uint32_t n) {
        LinkSlaveHooks h = GetLinkSlaveHooks();
        h.rawImageSize = n;
        SetLinkSlaveHooks(h);
    }
    // One settings exchange with the frame `f`.
    void SendSettings(const Bytes8& f) {
        port.Arrive(Frame(MakeCommandFrame(kCmdSettings)));
        port.ArriveSplit(f, 5, 30, 10);  // split: still whole
        EXPECT_EQ(Serve(), Frame(MakeAck(kCmdSettings)));
    }

    // One exchange; returns what the slave wrote.
    Bytes8 Serve() {
        port.written.clear();
        if (marletAlive) MarletStep();
        ServeBoardLinkOn(map, port);
        return port.written;
    }

    // The map without the progress stamps the exchanges renew.
    std::vector<std::uint8_t> WithoutStamps() const {
        std::vector<std::uint8_t> m = mem;
        std::fill_n(m.begin() + SHRMEM_CCS_CHAIN_BLOCK.offset, SHRMEM_CCS_CHAIN_BLOCK.size, 0);
        return m;
    }
    // Marlet's controller loop and modem driver make progress now.
    void MarletStep() {
        StampProgress(map, SHRMEM_MARLET_PROGRESS, clock.MonotonicMs());
        StampProgress(map, SHRMEM_MARLET_DRIVER_PROGRESS, clock.MonotonicMs());
    }

    TestRoot root;
    bool marletAlive = true;  // Marlet stamps its progress before each exchange
    platform::TestClock clock;
    platform::ScopedClock scoped{clock};
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kMapSize, 0);
    RegisterMap map{mem.data(), mem.size()};
    FakeLinkPort port{clock};
    std::uint8_t proximity = 0;
    int reboots = 0;
    int installs = 0;
    int installResult = 1;
    bool loaderRuns = true;
    Bytes8 loaderStart;
};

TEST_F(LinkSlaveTest, HandShakeIsAnsweredAndBadFramesAreNot) {
    port.Arrive(Frame(MakeCommandFrame(kCmdHandShake)));
    EXPECT_EQ(Serve(), (Bytes8{0x55, 0, 0, 0, 0, 0, 0, 0xAA}));

    const Bytes8 bad[] = {
        {0x55, 0, 0, 0, 0, 0, 0, 0xAB},   // last byte not 0xAA
        {0x54, 0, 0, 0, 0, 0, 0, 0xAA},   // first byte not 0x55
        {0x55, 0, 0, 0, 0, 0, 0xAA},      // seven bytes
        {0x55, 0x01, 0, 0, 0, 0, 0, 0x00},
    };
    for (const auto& b : bad) {
        port.Arrive(b);
        EXPECT_TRUE(Serve().empty()) << ::testing::PrintToString(b);
        EXPECT_FALSE(port.Pending());
    }
    EXPECT_EQ(reboots, 0);
}

TEST_F(LinkSlaveTest, ACommandSplitAcrossReadsIsGatheredWithinItsWindow) {
    const Bytes8 hs = Frame(MakeCommandFrame(kCmdHandShake));
    // The first byte after a long silence, the rest within 2 s of it.
    port.ArriveSplit(hs, 3, 900, 7000);
    EXPECT_EQ(Serve(), Frame(MakeAck(kCmdHandShake)));

    // The rest comes too late: dropped, and the tail is not mistaken for a frame.
    port.ArriveSplit(hs, 4, 2500);
    EXPECT_TRUE(Serve().empty());
    EXPECT_TRUE(Serve().empty());

    // A silent line: one read time-out per pass.
    const std::int64_t t0 = clock.MonotonicMs();
    EXPECT_TRUE(Serve().empty());
    EXPECT_EQ(clock.MonotonicMs() - t0, kSlaveReadTimeoutMs);
}

TEST_F(LinkSlaveTest, StatusFrameCarriesEveryByteInItsPlace) {
    // Distinct values everywhere the frame reads from.
    struct Src {
        std::size_t frameByte;
        std::uint32_t mapByte;
    };
    const Src src[] = {
        {1, 2160}, {2, 2163}, {3, 2164}, {4, 2165}, {5, 2166}, {6, 2167}, {7, 2170}, {8, 2171}, {9, 2172},
        {10, 2173}, {11, 2186}, {12, 2189}, {13, 2190}, {14, 2191}, {15, 2184}, {16, 2185}, {17, 2168},
        {18, 2169}, {19, 2192}, {20, 2193}, {21, 2194}, {22, 2195}, {23, 2197}, {24, 2198}, {25, 2199},
        {26, 2200}, {27, 476}, {28, 134}, {29, 135}, {30, 146}, {31, 147}, {32, 145}, {33, 321}, {35, 260},
        {36, 259}, {37, 258}, {38, 257}, {39, 438}, {40, 439}, {41, 2174}, {42, 2205}, {43, 2206}, {44, 2207},
        {45, 2208}, {46, 2209}, {47, 2210}, {48, 2211}, {49, 2212}, {50, 2213},
    };
    for (const auto& s : src) mem[s.mapByte] = static_cast<std::uint8_t>(0x80 + s.frameByte);
    mem[2160] = 4;  // pilot C keeps the EV MAC
    mem[2202] = 9;
    proximity = 0;

    port.Arrive(Frame(MakeCommandFrame(kCmdStatus)));
    const Bytes8 f = Serve();
    ASSERT_EQ(f.size(), kEVDataSize);
    EXPECT_EQ(f[0], 0x55);
    EXPECT_EQ(f[63], 0xAA);
    EXPECT_EQ(f[1], 4);
    for (const auto& s : src) {
        if (s.frameByte == 1) continue;
        EXPECT_EQ(f[s.frameByte], 0x80 + s.frameByte) << "frame byte " << s.frameByte;
    }
    EXPECT_EQ(f[34], 0);
    EXPECT_EQ(mem[2202], 0) << "the proximity sample is stored";
    for (std::size_t i = 51; i <= 62; ++i) EXPECT_EQ(f[i], 0) << i;
}

// The proximity input as the board's sysfs shows it, changed by the test.
class ProximityInput final : public platform::Gpio {
public:
    bool Export(int) override { return true; }
    bool SetDirection(int, const std::string&) override { return true; }
    bool Write(int, int) override { return true; }
    std::optional<char> ReadChar(int) override { return value; }
    char value = '0';
};

// The status frame takes the proximity the link's waits have sampled, so it
// is answered as soon as it is asked for, never after a sampling of its own.
TEST_F(LinkSlaveTest, StatusFrameIsAnsweredAtOnceWithTheProximityTheWaitsSampled) {
    LinkSlaveHooks h = GetLinkSlaveHooks();
    h.proximity = nullptr;  // the board's own sampler
    SetLinkSlaveHooks(h);
    ProximityInput input;
    platform::Gpio* prev = platform::SetGpio(&input);
    for (char now : {'0', '1', '0'}) {
        input.value = now;
        port.Arrive(Frame(MakeCommandFrame(kCmdStatus)), 100);  // a quiet line meanwhile: five looks
        const std::int64_t asked = clock.MonotonicMs() + 100;
        const Bytes8 f = Serve();
        ASSERT_EQ(f.size(), kEVDataSize);
        EXPECT_EQ(f[34], now - '0');
        EXPECT_EQ(mem[2202], now - '0');
        EXPECT_LE(clock.MonotonicMs() - asked, 5) << "answered at once";
    }
    platform::SetGpio(prev);
}

TEST_F(LinkSlaveTest, StatusFrameVersionOrderAndMacClearedBelowPilotB) {
    const std::uint8_t version[] = {0x01, 0x0C, 0x03, 0x01};
    std::memcpy(&mem[257], version, 4);
    for (std::uint8_t pilot : {0, 1, 2}) {
        mem[2160] = pilot;
        for (int i = 0; i < 6; ++i) mem[2208 + i] = static_cast<std::uint8_t>(0x10 + i);
        port.Arrive(Frame(MakeCommandFrame(kCmdStatus)));
        const Bytes8 f = Serve();
        ASSERT_EQ(f.size(), kEVDataSize);
        EXPECT_EQ(Bytes8(f.begin() + 35, f.begin() + 39), (Bytes8{0x01, 0x03, 0x0C, 0x01}));
        const bool cleared = pilot < 2;
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(f[45 + i], cleared ? 0 : 0x10 + i) << "pilot " << int(pilot);
            EXPECT_EQ(mem[2208 + i], cleared ? 0 : 0x10 + i);
        }
    }
}

Bytes8 Settings(std::uint8_t b7, std::uint8_t b8, std::uint8_t b13) {
    return {0x55, 1, 30, 0x01, 0x90, 42, 6, b7, b8, 77, 5, 1, 9, b13, 3, 0xAA};
}

TEST_F(LinkSlaveTest, SettingsFrameIsStoredAfterItsAck) {
    // Twice: the limits take effect once two frames agree on them.
    for (int twice = 0; twice < 2; ++twice) {
        port.Arrive(Frame(MakeCommandFrame(kCmdSettings)));
        port.Arrive(Settings(0x02, 1, 80), 20);
        EXPECT_EQ(Serve(), Frame(MakeAck(kCmdSettings)));
    }
    EXPECT_EQ(mem[475], 1);
    EXPECT_EQ(mem[2177], 30);
    EXPECT_EQ(map.get(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE), 400);
    EXPECT_EQ(mem[2196], 42);
    EXPECT_EQ(mem[410], 6);
    EXPECT_EQ(mem[412], 0x0A) << "byte 8 bit 0 adds 0x08 to byte 7";
    EXPECT_EQ(mem[2183], 77);
    EXPECT_EQ(mem[474], 5);
    EXPECT_EQ(mem[263], 1);
    EXPECT_EQ(mem[482], 9);
    EXPECT_EQ(mem[2176], 60) << "capped at the model maximum";
    EXPECT_EQ(mem[21505], 3);
}

TEST_F(LinkSlaveTest, SettingsCapAndMalfunctionBit) {
    struct Case {
        std::uint8_t b7, b8, b13, want412, want2176;
    };
    const Case cases[] = {{0x02, 1, 80, 0x0A, 60}, {0x08, 0, 60, 0x08, 60}, {0x00, 0, 59, 0x00, 59}, {0x00, 1, 61, 0x08, 60}};
    for (const auto& c : cases) {
        SendSettings(Settings(c.b7, c.b8, c.b13));
        SendSettings(Settings(c.b7, c.b8, c.b13));  // agreeing frames
        EXPECT_EQ(mem[412], c.want412);
        EXPECT_EQ(mem[2176], c.want2176);
    }
}

TEST_F(LinkSlaveTest, LateShortOrBadSettingsAreIgnored) {
    mem[2176] = 11;
    const Bytes8 good = Settings(0, 0, 50);
    const struct {
        Bytes8 frame;
        std::int64_t delayMs;
    } cases[] = {
        {Settings(0, 0, 50), 3100},                                  // late
        {Bytes8(good.begin(), good.end() - 1), 10},                  // short
        {[&] { auto s = good; s[15] = 0xAB; return s; }(), 10},      // bad end
    };
    for (const auto& c : cases) {
        port.Arrive(Frame(MakeCommandFrame(kCmdSettings)));
        port.Arrive(c.frame, c.delayMs);
        EXPECT_EQ(Serve(), Frame(MakeAck(kCmdSettings)));
        EXPECT_EQ(mem[2176], 11);
        while (port.Pending()) Serve();  // whatever is left is dropped
    }
}

TEST_F(LinkSlaveTest, LoaderStartIsRecognisedByLengthHeaderAndCrc) {
    // The start packet of a 13,565,965-byte image, as the loader frames it.
    const Bytes8 known = {0x55, 0xFE, 0x01, 0x00, 0xCF, 0x00, 0x0D, 0xFF, 0xD9, 0xAA};
    const auto made = MakeLoaderStart(13565965);
    EXPECT_EQ(Bytes8(made.begin(), made.end()), known);
    EXPECT_EQ(ClassifyCommand(known.data(), known.size()), CommandKind::LoaderStart);

    // An image size whose start packet has 0xAA as CRC high byte (its eighth byte).
    std::uint32_t size = 1;
    while (MakeLoaderStart(size)[7] != 0xAA) ++size;
    for (std::uint32_t s : {size, 123456u}) {
        const auto p = MakeLoaderStart(s);
        port.ArriveSplit(Bytes8(p.begin(), p.end()), 4, 50);
        reboots = 0;
        EXPECT_TRUE(Serve().empty());
        EXPECT_EQ(loaderStart, Bytes8(p.begin(), p.end())) << s;
        EXPECT_EQ(reboots, 1);
    }

    const auto p = MakeLoaderStart(123456);
    const Bytes8 whole(p.begin(), p.end());
    Bytes8 badCrcHigh = whole, badCrcLow = whole;
    badCrcHigh[7] ^= 1;
    badCrcLow[8] ^= 1;
    for (const Bytes8& b :
         {Bytes8(whole.begin(), whole.begin() + 8), Bytes8(whole.begin(), whole.begin() + 9), badCrcHigh, badCrcLow}) {
        loaderStart.clear();
        reboots = 0;
        port.Arrive(b);
        Serve();
        EXPECT_TRUE(loaderStart.empty()) << ::testing::PrintToString(b);
        EXPECT_EQ(reboots, 0);
    }

    // A loader that cannot start: the packet is ignored and the board stays up.
    loaderRuns = false;
    port.Arrive(whole);
    Serve();
    EXPECT_EQ(reboots, 0);
}

TEST_F(LinkSlaveTest, RawImageOfAnyOtherLengthThanTheImageIsDroppedWithoutReboot) {
    // 100 is the stray 55 FF 64 00 00 00 00 AA; 30,013 an image short of its size.
    for (std::uint32_t len : {0u, 100u, 30013u, kCcsImageSize - 1, kCcsImageSize + 1, kMaxRawImage, kMaxRawImage + 1, 0xFFFFFFFFu}) {
        port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, len)));
        port.Arrive(Frame(MakeCommandFrame(kCmdHandShake)), 20);
        EXPECT_TRUE(Serve().empty()) << len;
        EXPECT_EQ(Serve(), Frame(MakeAck(kCmdHandShake))) << len << ": the link goes on";
        EXPECT_EQ(reboots, 0) << len;
    }
}

TEST_F(LinkSlaveTest, RawImageThatInstallsNothingNeverRebootsWithAVehicleConnected) {
    root.Make("/mnt");
    RawImageSize(300);
    const struct {
        const char* what;
        std::uint8_t pilot;
        std::uint32_t status;
        int reboots;
    } cases[] = {
        {"pilot B1", 2, 0, 0}, {"pilot C", 4, 0, 0}, {"pilot D", 5, 0, 0},
        {"V2G phase", 0, 0x060A0000, 0}, {"no vehicle", 1, 0x0B000000, 1},
    };
    // The vehicle arrives once the transfer has started (its acknowledgement
    // is out): a transfer is refused with one there already.
    std::function<void()> arrive;
    port.onWrite = [&](const std::vector<std::uint8_t>&) {
        if (arrive) arrive();
        arrive = nullptr;
    };
    for (const auto& c : cases) {
        reboots = 0;
        mem[2160] = 1;
        map.set(SHRMEM_CCS_PLC_STATUS, 0);
        arrive = [&] { mem[2160] = c.pilot; map.set(SHRMEM_CCS_PLC_STATUS, c.status); };
        port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 300)));
        port.Arrive(Bytes8(100, 1), 10);  // and then nothing: 10 s without progress
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Serve(), (Bytes8{0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA, 0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA})) << c.what;
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(reboots, c.reboots) << c.what;
        port.Arrive(Frame(MakeCommandFrame(kCmdHandShake)));
        EXPECT_EQ(Serve(), Frame(MakeAck(kCmdHandShake))) << c.what;
    }
    // An image that is installed reboots the board, once the vehicle that
    // arrived meanwhile has gone.
    mem[2160] = 1;
    map.set(SHRMEM_CCS_PLC_STATUS, 0);
    reboots = 0;
    std::int64_t goneAt = -1;
    arrive = [&] {
        mem[2160] = 4;
        goneAt = clock.MonotonicMs() + 30000;
    };
    Bytes8 image(300, 5);
    linkwire::AppendImageTrailer(image.data(), image.size() - linkwire::kImageTrailerSize);
    port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 300)));
    port.Arrive(image, 10);
    ::testing::internal::CaptureStdout();
    // The vehicle leaves 30 s on: the test clock's sleeps bring it there.
    platform::TestClock& tc = clock;
    struct Unplug : platform::Clock {
        platform::TestClock& inner;
        std::int64_t& goneAt;
        std::uint8_t& pilot;
        Unplug(platform::TestClock& c, std::int64_t& g, std::uint8_t& p) : inner(c), goneAt(g), pilot(p) {}
        std::int64_t MonotonicMs() override { return inner.MonotonicMs(); }
        std::int64_t WallMs() override { return inner.WallMs(); }
        void SleepMs(std::int64_t ms) override {
            inner.SleepMs(ms);
            if (goneAt >= 0 && inner.MonotonicMs() >= goneAt) pilot = 1;
        }
    } unplug(tc, goneAt, mem[2160]);
    {
        platform::ScopedClock scopedUnplug{unplug};
        Serve();
    }
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("[Halvard] Reboot waits: a vehicle is connected"), std::string::npos) << said;
    EXPECT_EQ(reboots, 1);
    EXPECT_GE(clock.MonotonicMs(), goneAt);
}

TEST_F(LinkSlaveTest, SettingsFrameWithAnImpossibleValueIsRefusedWhole) {
    SendSettings(Settings(0x02, 0, 50));
    SendSettings(Settings(0x02, 0, 50));
    const std::vector<std::uint8_t> before = WithoutStamps();
    const struct {
        Bytes8 frame;
        const char* why;
    } cases[] = {
        {Settings(0xDC, 0, 50), "stop inputs 220"},
        {Settings(0xA2, 0, 50), "stop inputs 162"},
        {Settings(0x01, 0, 50), "stop inputs 1"},
        {Settings(0x12, 0, 50), "stop inputs 18"},
        {Settings(0x02, 2, 50), "charger malfunction 2"},
        {Settings(0xAA, 0, 50), "stop inputs 170"},
    };
    unsigned refused = 0;
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        SendSettings(c.frame);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string("[Halvard] Settings frame refused (") + c.why + "), " + std::to_string(++refused) + " refused"),
                  std::string::npos) << out;
        EXPECT_EQ(WithoutStamps(), before) << c.why;
    }
    EXPECT_EQ(GetSettingsIntake().refused, refused);

    // The master's next command where the settings frame was awaited (it
    // lost the acknowledgement and went on): served at once, nothing stored.
    for (std::uint8_t next : {kCmdHandShake, kCmdStatus, kCmdSettings}) {
        port.Arrive(Frame(MakeCommandFrame(kCmdSettings)));
        port.Arrive(Frame(MakeCommandFrame(next)), kSlaveSettingsWindowMs / 2);
        if (next == kCmdSettings) port.Arrive(Settings(0xAA, 0, 50), kSlaveSettingsWindowMs / 2 + 5);
        const std::int64_t sent = clock.MonotonicMs() + kSlaveSettingsWindowMs / 2;
        ::testing::internal::CaptureStdout();
        const Bytes8 out = Serve();
        const std::string said = ::testing::internal::GetCapturedStdout();
        ASSERT_GE(out.size(), 16u) << int(next);
        EXPECT_EQ(Bytes8(out.begin(), out.begin() + 8), Frame(MakeAck(kCmdSettings))) << int(next);
        if (next == kCmdStatus) {
            EXPECT_EQ(out.size(), 8u + kEVDataSize);
            EXPECT_LE(clock.MonotonicMs() - sent, 20) << "answered at once";
        } else {
            EXPECT_EQ(Bytes8(out.begin() + 8, out.end()), Frame(MakeAck(next))) << int(next);
        }
        EXPECT_EQ(said.find("Settings frame refused") != std::string::npos, next == kCmdSettings) << said;
        EXPECT_EQ(WithoutStamps(), before) << int(next);
    }
}

TEST_F(LinkSlaveTest, StopsAndLimitsTakeEffectWhenTwoFramesAgree) {
    mem[2176] = 11;
    mem[2177] = 22;
    auto frame = [](std::uint8_t stop, std::uint8_t malfunction, std::uint8_t reason, std::uint8_t current) {
        Bytes8 f = Settings(stop, malfunction, current);
        f[6] = reason;
        return f;
    };
    struct Step {
        const char* what;
        Bytes8 frame;
        int want412, want410, want2176;
    };
    const Step steps[] = {
        {"first frame: nothing to agree with", frame(0, 0, 0, 50), 0, 0, 11},
        {"limits confirmed", frame(0, 0, 0, 50), 0, 0, 50},
        {"a limit changed on the line", frame(0, 0, 0, 58), 0, 0, 50},
        {"back, disagreeing with the frame before", frame(0, 0, 0, 50), 0, 0, 50},
        // One bit changed on the line never stops a charge: a stop, like
        // its end, needs two frames.
        {"emergency once", frame(0x08, 0, 0, 50), 0, 0, 50},
        {"emergency agreed", frame(0x08, 0, 0, 50), 0x08, 0, 50},
        {"clear once", frame(0, 0, 0, 50), 0x08, 0, 50},
        {"clear twice", frame(0, 0, 0, 50), 0, 0, 50},
        {"malfunction once", frame(0x02, 1, 0, 50), 0, 0, 50},
        {"malfunction agreed", frame(0x02, 1, 0, 50), 0x0A, 0, 50},
        {"stop request alone", frame(0x02, 0, 0, 50), 0x0A, 0, 50},
        {"stop request alone, agreed", frame(0x02, 0, 0, 50), 0x02, 0, 50},
        {"an emergency bit between agreeing frames", frame(0x0A, 0, 0, 50), 0x02, 0, 50},
        {"and gone again", frame(0x02, 0, 0, 50), 0x02, 0, 50},
        {"stop reason once", frame(0, 0, 6, 50), 0x02, 0, 50},
        {"stop reason agreed", frame(0, 0, 6, 50), 0, 6, 50},
        {"no reason once", frame(0, 0, 0, 50), 0, 6, 50},
        {"no reason twice", frame(0, 0, 0, 50), 0, 0, 50},
    };
    for (const Step& st : steps) {
        SendSettings(st.frame);
        EXPECT_EQ(mem[412], st.want412) << st.what;
        EXPECT_EQ(mem[410], st.want410) << st.what;
        EXPECT_EQ(mem[2176], st.want2176) << st.what;
    }
    // Two frames that both offer the model maximum or more agree on it.
    SendSettings(frame(0, 0, 0, 125));
    SendSettings(frame(0, 0, 0, 80));
    EXPECT_EQ(mem[2176], 60);
    // After a hand-shake the frame before it confirms nothing.
    port.Arrive(Frame(MakeCommandFrame(kCmdHandShake)));
    Serve();
    SendSettings(frame(0, 0, 0, 45));
    EXPECT_EQ(mem[2176], 60);
    SendSettings(frame(0, 0, 0, 45));
    EXPECT_EQ(mem[2176], 45);
}

TEST_F(LinkSlaveTest, EverySettingsByteTakesEffectOnlyWhenTwoFramesAgree) {
    // The single bytes the CCS board acts on or hands the vehicle, with the
    // map byte each lands in: power limit, stop reason, energy to deliver
    // (EVSEEnergyToBeDelivered), reset notice, the station's state, byte 12
    // and byte 14. None switches energy off on this board, so none acts on
    // one frame: one bit changed on the line changes nothing, either way.
    struct Byte {
        std::size_t at;
        std::uint32_t mapByte;
    };
    const Byte bytes[] = {{2, 2177}, {6, 410}, {9, 2183}, {10, 474}, {11, 263}, {12, 482}, {14, 21505}};
    // Every byte distinct, in the frame and in the map before it.
    const Bytes8 base = {0x55, 1, 31, 0x01, 0x90, 42, 6, 0, 0, 77, 5, 1, 9, 50, 3, 0xAA};
    for (const Byte& b : bytes) mem[b.mapByte] = static_cast<std::uint8_t>(200 + b.at);
    auto holds = [&](const Bytes8& f) {
        for (const Byte& b : bytes) {
            if (mem[b.mapByte] != f[b.at]) return "byte " + std::to_string(b.at) + " holds " + std::to_string(mem[b.mapByte]);
        }
        return std::string();
    };
    SendSettings(base);
    for (const Byte& b : bytes) EXPECT_EQ(mem[b.mapByte], 200 + b.at) << "one frame: byte " << b.at;
    SendSettings(base);
    EXPECT_EQ(holds(base), "");

    for (const Byte& b : bytes) {
        Bytes8 changed = base;
        changed[b.at] = static_cast<std::uint8_t>(base[b.at] ^ 0x10);  // one bit, as the line changes it
        Bytes8 next = base;
        next[b.at] = static_cast<std::uint8_t>(base[b.at] + 100);      // a new value the main board sends
        const struct {
            const char* what;
            const Bytes8& frame;
            const Bytes8& want;
        } steps[] = {
            {"one frame changed on the line", changed, base},
            {"back, but disagreeing with the frame before", base, base},
            {"a new value, once", next, base},
            {"the new value agreed", next, next},
            {"the old value, once", base, next},
            {"the old value agreed", base, base},
        };
        for (const auto& st : steps) {
            SendSettings(st.frame);
            EXPECT_EQ(holds(st.want), "") << "byte " << b.at << ": " << st.what;
        }
    }

    // After a hand-shake the frame before it confirms nothing.
    Bytes8 next = base;
    for (const Byte& b : bytes) next[b.at] = static_cast<std::uint8_t>(base[b.at] + 1);
    port.Arrive(Frame(MakeCommandFrame(kCmdHandShake)));
    Serve();
    SendSettings(next);
    EXPECT_EQ(holds(base), "") << "one frame after a hand-shake";
    SendSettings(next);
    EXPECT_EQ(holds(next), "");
}

TEST_F(LinkSlaveTest, RawImageIsWrittenInstalledAndAnswered) {
    root.Make("/mnt");
    RawImageSize(300);
    {
        std::ofstream old(root.path() + "/mnt/FWImage", std::ios::binary);  // a longer image of an earlier transfer
        old << std::string(1000, '\xEE');
    }
    Bytes8 image(300);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    linkwire::AppendImageTrailer(image.data(), image.size() - linkwire::kImageTrailerSize);
    port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 300)));
    port.ArriveSplit(image, 64, 200, 50);
    installResult = 1;
    const Bytes8 out = Serve();
    EXPECT_EQ(out, (Bytes8{0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA, 0x55, 0xFF, 1, 0, 0, 0, 0, 0xAA}));
    std::ifstream in(root.path() + "/mnt/FWImage", std::ios::binary);
    EXPECT_EQ(Bytes8((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), image);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(reboots, 1);
}

TEST_F(LinkSlaveTest, RawImageIncompleteOrNeverInstalledAnswersZero) {
    root.Make("/mnt");
    RawImageSize(300);
    // Incomplete: 10 s without progress.
    port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 300)));
    port.Arrive(Bytes8(100, 1), 10);
    EXPECT_EQ(Serve(), (Bytes8{0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA, 0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA}));
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/mnt/FWImage"));
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(reboots, 1);

    // Complete, but the install never reports: after the long wait 264 goes back to 0.
    installResult = -1;
    RawImageSize(16);
    Bytes8 image(16, 2);
    linkwire::AppendImageTrailer(image.data(), 3);
    port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 16)));
    port.Arrive(image, 10);
    const std::int64_t t0 = clock.MonotonicMs();
    const Bytes8 out = Serve();
    EXPECT_EQ(Bytes8(out.end() - 8, out.end()), (Bytes8{0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA}));
    EXPECT_GT(clock.MonotonicMs() - t0, kInstallWaitLimitMs);
    EXPECT_EQ(mem[264], 0);
    EXPECT_EQ(reboots, 2);
}

TEST_F(LinkSlaveTest, RawImageThatFailsItsTrailerCheckIsRefusedAtOnce) {
    root.Make("/mnt");
    RawImageSize(200);
    Bytes8 good(200, 0x33);
    linkwire::AppendImageTrailer(good.data(), good.size() - linkwire::kImageTrailerSize);
    Bytes8 badSum = good;
    badSum[5] ^= 0x40;
    Bytes8 badName = good;
    badName[good.size() - 13] = 'X';
    for (const Bytes8& image : {badSum, badName}) {
        installs = 0;
        mem[264] = 2;  // left over from the flash image
        port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 200)));
        port.Arrive(image, 10);
        const std::int64_t t0 = clock.MonotonicMs();
        EXPECT_EQ(Serve(), (Bytes8{0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA, 0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA}));
        EXPECT_LT(clock.MonotonicMs() - t0, 1000) << "the refusal does not hold the link";
        EXPECT_EQ(installs, 0);
        EXPECT_EQ(mem[264], 0);
        EXPECT_FALSE(std::filesystem::exists(root.path() + "/mnt/FWImage"));
    }
}

TEST_F(LinkSlaveTest, RawImageOfTheImageLengthProceeds) {
    port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, kCcsImageSize)));
    const Bytes8 out = Serve();
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(Bytes8(out.begin(), out.begin() + 8), Frame(MakeAck(kCmdRawImage)));
    EXPECT_EQ(reboots, 1);
}

TEST_F(LinkSlaveTest, UnknownCommandGetsNothing) {
    for (std::uint8_t c : {3, 0x10, 0xFE}) {
        port.Arrive(Frame(MakeCommandFrame(c)));
        EXPECT_TRUE(Serve().empty()) << int(c);
    }
    EXPECT_EQ(reboots, 0);
}

// This board held off while the master tried again and again: what waits on
// the line is a backlog, of which the master still awaits the newest request
// alone (it sends one only when done with the one before). Only that one is
// answered, at once: an answer to an older one would fall into the master's
// present exchange and cost it its window.
TEST_F(LinkSlaveTest, OnlyTheNewestRequestOfABacklogIsAnswered) {
    const Bytes8 hs = Frame(MakeCommandFrame(kCmdHandShake)), status = Frame(MakeCommandFrame(kCmdStatus)),
                 settings = Frame(MakeCommandFrame(kCmdSettings)), frame = Settings(0, 0, 60);
    const auto cat = [](std::initializer_list<Bytes8> parts) {
        Bytes8 all;
        for (const Bytes8& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Bytes8 frameEnd(frame.begin() + 8, frame.end());
    const struct {
        const char* what;
        Bytes8 backlog;
        Bytes8 later;       // what comes 2 ms after the backlog
        Bytes8 answered;    // all the board writes (a status frame: its size)
    } cases[] = {
        {"status, then two settings announcements", cat({status, settings, settings}), {}, Frame(MakeAck(kCmdSettings))},
        {"the end of a settings frame first", cat({frameEnd, status, settings}), {}, Frame(MakeAck(kCmdSettings))},
        {"settings announcements, then a status request", cat({settings, settings, status}), {}, Bytes8(kEVDataSize)},
        {"hand-shakes", cat({hs, hs, hs}), {}, Frame(MakeAck(kCmdHandShake))},
        {"the newest still on its way", cat({settings, status, Bytes8(status.begin(), status.begin() + 3)}),
         Bytes8(status.begin() + 3, status.end()), Bytes8(kEVDataSize)},
        {"the newest broken", cat({settings, status, {0x55, 0x13, 0x37}}), {}, {}},
        {"noise behind a request", cat({status, {0x00}}), {}, {}},
    };
    for (const auto& c : cases) {
        ResetSettingsIntake();
        port.Arrive(c.backlog);
        port.Arrive(c.later, 2);
        const std::int64_t t0 = clock.MonotonicMs();
        std::int64_t answeredAt = t0;
        port.onWrite = [&](const Bytes8&) { answeredAt = clock.MonotonicMs(); };
        Bytes8 out = Serve();
        port.onWrite = nullptr;
        if (out.size() == kEVDataSize) out.assign(kEVDataSize, 0);
        EXPECT_EQ(out, c.answered) << c.what;
        EXPECT_LE(answeredAt - t0, 2) << c.what << ": answered at once";
        EXPECT_FALSE(port.Pending()) << c.what;
        while (port.Pending()) Serve();
    }

    // A loader start the master sent again: the newest is taken.
    const auto start = MakeLoaderStart(4096);
    const Bytes8 loader(start.begin(), start.end());
    port.Arrive(cat({status, loader, loader}));
    EXPECT_TRUE(Serve().empty());
    EXPECT_EQ(loaderStart, loader);
    EXPECT_FALSE(port.Pending());

    // Held off after its acknowledgement: the settings frame came in its
    // window and is taken; of the requests behind it, the newest is answered.
    ResetSettingsIntake();
    for (int k = 0; k < 2; ++k) {
        port.Arrive(settings);
        port.Arrive(cat({frame, status, status}), 5);
        EXPECT_EQ(Serve(), Frame(MakeAck(kCmdSettings)));
        EXPECT_EQ(Serve().size(), kEVDataSize);
        EXPECT_FALSE(port.Pending());
    }
    EXPECT_EQ(mem[2183], 77) << "two agreeing frames taken";

    // Held off after its acknowledgement, which the master never got: its
    // requests came where the frame was awaited; only the newest is answered.
    port.Arrive(settings);
    port.Arrive(cat({status, hs, status}), 5);
    EXPECT_EQ(Serve(), Frame(MakeAck(kCmdSettings)));
    EXPECT_EQ(Serve().size(), kEVDataSize);
    EXPECT_FALSE(port.Pending());
}

}  // namespace

// A master that starts over under a running charge hand-shakes twice: the
// vehicle is told to stop. A single hand-shake where a status request or a
// settings announcement was due is one bit changed on the line (1 or 2
// becomes 0): the charge goes on.
TEST_F(LinkSlaveTest, TwoHandShakesInARowUnderARunningLinkEndTheChargeAndOneDoesNot) {
    for (const int handShakes : {1, 2}) {
        ResetSettingsIntake();
        std::fill(mem.begin(), mem.end(), 0);
        mem[2160] = 4;
        map.set(SHRMEM_CCS_PLC_STATUS, 0x060A0000);
        for (int k = 0; k < 3; ++k) {
            SendSettings(Settings(0, 0, 60));
            port.Arrive(Frame(MakeCommandFrame(kCmdStatus)), 10);
            ASSERT_EQ(Serve().size(), kEVDataSize);
        }
        ASSERT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 0);
        for (int k = 0; k < handShakes; ++k) {
            port.Arrive(Frame(MakeCommandFrame(kCmdHandShake)), 10);
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(Serve(), Frame(MakeAck(kCmdHandShake)));
            ::testing::internal::GetCapturedStdout();
        }
        SendSettings(Settings(0, 0, 60));
        SendSettings(Settings(0, 0, 60));
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), handShakes == 2 ? 1 : 0) << handShakes << " hand-shakes";
    }
}

TEST_F(LinkSlaveTest, NoGoodSettingsFrameForASecondWithAVehicleEndsTheCharge) {
    const struct {
        const char* what;
        std::uint8_t pilot;
        std::uint32_t status;
        bool ends;
    } cases[] = {
        {"pilot C in CurrentDemand", 4, 0x060A0000, true},
        {"pilot B", 2, 0, true},
        {"a session with the pilot gone", 1, 0x06080000, true},
        {"no vehicle", 1, 0x0B000000, false},
    };
    for (const auto& c : cases) {
        ResetSettingsIntake();
        std::fill(mem.begin(), mem.end(), 0);
        mem[2160] = c.pilot;
        map.set(SHRMEM_CCS_PLC_STATUS, c.status);
        mem[2175] = 1;  // EVSE_Ready, as the board's own software keeps it
        FakeLinkPort line(clock);
        std::int64_t shutdownAt = -1;  // after every read: when the vehicle was first told to stop
        line.afterRead = [&] {
            MarletStep();
            if (shutdownAt < 0 && map.get(SHRMEM_CCS_CHAIN_BROKEN) == 1) shutdownAt = clock.MonotonicMs();
        };
        auto settings = [&](const Bytes8& f) {
            line.Arrive(Frame(MakeCommandFrame(kCmdSettings)));
            line.Arrive(f, 5);
            line.written.clear();
            ServeBoardLinkOn(map, line);
            ASSERT_EQ(line.written, Frame(MakeAck(kCmdSettings))) << c.what;
        };
        settings(Settings(0, 0, 60));
        settings(Settings(0, 0, 60));
        const std::int64_t lastGood = clock.MonotonicMs();
        // Polls go on, but no settings frame: one that is refused does not count.
        for (int k = 0; k < 30; ++k) {
            line.Arrive(Frame(MakeCommandFrame(kCmdStatus)), 50);
            ServeBoardLinkOn(map, line);
        }
        ::testing::internal::CaptureStdout();
        settings(Settings(0xDC, 0, 60));
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (!c.ends) {
            EXPECT_EQ(shutdownAt, -1) << c.what;
            continue;
        }
        ASSERT_GE(shutdownAt, 0) << c.what;
        EXPECT_GT(shutdownAt - lastGood, kSettingsLostAfterMs) << c.what;
        // Within two polls of the bound: the verdict asks the real scheduler
        // about this process, which a loaded machine may show starved once.
        EXPECT_LE(shutdownAt - lastGood, kSettingsLostAfterMs + 100) << c.what;
        // The board's own software changes its status during the loss: what
        // it wrote stays, nothing writes a stale one back.
        mem[2175] = 6;  // EVSE_Malfunction
        settings(Settings(0, 0, 60));
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 1) << c.what << ": one frame is not the link back";
        ::testing::internal::CaptureStdout();
        settings(Settings(0, 0, 60));
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("[Halvard] Board link back"), std::string::npos);
        EXPECT_EQ(mem[2175], 6) << c.what;
        // A session the link broke under stays broken until it has ended;
        // without a session the chain holds again with the link.
        const bool session = (c.status >> 24) == 6;
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), session ? 1 : 0) << c.what;
        map.set(SHRMEM_CCS_PLC_STATUS, 0x0C000000);
        settings(Settings(0, 0, 60));
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 0) << c.what;
        EXPECT_EQ(mem[2175], 6) << c.what;
    }
}

// Marlet's controller loop or its modem driver stops making progress (held
// off or killed) in each step of a charge: within the lease the CCS board
// drops ReadyToCharge and the targets, sends the main board the switch-off
// in place of its set-point and, with a session running, has the vehicle
// told EVSE_EmergencyShutdown; a Marlet that makes progress again does not
// arm anything by itself.
TEST_F(LinkSlaveTest, MarletWithoutProgressSwitchesTheOutputOffWithinTheLease) {
    const struct {
        const char* what;
        std::uint32_t status;
        bool driver;  // the driver stops, else the controller loop
    } cases[] = {
        {"controller in CableCheck", 0x06070000, false}, {"driver in CableCheck", 0x06070000, true},
        {"controller in PreCharge", 0x06080000, false},  {"driver in PreCharge", 0x06080000, true},
        {"controller in CurrentDemand", 0x060A0000, false}, {"driver in CurrentDemand", 0x060A0000, true},
        {"controller stopping", 0x06090000, false},       {"driver stopping", 0x06090000, true},
    };
    for (const auto& c : cases) {
        ResetSettingsIntake();
        std::fill(mem.begin(), mem.end(), 0);
        marletAlive = false;
        mem[2160] = 4;
        map.set(SHRMEM_CCS_PLC_STATUS, c.status);
        mem[2189] = 1;
        map.set(SHRMEM_CCS_EV_TARGET_VOLTAGE, 400);
        mem[2186] = 50;
        map.set(SHRMEM_SET_I1, 500);
        map.set(SHRMEM_SET_V1, 4000);
        mem[145] = 255;
        bool stalled = false;
        std::int64_t stalledAt = -1, offAt = -1;
        FakeLinkPort line(clock);
        line.afterRead = [&] {
            if (!stalled) {
                MarletStep();
            } else {
                StampProgress(map, c.driver ? SHRMEM_MARLET_PROGRESS : SHRMEM_MARLET_DRIVER_PROGRESS, clock.MonotonicMs());
            }
        };
        auto poll = [&] {
            // The link itself is well: settings frames keep coming.
            line.Arrive(Frame(MakeCommandFrame(kCmdSettings)), 20);
            line.Arrive(Settings(0, 0, 60), 25);  // 5 ms after its command
            ServeBoardLinkOn(map, line);
            line.Arrive(Frame(MakeCommandFrame(kCmdStatus)), 25);
            line.written.clear();
            ServeBoardLinkOn(map, line);
            return line.written;
        };
        Bytes8 f = poll();
        ASSERT_EQ(f.size(), kEVDataSize) << c.what;
        EXPECT_EQ(f[12], 1) << c.what;
        EXPECT_EQ(f[31], 4000 & 0xFF) << c.what;
        stalled = true;
        stalledAt = clock.MonotonicMs();
        ::testing::internal::CaptureStdout();
        for (int k = 0; k < 40 && offAt < 0; ++k) {
            f = poll();
            if (f.size() == kEVDataSize && f[28] == 0 && f[29] == 0 && f[30] == 0 && f[31] == 0 && f[32] == 0xFF &&
                f[12] == 0 && map.get(SHRMEM_CCS_CHAIN_BROKEN) == 1) {
                offAt = clock.MonotonicMs();
            }
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_GE(offAt, 0) << c.what << out;
        EXPECT_LE(offAt - stalledAt, kChainLeaseMs + 100) << c.what;
        EXPECT_EQ(mem[2189], 0) << c.what;
        EXPECT_EQ(map.get(SHRMEM_CCS_EV_TARGET_VOLTAGE), 0) << c.what;
        EXPECT_EQ(mem[2186], 0) << c.what;
        // The line says which rule found it: a stamp that aged unexcused.
        EXPECT_NE(out.find(c.driver ? "[Halvard] Marlet makes no progress in its modem driver (not starved: stamp "
                                    : "[Halvard] Marlet makes no progress (not starved: stamp "),
                  std::string::npos)
            << c.what << out;
        // Marlet makes progress again: the session stays told to stop and
        // the main board switched off until the session has ended; then the
        // frame carries the board's set-point as it is.
        stalled = false;
        poll();
        f = poll();
        EXPECT_EQ(f[31], 0) << c.what;
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 1) << c.what;
        map.set(SHRMEM_CCS_PLC_STATUS, 0x0B000000);
        poll();
        f = poll();
        EXPECT_EQ(f[31], 4000 & 0xFF) << c.what;
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 0) << c.what;
    }
    marletAlive = true;
}

// Halvard's frames to the main board do not leave (the line hung up, its
// driver failing) under a charge: at its first refused write Halvard breaks
// its permit (ReadyToCharge and the targets dropped, the vehicle told
// EVSE_EmergencyShutdown), says in one line that the main board is not
// reached, and blames neither the main board's settings nor its lease;
// frames that leave again do not arm the session the break ended.
TEST_F(LinkSlaveTest, FramesToTheMainBoardThatDoNotLeaveBreakThePermitAtOnce) {
    const struct {
        const char* what;
        std::uint8_t command;  // the exchange whose answer is refused first
        int error;
        std::uint32_t status;
    } cases[] = {
        {"status frame, line hung up, CurrentDemand", kCmdStatus, EIO, 0x060A0000},
        {"settings ack, line hung up, PreCharge", kCmdSettings, EIO, 0x06080000},
        {"status frame, no device, CableCheck", kCmdStatus, ENXIO, 0x06070000},
    };
    for (const auto& c : cases) {
        ResetSettingsIntake();
        std::fill(mem.begin(), mem.end(), 0);
        mem[2160] = 4;
        map.set(SHRMEM_CCS_PLC_STATUS, c.status);
        mem[2189] = 1;
        map.set(SHRMEM_CCS_EV_TARGET_VOLTAGE, 400);
        mem[2186] = 50;
        FakeLinkPort line(clock);
        line.afterRead = [&] { MarletStep(); };
        auto exchange = [&](std::uint8_t command) {
            line.Arrive(Frame(MakeCommandFrame(command)), 20);
            if (command == kCmdSettings) line.Arrive(Settings(0, 0, 60), 5);
            ServeBoardLinkOn(map, line);
        };
        exchange(kCmdSettings);
        exchange(kCmdSettings);
        exchange(kCmdStatus);
        ASSERT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 0) << c.what;
        // From the first refused write on: whether the chain had broken by
        // the next write, and how long after the first.
        std::int64_t firstAt = -1, brokenAfter = -1;
        line.onRefused = [&] {
            if (firstAt < 0) firstAt = clock.MonotonicMs();
            else if (brokenAfter < 0 && map.get(SHRMEM_CCS_CHAIN_BROKEN) == 1) brokenAfter = clock.MonotonicMs() - firstAt;
        };
        line.refuseWrites = c.error;
        ::testing::internal::CaptureStdout();
        exchange(c.command);
        for (int k = 0; k < 3; ++k) exchange(kCmdStatus);
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_GE(firstAt, 0) << c.what;
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 1) << c.what << out;
        EXPECT_LE(brokenAfter, 10) << c.what << ": broken at the next try of the write at the latest\n" << out;
        EXPECT_GE(brokenAfter, 0) << c.what << out;
        EXPECT_EQ(mem[2189], 0) << c.what;
        EXPECT_EQ(map.get(SHRMEM_CCS_EV_TARGET_VOLTAGE), 0) << c.what;
        EXPECT_EQ(mem[2186], 0) << c.what;
        const std::string said = std::string("[Halvard] Main board not reached: frames over the board link do not leave (") +
                                 std::strerror(c.error) + ")";
        EXPECT_NE(out.find(said), std::string::npos) << c.what << out;
        EXPECT_EQ(out.find(said), out.rfind(said)) << c.what << ": said once\n" << out;
        EXPECT_NE(out.find("[Halvard] Main board not reached with a vehicle connected: EVSE status emergency shutdown"),
                  std::string::npos) << c.what << out;
        EXPECT_EQ(out.find("No good settings frame"), std::string::npos) << c.what << out;
        // Frames leave again: said once; the status frame carries the
        // switch-off until the broken session has ended.
        line.refuseWrites = 0;
        ::testing::internal::CaptureStdout();
        exchange(kCmdSettings);
        exchange(kCmdSettings);
        line.written.clear();
        exchange(kCmdStatus);
        out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[Halvard] Main board reached again"), std::string::npos) << c.what << out;
        ASSERT_EQ(line.written.size(), kEVDataSize) << c.what;
        EXPECT_EQ(line.written[32], 0xFF) << c.what;
        EXPECT_EQ(line.written[31], 0) << c.what;
        EXPECT_EQ(map.get(SHRMEM_CCS_CHAIN_BROKEN), 1) << c.what;
    }
}

TEST_F(LinkSlaveTest, MeasuredValuesAndTheSelectionAreCheckedAndTakeEffectWhenTwoFramesAgree) {
    // Settings frames with {selection, present voltage, present current}
    // and what the CCS board holds after each.
    struct Step {
        std::uint8_t selected;
        std::uint16_t volts;
        std::uint8_t amps;
        int want475, wantVolts, wantAmps;
    };
    const Step steps[] = {
        {1, 400, 100, 0, 0, 0},      // one frame: nothing yet
        {1, 400, 100, 1, 400, 100},  // two agree
        {9, 16781, 127, 1, 400, 100},
        {9, 16781, 127, 1, 400, 100},  // impossible, however often
        {0, 500, 125, 1, 400, 100},
        {0, 500, 125, 0, 500, 125},    // the most each field can hold
        {1, 8192, 126, 0, 500, 125},
        {1, 4494, 200, 1, 500, 125},   // the selection agrees; the values are impossible
    };
    ::testing::internal::CaptureStdout();
    for (const Step& st : steps) {
        Bytes8 f = Settings(0, 0, 60);
        f[1] = st.selected;
        f[3] = static_cast<std::uint8_t>(st.volts >> 8);
        f[4] = static_cast<std::uint8_t>(st.volts);
        f[5] = st.amps;
        SendSettings(f);
        EXPECT_EQ(mem[475], st.want475) << st.volts;
        EXPECT_EQ(map.get(SHRMEM_CCS_EVSE_PRESENT_VOLTAGE), st.wantVolts) << st.volts;
        EXPECT_EQ(mem[2196], st.wantAmps) << st.volts;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Halvard] Settings value refused (CCS selected 9), 1 refused"), std::string::npos) << out;
}

TEST_F(LinkSlaveTest, NoFirmwareTransferWhileAVehicleIsConnected) {
    root.Make("/mnt");
    RawImageSize(300);
    const auto loader = MakeLoaderStart(13565965);
    const struct {
        const char* what;
        std::uint8_t pilot;
        std::uint32_t status;
    } cases[] = {{"pilot B1", 2, 0}, {"pilot C", 4, 0}, {"pilot D", 5, 0}, {"V2G phase", 0, 0x060A0000}};
    for (const auto& c : cases) {
        mem[2160] = c.pilot;
        map.set(SHRMEM_CCS_PLC_STATUS, c.status);
        loaderStart.clear();
        ::testing::internal::CaptureStdout();
        port.Arrive(Bytes8(loader.begin(), loader.end()));
        EXPECT_TRUE(Serve().empty()) << c.what;
        port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 300)));
        EXPECT_TRUE(Serve().empty()) << c.what << ": no acknowledgement";
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(loaderStart.empty()) << c.what;
        EXPECT_NE(out.find("[Halvard] Firmware transfer refused: a vehicle is connected"), std::string::npos) << out;
        EXPECT_NE(out.find("[Halvard] Raw image transfer refused: a vehicle is connected"), std::string::npos) << out;
        EXPECT_EQ(reboots, 0) << c.what;
        port.Arrive(Frame(MakeCommandFrame(kCmdHandShake)));
        EXPECT_EQ(Serve(), Frame(MakeAck(kCmdHandShake))) << c.what << ": the link goes on";
    }
}

TEST_F(LinkSlaveTest, RawTransferOfOnlyPollsIsGivenUp) {
    root.Make("/mnt");
    RawImageSize(4096);
    mem[2160] = 1;
    port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 4096)));
    const std::int64_t t0 = clock.MonotonicMs();
    // The master back in its cycle: a hand-shake every 2 s for two minutes,
    // split as a line splits them, and a status request now and then.
    for (int k = 0; k < 60; ++k) {
        port.ArriveSplit(Frame(MakeCommandFrame(k % 5 == 4 ? kCmdStatus : kCmdHandShake)), 3, 1, 2000);
    }
    ::testing::internal::CaptureStdout();
    const Bytes8 out = Serve();
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, (Bytes8{0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA, 0x55, 0xFF, 0, 0, 0, 0, 0, 0xAA}));
    EXPECT_LE(clock.MonotonicMs() - t0, kRawImageIdleMs + 100) << "polls are not image bytes";
    EXPECT_NE(said.find("[Halvard] Raw image transfer given up: no image bytes for 10 s"), std::string::npos) << said;
    EXPECT_EQ(installs, 0);

    // Image bytes keep it going however slow they come.
    Bytes8 image(4096, 7);
    linkwire::AppendImageTrailer(image.data(), image.size() - linkwire::kImageTrailerSize);
    port.Arrive(Frame(MakeCommandFrame(kCmdRawImage, 4096)));
    port.ArriveSplit(image, 512, 9000, 10);
    Serve();
    EXPECT_EQ(installs, 1);
}
