/*
 * Builds a table of text values for the configuration keys from the binary ConfigValues fields,
 * answers and changes keys on it, and writes it back. The static rows of kKeys say for each key
 * whether it may be written, how a new value is checked and where the value lives. Init must run
 * first and makes one entry per row in the same order, so index i means the same key in kKeys and
 * entries_. Change touches only the table; configValues sees the new text when SyncIn runs. Get
 * answers from the same entries and blanks the values of write-only keys.
 */
#include "config_table.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "messages.h"

namespace ocppj {

namespace {

using fennick::ConfigValues;

// Where a key's value lives in configValues.
enum class ValueKind { None, Bool, Int, Len, Text, ListMax };
// One row per key. `type` picks the check that Change makes on the text, while `store` picks how
// Init and SyncIn convert it, so the two must agree: a row stored as Int needs type 2, or
// unchecked text would reach strtol.
struct KeyDef {
    const char* key;
    bool writable;
    int type;
    ValueKind store;
    std::size_t offset;  // within ConfigValues
    std::size_t width;   // text fields: room including the NUL
    const char* constant;
};

// Each of these macros fills the last four members of a row: store, offset, width and constant.
// Only T gives a width, since the other kinds have a fixed size or no field at all.
#define B(name) ValueKind::Bool, offsetof(ConfigValues, name), 0, nullptr
#define I(name) ValueKind::Int, offsetof(ConfigValues, name), 0, nullptr
#define L(name) ValueKind::Len, offsetof(ConfigValues, name), 0, nullptr
#define T(name, w) ValueKind::Text, offsetof(ConfigValues, name), w, nullptr
#define C(text) ValueKind::None, 0, 0, text

// Table order: core 0-29, local list 30-32, reservation 33, smart charging
// 34-38, vendor keys 39-49.
const KeyDef kKeys[] = {
    {"AllowOfflineTxForUnknownId", true, 1, B(AllowOfflineTxForUnknownId)},
    {"AuthorizationCacheEnabled", true, 1, B(AuthorizationCacheEnabled)},
    {"AuthorizeRemoteTxRequests", true, 1, B(AuthorizeRemoteTxRequests)},
    {"ClockAlignedDataInterval", true, 2, I(ClockAlignedDataInterval)},
    {"ConnectionTimeOut", true, 2, I(ConnectionTimeOut)},
    {"GetConfigurationMaxKeys", false, 2, ValueKind::ListMax, 0, 0, nullptr},
    {"HeartbeatInterval", true, 2, I(HeartbeatInterval)},
    {"LocalAuthorizeOffline", true, 1, B(LocalAuthorizeOffline)},
    {"LocalPreAuthorize", true, 1, B(LocalPreAuthorize)},
    {"MeterValuesAlignedData", true, 3, T(MeterValuesAlignedData, 501)},
    {"MeterValuesAlignedDataMaxLength", false, 0, L(MeterValuesAlignedDataMaxLength)},
    {"MeterValuesSampledData", true, 3, T(MeterValuesSampledData, 501)},
    {"MeterValuesSampledDataMaxLength", false, 0, L(MeterValuesSampledDataMaxLength)},
    {"MeterValueSampleInterval", true, 2, I(MeterValueSampleInterval)},
    {"NumberOfConnectors", false, 2, ValueKind::None, 0, 0, nullptr},
    {"ResetRetries", true, 2, I(ResetRetries)},
    {"ConnectorPhaseRotation", true, 3, T(ConnectorPhaseRotation, 501)},
    {"ConnectorPhaseRotationMaxLength", false, 0, L(ConnectorPhaseRotationMaxLength)},
    {"StopTransactionOnEVSideDisconnect", true, 1, B(StopTransactionOnEVSideDisconnect)},
    {"StopTransactionOnInvalidId", true, 1, B(StopTransactionOnInvalidId)},
    {"StopTxnAlignedData", true, 3, T(StopTxnAlignedData, 501)},
    {"StopTxnAlignedDataMaxLength", false, 0, L(StopTxnAlignedDataMaxLength)},
    {"StopTxnSampledData", true, 3, T(StopTxnSampledData, 501)},
    {"StopTxnSampledDataMaxLength", false, 0, L(StopTxnSampledDataMaxLength)},
    {"SupportedFeatureProfiles", false, 3,
     C("Core,FirmwareManagement,LocalAuthListManagement,Reservation,SmartCharging,RemoteTrigger")},
    {"SupportedFeatureProfilesMaxLength", false, 0, C("6")},
    {"TransactionMessageAttempts", true, 2, I(TransactionMessageAttempts)},
    {"TransactionMessageRetryInterval", true, 2, I(TransactionMessageRetryInterval)},
    {"UnlockConnectorOnEVSideDisconnect", true, 1, B(UnlockConnectorOnEVSideDisconnect)},
    {"WebSocketPingInterval", true, 2, I(WebSocketPingInterval)},
    {"LocalAuthListEnabled", true, 1, B(LocalAuthListEnabled)},
    {"LocalAuthListMaxLength", false, 2, C("5000")},
    {"SendLocalListMaxLength", false, 2, C("100")},
    {"ReserveConnectorZeroSupported", false, 1, C("false")},
    {"ChargeProfileMaxStackLevel", false, 2, C("3")},
    {"ChargingScheduleAllowedChargingRateUnit", false, 3, C("Power,Current")},
    {"ChargingScheduleMaxPeriods", false, 2, C("20")},
    {"ConnectorSwitch3to1PhaseSupported", false, 1, C("false")},
    {"MaxChargingProfilesInstalled", false, 2, C("20")},
    {"AuthorizationRequired", true, 1, B(AuthorizationRequired)},
    {"NonAuthorizedTag", true, 3, T(NonAuthorizedTag, 128)},  // at most 127 characters are kept
    {"OfflinePolicy", true, 2, I(OfflinePolicy)},
    {"IsIdTagLittleEndian", true, 1, B(IsIdTagLittleEndian)},
    {"APN", true, 3, T(APN, 32)},
    {"ChapUsername", true, 3, T(ChapUsername, 32)},
    {"ChapPassword", true, 3, T(ChapPassword, 32)},
    {"ServerURL", true, 3, T(ServerURL, 256)},
    {"HTTPBasicAuthEnable", true, 1, B(HTTPBasicAuthEnable)},
    {"AuthorizationKey", true, 3, T(AuthorizationKey, 40)},
    {"ChargeBoxID", true, 3, T(ChargeBoxID, 128)},  // at most 127 characters are kept
};
#undef B
#undef I
#undef L
#undef T
#undef C

constexpr std::size_t kKeyCount = std::size(kKeys);
// A GetConfiguration without keys answers every key in the one slot.
static_assert(kKeyCount <= static_cast<std::size_t>(kConfigListMax),
              "the configuration keys do not fit the GetConfiguration answer slot");

// Turns a row's offset into a byte address within the struct. Nothing checks the offset, so it
// must come from offsetof on ConfigValues, as the macros provide it.
const std::uint8_t* Field(const ConfigValues& v, std::size_t off) {
    return reinterpret_cast<const std::uint8_t*>(&v) + off;
}
std::uint8_t* Field(ConfigValues& v, std::size_t off) { return reinterpret_cast<std::uint8_t*>(&v) + off; }

// Copies the four bytes instead of casting the pointer, so the field needs no particular
// alignment.
std::int32_t ReadS32(const ConfigValues& v, std::size_t off) {
    std::int32_t n;
    std::memcpy(&n, Field(v, off), 4);
    return n;
}

// Signs, blanks and decimal points all fail, so "-1" and "+5" are refused and an integer key
// cannot become negative through Change.
bool AllDigits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The match is exact and case-sensitive. A hit only alters the answer of Change; the new value is
// stored in the table all the same.
bool IsItemNeedReboot(const std::string& key) {
    static const char* const kKeysNeedReboot[] = {"APN",        "ChapUsername",        "ChapPassword", "ServerURL",
                                                  "HTTPBasicAuthEnable", "AuthorizationKey", "ChargeBoxID"};
    for (const char* k : kKeysNeedReboot)
        if (key == k) return true;
    return false;
}

// Get leaves the value of these keys empty in its answer. Find, Value and Entries still return the
// real text, so their callers must take care not to show it.
bool IsWriteOnly(const std::string& key) { return key == "AuthorizationKey" || key == "ChapPassword"; }

void ConfigTable::Init(const fennick::FennickApp& app) {
    const ConfigValues& v = app.configValues;
    // Starts from blank entries, so a second Init drops every change that SyncIn has not yet
    // written back.
    entries_.assign(kKeyCount, ConfigEntry{});
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        const KeyDef& d = kKeys[i];
        ConfigEntry& e = entries_[i];
        e.key = d.key;
        e.writable = d.writable;
        e.type = d.type;
        switch (d.store) {
        case ValueKind::Bool:
            // Only a byte of exactly 1 reads as true; 0, 2 or 255 all become "false".
            e.value = *Field(v, d.offset) == 1 ? "true" : "false";
            break;
        case ValueKind::Int:
            e.value = std::to_string(ReadS32(v, d.offset));
            break;
        case ValueKind::Len:
            // A length limit is read from a single byte, so it lies in 0..255.
            e.value = std::to_string(*Field(v, d.offset));
            break;
        case ValueKind::Text: {
            const char* p = reinterpret_cast<const char*>(Field(v, d.offset));
            // The scan stops at width - 1, so a field without a NUL cannot lead the read into its
            // neighbour: for a width of 32, at most 31 characters are taken.
            e.value.assign(p, strnlen(p, d.width - 1));
            break;
        }
        case ValueKind::None:
            // NumberOfConnectors has a null constant and gets an empty text here, because a string
            // must not be built from a null pointer; its value is set after the loop.
            e.value = d.constant ? d.constant : "";
            break;
        case ValueKind::ListMax:
            e.value = std::to_string(kConfigListMax);
            break;
        }
    }
    // Every per-connector array holds five entries.
    std::int32_t n = v.NumberOfConnectors;
    // A count of 0 becomes 1 and anything above kMaxConnectors becomes kMaxConnectors, so loops up
    // to ConnectorCount stay within the arrays.
    n = n < 1 ? 1 : (n > fennick::kMaxConnectors ? fennick::kMaxConnectors : n);
    // The pointer is used without a null test, so this row must stay in kKeys. The key is not
    // writable, so SyncIn leaves the original count in configValues.
    Entry("NumberOfConnectors")->value = std::to_string(n);
}

// Gives 0 before Init, since Value then returns an empty text.
int ConfigTable::ConnectorCount() const { return std::atoi(Value("NumberOfConnectors").c_str()); }

ConfigEntry* ConfigTable::Entry(const std::string& key) {
    for (ConfigEntry& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

// Goes through entries_ and kKeys in step and converts each writable text back to its binary form.
// Read-only rows are skipped, so constants and limits never reach configValues.
void ConfigTable::SyncIn(fennick::FennickApp& app) const {
    ConfigValues& v = app.configValues;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const KeyDef& d = kKeys[i];
        const ConfigEntry& e = entries_[i];
        if (!d.writable) continue;
        switch (d.store) {
        case ValueKind::Bool:
            *Field(v, d.offset) = e.value == "true" ? 1 : 0;
            break;
        case ValueKind::Int: {
            // Change admits nothing above 2147483647, so the narrowing loses nothing for values
            // that came through it.
            std::int32_t n = static_cast<std::int32_t>(std::strtol(e.value.c_str(), nullptr, 10));
            std::memcpy(Field(v, d.offset), &n, 4);
            break;
        }
        case ValueKind::Text:
            // Clearing the whole field first removes the tail of a longer old value and leaves the
            // last byte as the NUL.
            std::memset(Field(v, d.offset), 0, d.width);
            std::memcpy(Field(v, d.offset), e.value.data(), std::min(e.value.size(), d.width - 1));
            break;
        default:
            break;
        }
    }
    // Must stay after the loop: the release order makes the values written above visible to a
    // reader that loads the flag with acquire order and sees 1.
    std::atomic_ref<std::uint8_t>(app.configChangedFlag).store(1, std::memory_order_release);
}

const ConfigEntry* ConfigTable::Find(const std::string& key) const {
    for (const ConfigEntry& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

// An unknown key and an empty value look the same here; use Find where the difference matters.
std::string ConfigTable::Value(const std::string& key) const {
    const ConfigEntry* e = Find(key);
    return e ? e->value : std::string();
}

// Walks the list by position, taking a name and then a comma in turn. An empty list passes. With
// the names "A" and "A.B", the value "A.B,A" matches 3 characters, skips the comma at 3, matches
// "A" at 4 and ends at 5. The log line is written only on a fault.
bool CheckMeasurandList(const std::string& value, const std::vector<std::string>& supported, std::string* logLine) {
    auto fault = [&](const char* what, std::size_t pos) {
        if (logLine) *logLine = std::string("[Error][MeterMeasurandConfig]") + what + " ConfData=" + value +
                                " Index=" + std::to_string(pos);
        return false;
    };
    std::size_t pos = 0;
    while (pos < value.size()) {
        // One name per item, the longest that matches.
        std::size_t len = 0;
        // Taking the longest name matters when one is the start of another: stopping at "A" in
        // "A.B" would leave ".B" and report a missing comma.
        for (const std::string& name : supported)
            if (name.size() > len && value.compare(pos, name.size(), name) == 0) len = name.size();
        if (len == 0) return fault("Match Error.", pos);
        pos += len;
        if (pos == value.size()) break;
        if (value[pos] != ',') return fault("Format Error, expect ','.", pos);
        // Steps over the comma; for "A," the position becomes 2, the size of the text, and the
        // fault names index 2.
        if (++pos == value.size()) return fault("Match Error.", pos);  // a list does not end in a comma
    }
    return true;
}

// Runs all checks before the one assignment, so a refused change leaves the old value in place.
// The caller has to run SyncIn afterwards for the value to reach configValues.
std::string ConfigTable::Change(const std::string& key, const std::string& value,
                                const std::vector<std::string>& supported, std::string* logLine) {
    int idx = -1;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == key) idx = static_cast<int>(i);
    if (idx < 0) return "NotSupported";
    ConfigEntry& e = entries_[idx];
    const KeyDef& d = kKeys[idx];
    if (!e.writable) return "Rejected";
    if (e.type == 1 && value != "true" && value != "false") return "Rejected";
    if (e.type == 2) {
        // With digits only and equal length, text order is number order: "2147483648" compares
        // greater than the limit and is refused. Leading zeros count towards the ten characters.
        if (!AllDigits(value)) return "Rejected";
        // The value must fit its 32-bit field.
        if (value.size() > 10 || (value.size() == 10 && value > "2147483647")) return "Rejected";
    }
    // Refuses a text too long for its field instead of letting SyncIn cut it; a width of 32 admits
    // 31 characters.
    if (d.store == ValueKind::Text && value.size() > d.width - 1) return "Rejected";
    if ((key == "MeterValuesSampledData" || key == "MeterValuesAlignedData") &&
        !CheckMeasurandList(value, supported, logLine))
        return "Rejected";
    e.value = value;
    return IsItemNeedReboot(key) ? "RebootRequired" : "Accepted";
}

// An empty first key asks for the whole table; otherwise the requested keys are answered in their
// order, and a key asked for twice is answered twice.
void ConfigTable::Get(Exchange& x) const {
    auto& slot = x.getConfiguration;
    int known = 0, unknown = 0;
    auto put = [&](const ConfigEntry& e) {
        // Takes the next free answer entry and clears it, so no text from an earlier answer
        // remains behind the new one.
        ConfigKeyEntry& out = slot.configurationKey[known++];
        std::memset(&out, 0, sizeof out);
        PutText(out.key, e.key);
        PutText(out.readonly, e.writable ? "false" : "true");
        if (!IsWriteOnly(e.key)) PutText(out.value, e.value);
    };
    if (slot.key[0][0] == '\0') {
        for (const ConfigEntry& e : entries_) put(e);
        return;
    }
    for (const auto& k : slot.key) {
        // The first empty key ends the request, so keys behind a gap are not looked at.
        if (k[0] == '\0') break;
        std::string key = FieldText(k);
        if (const ConfigEntry* e = Find(key)) {
            put(*e);
        } else {
            std::memset(slot.unknownKey[unknown], 0, sizeof slot.unknownKey[unknown]);
            PutText(slot.unknownKey[unknown++], key);
        }
    }
}

}  // namespace ocppj
