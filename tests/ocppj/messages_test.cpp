/*
 * Checks the text layer between the shared exchange slots and the OCPP-J wire. In one direction
 * the tests fill slots by hand and compare the frames that BuildCall and BuildConf make of them;
 * in the other they hand text or parsed JSON to ParseFrame, StoreResult and StoreCommand and look
 * at the slots and error codes that come out. Further tests cover date-time conversion, the server
 * address and the Basic credentials. Slot tests start from a zeroed rig, and later steps in a test
 * see what earlier ones left in the slots, so the order of statements matters.
 */
#include "messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics.h"
#include "link_url.h"
#include "ocpp_time.h"
#include "ocppj_rig.h"
#include "reset.h"

using namespace ocppj;
using nlohmann::json;

// The comparison is on the raw string, not on parsed JSON, so a change in key order, spacing or
// quote escaping fails it. Zeroed fields such as iccid must go out as empty texts here, unlike the
// optional fields of the requests further down. meterType is filled to show that BuildCall leaves
// it out even when it holds a value.
TEST(OcppjMessages, BootNotificationSendsEveryKeyInOrderEmptyTextsIncluded) {
    OcppjRig rig;
    std::strcpy(rig.x->boot.chargePointVendor, "Vanto Electronics");
    std::strcpy(rig.x->boot.chargePointModel, "DC50");
    std::strcpy(rig.x->boot.firmwareVersion, "1.2 \"beta\"");
    std::strcpy(rig.x->boot.meterType, "not sent");
    EXPECT_EQ(BuildCall(Request::BootNotification, "170928843001", *rig.x),
              "[2,\"170928843001\",\"BootNotification\",{\"chargePointVendor\":\"Vanto Electronics\","
              "\"chargePointModel\":\"DC50\",\"chargePointSerialNumber\":\"\",\"chargeBoxSerialNumber\":\"\","
              "\"firmwareVersion\":\"1.2 \\\"beta\\\"\",\"iccid\":\"\",\"imsi\":\"\"}]");
}

// An id is the epoch seconds followed by a counter padded to at least two digits. The first call
// gives 01, the loop uses up 2 to 99, and the next call gives 100, which makes that id one
// character longer; the one after starts at 01 again. The counter runs on when the second changes,
// so ids made within one second differ for up to 100 calls.
TEST(OcppjMessages, UniqueIdsCountOneToHundredThenStartAgain) {
    UniqueIds ids;
    EXPECT_EQ(ids.Next(1709288430), "170928843001");
    for (int i = 2; i < 100; ++i) ids.Next(1709288430);
    EXPECT_EQ(ids.Next(1709288431), "1709288431100");
    EXPECT_EQ(ids.Next(1709288432), "170928843201");
}

TEST(OcppjMessages, RequestTextsCarryTheirSlotValues) {
    OcppjRig rig;
    auto& s = rig.x->startTransaction;
    s.connectorId = 2;
    std::strcpy(s.idTag, "ABC123");
    s.meterStart = -5;
    std::strcpy(s.timestamp, "2024-03-01T10:20:30Z");
    // Element 3 of a CALL array is its payload. ordered_json keeps the keys as they stood in the
    // text, where plain json would sort them by name, so this pins the key order too.
    // reservationId is still zero and must be absent.
    EXPECT_EQ(nlohmann::ordered_json::parse(BuildCall(Request::StartTransaction, "1", *rig.x))[3].dump(),
              R"({"connectorId":2,"idTag":"ABC123","meterStart":-5,"timestamp":"2024-03-01T10:20:30Z"})");
    s.reservationId = 7;
    EXPECT_EQ(json::parse(BuildCall(Request::StartTransaction, "1", *rig.x))[3]["reservationId"], 7);

    auto& st = rig.x->stopTransaction;
    std::strcpy(st.idTag, "ABC123");
    st.meterStop = 1234;
    st.transactionId = 99;
    // The slot holds the reason as a number and BuildCall writes its name, so 5 has to come out as
    // PowerLoss.
    st.reason = 5;
    std::strcpy(st.timestamp, "2024-03-01T10:20:30Z");
    EXPECT_EQ(BuildCall(Request::StopTransaction, "7", *rig.x),
              R"([2,"7","StopTransaction",{"idTag":"ABC123","meterStop":1234,"timestamp":"2024-03-01T10:20:30Z","transactionId":99,"reason":"PowerLoss"}])");

    auto& m = rig.x->meterValues;
    m.connectorId = 1;
    m.transactionId = 5;
    // Both records get the same samples but different timestamps, so a mix-up between the records
    // shows. Sample 0 has no measurand and sample 1 has no unit; an empty field is left out rather
    // than sent as an empty text.
    for (int r = 0; r < 2; ++r) {
        std::strcpy(m.meterValue[r].timestamp, r == 0 ? "2024-03-01T10:20:30Z" : "2024-03-01T10:21:30Z");
        std::strcpy(m.meterValue[r].sampledValue[0].value, "400.00");
        std::strcpy(m.meterValue[r].sampledValue[0].unit, "V");
        std::strcpy(m.meterValue[r].sampledValue[1].value, "55");
        std::strcpy(m.meterValue[r].sampledValue[1].measurand, "SoC");
    }
    // Entry 2 is still empty, and the sample list ends at the first entry without a value. A
    // writer that skipped blanks instead of stopping there would send this text and fail the
    // comparison.
    std::strcpy(m.meterValue[1].sampledValue[3].value, "after the end of the list");
    EXPECT_EQ(nlohmann::ordered_json::parse(BuildCall(Request::MeterValues, "8", *rig.x))[3].dump(),
              R"({"connectorId":1,"transactionId":5,"meterValue":[)"
              R"({"timestamp":"2024-03-01T10:20:30Z","sampledValue":[{"value":"400.00","unit":"V"},{"value":"55","measurand":"SoC"}]},)"
              R"({"timestamp":"2024-03-01T10:21:30Z","sampledValue":[{"value":"400.00","unit":"V"},{"value":"55","measurand":"SoC"}]}]})");
}

TEST(OcppjMessages, FramesAreToldApartByTheirShape) {
    // type is the message number for a usable frame (2 call, 3 result, 4 error) and 0 for one that
    // cannot be handled. The id is expected even when type is 0, as long as it could be read; text
    // that is no array gives an empty id.
    struct Case {
        const char* text;
        int type;
        const char* id;
    } cases[] = {
        {R"([2,"a1","Reset",{"type":"Hard"}])", 2, "a1"},
        {R"([3,"a2",{}])", 3, "a2"},
        {R"([4,"a3","NotSupported","",{}])", 4, "a3"},
        {R"([2,"a4","Reset"])", 0, "a4"},          // no payload
        {R"([2,"a5","Reset",{"type":)", 0, "a5"},   // cut short: the id still comes back for the answer
        {R"([5,"a6",{}])", 0, "a6"},
        {R"({"x":1})", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        Frame f = ParseFrame(c.text);
        EXPECT_EQ(f.type, c.type) << c.text;
        EXPECT_EQ(f.id, c.id) << c.text;
    }
}

TEST(OcppjMessages, CallErrorCodesGiveTheirResultNumbers) {
    // A code's result number is its place in the table plus one, so reordering kCallErrorCodes
    // changes the numbers.
    for (int i = 0; i < kCallErrorCodeCount; ++i) EXPECT_EQ(CallErrorResult(kCallErrorCodes[i]), i + 1);
    // The spelling with a double r must give 8 as well; StoreCommand itself answers with the
    // single-r spelling, as the command cases below show.
    EXPECT_EQ(CallErrorResult("OccurrenceConstraintViolation"), 8);
    // 11 stands for any text that matches no code, the empty one included.
    EXPECT_EQ(CallErrorResult("NotSupportedAtAll"), 11);
    EXPECT_EQ(CallErrorResult(""), 11);
}

TEST(OcppjMessages, AnswersAreStoredByTheirPlaceAndRefusedWhenTheyDoNotFit) {
    OcppjRig rig;
    // Texts are stored decoded, so the escaped quote in parentIdTag arrives as a plain character.
    // A negative transactionId is a valid number and must be kept with its sign.
    EXPECT_TRUE(StoreResult(Request::StartTransaction,
                            json::parse(R"({"transactionId":-7,"idTagInfo":{"status":"Accepted","parentIdTag":"P\"1"}})"),
                            *rig.x));
    EXPECT_EQ(rig.x->startTransaction.transactionId, -7);
    EXPECT_STREQ(rig.x->startTransaction.status, "Accepted");
    EXPECT_STREQ(rig.x->startTransaction.parentIdTag, "P\"1");
    // A "status" outside idTagInfo is not the idTag's status.
    std::memset(&rig.x->authorize, 0, sizeof rig.x->authorize);
    EXPECT_TRUE(StoreResult(Request::Authorize, json::parse(R"({"status":"Accepted","idTagInfo":{"status":"Blocked"}})"),
                            *rig.x));
    EXPECT_STREQ(rig.x->authorize.status, "Blocked");

    // Each text fails to fit in its own way: a 24-character status too long for its field, an
    // interval sent as text, an interval of 4294967296, which is 2^32 and one more than 32 bits
    // can hold, and a status sent as a number.
    const char* refused[] = {
        R"({"status":"AcceptedAcceptedAccepted","currentTime":"2024-03-01T10:20:30Z","interval":300})",
        R"({"status":"Accepted","currentTime":"2024-03-01T10:20:30Z","interval":"300"})",
        R"({"status":"Accepted","currentTime":"2024-03-01T10:20:30Z","interval":4294967296})",
        R"({"status":5})",
    };
    for (const char* t : refused) EXPECT_FALSE(StoreResult(Request::BootNotification, json::parse(t), *rig.x)) << t;
}

TEST(OcppjMessages, CommandsAreCheckedBeforeTheyReachTheSlot) {
    OcppjRig rig;
    // 501 characters is one more than the 500 that OCPP 1.6 allows for a configuration value.
    const std::string tooLong = std::string(R"({"key":"K","value":")") + std::string(501, 'v') + "\"}";
    // An empty error means the command was accepted. Action names are matched exactly, case
    // included, so "reset" is as unknown as "Unlock". A missing required key is an occurrence
    // error, a wrong JSON type or an unreadable date-time a type error, and a value of the right
    // type but outside its limits, such as retries -1 or an empty location, a property error.
    struct Case {
        const char* action;
        const char* payload;
        const char* error;
    } cases[] = {
        {"ChangeConfiguration", R"({"key":"HeartbeatInterval","value":"60"})", ""},
        {"GetConfiguration", R"({"key":["HeartbeatInterval","Foo"]})", ""},
        {"GetConfiguration", R"({})", ""},
        {"Unlock", R"({})", "NotImplemented"},
        {"reset", R"({"type":"Hard"})", "NotImplemented"},
        {"Reset", R"({"type":"Hard"})", ""},
        {"Reset", R"({})", "OccurenceConstraintViolation"},
        {"Reset", R"({"type":1})", "TypeConstraintViolation"},
        {"GetDiagnostics", R"({"location":"ftp://logs.example/in","retries":2,"retryInterval":30})", ""},
        {"GetDiagnostics", R"({"retries":2})", "OccurenceConstraintViolation"},
        {"GetDiagnostics", R"({"location":""})", "PropertyConstraintViolation"},
        {"GetDiagnostics", R"({"location":"ftp://l/","retries":-1})", "PropertyConstraintViolation"},
        {"GetDiagnostics", R"({"location":"ftp://l/","retryInterval":"30"})", "TypeConstraintViolation"},
        // A date-time is taken in its UTC form, however long its fraction;
        // a day its month lacks is no date-time.
        {"GetDiagnostics", R"({"location":"ftp://l/","startTime":"2024-03-01T10:20:30.000000000000Z"})", ""},
        {"GetDiagnostics", R"({"location":"ftp://l/","startTime":"2026-02-30T10:20:30Z"})",
         "TypeConstraintViolation"},
        {"UpdateFirmware", R"({"location":"https://fw/x.bin","retrieveDate":"2026-04-31T10:00:00Z"})",
         "TypeConstraintViolation"},
        {"UpdateFirmware", R"({"location":"https://fw/x.bin","retrieveDate":"2099-01-01T00:00:00.250+01:00"})", ""},
        {"ReserveNow", R"({"connectorId":1,"expiryDate":"2099-02-30T10:00:00Z","idTag":"A","reservationId":1})",
         "TypeConstraintViolation"},
        {"ReserveNow", R"({"connectorId":1,"expiryDate":"2099-02-28T10:00:00-12:00","idTag":"A","reservationId":1})",
         ""},
        {"ChangeConfiguration", R"({"key":"HeartbeatInterval","value":60})", "TypeConstraintViolation"},
        {"ChangeConfiguration", R"({"key":"HeartbeatInterval"})", "OccurenceConstraintViolation"},
        {"ChangeConfiguration", tooLong.c_str(),
         "PropertyConstraintViolation"},
        {"GetConfiguration", R"({"key":"HeartbeatInterval"})", "TypeConstraintViolation"},
    };
    for (const Case& c : cases) {
        CommandCheck r = StoreCommand(c.action, json::parse(c.payload), *rig.x);
        EXPECT_EQ(r.errorCode, c.error) << c.action << " " << c.payload;
    }
    // The payload's escapes are undone by the JSON parser, so the slot must hold a bare quote and
    // a single backslash.
    StoreCommand("ChangeConfiguration", json::parse(R"({"key":"NonAuthorizedTag","value":"a\"b\\c"})"), *rig.x);
    EXPECT_STREQ(rig.x->changeConfiguration.value, "a\"b\\c");
    StoreCommand("GetConfiguration", json::parse(R"({"key":["HeartbeatInterval","Foo"]})"), *rig.x);
    EXPECT_STREQ(rig.x->getConfiguration.key[1], "Foo");
    // The entry after the last requested key is empty, which marks the end of the list for whoever
    // reads the slot.
    EXPECT_EQ(rig.x->getConfiguration.key[2][0], '\0');
    // A type the slot cannot hold is no reset type: it reaches Tarnet empty.
    StoreCommand("Reset", json::parse(R"({"type":"HardHardHard"})"), *rig.x);
    // The loop above already sent an accepted "Hard" through this slot, so the check also shows
    // that the old type does not survive a text that is too long.
    EXPECT_EQ(ResetSlotOf(*rig.x).type[0], '\0');
    // The status is written by hand here in place of the code that carries out the reset;
    // BuildConf only reads it.
    std::strcpy(ResetSlotOf(*rig.x).status, "Rejected");
    EXPECT_EQ(BuildConf(kCmdReset, "7", *rig.x), R"([3,"7",{"status":"Rejected"}])");
    StoreCommand("GetDiagnostics", json::parse(R"({"location":"ftp://l/in","retries":2,"retryInterval":30})"), *rig.x);
    EXPECT_STREQ(DiagnosticsSlot(*rig.x).location, "ftp://l/in");
    EXPECT_EQ(DiagnosticsSlot(*rig.x).retries, 2);
    EXPECT_EQ(DiagnosticsSlot(*rig.x).retryInterval, 30);
    // fileName is still empty and is left out, which makes the payload an empty object rather than
    // one with an empty name.
    EXPECT_EQ(BuildConf(kCmdGetDiagnostics, "8", *rig.x), R"([3,"8",{}])");
    std::strcpy(DiagnosticsSlot(*rig.x).fileName, "a_FennickDiag.zip");
    EXPECT_EQ(BuildConf(kCmdGetDiagnostics, "8", *rig.x), R"([3,"8",{"fileName":"a_FennickDiag.zip"}])");
}

// The slot keeps readonly as the text "false", while the answer must carry a JSON boolean without
// quotes. The second key has no value and must lose that member altogether, so a reader can tell
// it from a key whose value was sent.
TEST(OcppjMessages, GetConfigurationAnswerCarriesReadonlyAsBooleanAndOmitsEmptyValues) {
    OcppjRig rig;
    auto& g = rig.x->getConfiguration;
    std::strcpy(g.configurationKey[0].key, "HeartbeatInterval");
    std::strcpy(g.configurationKey[0].readonly, "false");
    std::strcpy(g.configurationKey[0].value, "300");
    std::strcpy(g.configurationKey[1].key, "AuthorizationKey");
    std::strcpy(g.configurationKey[1].readonly, "false");
    std::strcpy(g.unknownKey[0], "Foo");
    EXPECT_EQ(BuildConf(kCmdGetConfiguration, "42", *rig.x),
              R"([3,"42",{"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"300"},)"
              R"({"key":"AuthorizationKey","readonly":false}],"unknownKey":["Foo"]}])");
    // With the slot zeroed both lists are still written, as empty arrays; the keys do not
    // disappear.
    std::memset(&g, 0, sizeof g);
    EXPECT_EQ(BuildConf(kCmdGetConfiguration, "43", *rig.x), R"([3,"43",{"configurationKey":[],"unknownKey":[]}])");
}

TEST(OcppjTime, DateTimeTextsOfOneInstantGiveOneEpoch) {
    const std::int64_t e = 1709288430;  // 2024-03-01T10:20:30Z
    // An offset is subtracted to reach UTC: 12:20:30+02:00 and 08:20:30-02:00 both give 10:20:30.
    // A text without an offset counts as UTC. The fraction is dropped, not rounded, so .999999999
    // still gives the same second. nullopt means refused, which covers a space for the T, missing
    // seconds, a dot without digits and an offset without its colon.
    struct Case {
        const char* text;
        std::optional<std::int64_t> epoch;
    } cases[] = {
        {"2024-03-01T10:20:30Z", e},
        {"2024-03-01T10:20:30.123Z", e},
        {"2024-03-01T12:20:30+02:00", e},
        {"2024-03-01T08:20:30-02:00", e},
        {"2024-03-01T10:20:30", e},
        {"2024-03-01t10:20:30z", e},
        {"2024-03-01T10:20:30.999999999-00:00", e},
        {"2024-03-01 10:20:30", std::nullopt},
        {"2024-03-01T10:20", std::nullopt},
        {"2024-13-01T10:20:30Z", std::nullopt},
        {"2024-03-01T10:20:30Zjunk", std::nullopt},
        {"2024-03-01T10:20:30.Z", std::nullopt},
        {"2024-03-01T10:20:30+0200", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(UtcToEpoch(c.text), c.epoch) << c.text;
    EXPECT_EQ(EpochToUTC(e), "2024-03-01T10:20:30Z");
    EXPECT_EQ(UtcToEpoch(EpochToUTC(e + 12345)), e + 12345);
}

// A date is taken only if it is one: its day within its month, leap years
// counted by the Gregorian rule, the clock's fields in range, a leap second
// only at the end of a UTC day. Every date taken comes back in one UTC form
// that holds the same instant and fits a 27-character field.
TEST(OcppjTime, ImpossibleDatesAreRefusedAndValidOnesTakenAsTheInstantTheyName) {
    // The 23:59:60 leap second maps to the next midnight, and its place is judged in UTC:
    // 00:59:60+01:00 is 23:59:60 UTC, so it is taken too. Year limits also apply after the shift,
    // so 0000-01-01T00:00:00+00:01 is refused because it falls before year 0. A fraction of .25
    // comes back as .250.
    struct Case {
        const char* text;
        const char* normal;  // nullptr: refused
    } cases[] = {
        {"2026-02-28T10:00:00Z", "2026-02-28T10:00:00Z"},
        {"2026-02-29T10:00:00Z", nullptr},
        {"2026-02-30T10:00:00Z", nullptr},
        {"2024-02-29T10:00:00Z", "2024-02-29T10:00:00Z"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
        {"2100-02-29T00:00:00Z", nullptr},
        {"2026-04-30T23:59:59Z", "2026-04-30T23:59:59Z"},
        {"2026-04-31T10:00:00Z", nullptr},
        {"2026-06-31T10:00:00Z", nullptr},
        {"2026-09-31T10:00:00Z", nullptr},
        {"2026-11-31T10:00:00Z", nullptr},
        {"2026-12-31T10:00:00Z", "2026-12-31T10:00:00Z"},
        {"2026-01-32T10:00:00Z", nullptr},
        {"2026-00-10T10:00:00Z", nullptr},
        {"2026-01-00T10:00:00Z", nullptr},
        {"2099-02-30T00:00:00Z", nullptr},
        {"2026-01-01T24:00:00Z", nullptr},
        {"2026-01-01T10:60:00Z", nullptr},
        {"2026-01-01T10:00:61Z", nullptr},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
        {"2017-01-01T00:59:60+01:00", "2017-01-01T00:00:00Z"},
        {"2016-12-31T10:00:60Z", nullptr},
        {"2026-01-01T10:00:00+24:00", nullptr},
        {"2026-01-01T10:00:00+01:60", nullptr},
        {"2099-01-01T00:00:00.250+01:00", "2098-12-31T23:00:00.250Z"},
        {"2099-01-01T00:00:00.25+14:00", "2098-12-31T10:00:00.250Z"},
        {"2026-03-01T00:30:00+01:00", "2026-02-28T23:30:00Z"},
        {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
        {"2026-02-28T23:30:00-01:00", "2026-03-01T00:30:00Z"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
        {"1900-02-28T12:00:00-05:30", "1900-02-28T17:30:00Z"},
        {"1900-02-29T12:00:00Z", nullptr},
        {"1600-02-29T12:00:00Z", "1600-02-29T12:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00+00:01", nullptr},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59-00:01", nullptr},
        {"2026-1-01T10:00:00Z", nullptr},
        {"20260-01-01T10:00:00Z", nullptr},
        {"+2026-01-01T10:00:00Z", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> normal = NormalDateTime(c.text);
        // Both functions must refuse the same texts; otherwise a date could pass one check and
        // have no epoch in the other.
        if (!c.normal) {
            EXPECT_FALSE(normal) << c.text;
            EXPECT_FALSE(UtcToEpoch(c.text)) << c.text;
            continue;
        }
        ASSERT_TRUE(normal) << c.text;
        EXPECT_EQ(*normal, c.normal) << c.text;
        EXPECT_LE(normal->size(), 27u) << c.text;
        // The normal text must name the same instant as the original, not merely look right.
        EXPECT_EQ(UtcToEpoch(*normal), UtcToEpoch(c.text)) << c.text;
    }
    // -1 is an ordinary epoch here, one second before 1970, so a failed conversion cannot be
    // signalled by that number and needs the empty optional.
    EXPECT_EQ(UtcToEpoch("1969-12-31T23:59:59Z"), -1);
    EXPECT_EQ(UtcToEpoch("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(EpochToUTC(-86400 * 365), "1969-01-01T00:00:00Z");
    // Every day of four centuries goes to its epoch and back.
    for (std::int64_t day = -146097; day < 146097; day += 1) {
        // 146097 is the number of days in 400 Gregorian years, 400 * 365 + 97 leap days, and the
        // loop goes that far on each side of 1970. The added 43210 seconds set the time to
        // 12:00:10, so negative days also test a remainder that is not zero. ASSERT stops at the
        // first mismatch instead of reporting every following day.
        const std::string text = EpochToUTC(day * 86400 + 43210);
        ASSERT_EQ(UtcToEpoch(text), day * 86400 + 43210) << text;
    }
}

// The identity becomes the last path segment, joined with exactly one slash whether or not the URL
// ends in one. Its own special characters are percent-encoded: "a/b?c" becomes a%2Fb%3Fc, since a
// bare slash or question mark would split the path or begin a query. Without a port in the URL, ws
// gives 80 and wss gives 443.
TEST(OcppjLink, ServerAddressTakesPortPathAndEncodedIdentity) {
    ServerAddress a;
    ASSERT_TRUE(ParseServerURL("wss://host:8443/ocpp/", true, "CP 01", a, nullptr));
    EXPECT_EQ(a.host, "host");
    EXPECT_EQ(a.port, 8443);
    EXPECT_EQ(a.path, "/ocpp/CP%2001");
    EXPECT_EQ(a.hostHeader, "host:8443");
    ASSERT_TRUE(ParseServerURL("ws://central.example", false, "CP01", a, nullptr));
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(a.path, "/CP01");
    ASSERT_TRUE(ParseServerURL("wss://central.example/ocpp", true, "a/b?c", a, nullptr));
    EXPECT_EQ(a.port, 443);
    EXPECT_EQ(a.path, "/ocpp/a%2Fb%3Fc");
    // Refused in turn: no scheme, a scheme other than ws or wss, no host, a port above 65535, and
    // a port with a letter in it.
    for (const char* bad : {"central.example/ocpp", "http://host/", "ws://:80/", "ws://host:99999/", "ws://host:8a/"})
        EXPECT_FALSE(ParseServerURL(bad, false, "CP01", a, nullptr)) << bad;
    // The flag asks for a secured link, so a plain ws address that parses well otherwise must
    // still be refused.
    EXPECT_FALSE(ParseServerURL("ws://host/", true, "CP01", a, nullptr));
}

// The encoded bytes are the user, a colon and the password. The samples have 19, 7, 4 and 6 bytes;
// the first three leave one byte over after groups of three and end in two padding signs, while
// the last divides evenly and has none.
TEST(OcppjLink, BasicAuthIsStandardBase64OfUserAndPassword) {
    EXPECT_EQ(BasicAuthValue("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(BasicAuthValue("CP 01", "k"), "Q1AgMDE6aw==");
    EXPECT_EQ(BasicAuthValue("ab", "c"), "YWI6Yw==");
    EXPECT_EQ(BasicAuthValue("abc", "de"), "YWJjOmRl");
}
