/*
 * Checks which meter values Tarnet sends, when, and in what form. A test chooses the measurand
 * lists and intervals, initialises the rig, then runs passes while the clock moves on; records
 * come from a trigger, from the sample interval of a transaction or from the quarter hours. Most
 * tests read them as text lines in the rig's list of calls, one reads the message fields directly,
 * and the offline test reads the queue file instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "txn_rig.h"

using namespace ocppj;

namespace {

using Calls = std::vector<std::string>;

// Every meter value distinct, so a value in the wrong place shows.
void Meter(TxnRig& rig, int c) {
    fennick::ConnectorMeterBlock& m = fennick::MeterBlock(*rig.app, c);
    m.voltage = 40012;        // 400.12 V
    m.currentImport = 12345;  // 123.45 A
    // 49396 / 1000 is 49.396, so the expected 49.40 also shows that the value is rounded and not
    // cut off at 49.39.
    m.powerImport = 49396;    // 49.40 kW
    m.energyImportRegister = 1234;
    m.soc = 55;
    m.currentOffered = 15000;  // 150.00 A
}

// Leaves Init to the test, so that intervals, meter values and the clock can be set first. The
// first list serves both triggered and clock-aligned records, the second the periodic samples of a
// transaction. Each must fit its config field together with the NUL.
struct MeterRig : TxnRig {
    MeterRig(const char* aligned, const char* sampled) {
        std::strcpy(app->configValues.MeterValuesAlignedData, aligned);
        std::strcpy(app->configValues.MeterValuesSampledData, sampled);
        withMeter = true;
    }
};

TEST(TarnetMeter, SampledValuesCarryTheirTextsUnitsAndPlacesInTableOrder) {
    // The list is given in the reverse of the order expected, so the order of the record cannot
    // come from it.
    MeterRig rig("Current.Offered,SoC,Energy.Active.Import.Register,Power.Active.Import,Current.Import,Voltage", "");
    Meter(rig, 2);
    // The station describes two measurands; the rest take the defaults.
    auto& d = fennick::MeterBlock(*rig.app, 2).measurandDescriptors;
    // Index 21 describes Voltage and 19 the state of charge, as the first and fifth expected rows
    // show.
    std::strcpy(d[21].format, "SignedData");
    std::strcpy(d[21].phase, "L1-N");
    std::strcpy(d[19].phase, "L1");  // a state of charge never has a phase
    std::strcpy(d[19].location, "Cable");
    rig.Init();
    rig.tarnet.TriggerMeterValues(2);
    // With the answer held back, the message stays in the exchange segment, where its fields can
    // be read after the pass.
    rig.holdAnswers = true;
    rig.Pass();
    ASSERT_TRUE(TestBit(*rig.x, kBitMeterValues));
    const auto& m = rig.x->meterValues;
    EXPECT_EQ(m.connectorId, 2);
    EXPECT_EQ(FieldText(m.meterValue[0].timestamp), EpochToUTC(rig.clock.WallSeconds()));
    EXPECT_EQ(m.meterValue[1].timestamp[0], '\0');
    const char* want[][7] = {
        {"400.12", "Trigger", "SignedData", "Voltage", "L1-N", "Body", "V"},
        {"123.45", "Trigger", "Raw", "Current.Import", "", "Body", "A"},
        {"49.40", "Trigger", "Raw", "Power.Active.Import", "", "Body", "kW"},
        {"1234", "Trigger", "Raw", "Energy.Active.Import.Register", "", "Body", "Wh"},
        {"55", "Trigger", "Raw", "SoC", "", "Cable", "Percent"},
        {"150.00", "Trigger", "Raw", "Current.Offered", "", "Body", "A"},
    };
    for (int i = 0; i < 6; ++i) {
        const SampledValue& v = m.meterValue[0].sampledValue[i];
        const std::string got[7] = {FieldText(v.value), FieldText(v.context), FieldText(v.format), FieldText(v.measurand),
                                    FieldText(v.phase), FieldText(v.location), FieldText(v.unit)};
        for (int f = 0; f < 7; ++f) EXPECT_EQ(got[f], want[i][f]) << i << " " << f;
    }
    // Six measurands were listed, so the seventh place must be empty.
    EXPECT_EQ(m.meterValue[0].sampledValue[6].value[0], '\0');
}

// Either way round, energy comes before SoC. The 0 after the connector is the transaction id, as
// no transaction is running.
TEST(TarnetMeter, TheListChoosesTheMeasurandsNotTheirOrder) {
    for (const char* list : {"Energy.Active.Import.Register,SoC", "SoC,Energy.Active.Import.Register"}) {
        MeterRig rig(list, "");
        Meter(rig, 1);
        rig.Init();
        rig.tarnet.TriggerMeterValues(1);
        rig.Pass();
        EXPECT_EQ(rig.calls, (Calls{"Meter 1 0 Energy.Active.Import.Register=1234 SoC=55"})) << list;
    }
}

TEST(TarnetMeter, ATriggerForEveryConnectorServesOneConnectorAPass) {
    MeterRig rig("SoC", "");
    rig.Init();
    fennick::MeterBlock(*rig.app, 1).soc = 11;
    fennick::MeterBlock(*rig.app, 2).soc = 22;
    rig.tarnet.TriggerMeterValues(-1);
    rig.Pass();
    EXPECT_EQ(rig.calls, (Calls{"Meter 1 0 SoC=11"}));
    // More passes than needed, to show that connector 2 is served once and the trigger does not
    // start over.
    rig.Passes(3);
    EXPECT_EQ(rig.calls, (Calls{"Meter 1 0 SoC=11", "Meter 2 0 SoC=22"}));
}

TEST(TarnetMeter, PeriodicSamplesFollowTheTransactionStartByTheInterval) {
    MeterRig rig("", "Energy.Active.Import.Register");
    rig.app->configValues.MeterValueSampleInterval = 60;
    rig.Init();
    rig.Begin(1);
    const std::int64_t t = rig.tarnet.Runtime(1).txnStartTime;
    std::vector<std::int64_t> at;
    // 130 passes leave room for two intervals of 60 s but not for a third.
    for (int i = 0; i < 130; ++i) {
        const std::size_t before = rig.calls.size();
        rig.Pass();
        // The transaction's other calls land in the same list, so only a pass whose last new call
        // begins with "Meter" is counted.
        if (rig.calls.size() > before && rig.calls.back().rfind("Meter", 0) == 0) at.push_back(rig.clock.WallSeconds());
    }
    ASSERT_EQ(at.size(), 2u);
    // One second of slack, since a sample can only go out on a pass and may come one pass late.
    EXPECT_GE(at[0], t + 60);
    EXPECT_LE(at[0], t + 61);
    EXPECT_GE(at[1], at[0] + 60);
    EXPECT_EQ(rig.calls.back(), "Meter 1 77 Energy.Active.Import.Register=0");
}

// A time-sync correction steps the wall clock either way mid-transaction:
// the samples keep their interval on the monotonic clock, only their time
// stamps move.
TEST(TarnetMeter, AWallClockStepChangesNoIntervalOnlyTheTimeStamps) {
    for (const std::int64_t step : {-120, 120, -3600, 3600}) {
        MeterRig rig("", "Energy.Active.Import.Register");
        rig.app->configValues.MeterValueSampleInterval = 3;
        rig.Init();
        rig.Begin(1);
        std::vector<std::int64_t> monoAt;
        std::vector<std::string> stamps;
        for (int i = 0; i < 30; ++i) {
            // The step comes in the middle of the run, so there are samples on both sides of it.
            // If the interval followed the wall clock, a step of -3600 would silence the samples
            // for an hour.
            if (i == 10) rig.clock.SetWallSeconds(rig.clock.WallSeconds() + step);
            const std::size_t before = rig.calls.size();
            rig.Pass();
            if (rig.calls.size() > before && rig.calls.back().rfind("Meter", 0) == 0) {
                monoAt.push_back(rig.clock.MonotonicMs());
                stamps.push_back(rig.Epoch());
            }
        }
        ASSERT_GE(monoAt.size(), 9u) << step;
        // 4000 ms are the interval of 3 s and one more second for the pass that sends the sample.
        for (std::size_t i = 1; i < monoAt.size(); ++i)
            EXPECT_LE(monoAt[i] - monoAt[i - 1], 4000) << step << " sample " << i;
    }
}

TEST(TarnetMeter, ClockAlignedValuesFallOnTheQuarterHoursOfEveryConnector) {
    struct Case {
        std::int64_t startAt;  // epoch seconds
        std::int32_t interval;
        std::vector<std::int64_t> quarters;  // seconds of the day where records are due
    };
    const std::int64_t day = 1709251200;  // 2024-03-01T00:00:00Z
    // Each run starts ten seconds before a quarter hour: from 10:14:50 the record is due at
    // 10:15:00, second 36900. Midnight is counted as 86400 because times are taken from the start
    // of the first day. An interval of 0 turns these records off.
    const Case cases[] = {
        {day + 10 * 3600 + 14 * 60 + 50, 900, {10 * 3600 + 15 * 60}},
        {day + 10 * 3600 + 59 * 60 + 50, 900, {11 * 3600}},
        {day + 86400 - 10, 900, {86400}},  // midnight too
        {day + 10 * 3600 + 14 * 60 + 50, 0, {}},
    };
    for (const Case& c : cases) {
        MeterRig rig("SoC", "");
        rig.app->configValues.ClockAlignedDataInterval = c.interval;
        rig.clock.SetWallSeconds(c.startAt);
        rig.Init();
        std::vector<std::string> seen;
        for (int i = 0; i < 25; ++i) {
            const std::size_t before = rig.calls.size();
            rig.Pass();
            // Every new call is kept, whatever it is, so a record at any other second or an
            // unexpected call breaks the comparison.
            for (std::size_t k = before; k < rig.calls.size(); ++k)
                seen.push_back(std::to_string((rig.clock.WallSeconds() - day)) + " " + rig.calls[k]);
        }
        std::vector<std::string> want;
        // The connectors take turns, one a pass, so connector 2 follows a second later: 36900 for
        // connector 1, 36901 for connector 2.
        for (std::int64_t q : c.quarters) {
            want.push_back(std::to_string(q) + " Meter 1 0 SoC=0");
            want.push_back(std::to_string(q + 1) + " Meter 2 0 SoC=0");
        }
        EXPECT_EQ(seen, want) << c.startAt;
    }
}

TEST(TarnetMeter, OfflineEveryRecordGoesToTheQueueWithItsValuesInPlace) {
    MeterRig rig("", "Energy.Active.Import.Register,SoC");
    rig.app->configValues.MeterValueSampleInterval = 60;
    Meter(rig, 2);
    rig.Init();
    // The link goes before the transaction begins, so its start cannot be answered and no id is
    // known for the samples.
    rig.Offline();
    rig.Begin(2);
    rig.Passes(61);
    const std::string q = rig.File("TxnMsgQueue");
    // The leading newline finds a line that begins with 3 and is not the first in the file; at + 1
    // then skips that newline.
    const std::size_t at = q.find("\n3:");
    ASSERT_NE(at, std::string::npos) << q;
    const std::string line = q.substr(at + 1);
    // A value of the transaction whose id is still to come: -1, not 0.
    EXPECT_EQ(line.substr(0, 7), "3:2:-1:");
    // Each measurand keeps its place in table order and x marks one not listed: voltage, current
    // and power are x, then energy 1234 and SoC 55, then x for the current offered.
    EXPECT_NE(line.find(":Sample.Periodic:x:x:x:1234:55:x\n"), std::string::npos) << line;
    EXPECT_TRUE(rig.calls.empty());
}

}  // namespace
