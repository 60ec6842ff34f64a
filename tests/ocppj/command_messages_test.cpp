/*
 * Covers both directions between OCPP-J messages and the shared memory slots. StoreCommand checks
 * a request's JSON payload and writes it into the slot of its command, or returns an error code
 * and leaves that slot zeroed. BuildConf goes the other way and turns the fields of an answered
 * slot into the text of a CALLRESULT. The tests look at the slots through the same accessors the
 * handlers' tests use, so they also fix the marks that tell an absent field from a given one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command_slots.h"
#include "messages.h"
#include "ocppj_rig.h"

using namespace ocppj;
using nlohmann::json;

namespace {

// Builds a JSON array of n periods, 60 s apart from 0, with a comma before each but the first.
// With n = 20 the last one starts at 19 * 60 = 1140.
std::string Periods(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"startPeriod":)") + std::to_string(i * 60) + R"(,"limit":16})";
    return s + "]";
}

// Gives n entries with distinct tags and every optional field filled in, so that the count alone
// decides between the list of 100 and that of 101.
std::string LocalList(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + std::string(R"({"idTag":"TAG)") + std::to_string(i) +
             R"(","idTagInfo":{"status":"Accepted","expiryDate":"2030-01-01T00:00:00Z","parentIdTag":"P"}})";
    return s + "]";
}

TEST(OcppjCommandMessages, PayloadsAreCheckedWholeBeforeTheyReachTheSlot) {
    OcppjRig rig;
    // Swaps the first occurrence only. The text searched for has to be present, because replace
    // throws std::out_of_range when find returns npos.
    auto Replace = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string profile20 = R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,)"
                                  R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute",)"
                                  R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":)" +
                                  Periods(20) + "}}}";
    // Cuts at the first bracket, where the period array begins, so this payload differs from
    // profile20 in nothing but its 21 periods. The closing braces have to match those of
    // profile20.
    const std::string profile21 = profile20.substr(0, profile20.find("[")) + Periods(21) + "}}}";
    const std::string list100 = R"({"listVersion":2,"updateType":"Full","localAuthorizationList":)" + LocalList(100) + "}";
    const std::string list101 = R"({"listVersion":2,"updateType":"Full","localAuthorizationList":)" + LocalList(101) + "}";
    struct Case {
        const char* action;
        std::string payload;
        const char* error;
    };
    // An empty error means accepted. The limits are tried on both sides: 20 periods pass and 21
    // fail, 100 list entries pass and 101 fail, and a tag of 21 characters is refused. The codes
    // separate the kinds of mistake: a missing or surplus element, a value of the wrong type or an
    // unreadable date, and a value outside its enumeration or length. The spelling with a single r
    // is the protocol's own code, so it must not be corrected.
    const Case cases[] = {
        {"CancelReservation", R"({"reservationId":5})", ""},
        {"CancelReservation", R"({})", "OccurenceConstraintViolation"},
        {"ChangeAvailability", R"({"connectorId":1,"type":"Inoperative"})", ""},
        {"ChangeAvailability", R"({"connectorId":"1","type":"Inoperative"})", "TypeConstraintViolation"},
        {"ClearCache", "{}", ""},
        {"ClearChargingProfile", "{}", ""},
        {"DataTransfer", R"({"vendorId":"V","data":{"any":[1,2]}})", ""},
        {"GetCompositeSchedule", R"({"connectorId":1,"duration":3600,"chargingRateUnit":"A"})", ""},
        {"GetLocalListVersion", "{}", ""},
        {"RemoteStartTransaction", R"({"idTag":"ABC"})", ""},
        {"RemoteStartTransaction", R"({"idTag":"123456789012345678901"})", "PropertyConstraintViolation"},
        {"RemoteStopTransaction", R"({"transactionId":7})", ""},
        {"ReserveNow", R"({"connectorId":1,"expiryDate":"2024-03-01T10:25:30Z","idTag":"A","reservationId":3})", ""},
        {"ReserveNow", R"({"connectorId":1,"idTag":"A","reservationId":3})", "OccurenceConstraintViolation"},
        {"ReserveNow", R"({"connectorId":1,"expiryDate":"not a date","idTag":"A","reservationId":3})",
         "TypeConstraintViolation"},
        {"ReserveNow", R"({"connectorId":1,"expiryDate":"2024-13-01T10:25:30Z","idTag":"A","reservationId":3})",
         "TypeConstraintViolation"},
        {"SendLocalList", list100, ""},
        {"SendLocalList", list101, "OccurenceConstraintViolation"},
        {"SetChargingProfile", profile20, ""},
        {"SetChargingProfile", profile21, "OccurenceConstraintViolation"},
        {"SetChargingProfile", R"({"connectorId":1})", "OccurenceConstraintViolation"},
        {"TriggerMessage", R"({"requestedMessage":"Heartbeat"})", ""},
        {"UnlockConnector", R"({"connectorId":1})", ""},
        // A value outside its field's enumeration, a date that is no date:
        // refused, nothing stored to act on.
        {"ChangeAvailability", R"({"connectorId":1,"type":"Sometimes"})", "PropertyConstraintViolation"},
        {"ChangeAvailability", R"({"connectorId":1,"type":""})", "PropertyConstraintViolation"},
        {"ClearChargingProfile", R"({"chargingProfilePurpose":"AnyProfile"})", "PropertyConstraintViolation"},
        {"GetCompositeSchedule", R"({"connectorId":1,"duration":60,"chargingRateUnit":"kW"})",
         "PropertyConstraintViolation"},
        {"SendLocalList", R"({"listVersion":2,"updateType":"Partial"})", "PropertyConstraintViolation"},
        {"SendLocalList", R"({"listVersion":2,"updateType":"Full","localAuthorizationList":[{"idTag":"A",)"
                          R"("idTagInfo":{"status":"Maybe"}}]})", "PropertyConstraintViolation"},
        {"SendLocalList", R"({"listVersion":2,"updateType":"Full","localAuthorizationList":[{"idTag":"A",)"
                          R"("idTagInfo":{"status":"Accepted","expiryDate":"soon"}}]})", "TypeConstraintViolation"},
        {"TriggerMessage", R"({"requestedMessage":"Coffee"})", "PropertyConstraintViolation"},
        {"SetChargingProfile", Replace(profile20, "\"Absolute\"", "\"Sometimes\""), "PropertyConstraintViolation"},
        {"SetChargingProfile", Replace(profile20, "\"TxDefaultProfile\"", "\"OtherProfile\""),
         "PropertyConstraintViolation"},
        {"SetChargingProfile", Replace(profile20, "\"A\"", "\"kW\""), "PropertyConstraintViolation"},
        {"SetChargingProfile", Replace(profile20, "\"Absolute\",", "\"Absolute\",\"validFrom\":\"yesterday\","),
         "TypeConstraintViolation"},
        {"RemoteStartTransaction",
         R"({"idTag":"A","chargingProfile":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile",)"
         R"("chargingProfileKind":"Recurring","recurrencyKind":"Monthly","chargingSchedule":{"chargingRateUnit":"A",)"
         R"("chargingSchedulePeriod":[]}}})", "PropertyConstraintViolation"},
        {"Reset", R"({"type":"Medium"})", "PropertyConstraintViolation"},
        {"UpdateFirmware", R"({"location":"https://h/f.bin","retrieveDate":"yesterday"})", "TypeConstraintViolation"},
        {"GetDiagnostics", R"({"location":"https://h/","startTime":"yesterday"})", "TypeConstraintViolation"},
        {"GetDiagnostics", R"({"location":"https://h/","stopTime":"2024-03-01T10:25:30Z"})", ""},
    };
    for (const Case& c : cases) {
        // Fills the whole of shared memory with a non-zero byte first. Without this, a slot that
        // StoreCommand had never touched could pass for one that it had cleared.
        std::memset(rig.x.get(), 0xAB, sizeof *rig.x);
        const int command = CommandIndex(c.action);
        CommandCheck r = StoreCommand(c.action, json::parse(c.payload), *rig.x);
        EXPECT_EQ(r.errorCode, c.error) << c.action << " " << c.payload.substr(0, 80);
        if (r.errorCode.empty()) continue;
        // A refused command leaves nothing behind in its slot.
        const SlotRange slot = kCommandSlots[command];
        const auto* b = reinterpret_cast<const std::uint8_t*>(rig.x.get()) + slot.offset;
        // Every byte of the slot has to be zero, so fields written before the faulty one was met
        // may not remain either.
        EXPECT_EQ(std::count(b, b + slot.size, 0), static_cast<long>(slot.size)) << c.action;
    }
}

TEST(OcppjCommandMessages, AbsentFieldsTakeTheirMarks) {
    OcppjRig rig;
    StoreCommand("RemoteStartTransaction", json::parse(R"({"idTag":"ABC"})"), *rig.x);
    const RemoteStartSlot& rs = RemoteStartOf(*rig.x);
    // Connector 0 is a value a request can hold, so absence needs a mark of its own, -1.
    EXPECT_EQ(rs.connectorId, -1);
    EXPECT_EQ(ProfileBodyPurpose(rs.profile), "");
    // The slot holds the profile from kProfileBodyOffset on, so a field's place in it is its
    // offset in ChgProfile less that amount.
    const std::uint8_t* periods = rs.profile + offsetof(ChgProfile, chargingSchedulePeriod) - kProfileBodyOffset;
    // The 240 bytes are room for 20 periods of 12 bytes. All of them at 0xFF makes each
    // startPeriod -1, so the list reads as empty.
    EXPECT_EQ(std::count(periods, periods + 240, 0xFF), 240);

    StoreCommand("ClearChargingProfile", json::parse("{}"), *rig.x);
    const ClearChargingProfileSlot& cc = ClearChargingProfileOf(*rig.x);
    // These are the values that mean "not given" when profiles are cleared, so an empty payload
    // matches every profile.
    EXPECT_EQ(cc.id, -1);
    EXPECT_EQ(cc.connectorId, -1);
    EXPECT_EQ(cc.stackLevel, -1);
    EXPECT_EQ(cc.chargingProfilePurpose[0], '\0');

    StoreCommand("TriggerMessage", json::parse(R"({"requestedMessage":"MeterValues"})"), *rig.x);
    EXPECT_EQ(TriggerMessageOf(*rig.x).connectorId, -1);

    StoreCommand("SetChargingProfile",
                 json::parse(R"({"connectorId":2,"csChargingProfiles":{"chargingProfileId":9,"transactionId":4,)"
                             R"("stackLevel":3,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Recurring",)"
                             R"("recurrencyKind":"Daily","validFrom":"2024-01-01T00:00:00Z","chargingSchedule":)"
                             R"({"duration":600,"chargingRateUnit":"W","minChargingRate":1.5,)"
                             R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":7000,"numberPhases":3},)"
                             R"({"startPeriod":300,"limit":3500}]}}})"),
                 *rig.x);
    ChgProfile p{};
    // Copies the bytes out instead of casting, since the slot keeps the profile as a plain byte
    // array. Anything beyond the 396 bytes stays zero from the initializer.
    std::memcpy(&p, SetChargingProfileOf(*rig.x).profile, 396);
    EXPECT_EQ(p.connectorId, 2);
    EXPECT_EQ(p.chargingProfileId, 9);
    EXPECT_EQ(p.transactionId, 4);
    EXPECT_EQ(p.stackLevel, 3);
    EXPECT_STREQ(p.chargingProfileKind, "Recurring");
    EXPECT_STREQ(p.recurrencyKind, "Daily");
    EXPECT_STREQ(p.validFrom, "2024-01-01T00:00:00Z");
    EXPECT_EQ(p.duration, 600);
    EXPECT_STREQ(p.chargingRateUnit, "W");
    EXPECT_FLOAT_EQ(p.minChargingRate, 1.5f);
    EXPECT_EQ(p.chargingSchedulePeriod[0].numberPhases, 3);
    EXPECT_EQ(p.chargingSchedulePeriod[1].startPeriod, 300);
    EXPECT_FLOAT_EQ(p.chargingSchedulePeriod[1].limit, 3500);
    // The second period names no phases and gets -1, while the first keeps its 3. The third period
    // was not sent at all, so its startPeriod of -1 ends the list.
    EXPECT_EQ(p.chargingSchedulePeriod[1].numberPhases, -1);
    EXPECT_EQ(p.chargingSchedulePeriod[2].startPeriod, -1);

    StoreCommand("SendLocalList",
                 json::parse(R"({"listVersion":5,"updateType":"Differential","localAuthorizationList":[)"
                             R"({"idTag":"A","idTagInfo":{"status":"Blocked","parentIdTag":"PA"}},{"idTag":"B"}]})"),
                 *rig.x);
    const SendLocalListSlot& l = SendLocalListOf(*rig.x);
    EXPECT_EQ(l.listVersion, 5);
    EXPECT_STREQ(l.updateType, "Differential");
    EXPECT_STREQ(l.entries[0].status, "Blocked");
    EXPECT_STREQ(l.entries[0].parentIdTag, "PA");
    EXPECT_STREQ(l.entries[1].idTag, "B");
    // An entry without idTagInfo is stored with an empty status, which keeps it apart from one
    // sent with a status. The empty tag in the next entry ends the list.
    EXPECT_EQ(l.entries[1].status[0], '\0');
    EXPECT_EQ(l.entries[2].idTag[0], '\0');
}

TEST(OcppjCommandMessages, AnswersCarryTheirSlotsFields) {
    OcppjRig rig;
    PutText(UnlockConnectorOf(*rig.x).status, "UnlockFailed");
    // The answer is the array of 3, the message id as a string, and the payload. The id is passed
    // in and does not come from the slot.
    EXPECT_EQ(BuildConf(kCmdUnlockConnector, "7", *rig.x), R"([3,"7",{"status":"UnlockFailed"}])");
    GetLocalListVersionOf(*rig.x).listVersion = -1;
    // The version goes out just as the slot holds it, negative values included.
    EXPECT_EQ(BuildConf(kCmdGetLocalListVersion, "8", *rig.x), R"([3,"8",{"listVersion":-1}])");

    GetCompositeScheduleSlot& g = GetCompositeScheduleOf(*rig.x);
    PutText(g.status, "Rejected");
    // A rejected schedule carries its status alone, whatever else the slot contains.
    EXPECT_EQ(BuildConf(kCmdGetCompositeSchedule, "9", *rig.x), R"([3,"9",{"status":"Rejected"}])");
    PutText(g.status, "Accepted");
    // The answer takes its connector and duration from fields of their own, answerConnectorId and
    // scheduleDuration, not from the request's connectorId and duration.
    g.answerConnectorId = 2;
    PutText(g.scheduleStart, "2024-03-01T10:20:30Z");
    PutText(g.startSchedule, "2024-03-01T10:20:30Z");
    g.scheduleDuration = 3600;
    // Marks every period as unused before two are set, so the third startPeriod is -1 and the
    // array in the answer stops after two entries.
    std::memset(g.chargingSchedulePeriod, 0xFF, sizeof g.chargingSchedulePeriod);
    g.chargingSchedulePeriod[0] = SchedulePeriod{0, 125.0f, 1};
    g.chargingSchedulePeriod[1] = SchedulePeriod{600, 16.0f, 1};
    g.minChargingRate = 0;
    // The comparison is on exact text, so the order of the members counts: status comes before
    // connectorId, where a plain nlohmann::json object would sort its keys by name. Whole numbers
    // in float fields keep their decimal point, as in 125.0.
    EXPECT_EQ(BuildConf(kCmdGetCompositeSchedule, "10", *rig.x),
              R"([3,"10",{"status":"Accepted","connectorId":2,"scheduleStart":"2024-03-01T10:20:30Z",)"
              R"("chargingSchedule":{"duration":3600,"startSchedule":"2024-03-01T10:20:30Z","chargingRateUnit":"W",)"
              R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":125.0,"numberPhases":1},)"
              R"({"startPeriod":600,"limit":16.0,"numberPhases":1}],"minChargingRate":0.0}}])");
}

}  // namespace
