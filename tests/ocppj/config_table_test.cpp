/*
 * Takes a ConfigTable through its whole round: Init loads it from the app's configValues, Get
 * writes its entries into the exchange's getConfiguration slot, Change applies one text value and
 * answers with a status, and SyncIn carries the table back to the app. The stored values must be
 * set before Init, because the table shows what it read then. Expected names and indices are
 * written out by hand, so adding, moving or renaming a key means changing them here too.
 */
#include "config_table.h"

#include <gtest/gtest.h>

#include "ocppj_rig.h"
#include "tarnet.h"

using namespace ocppj;

namespace {

// The base's app and the members below exist before the constructor body runs, so the body can
// fill configValues and then load the table from them.
struct ConfigRig : OcppjRig {
    ConfigRig() {
        auto& v = app->configValues;
        v.HeartbeatInterval = 120;
        v.AllowOfflineTxForUnknownId = 2;  // not 1: shown as false
        v.MeterValuesSampledDataMaxLength = 8;
        std::strcpy(v.MeterValuesSampledData, "Energy.Active.Import.Register");
        std::strcpy(v.AuthorizationKey, "s3cret");
        std::strcpy(v.ChapPassword, "chap");
        std::strcpy(v.APN, "internet");
        table.Init(*app);
    }
    std::string Change(const std::string& key, const std::string& value, std::string* log = nullptr) {
        return table.Change(key, value, supported, log);
    }
    ConfigTable table;
    // What the measurand keys accept. Frequency is absent, so a list naming it is rejected, while
    // SoC and Voltage pass alone or joined by a comma.
    std::vector<std::string> supported = {"Current.Import", "Energy.Active.Import.Register", "SoC", "Voltage"};
};

}  // namespace

TEST(ConfigTable, GetConfigurationWithoutKeysAnswersAllFiftyInTableOrder) {
    ConfigRig rig;
    // No key is written into the slot, so Get takes it as a request for the whole table.
    rig.table.Get(*rig.x);
    const auto& g = rig.x->getConfiguration;
    const char* expected[] = {"AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled", "AuthorizeRemoteTxRequests",
                              "ClockAlignedDataInterval", "ConnectionTimeOut", "GetConfigurationMaxKeys"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(g.configurationKey[i].key, expected[i]);
    // Spot checks up to the last entry: an inserted or dropped key shifts the ones after it and
    // shows at one of these positions.
    EXPECT_STREQ(g.configurationKey[29].key, "WebSocketPingInterval");
    EXPECT_STREQ(g.configurationKey[30].key, "LocalAuthListEnabled");
    EXPECT_STREQ(g.configurationKey[33].key, "ReserveConnectorZeroSupported");
    EXPECT_STREQ(g.configurationKey[39].key, "AuthorizationRequired");
    EXPECT_STREQ(g.configurationKey[49].key, "ChargeBoxID");
    EXPECT_STREQ(g.configurationKey[0].value, "false");
    EXPECT_STREQ(g.configurationKey[5].readonly, "true");
    // As many keys as a request may name, the slot's size.
    EXPECT_EQ(std::string(g.configurationKey[5].value), std::to_string(kConfigListMax));
    EXPECT_LE(rig.table.Entries().size(), static_cast<std::size_t>(kConfigListMax));
    EXPECT_STREQ(g.configurationKey[6].readonly, "false");
    EXPECT_STREQ(g.configurationKey[6].value, "120");
    EXPECT_STREQ(g.configurationKey[12].value, "8");
    EXPECT_STREQ(g.configurationKey[43].value, "internet");
    // Write-only keys never show their value.
    EXPECT_STREQ(g.configurationKey[45].key, "ChapPassword");
    EXPECT_STREQ(g.configurationKey[45].value, "");
    EXPECT_STREQ(g.configurationKey[48].key, "AuthorizationKey");
    EXPECT_STREQ(g.configurationKey[48].value, "");
    EXPECT_EQ(g.unknownKey[0][0], '\0');
}

TEST(ConfigTable, GetConfigurationOfNamedKeysListsTheUnknownOnes) {
    ConfigRig rig;
    std::strcpy(rig.x->getConfiguration.key[0], "HeartbeatInterval");
    std::strcpy(rig.x->getConfiguration.key[1], "Foo");
    rig.table.Get(*rig.x);
    EXPECT_STREQ(rig.x->getConfiguration.configurationKey[0].key, "HeartbeatInterval");
    // Foo leaves no gap among the found keys: it goes to unknownKey, and an empty entry ends each
    // list.
    EXPECT_EQ(rig.x->getConfiguration.configurationKey[1].key[0], '\0');
    EXPECT_STREQ(rig.x->getConfiguration.unknownKey[0], "Foo");
    EXPECT_EQ(rig.x->getConfiguration.unknownKey[1][0], '\0');
}

TEST(ConfigTable, ChangeConfigurationAnswers) {
    ConfigRig rig;
    // The rows run in order on one rig, so an accepted value stays for the rows after it.
    // 2147483647 is the largest signed 32-bit number and passes, while 4294967296 is 2 to the 32nd
    // and would become 0 if merely cut to 32 bits. Text rows stand on both sides of a limit: 39
    // and 40 characters for AuthorizationKey, 127 and 128 for NonAuthorizedTag. Key names and
    // booleans must match in case.
    struct Case {
        const char* key;
        std::string value;
        const char* status;
    } cases[] = {
        {"Foo", "1", "NotSupported"},
        {"heartbeatinterval", "1", "NotSupported"},
        {"NumberOfConnectors", "3", "Rejected"},
        {"GetConfigurationMaxKeys", "3", "Rejected"},
        {"HeartbeatInterval", "-5", "Rejected"},
        {"HeartbeatInterval", "1.5", "Rejected"},
        {"HeartbeatInterval", "4294967296", "Rejected"},
        {"HeartbeatInterval", "", "Accepted"},
        {"HeartbeatInterval", "2147483647", "Accepted"},
        {"LocalPreAuthorize", "True", "Rejected"},
        {"LocalPreAuthorize", "true", "Accepted"},
        {"ServerURL", "wss://cs.example/ocpp/", "RebootRequired"},
        {"AuthorizationKey", std::string(39, 'k'), "RebootRequired"},
        {"AuthorizationKey", std::string(40, 'k'), "Rejected"},
        {"APN", std::string(32, 'a'), "Rejected"},
        {"NonAuthorizedTag", std::string(127, 'n'), "Accepted"},
        {"NonAuthorizedTag", std::string(128, 'n'), "Rejected"},
        {"MeterValuesSampledData", "Energy.Active.Import.Register,SoC", "Accepted"},
        {"MeterValuesSampledData", "", "Accepted"},
        {"MeterValuesSampledData", "SoC,", "Rejected"},
        {"MeterValuesSampledData", "SoCx", "Rejected"},
        {"MeterValuesAlignedData", "Frequency", "Rejected"},  // not measured here
    };
    for (const Case& c : cases) EXPECT_EQ(rig.Change(c.key, c.value), c.status) << c.key << "=" << c.value;
}

TEST(ConfigTable, MeasurandListFaultNamesTheIndex) {
    ConfigRig rig;
    std::string log;
    // The index counts from 0. The first measurand fills 0 to 28, so the semicolon where a comma
    // belongs sits at 29.
    EXPECT_EQ(rig.Change("MeterValuesSampledData", "Energy.Active.Import.Register;SoC", &log), "Rejected");
    EXPECT_EQ(log, "[Error][MeterMeasurandConfig]Format Error, expect ','. ConfData=Energy.Active.Import.Register;SoC "
                   "Index=29");
    // Here the index is the start of the item that matches nothing: "SoC," takes 0 to 3, so Bogus
    // begins at 4. The same string is passed again and must hold the new message alone, so Change
    // replaces its text instead of appending.
    EXPECT_EQ(rig.Change("MeterValuesSampledData", "SoC,Bogus", &log), "Rejected");
    EXPECT_EQ(log, "[Error][MeterMeasurandConfig]Match Error. ConfData=SoC,Bogus Index=4");
}

TEST(ConfigTable, SyncWritesChangedValuesBackAndRefusedOnesLeaveThemAlone) {
    ConfigRig rig;
    rig.Change("HeartbeatInterval", "-5");
    rig.Change("LocalPreAuthorize", "true");
    rig.Change("ChargeBoxID", "CP 02");
    rig.Change("MeterValuesSampledData", "SoC,Voltage");
    // Fields that no Change touched are written too, which is how the stray 2 becomes 0; the
    // refused -5 leaves 120 to be written back.
    rig.table.SyncIn(*rig.app);
    const auto& v = rig.app->configValues;
    EXPECT_EQ(v.HeartbeatInterval, 120);
    EXPECT_EQ(v.LocalPreAuthorize, 1);
    EXPECT_EQ(v.AllowOfflineTxForUnknownId, 0);  // a stray 2 is written back as false
    EXPECT_STREQ(v.ChargeBoxID, "CP 02");
    EXPECT_STREQ(v.MeterValuesSampledData, "SoC,Voltage");
    // Get shows this key blank, but SyncIn must not carry that blank into the app.
    EXPECT_STREQ(v.AuthorizationKey, "s3cret");
    EXPECT_EQ(rig.app->configChangedFlag, 1);
}

TEST(ConfigTable, NumberOfConnectorsStaysWithinTheFiveConnectorArrays) {
    // The first element is spelled as std::pair to give the list its element type. Numbers below 1
    // show as 1 and those above 5 as 5, so -3 gives "1" and 9 gives "5". ConfigRig would not do
    // here, as it loads its table before the number could be stored.
    for (auto [stored, shown] : {std::pair{-3, "1"}, {0, "1"}, {2, "2"}, {5, "5"}, {9, "5"}}) {
        OcppjRig rig;
        rig.app->configValues.NumberOfConnectors = stored;
        ConfigTable t;
        t.Init(*rig.app);
        EXPECT_EQ(t.Value("NumberOfConnectors"), shown) << stored;
    }
}

// Every key of the table, in its place, with the writability the key table
// gives it: GetConfiguration shows it as readonly or not, and a
// ChangeConfiguration with a value of the key's kind is taken by exactly the
// writable ones (a read-only key made writable, or the reverse, shows here).
TEST(ConfigTable, EveryKeyIsWritableExactlyAsTheKeyTableSays) {
    // A value has to be valid for its key, or a writable key would be refused for the wrong
    // reason; Voltage, for one, is in the rig's supported list. Rows follow the table's order, as
    // they are compared by index.
    struct Key {
        const char* name;
        bool writable;
        const char* value;  // a value of the key's kind
    } keys[] = {
        {"AllowOfflineTxForUnknownId", true, "true"},
        {"AuthorizationCacheEnabled", true, "true"},
        {"AuthorizeRemoteTxRequests", true, "true"},
        {"ClockAlignedDataInterval", true, "900"},
        {"ConnectionTimeOut", true, "60"},
        {"GetConfigurationMaxKeys", false, "50"},
        {"HeartbeatInterval", true, "300"},
        {"LocalAuthorizeOffline", true, "true"},
        {"LocalPreAuthorize", true, "true"},
        {"MeterValuesAlignedData", true, "Voltage"},
        {"MeterValuesAlignedDataMaxLength", false, "8"},
        {"MeterValuesSampledData", true, "Voltage"},
        {"MeterValuesSampledDataMaxLength", false, "8"},
        {"MeterValueSampleInterval", true, "60"},
        {"NumberOfConnectors", false, "2"},
        {"ResetRetries", true, "3"},
        {"ConnectorPhaseRotation", true, "0.RST"},
        {"ConnectorPhaseRotationMaxLength", false, "8"},
        {"StopTransactionOnEVSideDisconnect", true, "true"},
        {"StopTransactionOnInvalidId", true, "true"},
        {"StopTxnAlignedData", true, "Voltage"},
        {"StopTxnAlignedDataMaxLength", false, "8"},
        {"StopTxnSampledData", true, "Voltage"},
        {"StopTxnSampledDataMaxLength", false, "8"},
        {"SupportedFeatureProfiles", false, "Core"},
        {"SupportedFeatureProfilesMaxLength", false, "6"},
        {"TransactionMessageAttempts", true, "3"},
        {"TransactionMessageRetryInterval", true, "30"},
        {"UnlockConnectorOnEVSideDisconnect", true, "true"},
        {"WebSocketPingInterval", true, "30"},
        {"LocalAuthListEnabled", true, "true"},
        {"LocalAuthListMaxLength", false, "5000"},
        {"SendLocalListMaxLength", false, "100"},
        {"ReserveConnectorZeroSupported", false, "false"},
        {"ChargeProfileMaxStackLevel", false, "3"},
        {"ChargingScheduleAllowedChargingRateUnit", false, "Current"},
        {"ChargingScheduleMaxPeriods", false, "20"},
        {"ConnectorSwitch3to1PhaseSupported", false, "false"},
        {"MaxChargingProfilesInstalled", false, "20"},
        {"AuthorizationRequired", true, "true"},
        {"NonAuthorizedTag", true, "FREE1"},
        {"OfflinePolicy", true, "1"},
        {"IsIdTagLittleEndian", true, "true"},
        {"APN", true, "internet2"},
        {"ChapUsername", true, "user"},
        {"ChapPassword", true, "pass"},
        {"ServerURL", true, "wss://cs.example/ocpp/"},
        {"HTTPBasicAuthEnable", true, "true"},
        {"AuthorizationKey", true, "0123456789abcdef"},
        {"ChargeBoxID", true, "CP02"},
    };
    static_assert(std::size(keys) == 50, "the key table has 50 keys");
    ConfigRig rig;
    // Stops the test on a size mismatch, since the loop uses one index for the rows and the
    // entries and could run past the end.
    ASSERT_EQ(rig.table.Entries().size(), std::size(keys));
    rig.table.Get(*rig.x);
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const Key& k = keys[i];
        EXPECT_EQ(rig.table.Entries()[i].key, k.name) << i;
        EXPECT_EQ(rig.table.Entries()[i].writable, k.writable) << k.name;
        EXPECT_STREQ(rig.x->getConfiguration.configurationKey[i].readonly, k.writable ? "false" : "true") << k.name;
        const std::string status = rig.Change(k.name, k.value);
        // Both statuses mean the value was taken; ServerURL, for example, answers RebootRequired.
        if (k.writable)
            EXPECT_TRUE(status == "Accepted" || status == "RebootRequired") << k.name << " " << status;
        else
            EXPECT_EQ(status, "Rejected") << k.name;
    }
}
