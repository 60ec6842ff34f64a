// Pellion against the module bank on the test clock: addressing and the
// parameter block, the set-point mailbox and the plant, status reports and
// their alarms, supervision, and the shared bytes it must not corrupt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "children.h"
#include "pellion_guard.h"
#include "pellion_internal.h"
#include "pellion_rig.h"

namespace {

using namespace regmap;
using namespace smr;
using platform::CanFrame;

modbank::SimModule& ModuleAt(PellionRig& r, unsigned address) {
    modbank::SimModule* m = r.bank.ByAddress(address);
    EXPECT_NE(m, nullptr) << "no module at address " << address;
    return *m;
}

TEST(PellionAssignment, LowestSerialFirstAndBothOperational) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_QTY), 2);
    EXPECT_EQ(r.bank.modules[1].address, 1);  // serial word 0 0x0042
    EXPECT_EQ(r.bank.modules[0].address, 2);  // serial word 0 0x1234
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r.p.SmrAddrMsn[i].state, 4);
        EXPECT_EQ(r.p.SmrAddrMsn[i].address, i + 1);
        EXPECT_TRUE(r.bank.modules[static_cast<std::size_t>(i)].operational);
    }
    EXPECT_EQ(r.p.PresentModule, KindBits(10));
    EXPECT_FALSE(r.map.get(ALARM_SMR_COMM));
    // The serial words stand low byte first in the logged number.
    const std::string log = r.Log();
    EXPECT_NE(log.find("[Pellion]SmrIdAssign:#1-MSN:4200444455556666"), std::string::npos) << log;
    EXPECT_NE(log.find("[Pellion]SmrIdAssign:#2-MSN:3412111122223333"), std::string::npos) << log;
    EXPECT_NE(log.find("[Pellion]GetVersion:#1 - version=V1.02.03"), std::string::npos) << log;
    // The default set-point of a fresh bank, 500.0 V, goes to the modules,
    // still off; the mailbox is its writers' alone. Station power x 5.
    const std::vector<CanFrame> setPoints = r.bus.Sent(0xFFFFFFFF, kSetPoint | KindBits(10));
    ASSERT_FALSE(setPoints.empty());
    EXPECT_EQ(Be16(setPoints.front().data), 0x9388);
    EXPECT_EQ(r.p.PCMOnOff, kOff);
    EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0);
    EXPECT_EQ(r.map.get(SHRMEM_SET_I1), 0);
    EXPECT_EQ(r.map.get(SHRMEM_SET_POWER), 150);
}

TEST(PellionAssignment, ParameterBlockCheckedAndDownloadedOnlyWhenItDiffers) {
    for (bool matches : {true, false}) {
        PellionRig r;
        r.bank.Add(0x0100, 1, 2, 3);
        if (matches) std::copy_n(r.map.bytes(SHRMEM_MODULE_PARAMS), 46, r.bank.modules[0].params);
        r.StartAndAssign();
        ASSERT_TRUE(r.bank.modules[0].operational) << matches;
        const std::uint32_t k = KindBits(10) | 1;
        std::vector<std::uint32_t> want;
        if (matches) {
            want = {kCrcCheck | k, kGoOperational | k};
        } else {
            want = {kCrcCheck | k, kDownloadStart | k, kDownloadFirst | k, kDownloadMiddle | k, kDownloadMiddle | k,
                    kDownloadMiddle | k, kDownloadMiddle | k, kDownloadLast | k, kCrcCheck | k, kGoOperational | k};
        }
        // Classes 0x00 and 0x0C to address 1: the go-operational sequence.
        std::vector<std::uint32_t> got;
        for (std::uint32_t id : r.bus.SentIds())
            if ((Class(id) == kClassDownload || id == (kGoOperational | k)) && Address(id) == 1) got.push_back(id);
        EXPECT_EQ(got, want) << matches;
        if (!matches) {
            // Bytes 196-241 in six segments, in order.
            std::vector<std::uint8_t> bytes;
            for (const CanFrame& f : r.bus.Sent(0xFFF0FF00u & ~kKindMask, 0x18104000))
                bytes.insert(bytes.end(), f.data, f.data + f.len);
            EXPECT_EQ(bytes, std::vector<std::uint8_t>(r.map.bytes(SHRMEM_MODULE_PARAMS),
                                                       r.map.bytes(SHRMEM_MODULE_PARAMS) + 46));
            EXPECT_EQ(r.bank.modules[0].ParamCrc(), r.map.get(SHRMEM_PARAM_CRC));
        }
    }
}

TEST(PellionAssignment, ModuleThatKeepsItsOldBlockIsGivenUpAndTheBankReannounced) {
    PellionRig r;
    r.bank.Add(0x0100, 1, 2, 3).acceptDownload = false;
    r.p.Startup();
    r.RunFor(30000);
    EXPECT_FALSE(r.bank.modules[0].operational);
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_QTY), 0);
    // Each run gives up after a bounded number of downloads, then announces again.
    EXPECT_GE(r.bus.SentIds(0xFFFFFFFF, kAnnounce).size(), 2u);
    const int runs = static_cast<int>(r.bus.SentIds(0xFFFFFFFF, kAnnounce).size()) - 1;
    EXPECT_LE(r.bank.modules[0].downloads, (runs + 1) * pellion::kMaxDownloads);
}

TEST(PellionAssignment, AFifthModuleDoesNotRunPastTheTable) {
    PellionRig r;
    for (std::uint16_t i = 0; i < 5; ++i) r.bank.Add(static_cast<std::uint16_t>(0x10 + i), 1, 2, i);
    r.StartAndAssign();
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_QTY), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.bank.modules[static_cast<std::size_t>(i)].address, i + 1);
    EXPECT_EQ(r.bank.modules[4].address, 0);
}

TEST(PellionSupervision, NoModuleWithTheContactorClosedRaisesTheAlarmOnce) {
    PellionRig r;
    r.p.Startup();
    r.RunFor(14900);
    EXPECT_FALSE(r.map.get(ALARM_SMR_COMM));
    r.RunFor(1200);
    EXPECT_TRUE(r.map.get(ALARM_SMR_COMM));
    r.RunFor(20000);
    const std::string log = r.Log();
    EXPECT_EQ(Count(log, "No SMR in operation"), 1) << log;
    EXPECT_EQ(Count(log, "[Pellion][7330] No SMR in operation; AC contactor1:1, AC contactor2:0"), 1) << log;
}

TEST(PellionSupervision, SilentModulesAreLoggedOnceAndTheAlarmNeedsBoth) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    ModuleAt(r, 2).muted = true;
    r.RunFor(70000);
    std::string log = r.Log();
    EXPECT_EQ(Count(log, "main:#2 - No ping acknowledge"), 1) << log;
    EXPECT_EQ(Count(log, "main:#1 - No ping acknowledge"), 0) << log;
    EXPECT_FALSE(r.map.get(ALARM_SMR_COMM));
    // The module answers again and is supervised again.
    r.bank.modules[0].muted = false;
    r.RunFor(70000);
    r.bank.modules[0].muted = true;
    r.RunFor(70000);
    log = r.Log();
    EXPECT_EQ(Count(log, "main:#2 - No ping acknowledge"), 2) << log;
    ModuleAt(r, 1).muted = true;
    r.RunFor(70000);
    log = r.Log();
    EXPECT_EQ(Count(log, "[Pellion][7354]main:#1 - No ping acknowledge,SHRMEM_RECTIFIER1_RELAY=0,SHRMEM_RECTIFIER2_RELAY=0"), 1) << log;
    EXPECT_TRUE(r.map.get(ALARM_SMR_COMM));
}

TEST(PellionSetPoint, TheMailboxDrivesTheModulesAndTheirOutputReachesTheMap) {
    struct Case { std::uint16_t volts, amps; double ohms; std::uint16_t outV, outI; };
    const Case cases[] = {
        {4000, 300, 20.0, 4000, 200},   // voltage reached, load draws 20 A of 30 A allowed
        {4000, 100, 20.0, 2000, 100},   // current share caps the output at 10 A
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.AddTwoModules();
        r.bank.loadOhms = c.ohms;
        r.StartAndAssign();
        r.ArmSetPoint(c.volts, c.amps);
        r.RunFor(3000);
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 0);
        EXPECT_EQ(r.p.PCMOnOff, kOn);
        EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), kOn);
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_OUTPUT_VOLT), c.outV) << c.amps;
        EXPECT_EQ(r.map.get(SHRMEM_SMR_VOUT1), c.outV);
        EXPECT_EQ(r.map.get(SHRMEM_SMR_VOUT2), c.outV);
        EXPECT_EQ(r.map.get(SHRMEM_SMR_IOUT1), c.outI / 2);
        EXPECT_EQ(r.map.get(SHRMEM_SMR_IOUT2), c.outI / 2);
        EXPECT_EQ(r.map.get(SHRMEM_GET_I1), c.outI);
        EXPECT_EQ(r.map.get(SHRMEM_CCS_EVSE_PRESENT_CURRENT), (c.outI + 5) / 10);
        // Available current of both modules: 40.00 A each.
        EXPECT_EQ(r.map.get(SHRMEM_SMR_AVAIL_CURRENT), 80);
        EXPECT_EQ(r.map.get(SHRMEM_SMR_AVAIL_POWER), 30000);
        EXPECT_EQ(r.map.get(SHRMEM_AVAILABLE_POWER), 30000);
    }
}

// The bank feeding the CHAdeMO outlet: what Pellion reads back and what a
// voltmeter at the outlet shows, for the relay, the vehicle's contactor and
// its battery (350.0 V, 0.1 ohm in series).
TEST(PellionSetPoint, TheOutletModelChargesTheBatteryOnlyThroughRelayAndContactor) {
    struct Case {
        const char* what;
        bool relays, contactor;
        std::uint16_t volts, amps, overVolt;
        std::uint16_t current, outlet;
    };
    const Case cases[] = {
        {"charging at the requested 30 A", true, true, 4000, 300, 0, 300, 3530},
        {"set below the battery: no current", true, true, 3000, 300, 0, 0, 3500},
        {"contactor open: no load", true, false, 4000, 300, 0, 0, 4000},
        {"relay open: the battery alone at the outlet", false, true, 4000, 300, 0, 0, 3500},
        {"both open: nothing at the outlet", false, false, 4000, 300, 0, 0, 0},
        {"modules off: the battery through the contactor", true, true, 0, 0, 0, 0, 3500},
        {"a regulation fault lifts the output", true, true, 4000, 300, 400, 300, 3930},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.AddTwoModules();
        r.bank.outletModel = true;
        r.bank.outlet = {c.relays, c.contactor, 3500, 0.1, c.overVolt};
        r.StartAndAssign();
        r.ArmSetPoint(c.volts, c.amps);
        r.RunFor(3000);
        EXPECT_EQ(r.map.get(SHRMEM_GET_I1), c.current) << c.what;
        EXPECT_EQ(r.bank.OutletVoltage(), c.outlet) << c.what;
    }
}

TEST(PellionSetPoint, ARestartedBankIsSwitchedOnByTheNextSetPoint) {
    PellionRig r;
    r.AddTwoModules();
    r.bank.loadOhms = 20.0;
    r.StartAndAssign();
    r.ArmSetPoint(4000, 300);
    r.RunFor(2000);
    ASSERT_EQ(r.map.get(SHRMEM_RECTIFIER_OUTPUT_VOLT), 4000);
    // The bank loses power and comes back: its modules ask for addresses, off.
    for (auto& m : r.bank.modules) {
        modbank::SimModule fresh;
        std::copy_n(m.serial, 4, fresh.serial);
        m = fresh;
    }
    r.bank.PowerUp();
    r.RunFor(8000);
    r.ArmSetPoint(3000, 300);
    r.RunFor(2000);
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_OUTPUT_VOLT), 3000);
}

// A session arms its set-point at the instant a re-addressed bank is taken
// into service: the modules are switched on at that set-point, never at the
// fresh bank's default of 500.0 V.
TEST(PellionSetPoint, ASetPointArmedAsTheBankIsReaddressedIsAppliedAsWritten) {
    PellionRig r;
    r.ModulesOn();
    // The bank loses power and comes back: its modules ask for addresses, off.
    for (auto& m : r.bank.modules) {
        modbank::SimModule fresh;
        std::copy_n(m.serial, 4, fresh.serial);
        m = fresh;
    }
    r.bank.PowerUp();
    bool armed = false;
    std::uint16_t highest = 0;
    r.bus.onWrite = [&](const CanFrame& f) {
        if (!armed && (FrameId(f) & ~kKindMask & 0xFFFFFF00u) == kModuleConnection) {
            r.ArmSetPoint(3000, 300);
            armed = true;
        }
        r.bank.Receive(f, r.clock.MonotonicMs());
        for (const auto& m : r.bank.modules)
            if (m.onOff == kOn) highest = std::max(highest, m.setVoltage);
    };
    r.RunFor(8000);
    ASSERT_TRUE(armed);
    ASSERT_FALSE(r.p.Assigning());
    EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 3000);
    EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 0);
    EXPECT_EQ(r.p.PCMOnOff, kOn);
    EXPECT_EQ(highest, 3000);
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_OUTPUT_VOLT), 3000);
}

TEST(PellionSetPoint, OffAndEmergencyCodes) {
    struct Case { std::uint16_t volts; bool emergency; std::uint8_t code; };
    const Case cases[] = {{0, false, 1}, {0, true, 3}, {4000, true, 3}};
    for (const Case& c : cases) {
        PellionRig r;
        r.AddTwoModules();
        r.StartAndAssign();
        r.ArmSetPoint(4000, 300);
        r.RunFor(1000);
        r.bus.sent.clear();
        if (c.emergency) r.map.set(SHRMEM_STOP_BUTTON, 0x08);
        r.ArmSetPoint(c.volts, 300);
        r.p.LoopPass();
        const auto switches = r.bus.Sent(0xFFFFFFFF, kSwitch | KindBits(10));
        ASSERT_EQ(switches.size(), 2u) << c.volts << c.emergency;
        for (const auto& f : switches) EXPECT_EQ(f.data[0], c.code);
        // The off commands come before any set-point of this pass.
        EXPECT_EQ(FrameId(r.bus.sent.at(0)), kSwitch | KindBits(10));
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 0);
        EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), c.code);
    }
}

TEST(PellionSetPoint, ModulesAlreadyOnGetOnlyTheSetPointFrame) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    r.ArmSetPoint(4000, 300);
    r.RunFor(1000);
    r.bus.sent.clear();
    r.ArmSetPoint(3000, 300);
    r.p.LoopPass();
    EXPECT_EQ(r.bus.Sent(0xFFFFFFFF, kSetPoint | KindBits(10)).size(), 1u);
    EXPECT_TRUE(r.bus.Sent(0xFFFFFFFF, kSwitch | KindBits(10)).empty());
}

TEST(PellionSetPoint, SetPointFrameBytes) {
    struct Case {
        std::uint16_t avail1, avail2;  // 0.01 A
        std::uint16_t chademoPresent, chademoTarget, present, override;
        std::uint8_t frame[8];
        std::uint8_t limit;
    };
    const Case cases[] = {
        // 400.0 V, 30 A of 40 A available: share 7500; power 30 kW x 5; limit = set voltage.
        {2000, 2000, 0, 0, 0, 0, {0x8F, 0xA0, 0x1D, 0x4C, 0x40, 0x96, 0x8F, 0xA0}, 40},
        // Nothing reported yet: 82 A assumed, lowered to the rated 60 A.
        {0, 0, 0, 0, 0, 0, {0x8F, 0xA0, 0x0E, 0x4A, 0x40, 0x96, 0x8F, 0xA0}, 60},
        // CHAdeMO present voltage 511 V: limit (511 + 5) x 10.
        {2000, 2000, 511, 400, 3990, 0, {0x8F, 0xA0, 0x1D, 0x4C, 0x40, 0x96, 0x94, 0x28}, 40},
        {2000, 2000, 0, 400, 3990, 0, {0x8F, 0xA0, 0x1D, 0x4C, 0x40, 0x96, 0x8F, 0xA0}, 40},
        {2000, 2000, 0, 0, 3990, 0, {0x8F, 0xA0, 0x1D, 0x4C, 0x40, 0x96, 0x8F, 0x96}, 40},
        // Override 350 V; a limit beyond the voltage form is sent as its largest value.
        {2000, 2000, 65535, 0, 0, 350, {0x8D, 0xAC, 0x1D, 0x4C, 0x40, 0x96, 0x9F, 0xFF}, 40},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.map.set(mainb::SHRMEM_MAX_OUTPUT_CURRENT, 60);
        r.map.set(SHRMEM_SET_V1, 4000);
        r.map.set(SHRMEM_SET_I1, 300);
        r.map.set(SHRMEM_SET_PENDING, 255);
        r.map.set(SHRMEM_CHADEMO_PRESENT_VOLTAGE, c.chademoPresent);
        r.map.set(SHRMEM_CHADEMO_TARGET_VOLTAGE, c.chademoTarget);
        r.map.set(SHRMEM_GET_V1, c.present);
        r.map.set(SHRMEM_SMR_VOLT_OVERRIDE, c.override);
        r.p.TotalAvaliableCurrent[0] = c.avail1;
        r.p.TotalAvaliableCurrent[1] = c.avail2;
        r.p.SetOutputVoltByPercentage(-1);
        ASSERT_EQ(r.bus.sent.size(), 1u);
        const CanFrame& f = r.bus.sent[0];
        EXPECT_EQ(FrameId(f), kSetPoint);
        EXPECT_EQ(std::vector<std::uint8_t>(f.data, f.data + 8), std::vector<std::uint8_t>(c.frame, c.frame + 8))
            << c.avail1 << " " << c.chademoPresent << " " << c.override;
        EXPECT_EQ(r.map.get(SHRMEM_SMR_CURRENT_LIMIT), c.limit);
        // The frame never clears a set-point that is armed meanwhile.
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255);
    }
}

TEST(PellionStatus, FaultReportsRaiseTheirAlarmAndLogOnce) {
    struct Case { std::uint32_t word; Bits alarm; const char* line; };
    const Case cases[] = {
        {0x00000203, ALARM_SMR_INPUT_OVP, "[Pellion][8526]main:#1 - Two lines outside range"},
        {0x00000201, ALARM_SMR_INPUT_OVP, "[Pellion][8464]main:#1 - SMR input voltage too high"},
        {0x00000200, ALARM_SMR_INPUT_UVP, "[Pellion][8433]main:#1 - SMR input voltage too low"},
        {0x00000300, ALARM_SMR_AMBIENT_OTP, "[Pellion][8579]main:#1 - Temporary OTP"},
        {0x00000301, ALARM_SMR_OUTPUT_OVP, "[Pellion][8610]main:#1 - Temporary OVP"},
        {0x00000402, ALARM_SMR_FAN, "[Pellion][8749]main:#1 - SMR latched by fan NG "},
        {0x00000501, ALARM_SMR_OUTPUT_OVP, "[Pellion][8848]main:#1 - SMR latched by OVP"},
        {0x00000503, ALARM_SMR_HARDWARE, "[Pellion][8906]main:#1 - SMR latched by hardware defect"},
        {0x00000606, ALARM_SMR_HARDWARE, "[Pellion][9135]main:#1 - SMR latched by output Fuse blown"},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.AddTwoModules();
        r.StartAndAssign();
        ModuleAt(r, 1).statusWord = c.word;
        // A module with a hardware defect says so in its heartbeat answer too;
        // an answer without it clears the hardware alarm.
        ModuleAt(r, 1).hardwareFault = c.alarm.offset == ALARM_SMR_HARDWARE.offset;
        r.RunFor(3500);
        EXPECT_TRUE(r.map.get(c.alarm)) << std::hex << c.word;
        const std::string log = r.Log();
        EXPECT_EQ(Count(log, c.line), 1) << std::hex << c.word << "\n" << log;
    }
}

TEST(PellionStatus, SeriousFaultLogsTheFirstActiveFlagOfEachStatusObject) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    modbank::SimModule& m = ModuleAt(r, 1);
    m.objects21[70][1] = 0x08;                      // bit 19
    m.objects21[100][1] = 0x18;                     // bits 3 and 4
    m.objects21[106][1] = 0x20;                     // bit 5
    m.statusWord = 0x00000505;
    r.RunFor(1500);
    const std::string log = r.Log();
    EXPECT_NE(log.find("[Pellion]GetGroup21:1 - SecondaryEventStatus_t(21.70)=0x0,0x8,0x0,0x0 - FanFail \n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[Pellion]GetGroup21:#1 - PrimaryFastStatus_t(21.100)=0x0,0x18 - AC_TOO_LOW \n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[Pellion]GetGroup21:#1 - PrimarySlowStatus_t(21.106)=0x0,0x20 - LLC_OK\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[Pellion]GetGroup21:#1 - PrimaryFastStatus_t(21.115)=0x0,0x0 - OK\n"), std::string::npos)
        << log;
}

TEST(PellionStatus, StatusReadOfAModuleThatNeverAnswersIsBounded) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    // A report of a serious fault from a module that then falls silent.
    CanFrame f = MakeFrame(kStatusReport | KindBits(10) | 1, {0x8F, 0xA0, 0x40, 0x00, 0, 0, 0x05, 0x03});
    ModuleAt(r, 1).muted = true;
    const std::int64_t t0 = r.clock.MonotonicMs();
    r.p.Dispatch(f);
    EXPECT_LT(r.clock.MonotonicMs() - t0, 10000);
    EXPECT_TRUE(r.map.get(ALARM_SMR_HARDWARE));
}

TEST(PellionStatus, CategorySixCauseNineZeroesTheOutputWithoutALine) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    r.ArmSetPoint(4000, 300);
    r.RunFor(2000);
    ASSERT_NE(r.map.get(SHRMEM_GET_I1), 0);
    ModuleAt(r, 1).statusWord = 0x00000609;
    ModuleAt(r, 2).statusWord = 0x00000609;
    r.bank.loadOhms = 1e9;  // so the next readings do not bring the values back
    r.RunFor(1000);
    EXPECT_TRUE(r.map.get(ALARM_SMR_HARDWARE));
    EXPECT_EQ(r.map.get(SHRMEM_GET_V1), 0);
    EXPECT_EQ(Count(r.Log(), "main:#1 - SMR"), 0);
}

TEST(PellionStatus, HardwareAlarmClearsOnlyWithTheFaultyModulesHealthyAnswer) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    ModuleAt(r, 1).statusWord = 0x00000503;
    ModuleAt(r, 1).hardwareFault = 1;
    r.RunFor(12000);   // heartbeats of both modules, the second one healthy
    EXPECT_TRUE(r.map.get(ALARM_SMR_HARDWARE));
    ModuleAt(r, 1).statusWord = 0;
    ModuleAt(r, 1).hardwareFault = 0;
    r.RunFor(6000);
    EXPECT_FALSE(r.map.get(ALARM_SMR_HARDWARE));
    EXPECT_EQ(Count(r.Log(), "SMR latched by hardware defect"), 1);
}

TEST(PellionStatus, TemporaryAlarmsClearOnlyAfterBothModulesReportNoFault) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    ModuleAt(r, 1).statusWord = 0x00000300;
    ModuleAt(r, 2).statusWord = 0x00000300;
    r.RunFor(1500);
    ASSERT_TRUE(r.map.get(ALARM_SMR_AMBIENT_OTP));
    ModuleAt(r, 1).statusWord = 0;
    r.RunFor(1500);
    EXPECT_TRUE(r.map.get(ALARM_SMR_AMBIENT_OTP));
    ModuleAt(r, 2).statusWord = 0;
    r.RunFor(1500);
    EXPECT_FALSE(r.map.get(ALARM_SMR_AMBIENT_OTP));
}

TEST(PellionFrames, FramesOfModulesOutsideTheTableAreIgnored) {
    PellionRig r;
    r.bank.Add(0x0100, 1, 2, 3);
    r.StartAndAssign();
    r.map.set(SHRMEM_AC_CONTACTOR, 1);
    const std::uint32_t k = KindBits(10);
    // Address 2 and 7 are no modules of the table.
    for (unsigned a : {2u, 7u}) {
        r.p.Dispatch(MakeFrame(kStatusReport | k | a, {0x9F, 0xFF, 0x4F, 0xFF, 0, 0, 0x02, 0x03}));
        r.p.Dispatch(MakeFrame(kReply | kOutputAmp << 8 | k | a, {0x4F, 0xFF}));
        r.p.Dispatch(MakeFrame(kReply | kAvailable << 8 | k | a, {0x4F, 0xFF, 0x4F, 0xFF}));
    }
    EXPECT_FALSE(r.map.get(ALARM_SMR_INPUT_OVP));
    EXPECT_EQ(r.map.get(SHRMEM_GET_I1), 0);
    EXPECT_EQ(r.map.get(SHRMEM_SMR_AVAIL_CURRENT), 40);
    // Short replies of a table module change nothing either.
    r.p.Dispatch(MakeFrame(kReply | kOutputVolt << 8 | k | 1, {0x9F}));
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_OUTPUT_VOLT), 0);
}

TEST(PellionFrames, ASeventhFrameWaitsForTheNextPass) {
    PellionRig r;
    r.p.Startup();
    for (int i = 0; i < 7; ++i) r.bus.inbox.push_back(MakeFrame(0x12345678));
    r.p.LoopPass();
    EXPECT_EQ(r.bus.inbox.size(), 1u);
}

}  // namespace

namespace {

using namespace regmap;
using namespace smr;
using platform::CanFrame;

std::vector<std::uint8_t> Data(const CanFrame& f) { return std::vector<std::uint8_t>(f.data, f.data + f.len); }

TEST(PellionCommands, PerModuleSetPointAndMaximumFanSpeedFrames) {
    struct Case { std::uint8_t qty; std::uint16_t amps, power, chademoTarget, ccsTarget; std::vector<std::uint8_t> setPoint, maxFan; };
    const std::vector<Case> cases = {
        // 100 A over two modules is 50 A each, above 41.7 A: 417 is sent.
        {2, 1000, 150, 0, 0, {0x8F, 0xA0, 0x41, 0xA1, 0x40, 0x96, 0, 0}, {0, 0x21, 0x12, 0x34, 0x8F, 0xA0, 0, 0}},
        {1, 300, 9000, 0, 380, {0x8F, 0xA0, 0x41, 0x2C, 0x4F, 0xFF, 0, 0}, {0, 0x21, 0x12, 0x34, 0x8E, 0xD8, 0, 0}},
        {3, 600, 0, 410, 380, {0x8F, 0xA0, 0x40, 0xC8, 0x40, 0x00, 0, 0}, {0, 0x21, 0x12, 0x34, 0x90, 0x04, 0, 0}},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.map.set(SHRMEM_RECTIFIER_QTY, c.qty);
        r.map.set(SHRMEM_SET_V1, 4000);
        r.map.set(SHRMEM_SET_I1, c.amps);
        r.map.set(SHRMEM_SET_POWER, c.power);
        r.map.set(SHRMEM_CHADEMO_TARGET_VOLTAGE, c.chademoTarget);
        r.map.set(SHRMEM_CCS_EV_TARGET_VOLTAGE, c.ccsTarget);
        r.p.SetOutputVolt(-1);
        r.p.SetMaxFanRPM(-1, 0x121, 0x1234);
        ASSERT_EQ(r.bus.sent.size(), 2u);
        EXPECT_EQ(FrameId(r.bus.sent[0]), kSetOutputVolt);
        EXPECT_EQ(Data(r.bus.sent[0]), c.setPoint) << c.amps;
        EXPECT_EQ(FrameId(r.bus.sent[1]), kMaxFanSpeed);
        EXPECT_EQ(Data(r.bus.sent[1]), c.maxFan) << c.amps;
    }
}

TEST(PellionCommands, ResetIsNeverBroadcastAndReachesOnlyItsModule) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    r.p.ResetPCM(-1);
    r.p.ResetPCM(3);
    EXPECT_EQ(r.bank.modules[0].resets + r.bank.modules[1].resets, 0);
    r.p.ResetPCM(1);
    EXPECT_EQ(r.bank.ByAddress(2)->resets, 1);
    EXPECT_EQ(r.bank.ByAddress(1)->resets, 0);
}

TEST(PellionCommands, OutputPowerAndGroupOneReads) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    // The answer 0x88FC read in the power form is mantissa 2300, exponent 4:
    // 2,300,000, which bytes 9-10 hold as their largest value, not wrapped.
    EXPECT_EQ(r.p.GetOutputPower(0), 1);
    EXPECT_EQ(r.map.get(SHRMEM_GET_P1), 65535);
    EXPECT_EQ(r.p.GetOutputPower(2), 0);
    r.bank.ByAddress(1)->lifeTime = 1500;
    EXPECT_EQ(r.p.GetGroup1(0), 1);
    EXPECT_EQ(r.p.NodeLifeTime, 15);
    r.bank.ByAddress(1)->lifeTime = 0;   // no life time: the station keeps its own
    EXPECT_EQ(r.p.GetGroup1(0), 1);
    EXPECT_EQ(r.p.NodeLifeTime, 15);
    EXPECT_EQ(r.p.GetGroup2(1), 1);
    EXPECT_EQ(r.p.GetGroup3(1), 1);
    r.bank.ByAddress(2)->muted = true;
    EXPECT_EQ(r.p.GetGroup3(1), 0);
}

TEST(PellionLoop, PeriodicReadsFillTheMap) {
    PellionRig r;
    r.AddTwoModules();
    r.StartAndAssign();
    r.map.set(SHRMEM_SMR_INPUT_POLL, 1);
    r.map.set(U8{ALARM_SYSTEM_FILTER.offset}, ALARM_SYSTEM_FILTER.mask);
    r.bus.sent.clear();
    r.RunFor(62000);
    // Input voltages of both modules, 230 V each, every slot seen.
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(r.map.get(SmrInputVolt(i)), 230) << i;
    EXPECT_EQ(r.map.get(SHRMEM_SMR_INPUT_SEEN), 0x3F);
    // Temperatures as the modules send them.
    EXPECT_EQ(r.map.bytes(SHRMEM_SMR_TEMP1)[0], 0x01);
    EXPECT_EQ(r.map.bytes(SHRMEM_SMR_TEMP1)[1], 42);
    EXPECT_EQ(r.map.bytes(SHRMEM_SMR_TEMP3)[1], 44);
    // The fan speeds are polled while the filter alarm stands.
    EXPECT_EQ(r.map.get(SHRMEM_FAN_SPEED1), 3200);
    EXPECT_EQ(r.map.get(SHRMEM_FAN_SPEED2), 3200);
    // Heartbeats to both addresses with the parameter CRC, every 5 s.
    const auto beats = r.bus.Sent(0xFFFFFFFF, kHeartbeat | 1);
    EXPECT_GE(beats.size(), 11u);
    EXPECT_LE(beats.size(), 13u);
    EXPECT_EQ(Be16(beats.at(0).data), r.map.get(SHRMEM_PARAM_CRC));
    EXPECT_EQ(r.bus.Sent(0xFFFFFFFF, kHeartbeat | 2).size(), beats.size());
}

TEST(PellionLoop, FanCommand) {
    for (bool outputUp : {true, false}) {
        PellionRig r;
        r.AddTwoModules();
        r.bank.loadOhms = 20.0;
        r.StartAndAssign();
        if (outputUp) {
            r.ArmSetPoint(4100, 300);
            r.RunFor(2000);
        }
        r.bus.sent.clear();
        r.map.set(SHRMEM_FAN_SPEED_VALUE, 0x40);
        r.map.set(SHRMEM_FAN_SPEED_CMD, 0x85);
        r.p.LoopPass();
        const auto fan = r.bus.Sent(0xFFFFFFFF, kFanSpeed | KindBits(10));
        if (outputUp) {
            ASSERT_EQ(fan.size(), 1u);
            EXPECT_EQ(Data(fan[0]), (std::vector<std::uint8_t>{0x85, 0x40}));
            EXPECT_EQ(r.map.get(SHRMEM_FAN_SPEED_CMD), 0x05);
        } else {
            // Below 40 V the modules are first brought to 50 V / 1 A.
            EXPECT_TRUE(fan.empty());
            EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 500);
            EXPECT_EQ(r.map.get(SHRMEM_SET_I1), 10);
            EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255);
        }
    }
}

}  // namespace

namespace {

std::vector<std::uint8_t> SwitchCodes(const PellionRig& r) {
    std::vector<std::uint8_t> codes;
    for (const CanFrame& f : r.bus.Sent(0xFFFFFFFF, kSwitch | KindBits(10))) codes.push_back(f.data[0]);
    return codes;
}

// Passes until a switch command went out or `limit` ms passed; the time it took.
std::int64_t UntilSwitch(PellionRig& r, std::int64_t limit) {
    const std::int64_t t0 = r.clock.MonotonicMs();
    while (SwitchCodes(r).empty() && r.clock.MonotonicMs() - t0 < limit) r.p.LoopPass();
    return r.clock.MonotonicMs() - t0;
}


// An address request, from a module that rebooted or from no module at all,
// starts a run that goes on across passes: the emergency stop pressed
// meanwhile is served within 100 ms, the old table works until the new one
// is complete, and a request no module follows up leaves the table as it was.
TEST(PellionAssignment, AnAddressRequestNeverHoldsTheLoop) {
    for (bool rebooted : {false, true}) {
        PellionRig r;
        r.ModulesOn();
        ASSERT_EQ(r.p.PCMOnOff, kOn);
        if (rebooted) {
            modbank::SimModule& m = ModuleAt(r, 1);
            m.address = 0;
            m.operational = false;
            r.bank.PowerUp();
        } else {
            CanFrame request{};
            request.can_id = 0x9B401000;   // class 0x0D, command 0x10, from nobody
            r.bus.inbox.push_back(request);
        }
        r.RunFor(1000);
        ASSERT_TRUE(r.p.Assigning()) << rebooted;
        EXPECT_EQ(r.p.SmrAddrMsn[0].state, 4) << rebooted;
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_QTY), 2) << rebooted;
        // The station presses the emergency stop; the session zeroes its set-point.
        r.bus.sent.clear();
        r.map.set(SHRMEM_STOP_BUTTON, 0x08);
        r.ArmSetPoint(0, 0);
        const std::int64_t pressed = r.clock.MonotonicMs();
        while (SwitchCodes(r).empty() && r.clock.MonotonicMs() - pressed < 1000) r.p.LoopPass();
        EXPECT_LE(r.clock.MonotonicMs() - pressed, 100) << rebooted;
        EXPECT_EQ(SwitchCodes(r), (std::vector<std::uint8_t>{kForcedOff, kForcedOff})) << rebooted;
        r.RunFor(6000);
        EXPECT_FALSE(r.p.Assigning()) << rebooted;
        EXPECT_EQ(r.p.SmrAddrMsn[0].state, 4) << rebooted;
        EXPECT_EQ(r.p.SmrAddrMsn[0].address, 1) << rebooted;
        if (rebooted) {
            EXPECT_TRUE(ModuleAt(r, 1).operational);
        } else {
            EXPECT_EQ(r.p.SmrAddrMsn[1].state, 4);
            EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER_QTY), 2);
            EXPECT_NE(r.Log().find("Address request without a module answering: ignored"), std::string::npos)
                << r.Log();
            // Nothing asks the bank to start again.
            EXPECT_TRUE(r.bus.SentIds(0xFFFFFFFF, kAnnounce).empty());
        }
    }
}

// A frame that comes while the loop waits for another (an address request
// during an output-power read) is handled by the loop afterwards, not lost
// with the wait.
TEST(PellionAssignment, AnAddressRequestDuringAWaitIsNotLost) {
    PellionRig r;
    r.ModulesOn();
    CanFrame request{};
    request.can_id = 0x9B401000;
    r.bus.inbox.push_back(request);
    r.p.GetOutputPower(0);
    EXPECT_FALSE(r.p.Assigning());
    r.p.LoopPass();
    EXPECT_TRUE(r.p.Assigning());
    r.RunFor(6000);
    EXPECT_NE(r.Log().find("Address request without a module answering: ignored"), std::string::npos) << r.Log();
}

// The CHAdeMO outlet's energy permit broken with the outlet's relay closed:
// the modules are told off, the mailbox is emptied, the session is lost for
// every program and the relay asked open, each break named in one line. A
// killed process is found at once, a stopped or looping one once its stamp
// is 600 ms old, one only starved of the processor at kDeadMs; with the
// relay open the modules are left to the other outlet.
TEST(PellionSupervision, ABrokenChademoPermitWithTheRelayClosedCutsTheOutlet) {
    struct Case {
        const char* name;
        std::function<void(PellionRig&)> fault;
        std::int64_t notBefore, within;   // ms after the fault; within -1: never acts
        const char* line;
        bool lost;   // the session is lost for every program (a session that ended is none)
    };
    const Case cases[] = {
        {"session killed", [](PellionRig& r) { r.sessionStamps = false, r.sched.Set(PellionRig::kSessionPid, FakeScheduler::Mode::Gone); },
         0, 60, "Corvane ended with the CHAdeMO relay closed (0x3)", true},
        {"session stopped", [](PellionRig& r) { r.sessionStamps = false, r.sched.Set(PellionRig::kSessionPid, FakeScheduler::Mode::Stopped); },
         kProgressHangMs, kProgressHangMs + 20, "Corvane makes no progress (session 6", true},
        {"CAN process stopped", [](PellionRig& r) { r.canIoStamps = false, r.sched.Set(PellionRig::kCanIoPid, FakeScheduler::Mode::Stopped); },
         kProgressHangMs, kProgressHangMs + 20, "Corvane makes no progress (session ", true},
        {"session looping", [](PellionRig& r) { r.sessionStamps = false, r.sched.Set(PellionRig::kSessionPid, FakeScheduler::Mode::Spinning); },
         kProgressHangMs, kProgressHangMs + 20, "Corvane makes no progress (session 6", true},
        {"session starved", [](PellionRig& r) { r.sessionStamps = false, r.sched.Set(PellionRig::kSessionPid, FakeScheduler::Mode::Starved); },
         regmap::ProgressWatch::kDeadMs, regmap::ProgressWatch::kDeadMs + 20, "Corvane makes no progress (session 9",
         true},
        {"session ended without its end",
         [](PellionRig& r) { r.map.set(SHRMEM_CHADEMO_ENERGY, kEnergyNone); }, 0, 20,
         "Corvane ended with the CHAdeMO relay closed (0x3)", false},
        {"relay open", [](PellionRig& r) {
             r.map.set(SHRMEM_RECTIFIER2_RELAY, 0);
             r.sessionStamps = false, r.sched.Set(PellionRig::kSessionPid, FakeScheduler::Mode::Gone);
         }, 0, -1, nullptr, false},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.ModulesOn();
        r.ChademoCharging();
        r.RunFor(300);
        r.bus.sent.clear();
        ASSERT_EQ(r.p.PCMOnOff, kOn) << c.name;
        c.fault(r);
        const std::int64_t took = UntilSwitch(r, 3000);
        if (c.within < 0) {
            EXPECT_TRUE(SwitchCodes(r).empty()) << c.name;
            EXPECT_EQ(r.p.PCMOnOff, kOn) << c.name;
            EXPECT_EQ(r.map.get(SHRMEM_CHADEMO_ENERGY), kEnergyAsked) << c.name;
            continue;
        }
        EXPECT_GE(took, c.notBefore) << c.name;
        EXPECT_LE(took, c.within) << c.name;
        EXPECT_EQ(SwitchCodes(r), (std::vector<std::uint8_t>{kOff, kOff})) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_I1), 0) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 0) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_CHADEMO_ENERGY), c.lost ? kEnergyLost : kEnergyNone) << c.name;
        // Off once a module confirms it; a mailbox no longer switches the
        // modules on while the relay has not answered open.
        r.p.LoopPass();
        EXPECT_EQ(r.p.PCMOnOff, kOff) << c.name;
        r.ArmSetPoint(4000, 300);
        r.RunFor(200);
        EXPECT_EQ(r.p.commanded, kOff) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_GET_I1), 0) << c.name;
        EXPECT_NE(r.Log().find(c.line), std::string::npos) << c.name << r.Log();
    }
}

// A bus that is gone: the off command does not leave, so the state does not
// say off; the alarm stands while the bus is gone (also when a session
// cleared it) and the command goes out once the bus is back.
TEST(PellionSupervision, OffThatDidNotLeaveIsNotOffAndIsSentOnceTheBusIsBack) {
    PellionRig r;
    r.ModulesOn();
    r.bus.down = true;
    r.ArmSetPoint(0, 0);
    r.RunFor(200);
    EXPECT_EQ(r.p.PCMOnOff, kOn);
    EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), kOn);
    EXPECT_TRUE(r.map.get(ALARM_SMR_COMM));
    SetBitsAtomic(r.map, ALARM_SMR_COMM, false);
    r.RunFor(100);
    EXPECT_TRUE(r.map.get(ALARM_SMR_COMM));
    r.bus.sent.clear();
    r.bus.down = false;
    r.RunFor(500);
    ASSERT_FALSE(SwitchCodes(r).empty());
    EXPECT_EQ(SwitchCodes(r).front(), kOff);
    EXPECT_EQ(r.p.PCMOnOff, kOff);
    EXPECT_EQ(r.map.get(SHRMEM_GET_I1), 0);
    EXPECT_FALSE(r.map.get(ALARM_SMR_COMM));
    const std::string log = r.Log();
    EXPECT_NE(log.find("can0 lost"), std::string::npos) << log;
    EXPECT_NE(log.find("can0 back"), std::string::npos) << log;
}

// Writes that fail while the modules' reports still arrive (a full queue,
// a bus-off): Pellion can no longer tell the modules off, so it breaks the
// outlet's permit itself at the first failed write (the charge's energy
// lost, the relay asked open, the outlet's mailbox emptied), not a second
// later at the modules' debt. The bus's state is said once per change:
// "lost" at the first failed write, "back" once a frame leaves again,
// never for a report read meanwhile.
TEST(PellionSupervision, WritesThatFailBreakThePermitAtOnceAndAreSaidOncePerChange) {
    struct Case {
        const char* name;
        bool ccs;
    };
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const Case& c : {Case{"CHAdeMO", false}, Case{"CCS", true}}) {
        PellionRig r;
        r.ModulesOn();
        if (c.ccs) r.CcsCharging(); else r.ChademoCharging();
        r.RunFor(300);
        const U8 energy = c.ccs ? SHRMEM_CCS_ENERGY : SHRMEM_CHADEMO_ENERGY;
        const U8 relay = c.ccs ? SHRMEM_RECTIFIER1_RELAY : SHRMEM_RECTIFIER2_RELAY;
        ASSERT_EQ(r.map.get(energy), kEnergyAsked) << c.name;
        r.bus.refuse = true;
        const std::int64_t t0 = r.clock.MonotonicMs();
        while (r.map.get(relay) != 0x80 && r.clock.MonotonicMs() - t0 < 3000) r.p.LoopPass();
        ASSERT_GE(r.bus.firstRefusedMs, 0) << c.name;
        EXPECT_LE(r.clock.MonotonicMs() - r.bus.firstRefusedMs, 20) << c.name;
        EXPECT_EQ(r.map.get(relay), 0x80) << c.name;
        EXPECT_EQ(r.map.get(energy), kEnergyLost) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0) << c.name;
        EXPECT_TRUE(r.map.get(ALARM_SMR_COMM)) << c.name;
        // Two seconds of the modules' own reports (one a second) read while
        // nothing leaves.
        r.map.set(relay, 0);
        r.RunFor(2000);
        std::string log = r.Log();
        EXPECT_EQ(count(log, "can0 lost"), 1) << c.name << log;
        EXPECT_EQ(count(log, "can0 back"), 0) << c.name << log;
        // A frame leaves again: "back" once, the modules told off once they
        // answer, the alarm cleared.
        r.bus.refuse = false;
        r.RunFor(1000);
        log = r.Log();
        EXPECT_EQ(count(log, "can0 lost"), 1) << c.name << log;
        EXPECT_EQ(count(log, "can0 back"), 1) << c.name << log;
        EXPECT_EQ(r.p.PCMOnOff, kOff) << c.name;
        EXPECT_FALSE(r.map.get(ALARM_SMR_COMM)) << c.name;
    }
}

}  // namespace

namespace {

// The fan command's 50 V: posted once per request and only with every
// output relay open and no session holding the mailbox; modules that never
// come up end the request with a line and a zero set-point.
TEST(PellionLoop, FanCommandRunsTheModulesOnlyWhenNoOutletOrSessionCanGetIt) {
    struct Case {
        const char* name;
        std::uint8_t relay2783;
        bool session;
        bool modulesOff;     // the modules never come up (emergency stop held)
    };
    for (const Case c : {Case{"free", 0, false, false}, Case{"relay closed", 0x03, false, false},
                         Case{"session running", 0, true, false}, Case{"modules stay off", 0, false, true}}) {
        PellionRig r;
        bool session = c.session;
        r.p.chademoAlive = [&] { return session; };
        r.AddTwoModules();
        r.bank.loadOhms = 100.0;   // 1 A gives the 50 V
        r.StartAndAssign();
        r.ArmSetPoint(0, 0);
        r.RunFor(500);
        r.map.set(SHRMEM_RECTIFIER2_RELAY, c.relay2783);
        if (c.modulesOff) r.map.set(SHRMEM_STOP_BUTTON, 0x08);
        r.map.set(SHRMEM_FAN_SPEED_VALUE, 0x40);
        r.map.set(SHRMEM_FAN_SPEED_CMD, 0x85);
        int posts = 0;
        for (const std::int64_t end = r.clock.MonotonicMs() + 15000; r.clock.MonotonicMs() < end;) {
            r.p.LoopPass();
            if (r.map.get(SHRMEM_SET_PENDING) == 255 && r.map.get(SHRMEM_SET_V1) == 500) ++posts;
        }
        const auto fan = r.bus.Sent(0xFFFFFFFF, kFanSpeed | KindBits(10));
        const std::string log = r.Log();
        if (c.relay2783 || c.session) {
            EXPECT_EQ(posts, 0) << c.name;
            EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0) << c.name;
            EXPECT_TRUE(fan.empty()) << c.name;
            EXPECT_EQ(r.map.get(SHRMEM_FAN_SPEED_CMD), 0x85) << c.name;   // waits
        } else if (c.modulesOff) {
            EXPECT_EQ(posts, 1) << c.name;
            EXPECT_TRUE(fan.empty()) << c.name;
            EXPECT_EQ(r.map.get(SHRMEM_FAN_SPEED_CMD), 0x05) << c.name;
            EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0) << c.name;
            EXPECT_NE(log.find("did not reach 40 V; given up"), std::string::npos) << c.name << log;
        } else {
            EXPECT_EQ(posts, 1) << c.name;
            ASSERT_EQ(fan.size(), 1u) << c.name;
            EXPECT_EQ(Data(fan[0]), (std::vector<std::uint8_t>{0x85, 0x40})) << c.name;
        }
    }
}

}  // namespace

namespace {

// A wait inside a pass (here the status reads after a serious fault, of a
// module that then falls silent: seconds of object-access tries) never holds
// a stop: the zero set-point of a withdrawn permission and the emergency
// stop reach the modules within 100 ms, while a set-point that would switch
// them on waits for the loop.
TEST(PellionStatus, AStopIsServedWithinTheWaitsOfAPass) {
    struct Case { std::uint16_t volts; bool emergency; std::uint8_t code; };
    for (const Case c : {Case{0, false, kOff}, Case{4000, true, kForcedOff}, Case{4000, false, 0xFF}}) {
        PellionRig r;
        r.ModulesOn();
        ASSERT_EQ(r.p.PCMOnOff, kOn);
        ModuleAt(r, 1).muted = true;
        const std::int64_t t0 = r.clock.MonotonicMs();
        std::int64_t armedAt = -1, servedAt = -1;
        std::uint8_t servedCode = 0xFF;
        r.bus.onIdle = [&, idle = r.bus.onIdle] {
            idle();
            if (armedAt < 0 && r.clock.MonotonicMs() - t0 >= 500) {
                if (c.emergency) r.map.set(SHRMEM_STOP_BUTTON, 0x08);
                r.ArmSetPoint(c.volts, 300);
                armedAt = r.clock.MonotonicMs();
            }
        };
        r.bus.onWrite = [&, write = r.bus.onWrite](const CanFrame& f) {
            write(f);
            if (servedAt < 0 && armedAt >= 0 && FrameId(f) == (kSwitch | KindBits(10))) {
                servedAt = r.clock.MonotonicMs();
                servedCode = f.data[0];
            }
        };
        r.p.Dispatch(MakeFrame(kStatusReport | KindBits(10) | 1, {0x8F, 0xA0, 0x40, 0x00, 0, 0, 0x05, 0x03}));
        ASSERT_GE(armedAt, 0) << c.volts;
        ASSERT_GT(r.clock.MonotonicMs() - armedAt, 1000) << "the pass went on waiting";
        if (c.code == 0xFF) {
            // Never switched on from the wait; the silent module, a second
            // without a report while on, is a bus fault that tells the
            // modules off.
            EXPECT_TRUE(servedAt < 0 || (servedCode == kOff && servedAt - t0 > 1000)) << servedAt - t0;
            EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255);   // for the loop
        } else {
            ASSERT_GE(servedAt, 0) << c.volts;
            EXPECT_LE(servedAt - armedAt, 100) << c.volts;
            EXPECT_EQ(r.p.PCMOnOff, c.code) << r.Log();
        }
    }
}

}  // namespace

namespace {

// The emergency button forces the modules off within 100 ms whoever owns
// the mailbox and whether or not anything is armed: modules on with nothing
// armed, modules off and idle, a set-point armed after it that would switch
// them on, and a hung CHAdeMO session that no longer writes the mailbox.
TEST(PellionSupervision, TheEmergencyStopActsInEveryState) {
    enum Case { OnNothingArmed, Idle, HungSession };
    for (Case c : {OnNothingArmed, Idle, HungSession}) {
        PellionRig r;
        r.p.chademoAlive = [] { return true; };
        if (c == Idle) {
            r.AddTwoModules();
            r.StartAndAssign();
        } else {
            r.ModulesOn();
        }
        if (c == HungSession) StampProgress(r.map, SHRMEM_CORVANE_PROGRESS, r.clock.MonotonicMs());
        r.RunFor(100);
        r.bus.sent.clear();
        r.map.set(SHRMEM_STOP_BUTTON, 0x08);
        EXPECT_LE(UntilSwitch(r, 1000), 100) << c;
        EXPECT_EQ(SwitchCodes(r), (std::vector<std::uint8_t>{kForcedOff, kForcedOff})) << c;
        EXPECT_EQ(r.p.PCMOnOff, kForcedOff) << c;
        // Held for as long as the button is: a set-point never switches them on.
        r.bus.sent.clear();
        r.ArmSetPoint(4000, 300);
        r.RunFor(1500);
        for (std::uint8_t code : SwitchCodes(r)) EXPECT_EQ(code, kForcedOff) << c;
        EXPECT_EQ(r.map.get(SHRMEM_GET_I1), 0) << c;
    }
}

// The watcher's own stalls: the whole machine held off for 700 ms (Corvane's
// stamps and Pellion's steps stop together, and Pellion finds the old
// stamps first on its return) is no hang; a session that stays silent after
// it is one, found kDeadMs after its last stamp, whatever excused it. A session
// that stops while Pellion itself is held off 350 ms of every 500 ms is
// found as soon as Pellion runs once its stamp is kProgressHangMs old when
// the scheduler shows it stopped, and within kDeadMs when it only waits:
// the watcher's repeated stalls never excuse a peer longer.
TEST(PellionSupervision, TheWatchersOwnStallsExcuseAPeerOnlySoFar) {
    struct Case {
        const char* name;
        bool machineStall;         // everything held 700 ms once, else Pellion in bursts
        bool sessionStops;
        FakeScheduler::Mode state;  // of the stopped session
        std::int64_t notBefore, within;   // ms from the session's last stamp; -1: never
    };
    const Case cases[] = {
        {"machine stall", true, false, FakeScheduler::Mode::Sleeping, 0, -1},
        {"machine stall, then silence", true, true, FakeScheduler::Mode::Sleeping, regmap::ProgressWatch::kDeadMs,
         regmap::ProgressWatch::kDeadMs + 20},
        {"bursts, session stopped", false, true, FakeScheduler::Mode::Stopped, kProgressHangMs, kProgressHangMs + 360},
        {"bursts, session deadlocked", false, true, FakeScheduler::Mode::Sleeping, kProgressHangMs,
         regmap::ProgressWatch::kDeadMs + 360},
        {"bursts, session running", false, false, FakeScheduler::Mode::Sleeping, 0, -1},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.ModulesOn();
        r.ChademoCharging();
        r.RunFor(200);
        r.bus.sent.clear();
        std::int64_t lastStamp = r.clock.MonotonicMs();
        if (c.machineStall) {
            r.clock.Advance(700);   // nobody ran
            if (c.sessionStops) r.sessionStamps = false, r.sched.Set(PellionRig::kSessionPid, c.state);
            else lastStamp = r.clock.MonotonicMs();
        } else if (c.sessionStops) {
            r.sessionStamps = false;
            r.sched.Set(PellionRig::kSessionPid, c.state);
        }
        // Pellion held off 350 ms of every 500 ms, or running on.
        std::int64_t acted = -1;
        for (const std::int64_t end = r.clock.MonotonicMs() + 3000; r.clock.MonotonicMs() < end && acted < 0;) {
            if (!c.machineStall) {
                const std::int64_t run = r.clock.MonotonicMs() + 150;
                while (r.clock.MonotonicMs() < run && SwitchCodes(r).empty()) r.p.LoopPass();
                if (SwitchCodes(r).empty()) {
                    r.clock.Advance(350);
                    if (r.sessionStamps) StampProgress(r.map, SHRMEM_CORVANE_PROGRESS, r.clock.MonotonicMs());
                }
            } else {
                r.p.LoopPass();
            }
            if (!SwitchCodes(r).empty()) acted = r.clock.MonotonicMs();
        }
        if (c.within < 0) {
            EXPECT_LT(acted, 0) << c.name << r.Log();
            EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x03) << c.name;
            continue;
        }
        ASSERT_GE(acted, 0) << c.name;
        EXPECT_GE(acted - lastStamp, c.notBefore) << c.name;
        EXPECT_LE(acted - lastStamp, c.within) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80) << c.name;
    }
}

// The CCS outlet's energy permit as Pellion checks it under a CCS charge:
// Scrivet stopped, killed or spinning, the link silent, the charge lost for
// every program: the modules are told off, the CCS mailbox emptied, the CCS
// relay asked open, each break named in one line; Scrivet only starved is
// excused up to kDeadMs. Scrivet gone or hung puts the CCS outlet out of
// service with alarm 312 bit 0x20, charge or none; a Scrivet that never ran
// raises nothing, and no charge, nothing to cut.
TEST(PellionSupervision, ABrokenCcsPermitCutsTheModules) {
    using M = FakeScheduler::Mode;
    struct Case {
        const char* name;
        std::function<void(PellionRig&)> fault;
        std::int64_t notBefore, within;   // ms after the fault; -1: never cuts
        const char* line;
        bool alarm;   // 312 bit 0x20
    };
    auto scrivet = [](M mode) {
        return [mode](PellionRig& r) { r.scrivetStamps = false, r.sched.Set(PellionRig::kScrivetPid, mode); };
    };
    const Case cases[] = {
        {"Scrivet stopped", scrivet(M::Stopped), kProgressHangMs, kProgressHangMs + 20, "(Scrivet makes no progress)",
         true},
        {"Scrivet killed", scrivet(M::Gone), 0, 60, "(Scrivet makes no progress)", true},
        {"Scrivet spinning", scrivet(M::Spinning), kProgressHangMs, kProgressHangMs + 20,
         "(Scrivet makes no progress)", true},
        {"Scrivet starved", scrivet(M::Starved), regmap::ProgressWatch::kDeadMs, regmap::ProgressWatch::kDeadMs + 20,
         "(Scrivet makes no progress)", true},
        {"the link silent", [](PellionRig& r) { r.linkStamps = false; }, kProgressHangMs, kProgressHangMs + 20,
         "(no good frame over the board link)", false},
        {"the modules owe an answer",
         [](PellionRig& r) {
             for (auto& m : r.bank.modules) m.muted = true;
         },
         kModulesAnswerMs, kModulesAnswerMs + 150, "(the modules do not answer)", false},
        {"Scrivet stopped, no charge",
         [&](PellionRig& r) { r.map.set(SHRMEM_CCS_ENERGY, kEnergyNone), scrivet(M::Stopped)(r); }, 0, -1, nullptr,
         true},
        {"no Scrivet ever ran", [](PellionRig&) {}, 0, -1, nullptr, false},
        {"Scrivet goes on", [](PellionRig&) {}, 0, -1, nullptr, false},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.p.chademoAlive = [] { return false; };
        r.CcsCharging();
        if (std::string(c.name) == "no Scrivet ever ran") {
            r.scrivetStamps = false;
            ClearProgress(r.map, SCRIVET_PROGRESS);
            r.map.set(SHRMEM_CCS_ENERGY, kEnergyNone);
        }
        r.ModulesOn();
        r.RunFor(300);
        ASSERT_EQ(r.p.PCMOnOff, kOn) << c.name;
        r.bus.sent.clear();
        c.fault(r);
        const std::int64_t t0 = r.clock.MonotonicMs();
        std::int64_t took = -1;
        while (took < 0 && r.clock.MonotonicMs() - t0 < 3000) {
            r.p.LoopPass();
            if (r.map.get(SHRMEM_RECTIFIER1_RELAY) == 0x80 || r.map.get(SHRMEM_CCS_ENERGY) == kEnergyLost)
                took = r.clock.MonotonicMs() - t0;
        }
        EXPECT_EQ(r.map.get(ALARM_CCS_BOARD_COMM), c.alarm) << c.name;
        if (c.within < 0) {
            EXPECT_LT(took, 0) << c.name;
            EXPECT_TRUE(SwitchCodes(r).empty()) << c.name;
            EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER1_RELAY), 0x03) << c.name;
            continue;
        }
        EXPECT_GE(took, c.notBefore) << c.name;
        EXPECT_LE(took, c.within) << c.name;
        r.RunFor(20);
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER1_RELAY), 0x80) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_CCS_ENERGY), kEnergyLost) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 0) << c.name;
        EXPECT_EQ(SwitchCodes(r), (std::vector<std::uint8_t>{kOff, kOff})) << c.name;
        if (c.line) {
            EXPECT_NE(r.Log().find(std::string("[Pellion] CCS energy permit broken ") + c.line +
                                   ": modules off, CCS relay asked open"),
                      std::string::npos)
                << c.name << r.Log();
        }
        // A set-point armed for the charge that was lost never switches the
        // modules on again.
        r.bus.sent.clear();
        r.ArmSetPoint(4000, 300);
        r.RunFor(500);
        for (std::uint8_t code : SwitchCodes(r)) EXPECT_NE(code, kOn) << c.name;
    }
}

// Pellion's CCS guard under a CCS charge on the test clock, a pass every
// 10 ms (50 ms without a charge): Scrivet and Pellion stopped, killed or
// spinning together (neither can cut) -> the CCS relay asked open, the
// charge's energy lost, the CCS mailbox emptied, one line, as soon as the
// one verdict finds them hung; a healthy charge, no charge, or the guard's
// own stall (the machine held with it) -> nothing; a stall of the guard's
// own while both spun excuses neither: it acts at its first pass back.
// Pellion alone stopped: the guard cuts beside Scrivet.
TEST(PellionGuard, CutsTheCcsOutletWhenScrivetAndPellionHangTogether) {
    using M = FakeScheduler::Mode;
    constexpr int kScrivet = 21, kPellion = 22;
    struct Case {
        const char* name;
        M scrivet, pellion;        // from the fault on
        std::int64_t guardHeldMs;  // the guard held off from the fault this long
        bool charge;               // a CCS charge asks energy
        std::int64_t notBefore, within;   // ms from the fault to its act; -1: never
        const char* line;
    };
    constexpr std::int64_t kHang = kProgressHangMs;
    const Case cases[] = {
        {"both stopped", M::Stopped, M::Stopped, 0, true, kHang, kHang + 20,
         "(Scrivet makes no progress, and Pellion makes no progress)"},
        {"both killed", M::Gone, M::Gone, 0, true, 0, ProgressWatch::kGoneCheckMs + 10,
         "(Scrivet makes no progress, and Pellion makes no progress)"},
        {"both spinning", M::Spinning, M::Spinning, 0, true, kHang, kHang + 20, "(Scrivet makes no progress"},
        {"Pellion alone stopped", M::Sleeping, M::Stopped, 0, true, kHang, kHang + 20, "(Pellion makes no progress)"},
        {"healthy", M::Sleeping, M::Sleeping, 0, true, 0, -1, nullptr},
        {"both stopped, no charge", M::Stopped, M::Stopped, 0, false, 0, -1, nullptr},
        {"the guard held 700 ms with the machine", M::Sleeping, M::Sleeping, 700, true, 0, -1, nullptr},
        {"the guard held 700 ms while both spun", M::Spinning, M::Spinning, 700, true, 700, 710,
         "(Scrivet makes no progress"},
    };
    for (const Case& c : cases) {
        TestRoot root;
        root.Make("/Storage/SystemLog");
        std::vector<std::uint8_t> mem(kMapSize);
        RegisterMap map(mem.data(), mem.size());
        platform::TestClock clock;
        FakeScheduler sched(clock);
        sched.Set(kScrivet, M::Sleeping);
        sched.Set(kPellion, M::Sleeping);
        map.set(SHRMEM_CCS_ENERGY, c.charge ? kEnergyAsked : kEnergyNone);
        map.set(SHRMEM_CCS_SELECTED, 1);
        map.set(SHRMEM_RECTIFIER1_RELAY, 0x03);
        map.set(SHRMEM_SET_V1, 4000);
        map.set(SHRMEM_SET_I1, 300);
        map.set(SHRMEM_SET_PENDING, 255);
        pellion::CcsGuard guard(map);
        guard.permit.watch.view = sched.Hook();
        // Scrivet (and the link it keeps) and Pellion stamp each 10 ms while
        // the scheduler shows them sleeping between their steps.
        auto peers = [&] {
            const std::int64_t now = clock.MonotonicMs();
            if (sched.View(kScrivet).state == platform::RunState::Waiting) {
                ClaimProgress(map, SCRIVET_PROGRESS, kScrivet, now, sched.Start(kScrivet));
                StampProgress(map, SHRMEM_CCS_LINK_PROGRESS, now);
            }
            if (sched.View(kPellion).state == platform::RunState::Waiting)
                ClaimProgress(map, PELLION_PROGRESS, kPellion, now, sched.Start(kPellion));
        };
        for (int i = 0; i < 100; ++i, clock.Advance(pellion::CcsGuard::kPassMs)) {
            peers();
            ASSERT_FALSE(guard.Pass(clock.MonotonicMs())) << c.name;
        }
        EXPECT_EQ(guard.OutletSafe(), !c.charge) << c.name;
        EXPECT_EQ(guard.NextPassMs(), c.charge ? pellion::CcsGuard::kPassMs : pellion::CcsGuard::kIdlePassMs) << c.name;
        const std::int64_t t0 = clock.MonotonicMs();
        sched.Set(kScrivet, c.scrivet);
        sched.Set(kPellion, c.pellion);
        if (c.guardHeldMs > 0) {
            // Held off: the peers step on meanwhile as their state says,
            // except when the whole machine was held.
            const bool machine = c.scrivet == M::Sleeping;
            for (const std::int64_t end = t0 + c.guardHeldMs; clock.MonotonicMs() < end;) {
                clock.Advance(pellion::CcsGuard::kPassMs);
                if (!machine) peers();
            }
            if (machine) sched.Set(kScrivet, M::Sleeping), sched.Set(kPellion, M::Sleeping);
        }
        std::int64_t acted = -1;
        int acts = 0;
        for (; clock.MonotonicMs() - t0 < 3000; clock.Advance(pellion::CcsGuard::kPassMs)) {
            peers();
            if (guard.Pass(clock.MonotonicMs())) {
                ++acts;
                if (acted < 0) acted = clock.MonotonicMs() - t0;
            }
        }
        const std::string log = ReadSystemLog(root.path());
        if (c.within < 0) {
            EXPECT_LT(acted, 0) << c.name << log;
            EXPECT_EQ(map.get(SHRMEM_RECTIFIER1_RELAY), 0x03) << c.name;
            EXPECT_EQ(map.get(SHRMEM_CCS_ENERGY), c.charge ? kEnergyAsked : kEnergyNone) << c.name;
            EXPECT_EQ(map.get(SHRMEM_SET_V1), 4000) << c.name;
            EXPECT_EQ(log.find("CCS guard"), std::string::npos) << c.name << log;
            continue;
        }
        EXPECT_GE(acted, c.notBefore) << c.name;
        EXPECT_LE(acted, c.within) << c.name;
        EXPECT_EQ(acts, 1) << c.name;
        EXPECT_EQ(map.get(SHRMEM_RECTIFIER1_RELAY), 0x80) << c.name;
        EXPECT_EQ(map.get(SHRMEM_CCS_ENERGY), kEnergyLost) << c.name;
        EXPECT_EQ(map.get(SHRMEM_SET_V1), 0) << c.name;
        EXPECT_EQ(map.get(SHRMEM_SET_PENDING), 0) << c.name;
        EXPECT_TRUE(guard.OutletSafe()) << c.name;
        const std::string line = std::string("[Pellion] CCS guard: energy permit broken ") + c.line;
        EXPECT_NE(log.find(line), std::string::npos) << c.name << log;
        EXPECT_EQ(log.find("CCS guard"), log.rfind("CCS guard")) << c.name << log;
    }
}

// A guard that runs until it is ended.
int PauseForEver() {
    for (;;) pause();
}

// The guard is watched as Pellion's child: killed, crashed or exited, its
// end is seen, reaped and told (a line, 312.0x04) and a new guard runs
// within a pass; one that ends at every start stays one fault, started
// again no oftener than every kGuardRetryMs. While none runs a CCS
// set-point starts no charge; it does once a guard runs, and the alarm
// falls once one has run for kGuardSteadyMs.
TEST(PellionGuard, ItsEndIsSeenReapedToldAndANewOneRuns) {
    using pellion::detail::kGuardRetryMs;
    using pellion::detail::kGuardSteadyMs;
    struct Case { const char* name; int (*body)(); const char* how; bool keepsEnding; };
    const Case cases[] = {
        {"killed", PauseForEver, "killed by signal 9", false},
        {"crashed",
         []() -> int {
             const rlimit none{0, 0};   // no core file left behind
             setrlimit(RLIMIT_CORE, &none);
             abort();
         },
         "killed by signal 6", true},
        {"exited", [] { return 3; }, "exited with 3", true},
    };
    for (const Case& c : cases) {
        PellionRig r;
        r.ModulesOn();
        r.ArmSetPoint(0, 0);
        r.RunFor(300);
        ASSERT_EQ(r.p.PCMOnOff, kOff) << c.name;
        std::vector<pid_t> started;
        bool fails = false;
        r.p.startGuard = [&] {
            const pid_t pid = fails ? -1 : platform::StartChild(c.body);
            if (pid > 0) started.push_back(pid);
            return pid;
        };
        r.p.guardPid = platform::StartChild(c.body);
        const pid_t first = r.p.guardPid;
        if (!c.keepsEnding) kill(first, SIGKILL);
        // The end comes in real time: passes until it is seen.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started.empty() && std::chrono::steady_clock::now() < until) r.p.LoopPass();
        ASSERT_FALSE(started.empty()) << c.name;
        EXPECT_TRUE(r.map.get(ALARM_CCS_GUARD)) << c.name;
        EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1) << c.name << ": the ended guard is reaped";
        EXPECT_NE(r.Log().find("[Pellion] CCS guard (pid " + std::to_string(first) + ") ended, " + c.how),
                  std::string::npos) << c.name << r.Log();
        if (c.keepsEnding) {
            // Every start ends at once: one fault, starts paced.
            const std::int64_t t0 = r.clock.MonotonicMs();
            const auto real = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (started.size() < 4 && std::chrono::steady_clock::now() < real) {
                // A guard's end is waited for in real time (left for Pellion
                // to reap), so that the passes, and the station clock with
                // them, do not run on while a slow machine starts and ends it.
                siginfo_t ended{};
                if (r.p.guardPid > 0) waitid(P_PID, static_cast<id_t>(r.p.guardPid), &ended, WEXITED | WNOWAIT);
                r.p.LoopPass();
            }
            ASSERT_GE(started.size(), 4u) << c.name;
            EXPECT_GE(r.clock.MonotonicMs() - t0, 2 * kGuardRetryMs) << c.name;
            EXPECT_TRUE(r.map.get(ALARM_CCS_GUARD)) << c.name;
            const std::string log = r.Log();
            EXPECT_EQ(log.find("CCS guard (pid"), log.rfind("CCS guard (pid")) << c.name << log;
            fails = true;   // no start from here on: the last one's end is reaped
            while (r.p.guardPid > 0 && std::chrono::steady_clock::now() < real + std::chrono::seconds(5))
                r.p.LoopPass();
            for (pid_t pid : started) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << c.name;
        } else {
            // No guard can start: a CCS set-point waits; one runs: it starts.
            fails = true;
            const pid_t second = started.back();
            kill(second, SIGKILL);
            while (r.p.guardPid > 0 && std::chrono::steady_clock::now() < until) r.p.LoopPass();
        }
        ASSERT_LE(r.p.guardPid, 0) << c.name;
        r.map.set(SHRMEM_CCS_SELECTED, 1);
        r.bus.sent.clear();
        r.ArmSetPoint(4000, 300);
        r.RunFor(500);
        EXPECT_TRUE(SwitchCodes(r).empty()) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255) << c.name;
        fails = false;
        r.p.startGuard = [] { return platform::StartChild(PauseForEver); };
        r.RunFor(kGuardRetryMs + 20);
        EXPECT_FALSE(SwitchCodes(r).empty()) << c.name;
        for (std::uint8_t code : SwitchCodes(r)) EXPECT_EQ(code, kOn) << c.name;
        EXPECT_TRUE(r.map.get(ALARM_CCS_GUARD)) << c.name;
        r.RunFor(kGuardSteadyMs);
        EXPECT_FALSE(r.map.get(ALARM_CCS_GUARD)) << c.name;
        EXPECT_TRUE(platform::EndChild(r.p.guardPid)) << c.name;
    }
}

// A bus that carries nothing while writes still succeed (bus-off, a cut
// cable): a second without a report from modules that should be on is a
// bus fault; the alarm stands, the modules are told off and the CHAdeMO
// relay asked open, but the state says off only once a module answers again.
TEST(PellionSupervision, AQuietBusIsABusFaultAndOffIsOffOnlyWhenHeard) {
    PellionRig r;
    r.ModulesOn();
    r.ChademoCharging();
    r.RunFor(100);
    ASSERT_GT(r.map.get(SHRMEM_GET_I1), 250);
    auto write = r.bus.onWrite;
    auto idle = r.bus.onIdle;
    r.bus.onWrite = nullptr;
    r.bus.onIdle = nullptr;
    r.bus.inbox.clear();
    const std::int64_t quiet = r.clock.MonotonicMs();
    while (!r.map.get(ALARM_SMR_COMM) && r.clock.MonotonicMs() - quiet < 3000) r.p.LoopPass();
    EXPECT_LE(r.clock.MonotonicMs() - quiet, 1100);
    EXPECT_TRUE(r.map.get(ALARM_SMR_COMM));
    EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80);   // the CHAdeMO outlet cut off
    r.ArmSetPoint(0, 0);   // the session stops on the alarm
    r.RunFor(500);
    EXPECT_FALSE(SwitchCodes(r).empty());
    EXPECT_EQ(r.p.PCMOnOff, kOn);
    EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), kOn);
    // The session's alarm clearing does not hide it.
    SetBitsAtomic(r.map, ALARM_SMR_COMM, false);
    r.RunFor(100);
    EXPECT_TRUE(r.map.get(ALARM_SMR_COMM));
    r.bus.onWrite = write;
    r.bus.onIdle = idle;
    r.RunFor(1000);
    EXPECT_EQ(r.p.PCMOnOff, kOff);
    EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), kOff);
    EXPECT_EQ(r.map.get(SHRMEM_GET_I1), 0);
    EXPECT_FALSE(r.map.get(ALARM_SMR_COMM));
    const std::string log = r.Log();
    EXPECT_NE(log.find("can0 quiet"), std::string::npos) << log;
    EXPECT_NE(log.find("can0 back"), std::string::npos) << log;
}

// A bus's state is told once per change. A bus quiet for 1.5 s while the
// modules are on, the session's stop sent into the silence, then carrying
// again: the fault is raised once (one "quiet" line, 312.0x40 set once)
// and ends once the off command is confirmed (one "back" line, cleared
// once). A module that reports again but never answers the reads that
// confirm a command stays one fault: no "back", the alarm never cleared.
TEST(PellionSupervision, ABusStateIsToldOncePerChange) {
    struct Case { const char* name; bool confirms; };
    for (const Case c : {Case{"the bus back", true}, Case{"reports that never confirm", false}}) {
        PellionRig r;
        r.ModulesOn();
        r.ChademoCharging();
        r.RunFor(100);
        auto write = r.bus.onWrite;
        auto idle = r.bus.onIdle;
        int raised = 0, cleared = 0;
        bool alarm = r.map.get(ALARM_SMR_COMM);
        auto sample = [&] {
            const bool now = r.map.get(ALARM_SMR_COMM);
            raised += now && !alarm;
            cleared += !now && alarm;
            alarm = now;
        };
        r.bus.onWrite = nullptr;
        r.bus.onIdle = sample;
        r.bus.inbox.clear();
        r.RunFor(300);
        r.ArmSetPoint(0, 0);
        r.RunFor(1200);
        ASSERT_TRUE(alarm) << c.name;
        for (unsigned a : {1u, 2u}) ModuleAt(r, a).unconfirming = !c.confirms;
        r.bus.onWrite = write;
        r.bus.onIdle = [&, idle] {
            idle();
            sample();
        };
        r.RunFor(2500);
        const std::string log = r.Log();
        auto count = [&](const char* text) {
            int n = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("can0 quiet"), 1) << c.name << log;
        EXPECT_EQ(raised, 1) << c.name;
        EXPECT_EQ(count("can0 back"), c.confirms ? 1 : 0) << c.name << log;
        EXPECT_EQ(cleared, c.confirms ? 1 : 0) << c.name;
        EXPECT_EQ(alarm, !c.confirms) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), c.confirms ? kOff : kOn) << c.name;
    }
}

// "Off" is a state only once a module confirms it. A module bus that goes
// quiet while writes still succeed, with the vehicle's stop (the session's
// 0 V) or the emergency button 80 to 850 ms into the silence: the state
// stays "on", the command goes out again every 100 ms, and a second after
// the silence began the modules owe their answer too long: the module
// communication alarm, the line, the outlet cut. A command lost once on a
// bus that carries again is confirmed by its next copy.
TEST(PellionSupervision, OffIsAStateOnlyOnceAModuleConfirmsIt) {
    struct Case { const char* name; std::int64_t at; bool button; };
    for (const Case c : {Case{"stop at 80 ms", 80, false}, Case{"stop at 480 ms", 480, false},
                         Case{"stop at 810 ms", 810, false}, Case{"button at 100 ms", 100, true},
                         Case{"button at 850 ms", 850, true}}) {
        PellionRig r;
        r.ModulesOn();
        r.ChademoCharging();
        r.RunFor(100);
        auto write = r.bus.onWrite;
        auto idle = r.bus.onIdle;
        std::int64_t alarmAt = -1;
        r.bus.onWrite = nullptr;   // nothing reaches the modules, nothing comes back
        r.bus.onIdle = [&] {
            StampProgress(r.map, SHRMEM_CORVANE_PROGRESS, r.clock.MonotonicMs());
            StampProgress(r.map, SHRMEM_CORVANE_CANIO_PROGRESS, r.clock.MonotonicMs());
            if (alarmAt < 0 && r.map.get(ALARM_SMR_COMM)) alarmAt = r.clock.MonotonicMs();
        };
        r.bus.inbox.clear();
        const std::int64_t quiet = r.clock.MonotonicMs();
        r.RunFor(c.at);
        r.bus.sent.clear();
        if (c.button) r.map.set(SHRMEM_STOP_BUTTON, 0x08);
        else r.ArmSetPoint(0, 0);
        r.RunFor(300);
        const std::uint8_t code = c.button ? kForcedOff : kOff;
        EXPECT_GE(SwitchCodes(r).size(), 3u) << c.name;   // sent, and sent again
        for (std::uint8_t sent : SwitchCodes(r)) EXPECT_EQ(sent, code) << c.name;
        EXPECT_EQ(r.p.PCMOnOff, kOn) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), kOn) << c.name;
        while (alarmAt < 0 && r.clock.MonotonicMs() - quiet < 3000) r.p.LoopPass();
        EXPECT_GT(alarmAt - quiet, kModulesAnswerMs - 20) << c.name;
        EXPECT_LE(alarmAt - quiet, kModulesAnswerMs + 20) << c.name;
        EXPECT_GT(ProgressAge(r.map, SHRMEM_MODULES_OWED, r.clock.MonotonicMs()), kModulesAnswerMs) << c.name;
        r.p.LoopPass();
        EXPECT_EQ(r.map.get(SHRMEM_RECTIFIER2_RELAY), 0x80) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_CHADEMO_ENERGY), kEnergyLost) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), kOn) << c.name;
        // The bus carries again: the command is confirmed, and the state follows.
        r.bus.onWrite = write;
        r.bus.onIdle = idle;
        r.RunFor(300);
        EXPECT_EQ(r.map.get(SHRMEM_PCM_ONOFF), code) << c.name;
        EXPECT_EQ(r.map.get(SHRMEM_GET_I1), 0) << c.name;
        EXPECT_NE(r.Log().find("can0 quiet"), std::string::npos) << c.name << r.Log();
    }
    // Jitter: the off lost in a gap of the bus, its next copy heard.
    PellionRig r;
    r.ModulesOn();
    auto write = r.bus.onWrite;
    r.bus.onWrite = nullptr;
    r.ArmSetPoint(0, 0);
    r.p.LoopPass();
    EXPECT_EQ(r.p.PCMOnOff, kOn);
    r.bus.onWrite = write;
    r.RunFor(250);
    EXPECT_EQ(r.p.PCMOnOff, kOff);
    EXPECT_FALSE(r.map.get(ALARM_SMR_COMM));
    EXPECT_EQ(ProgressAge(r.map, SHRMEM_MODULES_OWED, r.clock.MonotonicMs()), -1);
}

// The output's voltage and current come in separate answers. A bus that
// loses the current's answers once the voltage's read low (it comes and
// goes, and the modules' reports fall in its gaps) must not leave the last
// current heard standing: the sessions tell it to the vehicle, which lets
// go only once the current has fallen.
TEST(PellionLoop, TheCurrentIsReadUntilItIsReadAsGone) {
    PellionRig r;
    r.ModulesOn();
    ASSERT_GT(r.map.get(SHRMEM_GET_I1), 250);
    bool currentLost = true;
    r.bus.dropIn = [&](const CanFrame& f) {
        const std::uint32_t id = FrameId(f);
        const bool reply = (id & (1u << 17)) != 0;
        return (!reply && Command(id) == Command(kStatusReport)) ||
               (currentLost && reply && Command(id) == kOutputAmp);
    };
    r.ArmSetPoint(0, 0);
    const std::int64_t off = r.clock.MonotonicMs();
    while (r.map.get(SHRMEM_RECTIFIER_OUTPUT_VOLT) != 0 && r.clock.MonotonicMs() - off < 3000) r.p.LoopPass();
    ASSERT_EQ(r.map.get(SHRMEM_RECTIFIER_OUTPUT_VOLT), 0);
    ASSERT_GT(r.map.get(SHRMEM_GET_I1), 250);
    currentLost = false;
    r.RunFor(100);
    EXPECT_EQ(r.map.get(SHRMEM_GET_I1), 0);
    EXPECT_EQ(r.map.get(SHRMEM_SMR_IOUT1), 0);
    EXPECT_EQ(r.map.get(SHRMEM_CCS_EVSE_PRESENT_CURRENT), 0);
    // Once read as gone, the readings stop with the output.
    r.RunFor(100);
    r.bus.sent.clear();
    r.RunFor(1000);
    EXPECT_TRUE(r.bus.Sent(~(kKindMask | 0xFFu), kRead | kOutputAmp << 8).empty());
}

// A module that goes mute while on: its last reading leaves the sum within a
// second, so the present current is what the live module reports.
TEST(PellionSupervision, AMuteModulesReadingLeavesTheSums) {
    PellionRig r;
    r.ModulesOn();
    const std::uint16_t both = r.map.get(SHRMEM_GET_I1);
    const std::uint16_t one = r.map.get(SHRMEM_SMR_IOUT1);
    ASSERT_GT(both, 250);
    ASSERT_LT(one, both);
    ModuleAt(r, 2).muted = true;
    r.RunFor(1100);
    EXPECT_EQ(r.map.get(SHRMEM_SMR_IOUT2), 0);
    EXPECT_EQ(r.map.get(SHRMEM_GET_I1), r.map.get(SHRMEM_SMR_IOUT1));
    EXPECT_TRUE(r.map.get(ALARM_SMR_COMM));
    EXPECT_NE(r.Log().find("Module #2 silent"), std::string::npos) << r.Log();
}

}  // namespace
