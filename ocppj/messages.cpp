/*
 * Translates between the fixed-size fields of the Exchange segment and the JSON frames of OCPP-J.
 * For the station's own requests, BuildCall writes the frame from the segment, ParseFrame takes
 * the reply apart and StoreResult puts its members back into the segment. For commands of the
 * central system the way is reversed: ParseFrame, then StoreCommand into the command's slot, then
 * BuildConf from the slot or BuildCallError. Members that are absent leave their fields untouched,
 * so the fields must be cleared before an answer or command is stored. The functions hold no lock
 * on the segment themselves.
 */
#include "messages.h"

#include "ocpp_time.h"

#include <cstdio>
#include <cstring>

#include "diagnostics.h"
#include "firmware.h"
#include "reset.h"

namespace ocppj {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

struct RequestInfo {
    const char* name;
    FlagBit bit;
};
// RequestName and RequestBit index this table by the numeric value of Request, without a range
// check. The rows must stand in the order of that enum, or a request would go out under another's
// name and flag.
constexpr RequestInfo kRequests[] = {
    {"Authorize", kBitAuthorize},
    {"StartTransaction", kBitStartTransaction},
    {"StopTransaction", kBitStopTransaction},
    {"StatusNotification", kBitStatusNotification},
    {"MeterValues", kBitMeterValues},
    {"DataTransfer", kBitDataTransfer},
    {"DiagnosticsStatusNotification", kBitDiagnosticsStatus},
    {"FirmwareStatusNotification", kBitFirmwareStatus},
    {"BootNotification", kBitBootNotification},
    {"Heartbeat", kBitHeartbeat},
};

// Taking the field by reference keeps its array type, so sizeof covers the whole array and not
// just a pointer.
template <typename T>
void Zero(T& field) {
    std::memset(&field, 0, sizeof(field));
}

template <std::size_t N>
const char* Table(const char* const (&table)[N], std::uint8_t index) {
    // An index past the table gives an empty text instead of a read beyond its end, as the index
    // comes from the segment as a plain byte.
    return index < N ? table[index] : "";
}

std::string Call(const std::string& id, const char* action, const ojson& payload) {
    // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; with the default
    // handler dump would throw on such a field. The ordered JSON type keeps the members in the
    // order they were added.
    return ojson::array({2, id, action, payload}).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text member of an object: absent is fine (the field stays empty); a value
// of another type or too long for the field is not.
template <std::size_t N>
bool TakeText(const json& obj, const char* key, char (&field)[N]) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    return PutText(field, it->get<std::string>());
}

// A date-time member in its UTC form: absent is fine; a text that is no
// date-time (or a day its month lacks) is not, whatever its length was.
template <std::size_t N>
bool TakeDate(const json& obj, const char* key, char (&field)[N]) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    const std::optional<std::string> date = NormalDateTime(it->get<std::string>());
    // The normalised text is what must fit the field, not the text as received.
    return date && PutText(field, *date);
}

// The value is checked in 64 bits before it is narrowed, so 2147483648 is refused rather than
// turned into a negative number. An absent member keeps the field's present value.
bool TakeInt(const json& obj, const char* key, std::int32_t& field) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_number_integer()) return false;
    auto v = it->get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    field = static_cast<std::int32_t>(v);
    return true;
}

bool TakeIdTagInfo(const json& payload, char (&expiry)[28], char (&parent)[21], char (&status)[16]) {
    auto it = payload.find("idTagInfo");
    // The whole object may be missing; the three fields then stay as they were and the answer
    // still counts as well formed. When a later member is bad, the earlier ones have already been
    // written.
    if (it == payload.end()) return true;
    return it->is_object() && TakeText(*it, "status", status) && TakeDate(*it, "expiryDate", expiry) &&
           TakeText(*it, "parentIdTag", parent);
}

// Recovers the id of a CALL that is not valid JSON, so that it can still be
// answered: the first quoted text after the opening bracket and a type digit.
std::string RecoverId(std::string_view text) {
    // The text starts behind "[2,", so for a frame broken off as [2,"abc","Reset",{ the first pair
    // of quotes holds abc. Without two quotes, or with more than 36 characters between them, the
    // id stays empty.
    std::size_t q1 = text.find('"');
    if (q1 == std::string_view::npos) return {};
    std::size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string_view::npos || q2 - q1 - 1 > 36) return {};
    return std::string(text.substr(q1 + 1, q2 - q1 - 1));
}

}  // namespace

const char* RequestName(Request r) { return kRequests[static_cast<int>(r)].name; }
FlagBit RequestBit(Request r) { return kRequests[static_cast<int>(r)].bit; }

std::string UniqueIds::Next(std::int64_t epochSeconds) {
    // After 100 the counter goes back to 1, so ids repeat if more than 100 are taken within the
    // same second. Second 1700000000 with counter 7 gives "170000000007"; the width of two is a
    // minimum, and 100 prints in full.
    seq_ = seq_ >= 100 ? 1 : seq_ + 1;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%lld%02d", static_cast<long long>(epochSeconds), seq_);
    return buf;
}

// Meter values count only with a real transaction id above 0; those with 0, or with -1 while the
// id is awaited, are treated as unrelated.
bool TransactionRelated(Request r, const Exchange& x) {
    return r == Request::StartTransaction || r == Request::StopTransaction ||
           (r == Request::MeterValues && x.meterValues.transactionId > 0);
}

TxnAnswerBox AnswerBoxOf(Request r, const std::string& id, std::uint8_t answer, const Exchange& x) {
    // The box starts zeroed, so for MeterValues the transaction id and the authorization texts
    // stay empty. An id too long for the box is cut, but still ends in a zero.
    TxnAnswerBox box{};
    std::snprintf(box.id, sizeof box.id, "%s", id.c_str());
    box.request = static_cast<std::uint8_t>(r);
    box.answer = answer;
    if (r == Request::StartTransaction) {
        const auto& s = x.startTransaction;
        box.transactionId = s.transactionId;
        // The copies take the size of the box's fields, so the segment's fields must be at least
        // that large. Changing one of these arrays means checking both sides.
        std::memcpy(box.status, s.status, sizeof box.status);
        std::memcpy(box.expiryDate, s.expiryDate, sizeof box.expiryDate);
        std::memcpy(box.parentIdTag, s.parentIdTag, sizeof box.parentIdTag);
    } else if (r == Request::StopTransaction) {
        const auto& s = x.stopTransaction;
        std::memcpy(box.status, s.status, sizeof box.status);
        std::memcpy(box.expiryDate, s.expiryDate, sizeof box.expiryDate);
        std::memcpy(box.parentIdTag, s.parentIdTag, sizeof box.parentIdTag);
    }
    return box;
}

std::string TransactionMessageId(Request r, const Exchange& x) {
    // The id is a hash of the request's own content, built with an empty id. The same request
    // therefore gets the same id when it is sent again, without a stored counter. For the
    // transaction requests BuildCall writes no answer fields, so an answer that has been stored
    // does not change the id.
    const std::string text = BuildCall(r, "", x);
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (unsigned char ch : text) {
        h ^= ch;
        h *= 0x100000001b3ULL;
    }
    // "tx" and 16 hex digits make 18 characters, which fits both this buffer and the 36 characters
    // RecoverId accepts.
    char buf[24];
    std::snprintf(buf, sizeof buf, "tx%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// StoreResult skips members the answer lacks. Without this step before it, a status or transaction
// id from an earlier answer would pass for part of the new one. The request fields of the same
// struct are left alone, as they may still have to be sent.
void ClearAnswerFields(Request r, Exchange& x) {
    switch (r) {
    case Request::Authorize:
        Zero(x.authorize.expiryDate), Zero(x.authorize.parentIdTag), Zero(x.authorize.status);
        break;
    case Request::BootNotification:
        Zero(x.boot.status), Zero(x.boot.currentTime), x.boot.interval = 0;
        break;
    case Request::DataTransfer:
        Zero(x.dataTransfer.status), Zero(x.dataTransfer.answerData);
        break;
    case Request::Heartbeat:
        Zero(x.heartbeat.currentTime);
        break;
    case Request::StartTransaction:
        Zero(x.startTransaction.expiryDate), Zero(x.startTransaction.parentIdTag);
        Zero(x.startTransaction.status), x.startTransaction.transactionId = 0;
        break;
    case Request::StopTransaction:
        Zero(x.stopTransaction.expiryDate), Zero(x.stopTransaction.parentIdTag), Zero(x.stopTransaction.status);
        break;
    // The remaining requests have no answer fields that StoreResult would fill.
    default:
        break;
    }
}

// Builds the payload from the request fields alone and wraps it as a CALL. Most texts are written
// even when empty; optional members that would mislead as an empty text or a zero are left out
// where a condition says so.
std::string BuildCall(Request r, const std::string& id, const Exchange& x) {
    const char* action = RequestName(r);
    ojson p = ojson::object();
    switch (r) {
    case Request::Authorize:
        p["idTag"] = FieldText(x.authorize.idTag);
        break;
    case Request::BootNotification: {
        const auto& b = x.boot;
        p["chargePointVendor"] = FieldText(b.chargePointVendor);
        p["chargePointModel"] = FieldText(b.chargePointModel);
        p["chargePointSerialNumber"] = FieldText(b.chargePointSerialNumber);
        p["chargeBoxSerialNumber"] = FieldText(b.chargeBoxSerialNumber);
        p["firmwareVersion"] = FieldText(b.firmwareVersion);
        p["iccid"] = FieldText(b.iccid);
        p["imsi"] = FieldText(b.imsi);
        break;
    }
    case Request::DataTransfer:
        p["vendorId"] = FieldText(x.dataTransfer.vendorId);
        p["messageId"] = FieldText(x.dataTransfer.messageId);
        p["data"] = FieldText(x.dataTransfer.data);
        break;
    case Request::DiagnosticsStatusNotification:
        p["status"] = FieldText(x.diagnosticsStatus.status);
        break;
    case Request::FirmwareStatusNotification:
        p["status"] = FieldText(x.firmwareStatus.status);
        break;
    case Request::Heartbeat:
        // A Heartbeat carries no members, so the empty object made above is the whole payload.
        break;
    case Request::StartTransaction: {
        const auto& s = x.startTransaction;
        p["connectorId"] = s.connectorId;
        p["idTag"] = FieldText(s.idTag);
        p["meterStart"] = s.meterStart;
        // A reservation id of 0 stands for no reservation, so the member is left out rather than
        // sent as 0.
        if (s.reservationId != 0) p["reservationId"] = s.reservationId;
        p["timestamp"] = FieldText(s.timestamp);
        break;
    }
    case Request::StatusNotification: {
        const auto& s = x.statusNotification;
        p["connectorId"] = s.connectorId;
        p["errorCode"] = Table(StatusNotification_ErrorCode, s.errorCode);
        p["info"] = FieldText(s.info);
        p["status"] = Table(StatusNotification_Status, s.status);
        p["timestamp"] = FieldText(s.timestamp);
        p["vendorId"] = FieldText(s.vendorId);
        p["vendorErrorCode"] = FieldText(s.vendorErrorCode);
        break;
    }
    case Request::StopTransaction: {
        const auto& s = x.stopTransaction;
        p["idTag"] = FieldText(s.idTag);
        p["meterStop"] = s.meterStop;
        p["timestamp"] = FieldText(s.timestamp);
        p["transactionId"] = s.transactionId;
        p["reason"] = Table(StopTransaction_StopReason, s.reason);
        break;
    }
    case Request::MeterValues: {
        const auto& m = x.meterValues;
        p["connectorId"] = m.connectorId;
        // Values outside a transaction carry no transactionId: 0 (or a -1
        // waiting for its id) would name a transaction the central system
        // never gave.
        if (m.transactionId > 0) p["transactionId"] = m.transactionId;
        ojson list = ojson::array();
        for (const MeterValue& mv : m.meterValue) {
            // The first entry with an empty timestamp ends the list. Entries must be filled from
            // the front without gaps, since those behind a gap are not sent.
            if (mv.timestamp[0] == '\0') break;
            ojson entry = ojson::object();
            entry["timestamp"] = FieldText(mv.timestamp);
            ojson sampled = ojson::array();
            for (const SampledValue& sv : mv.sampledValue) {
                // Samples end in the same way at the first empty value. The members after the
                // value are sent only when they hold text, so an absent unit or context is left to
                // the receiver's default.
                if (sv.value[0] == '\0') break;
                ojson v = ojson::object();
                v["value"] = FieldText(sv.value);
                if (sv.context[0]) v["context"] = FieldText(sv.context);
                if (sv.format[0]) v["format"] = FieldText(sv.format);
                if (sv.measurand[0]) v["measurand"] = FieldText(sv.measurand);
                if (sv.phase[0]) v["phase"] = FieldText(sv.phase);
                if (sv.location[0]) v["location"] = FieldText(sv.location);
                if (sv.unit[0]) v["unit"] = FieldText(sv.unit);
                sampled.push_back(std::move(v));
            }
            entry["sampledValue"] = std::move(sampled);
            list.push_back(std::move(entry));
        }
        p["meterValue"] = std::move(list);
        break;
    }
    }
    return Call(id, action, p);
}

// The type is set only when the whole shape fits, and the id as soon as it can be read. A
// malformed call thus still has an id to answer with, while its type keeps the default of Frame.
Frame ParseFrame(std::string_view text) {
    Frame f;
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
    // catches first; the order of that test matters, since it indexes j only after its size is
    // known.
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.size() < 3 || !j[0].is_number_unsigned() || !j[1].is_string()) {
        // Recovery looks for exactly "[2," at the start, so a broken answer or error frame gets no
        // id here, and neither does a frame with a space after the bracket.
        if (text.size() > 2 && text.substr(0, 3) == "[2,") f.id = RecoverId(text.substr(3));
        return f;
    }
    f.id = j[1].get<std::string>();
    const int type = static_cast<int>(j[0].get<unsigned>());
    // A call has exactly four elements and a result exactly three. An error needs four or more,
    // and of those the code is kept, not the description or details.
    if (type == 2 && j.size() == 4 && j[2].is_string() && j[3].is_object()) {
        f.action = j[2].get<std::string>();
        f.payload = std::move(j[3]);
        f.type = 2;
    } else if (type == 3 && j.size() == 3 && j[2].is_object()) {
        f.payload = std::move(j[2]);
        f.type = 3;
    } else if (type == 4 && j.size() >= 4 && j[2].is_string()) {
        f.errorCode = j[2].get<std::string>();
        f.type = 4;
    }
    return f;
}

// False means the answer does not have the expected form. Members are stored one after another, so
// fields ahead of the bad one may already be filled and should not be used after a false result.
bool StoreResult(Request r, const json& p, Exchange& x) {
    switch (r) {
    case Request::BootNotification:
        // A currentTime that is no date-time sets no clock; the answer
        // stands all the same.
        if (!TakeDate(p, "currentTime", x.boot.currentTime)) Zero(x.boot.currentTime);
        // Status and interval decide the result here; a status of the wrong type stops before the
        // interval is looked at.
        return TakeText(p, "status", x.boot.status) && TakeInt(p, "interval", x.boot.interval);
    case Request::Heartbeat:
        if (!TakeDate(p, "currentTime", x.heartbeat.currentTime)) Zero(x.heartbeat.currentTime);
        // A Heartbeat answer is accepted whatever it holds; a time that cannot be used leaves the
        // field empty.
        return true;
    case Request::Authorize:
        return TakeIdTagInfo(p, x.authorize.expiryDate, x.authorize.parentIdTag, x.authorize.status);
    case Request::StartTransaction:
        // The transaction id is read only when idTagInfo was well formed. If the id is missing the
        // result is still true and the field keeps the 0 set by ClearAnswerFields.
        return TakeIdTagInfo(p, x.startTransaction.expiryDate, x.startTransaction.parentIdTag,
                             x.startTransaction.status) &&
               TakeInt(p, "transactionId", x.startTransaction.transactionId);
    case Request::StopTransaction:
        return TakeIdTagInfo(p, x.stopTransaction.expiryDate, x.stopTransaction.parentIdTag,
                             x.stopTransaction.status);
    case Request::DataTransfer: {
        if (!TakeText(p, "status", x.dataTransfer.status)) return false;
        auto it = p.find("data");
        if (it == p.end()) return true;
        // The data may be any JSON value; a non-text is kept as its JSON text.
        return PutText(x.dataTransfer.answerData, it->is_string() ? it->get<std::string>() : it->dump());
    }
    default:
        return p.is_object();
    }
}

namespace {

constexpr const char* kRetriesRule = "retries and retryInterval are integers from 0";

// The optional retries and retryInterval of a transfer command; the CALLERROR
// code when one is not a count.
const char* TakeRetries(const json& p, std::int32_t& retries, std::int32_t& retryInterval) {
    // Both members share the same checks through pointers to their targets. An absent one keeps
    // the 0 from the cleared slot.
    for (auto [name, field] : {std::pair{"retries", &retries}, std::pair{"retryInterval", &retryInterval}}) {
        auto v = p.find(name);
        if (v == p.end()) continue;
        // The type is tested before the range, so a text "3" is a type error and -1 a property
        // error. The upper bound keeps the cast to 32 bits exact.
        if (!v->is_number_integer()) return "TypeConstraintViolation";
        const long long n = v->get<long long>();
        if (n < 0 || n > 0x7FFFFFFF) return "PropertyConstraintViolation";
        *field = static_cast<std::int32_t>(n);
    }
    return nullptr;
}

}  // namespace

bool CommandServed(int command) {
    // The commands named here are handled in this code by StoreCommand; CommandServedHere answers
    // for the rest. A command accepted here must have a branch there or be known to
    // StoreServedCommand.
    return command == kCmdChangeConfiguration || command == kCmdGetConfiguration || command == kCmdUpdateFirmware ||
           command == kCmdReset || command == kCmdGetDiagnostics || CommandServedHere(command);
}

// Two refusals are told apart: a name without an index is NotImplemented, a known one without a
// handler is NotSupported. In both cases the command is -1, and an empty error code means it may
// go on.
CommandCheck CheckAction(const std::string& action) {
    CommandCheck c;
    c.command = CommandIndex(action);
    if (c.command < 0) {
        c.errorCode = "NotImplemented";
        c.description = "Unknown action";
    } else if (!CommandServed(c.command)) {
        c.errorCode = "NotSupported";
        c.description = "Action not supported yet";
    }
    if (!c.errorCode.empty()) c.command = -1;
    return c;
}

// Checks a command and writes it to its slot in the segment. The slot is zeroed first, filled
// member by member and zeroed again on failure, so a refused command leaves no half-written
// request behind.
CommandCheck StoreCommand(const std::string& action, const json& p, Exchange& x) {
    CommandCheck c = CheckAction(action);
    if (!c.errorCode.empty()) return c;
    const int cmd = c.command;
    // The command stays -1 through the checks, so each early return carries an error and no usable
    // index.
    c.command = -1;
    const SlotRange slot = kCommandSlots[cmd];
    std::uint8_t* base = reinterpret_cast<std::uint8_t*>(&x);
    // Clearing also removes the previous command's texts and answer, which would otherwise show
    // through wherever the new payload leaves out an optional member.
    std::memset(base + slot.offset, 0, slot.size);
    auto fail = [&](const char* code, const char* desc) {
        std::memset(base + slot.offset, 0, slot.size);
        c.errorCode = code;
        c.description = desc;
        return c;
    };
    if (cmd == kCmdChangeConfiguration) {
        auto k = p.find("key");
        auto v = p.find("value");
        if (k == p.end() || v == p.end()) return fail("OccurenceConstraintViolation", "key and value are required");
        if (!k->is_string() || !v->is_string()) return fail("TypeConstraintViolation", "key and value are texts");
        // PutText refuses a text that does not fit, so an overlong key is reported and not stored
        // cut, where it could match a different key.
        if (!PutText(x.changeConfiguration.key, k->get<std::string>()) ||
            !PutText(x.changeConfiguration.value, v->get<std::string>()))
            return fail("PropertyConstraintViolation", "key or value too long");
    } else if (cmd == kCmdGetConfiguration) {
        auto k = p.find("key");
        // No key member is a valid request: the list in the slot stays empty and no error is
        // given.
        if (k != p.end()) {
            if (!k->is_array()) return fail("TypeConstraintViolation", "key is a list of texts");
            // The count is tested before the loop because key[i++] below has no bound of its own;
            // kConfigListMax must not exceed the size of that array.
            if (k->size() > static_cast<std::size_t>(kConfigListMax))
                return fail("OccurenceConstraintViolation", "more keys than GetConfigurationMaxKeys");
            std::size_t i = 0;
            for (const json& e : *k) {
                if (!e.is_string()) return fail("TypeConstraintViolation", "key is a list of texts");
                // An empty text is refused because it would look the same as an unused place in
                // the zeroed list.
                if (e.get<std::string>().empty() || !PutText(x.getConfiguration.key[i++], e.get<std::string>()))
                    return fail("PropertyConstraintViolation", "key empty or too long");
            }
        }
    } else if (cmd == kCmdUpdateFirmware) {
        auto loc = p.find("location");
        auto date = p.find("retrieveDate");
        if (loc == p.end() || date == p.end()) return fail("OccurenceConstraintViolation", "location and retrieveDate are required");
        if (!loc->is_string() || !date->is_string()) return fail("TypeConstraintViolation", "location and retrieveDate are texts");
        // This reference hides the outer slot range, but fail captured the outer one and still
        // clears the command's whole slot.
        UpdateFirmwareSlot& slot = FirmwareSlot(x);
        if (loc->get<std::string>().empty() || !PutText(slot.location, loc->get<std::string>()))
            return fail("PropertyConstraintViolation", "location empty or too long");
        // A date that is none would download at once.
        if (!TakeDate(p, "retrieveDate", slot.retrieveDate))
            return fail("TypeConstraintViolation", "retrieveDate is no date-time");
        // The limits are checked last, with location and date already in the slot; fail removes
        // them again if a count is bad.
        if (const char* e = TakeRetries(p, slot.retries, slot.retryInterval)) return fail(e, kRetriesRule);
    } else if (cmd == kCmdGetDiagnostics) {
        auto loc = p.find("location");
        if (loc == p.end()) return fail("OccurenceConstraintViolation", "location is required");
        if (!loc->is_string()) return fail("TypeConstraintViolation", "location is a text");
        GetDiagnosticsSlot& slot = DiagnosticsSlot(x);
        if (loc->get<std::string>().empty() || !PutText(slot.location, loc->get<std::string>()))
            return fail("PropertyConstraintViolation", "location empty or too long");
        // Both times are optional, so a missing one passes and stays empty; a member that is
        // present must be a real date-time.
        if (!TakeDate(p, "startTime", slot.startTime) || !TakeDate(p, "stopTime", slot.stopTime))
            return fail("TypeConstraintViolation", "startTime or stopTime is no date-time");
        if (const char* e = TakeRetries(p, slot.retries, slot.retryInterval)) return fail(e, kRetriesRule);
    } else if (cmd == kCmdReset) {
        auto t = p.find("type");
        if (t == p.end()) return fail("OccurenceConstraintViolation", "type is required");
        if (!t->is_string()) return fail("TypeConstraintViolation", "type is a text");
        // The comparison is made before the store, so the slot holds one of these two texts or
        // nothing.
        if (!IsOneOf(t->get<std::string>(), {"Hard", "Soft"}))
            return fail("PropertyConstraintViolation", "type is Hard or Soft");
        PutText(ResetSlotOf(x).type, t->get<std::string>());
    } else if (std::string code, desc; !StoreServedCommand(cmd, p, x, &code, &desc)) {
        // The cleanup is repeated by hand because code and desc are strings filled by
        // StoreServedCommand, while fail takes plain character pointers.
        std::memset(base + slot.offset, 0, slot.size);
        c.errorCode = code;
        c.description = desc;
        return c;
    }
    // The index is given back only here, once the request stands complete in its slot.
    c.command = cmd;
    return c;
}

// Reads the answer from the same slot the command was stored in, so the slot must not be reused
// before this has run. The id must be that of the call, as it is what ties the answer to it.
std::string BuildConf(int command, const std::string& id, const Exchange& x) {
    ojson p = ojson::object();
    if (command == kCmdChangeConfiguration) {
        p["status"] = FieldText(x.changeConfiguration.status);
    } else if (command == kCmdReset) {
        p["status"] = FieldText(ResetSlotOf(x).status);
    } else if (command == kCmdGetDiagnostics) {
        const std::string name = FieldText(DiagnosticsSlot(x).fileName);
        // Without a file name the member is left out, and the answer is an empty object.
        if (!name.empty()) p["fileName"] = name;
    } else if (command == kCmdGetConfiguration) {
        ojson known = ojson::array();
        for (const ConfigKeyEntry& e : x.getConfiguration.configurationKey) {
            // The first empty key ends the list, as in the meter values; the unknown keys below
            // follow the same rule, so both must be filled without gaps.
            if (e.key[0] == '\0') break;
            ojson o = ojson::object();
            o["key"] = FieldText(e.key);
            // The segment holds the flag as text, and the frame needs a JSON boolean; a text other
            // than "true" counts as writable.
            o["readonly"] = FieldText(e.readonly) == "true";
            // A key without a value is still listed, but with no value member.
            if (e.value[0]) o["value"] = FieldText(e.value);
            known.push_back(std::move(o));
        }
        ojson unknown = ojson::array();
        for (const auto& k : x.getConfiguration.unknownKey) {
            if (k[0] == '\0') break;
            unknown.push_back(FieldText(k));
        }
        p["configurationKey"] = std::move(known);
        p["unknownKey"] = std::move(unknown);
    } else {
        // Commands not named above, UpdateFirmware among them, have their members added by
        // BuildServedConf; if it adds none, the payload goes out as an empty object.
        BuildServedConf(command, x, p);
    }
    return ojson::array({3, id, p}).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string BuildCallError(const std::string& id, const std::string& code, const std::string& description) {
    // The fifth element, the error details, is an empty object. The replace handler matters here
    // too, since the id may come from RecoverId and so from text that was not valid JSON.
    return ojson::array({4, id, code, description, ojson::object()}).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ocppj
