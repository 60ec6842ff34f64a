// The transport's side of the reservation, availability, remote start and
// stop, trigger, unlock, charging-profile and local-list commands: each CALL
// payload checked and stored into its slot, each answer turned into its
// CALLRESULT payload. A list longer than its slot is refused whole, never
// stored cut.
#include <cmath>
#include <cstring>
#include <string_view>

#include "command_slots.h"
#include "messages.h"
#include "ocpp_time.h"

namespace ocppj {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// A refusal: the CALLERROR code and its description.
struct Refusal {
    const char* code;
    const char* description;
};
// Readers hand out pointers to these refusals that outlive the Reader, so the constants need
// static storage; a temporary Refusal would leave such a pointer dangling.
constexpr Refusal kMissing{"OccurenceConstraintViolation", "a required field is missing"};
constexpr Refusal kType{"TypeConstraintViolation", "a field has the wrong type"};
constexpr Refusal kLength{"PropertyConstraintViolation", "a text is too long for its field"};
constexpr Refusal kDate{"TypeConstraintViolation", "a date-time field holds no date-time"};
constexpr Refusal kEnum{"PropertyConstraintViolation", "a value outside its field's enumeration"};
constexpr Refusal kTooMany{"OccurenceConstraintViolation", "more list entries than the charge point holds"};

// Checks and copies the fields of one JSON object. The reading methods return false on failure, so
// calls chain with && and stop at the first bad field, with the reason left in refusal. An absent
// optional field counts as success and leaves its target as it was, so defaults must be set
// beforehand. obj is a reference: the JSON must outlive the Reader.
struct Reader {
    const json& obj;
    const Refusal* refusal = nullptr;

    // Keeps the first reason, and returns false so that a check can fail and return in one
    // statement.
    bool Fail(const Refusal& r) {
        if (!refusal) refusal = &r;
        return false;
    }
    // Null has two meanings: an optional key is absent, or the lookup failed. Only refusal tells
    // them apart, which is why the methods below return refusal == nullptr when they get null.
    const json* Find(const char* key, bool required) {
        if (!obj.is_object()) return Fail(kType), nullptr;
        auto it = obj.find(key);
        if (it == obj.end()) return required ? (Fail(kMissing), nullptr) : nullptr;
        return &*it;
    }
    template <std::size_t N>
    bool Text(const char* key, char (&field)[N], bool required = false) {
        const json* v = Find(key, required);
        if (!v) return refusal == nullptr;
        if (!v->is_string()) return Fail(kType);
        return PutText(field, v->get<std::string>()) || Fail(kLength);
    }
    bool Present(const char* key) const { return obj.is_object() && obj.contains(key); }
    // A date-time that is one, stored in its UTC form (which fits any date
    // field whatever offset and fraction it came with): a text that is none,
    // or a day its month does not have, would pass for already expired, for
    // no limit at all, or for another day.
    template <std::size_t N>
    bool Date(const char* key, char (&field)[N], bool required = false) {
        const json* v = Find(key, required);
        if (!v) return refusal == nullptr;
        if (!v->is_string()) return Fail(kType);
        const std::optional<std::string> date = NormalDateTime(v->get<std::string>());
        if (!date) return Fail(kDate);
        return PutText(field, *date) || Fail(kLength);
    }
    // A text that must be one of its field's values.
    template <std::size_t N, std::size_t M>
    bool Enum(const char* key, char (&field)[N], const std::string_view (&values)[M], bool required = false) {
        // Text stores the value first and the stored copy is then compared. The Present test lets
        // an absent optional field pass, while an empty string that was sent is refused unless
        // values lists it.
        if (!Text(key, field, required)) return false;
        return !Present(key) || IsOneOf(FieldText(field), values) || Fail(kEnum);
    }
    bool Int(const char* key, std::int32_t& field, bool required = false) {
        const json* v = Find(key, required);
        if (!v) return refusal == nullptr;
        // Tests the JSON type, not the value: 16 passes, 16.0 is refused.
        if (!v->is_number_integer()) return Fail(kType);
        // Read as 64 bits so the range is tested before narrowing: 3000000000 is refused instead
        // of wrapping to a negative number.
        const auto n = v->get<std::int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) return Fail(kType);
        field = static_cast<std::int32_t>(n);
        return true;
    }
    bool Float(const char* key, float& field, bool required = false) {
        const json* v = Find(key, required);
        if (!v) return refusal == nullptr;
        // Integers pass too, so a limit may be sent as 16 or 16.0.
        if (!v->is_number()) return Fail(kType);
        field = v->get<float>();
        return true;
    }
};

// The rules in charging_profiles.cpp compare these spellings exactly, so a change here needs the
// same change there.
constexpr std::string_view kPurposes[] = {"ChargePointMaxProfile", "TxDefaultProfile", "TxProfile"};
constexpr std::string_view kRateUnits[] = {"A", "W"};

// A profile body (chargingProfileId on) from a chargingProfile object.
bool ReadProfile(const json& obj, ChgProfile& p, const Refusal** refusal) {
    // Marks the periods as unused before any is read: the 0xFF bytes make startPeriod -1.
    // numberPhases likewise stays -1 in a period that does not send it.
    std::memset(p.chargingSchedulePeriod, 0xFF, sizeof p.chargingSchedulePeriod);
    Reader r{obj};
    // The order decides which reason is reported when several fields are bad. Optional fields that
    // are absent keep what the caller put in p.
    bool ok = r.Int("chargingProfileId", p.chargingProfileId, true) && r.Int("transactionId", p.transactionId) &&
              r.Int("stackLevel", p.stackLevel, true) &&
              r.Enum("chargingProfilePurpose", p.chargingProfilePurpose, kPurposes, true) &&
              r.Enum("chargingProfileKind", p.chargingProfileKind, {"Absolute", "Recurring", "Relative"}, true) &&
              r.Enum("recurrencyKind", p.recurrencyKind, {"Daily", "Weekly"}) && r.Date("validFrom", p.validFrom) &&
              r.Date("validTo", p.validTo);
    const json* schedule = ok ? r.Find("chargingSchedule", true) : nullptr;
    if (ok && schedule) {
        Reader s{*schedule};
        ok = s.Int("duration", p.duration) && s.Date("startSchedule", p.startSchedule) &&
             s.Enum("chargingRateUnit", p.chargingRateUnit, kRateUnits, true) &&
             s.Float("minChargingRate", p.minChargingRate);
        const json* periods = ok ? s.Find("chargingSchedulePeriod", true) : nullptr;
        if (ok && periods) {
            // The size is checked before the loop because the loop indexes a fixed array. Exactly
            // kSchedulePeriods entries are accepted and leave no unused entry as an end mark.
            if (!periods->is_array()) ok = s.Fail(kType);
            else if (periods->size() > static_cast<std::size_t>(kSchedulePeriods)) ok = s.Fail(kTooMany);
            for (std::size_t i = 0; ok && i < periods->size(); ++i) {
                Reader e{(*periods)[i]};
                SchedulePeriod& sp = p.chargingSchedulePeriod[i];
                ok = e.Int("startPeriod", sp.startPeriod, true) && e.Float("limit", sp.limit, true) &&
                     e.Int("numberPhases", sp.numberPhases);
                // Each nested object has its own Reader, so its reason is handed up step by step:
                // from the period to the schedule here, then to r and to the caller.
                if (!ok) s.refusal = e.refusal;
            }
        }
        if (!ok) r.refusal = s.refusal;
    }
    // A missing chargingSchedule leaves ok true and only the pointer null, so both are tested.
    if (!ok || !schedule) *refusal = r.refusal ? r.refusal : &kMissing;
    return ok && schedule;
}

bool ReadLocalList(const json& p, SendLocalListSlot& s, const Refusal** refusal) {
    Reader r{p};
    if (!r.Int("listVersion", s.listVersion, true) ||
        !r.Enum("updateType", s.updateType, {"Differential", "Full"}, true)) {
        *refusal = r.refusal;
        return false;
    }
    const json* list = r.Find("localAuthorizationList", false);
    // Without a list the command is still accepted, and the slot's entries stay as they were.
    if (!list) return true;
    if (!list->is_array()) return *refusal = &kType, false;
    // Checked before the loop so that entries[i] stays inside the slot; a list of exactly
    // kLocalListSlotEntries still fits.
    if (list->size() > static_cast<std::size_t>(kLocalListSlotEntries)) return *refusal = &kTooMany, false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        LocalListEntry& e = s.entries[i];
        Reader er{(*list)[i]};
        bool ok = er.Text("idTag", e.idTag, true);
        if (ok && e.idTag[0] == '\0') ok = er.Fail(kLength);  // an empty idTag would end the list early
        // When idTagInfo is left out, status, expiryDate and parentIdTag stay as the slot had
        // them; once it is sent, its status is required.
        const json* info = ok ? er.Find("idTagInfo", false) : nullptr;
        if (ok && info) {
            Reader ir{*info};
            ok = ir.Enum("status", e.status, {"Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx"}, true) &&
                 ir.Date("expiryDate", e.expiryDate) &&
                 ir.Text("parentIdTag", e.parentIdTag);
            if (!ok) er.refusal = ir.refusal;
        }
        if (!ok) return *refusal = er.refusal, false;
    }
    return true;
}

// Widening a float to double exposes its rounding error: 16.1f is about 16.1000004 and would be
// written with that tail. Scaling and rounding give 161, and dividing gives 16.1.
double OneDecimal(float v) { return std::round(static_cast<double>(v) * 10.0) / 10.0; }

}  // namespace

// Keep this list in step with the switches below: each command here has a case in BuildServedConf,
// and those with payload fields to read have one in StoreServedCommand.
bool CommandServedHere(int command) {
    switch (command) {
    case kCmdCancelReservation: case kCmdChangeAvailability: case kCmdClearCache: case kCmdClearChargingProfile:
    case kCmdDataTransfer: case kCmdGetCompositeSchedule: case kCmdGetLocalListVersion:
    case kCmdRemoteStartTransaction: case kCmdRemoteStopTransaction: case kCmdReserveNow: case kCmdSendLocalList:
    case kCmdSetChargingProfile: case kCmdTriggerMessage: case kCmdUnlockConnector:
        return true;
    default:
        return false;
    }
}

// Picks the command's slot in x and reads the payload into it. code and description are written
// only when it returns false. Profiles are built in a local and copied once accepted; other fields
// go straight into the slot.
bool StoreServedCommand(int command, const json& p, Exchange& x, std::string* code, std::string* description) {
    Reader r{p};
    const Refusal* refusal = nullptr;
    bool ok = true;
    switch (command) {
    case kCmdCancelReservation:
        ok = r.Int("reservationId", CancelReservationOf(x).reservationId, true);
        break;
    case kCmdChangeAvailability:
        ok = r.Int("connectorId", ChangeAvailabilityOf(x).connectorId, true) &&
             r.Enum("type", ChangeAvailabilityOf(x).type, {"Inoperative", "Operative"}, true);
        break;
    case kCmdClearChargingProfile: {
        ClearChargingProfileSlot& s = ClearChargingProfileOf(x);
        // -1 stands for a filter that was not sent. It is set before reading, because 0 is a value
        // the request may carry.
        s.id = s.connectorId = s.stackLevel = -1;
        ok = r.Int("id", s.id) && r.Int("connectorId", s.connectorId) &&
             r.Enum("chargingProfilePurpose", s.chargingProfilePurpose, kPurposes) &&
             r.Int("stackLevel", s.stackLevel);
        break;
    }
    case kCmdDataTransfer: {
        DataTransferCmdSlot& s = DataTransferCmdOf(x);
        ok = r.Text("vendorId", s.vendorId, true) && r.Text("messageId", s.messageId);
        auto d = p.find("data");  // carried for the log only; any length
        // A string is stored without its JSON quotes, any other value as its JSON text. A longer
        // value is cut to 255 bytes instead of refusing the command.
        if (ok && d != p.end()) PutText(s.data, (d->is_string() ? d->get<std::string>() : d->dump()).substr(0, 255));
        break;
    }
    case kCmdGetCompositeSchedule: {
        GetCompositeScheduleSlot& s = GetCompositeScheduleOf(x);
        ok = r.Int("connectorId", s.connectorId, true) && r.Int("duration", s.duration, true) &&
             r.Enum("chargingRateUnit", s.chargingRateUnit, kRateUnits);
        break;
    }
    case kCmdRemoteStartTransaction: {
        RemoteStartSlot& s = RemoteStartOf(x);
        s.connectorId = -1;
        // The slot holds a ChgProfile without its leading part, so a member's place in s.profile
        // is its offset in ChgProfile less kProfileBodyOffset. Marking the periods unused here
        // covers a remote start that brings no profile.
        std::memset(s.profile + offsetof(ChgProfile, chargingSchedulePeriod) - kProfileBodyOffset, 0xFF,
                    sizeof(ChgProfile::chargingSchedulePeriod));
        ok = r.Int("connectorId", s.connectorId) && r.Text("idTag", s.idTag, true);
        auto profile = p.find("chargingProfile");
        if (ok && profile != p.end()) {
            // Read into a zeroed local, so the slot gets the body in one copy and only if
            // ReadProfile accepted it.
            ChgProfile body{};
            ok = ReadProfile(*profile, body, &refusal);
            if (ok) std::memcpy(s.profile, reinterpret_cast<std::uint8_t*>(&body) + kProfileBodyOffset, kProfileBodySize);
        }
        break;
    }
    case kCmdRemoteStopTransaction:
        ok = r.Int("transactionId", RemoteStopOf(x).transactionId, true);
        break;
    case kCmdReserveNow: {
        Reservation& b = ReserveNowOf(x);
        ok = r.Int("connectorId", b.connectorId, true) && r.Date("expiryDate", b.expiryDate, true) &&
             r.Text("idTag", b.idTag, true) && r.Text("parentIdTag", b.parentIdTag) &&
             r.Int("reservationId", b.reservationId, true);
        break;
    }
    case kCmdSendLocalList:
        ok = ReadLocalList(p, SendLocalListOf(x), &refusal);
        break;
    case kCmdSetChargingProfile: {
        SetChargingProfileSlot& s = SetChargingProfileOf(x);
        // Here the copy starts at the front of ChgProfile, so the command's connectorId goes along
        // with the body read from csChargingProfiles.
        ChgProfile body{};
        ok = r.Int("connectorId", body.connectorId, true);
        // Find leaves its reason in r, while ReadProfile writes its own to refusal; the end of the
        // function looks at both.
        const json* profile = ok ? r.Find("csChargingProfiles", true) : nullptr;
        ok = ok && profile && ReadProfile(*profile, body, &refusal);
        if (ok) std::memcpy(s.profile, &body, sizeof s.profile);
        break;
    }
    case kCmdTriggerMessage: {
        TriggerMessageSlot& s = TriggerMessageOf(x);
        // Shows that the request named no connector, which 0 could not do, as it may be sent.
        s.connectorId = -1;
        ok = r.Enum("requestedMessage", s.requestedMessage,
                    {"BootNotification", "DiagnosticsStatusNotification", "FirmwareStatusNotification", "Heartbeat",
                     "MeterValues", "StatusNotification"},
                    true) &&
             r.Int("connectorId", s.connectorId);
        break;
    }
    case kCmdUnlockConnector:
        ok = r.Int("connectorId", UnlockConnectorOf(x).connectorId, true);
        break;
    // ClearCache and GetLocalListVersion end here: no payload field is read for them, so ok stays
    // true.
    default:
        break;
    }
    if (ok) return true;
    // A nested read's reason goes first, then the one r recorded; kType is the fallback that keeps
    // the pointer from being null below.
    if (!refusal) refusal = r.refusal ? r.refusal : &kType;
    *code = refusal->code;
    *description = refusal->description;
    return false;
}

// Copies answer fields only, so the slot must have been answered before. ordered_json keeps keys
// in the order they are added, so the order of the assignments is the order in the payload.
void BuildServedConf(int command, const Exchange& x, ojson& p) {
    switch (command) {
    case kCmdCancelReservation: p["status"] = FieldText(CancelReservationOf(x).status); break;
    case kCmdChangeAvailability: p["status"] = FieldText(ChangeAvailabilityOf(x).status); break;
    case kCmdClearCache: p["status"] = FieldText(ClearCacheOf(x).status); break;
    case kCmdClearChargingProfile: p["status"] = FieldText(ClearChargingProfileOf(x).status); break;
    case kCmdDataTransfer: p["status"] = FieldText(DataTransferCmdOf(x).status); break;
    case kCmdGetLocalListVersion: p["listVersion"] = GetLocalListVersionOf(x).listVersion; break;
    case kCmdRemoteStartTransaction: p["status"] = FieldText(RemoteStartOf(x).status); break;
    case kCmdRemoteStopTransaction: p["status"] = FieldText(RemoteStopOf(x).status); break;
    case kCmdReserveNow: p["status"] = FieldText(ReserveNowOf(x).status); break;
    case kCmdSendLocalList: p["status"] = FieldText(SendLocalListOf(x).status); break;
    case kCmdSetChargingProfile: p["status"] = FieldText(SetChargingProfileOf(x).status); break;
    case kCmdTriggerMessage: p["status"] = FieldText(TriggerMessageOf(x).status); break;
    case kCmdUnlockConnector: p["status"] = FieldText(UnlockConnectorOf(x).status); break;
    case kCmdGetCompositeSchedule: {
        const GetCompositeScheduleSlot& s = GetCompositeScheduleOf(x);
        p["status"] = FieldText(s.status);
        // CompositeSchedule fills the other answer fields only when it accepts, so a rejection
        // carries the status alone.
        if (FieldText(s.status) == "Rejected") break;
        p["connectorId"] = s.answerConnectorId;
        p["scheduleStart"] = FieldText(s.scheduleStart);
        ojson schedule = ojson::object();
        schedule["duration"] = s.scheduleDuration;
        schedule["startSchedule"] = FieldText(s.startSchedule);
        // An empty unit is answered as W because CompositeSchedule calculates in watts for
        // anything but A.
        schedule["chargingRateUnit"] = s.scheduleUnit[0] ? FieldText(s.scheduleUnit) : std::string("W");
        ojson periods = ojson::array();
        for (const SchedulePeriod& sp : s.chargingSchedulePeriod) {
            // The first -1 ends the schedule; when all entries are used, the loop ends with the
            // array.
            if (sp.startPeriod == -1) break;
            ojson o = ojson::object();
            o["startPeriod"] = sp.startPeriod;
            o["limit"] = OneDecimal(sp.limit);
            o["numberPhases"] = sp.numberPhases;
            periods.push_back(std::move(o));
        }
        schedule["chargingSchedulePeriod"] = std::move(periods);
        schedule["minChargingRate"] = OneDecimal(s.minChargingRate);
        p["chargingSchedule"] = std::move(schedule);
        break;
    }
    default:
        break;
    }
}

}  // namespace ocppj
