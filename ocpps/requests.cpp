/*
 * Carries the station's OCPP 1.5 calls to the central system, with the register map as both source
 * and destination. A command copies its slots into a request, has makeHeader build a fresh
 * addressing header, calls the stub on proxy_, stores what the answer brings and ends in Done. The
 * order matters: parts of an answer live in the runtime's memory, which Done releases. The free
 * functions read the meter, work out the addresses and the URL, and keep a number in a small file.
 * Where TLS is selected, SetUpTls has to succeed before the first command.
 */
#include "requests.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "CentralSystemServiceSoap.nsmap"
#include "clock.h"
#include "files.h"
#include "paths.h"
#include "regmap_fields.h"
#include "syslog.h"
#include "wsaapi.h"

namespace ocpps {

using namespace regmap;

namespace {

constexpr std::uint8_t kTls = 0x01;  // byte 514

// The text of a register-map slot, never past its end.
std::string SlotText(const RegisterMap& map, Text t) { return map.get(t); }

std::time_t Now() { return static_cast<std::time_t>(platform::GetClock().WallSeconds()); }

std::string IntText(int v) { return std::to_string(v); }

}  // namespace

bool FlashRW(bool write, const char* path, std::int32_t* value) {
    const std::string file = platform::SystemPath(path);
    if (write) {
        std::uint8_t le[4];
        // Bytes go out lowest first whatever the processor's own order: 300 is 0x12C and is stored
        // as 2C 01 00 00. The unsigned cast lets a negative value be shifted as its plain bit
        // pattern.
        for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(*value) >> (8 * i));
        return platform::ReplaceFile(file, le, sizeof le);
    }
    // Zeroed first, so that a file of the single byte 3C reads as 60 and not as 60 plus stray
    // upper bytes.
    std::uint8_t buf[4] = {};
    // The default is only handed to the caller; no file is created for it.
    if (platform::ReadFileBytes(file, buf, sizeof buf) <= 0) {
        *value = 60;
        return true;
    }
    *value = static_cast<std::int32_t>(buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<std::uint32_t>(buf[3]) << 24);
    return true;
}

MeterReading ReadMeter(const RegisterMap& map, std::int32_t* lastEnergyWh) {
    // The energy text is kWh; anything that is not a number reads as 0.
    const std::string text = map.get(SHRMEM_OUTPUT_ENERGY_TEXT);
    // Stays at the start of the text when no number could be read there, which tells an unreadable
    // text from a real 0.
    char* end = nullptr;
    double kwh = std::strtod(text.c_str(), &end);
    // strtod also accepts "nan" and "inf", and a NaN would pass through the clamp below. With a
    // zero offset, an unreadable text leaves the reported energy at its last value, because the
    // maximum taken below keeps it.
    if (end == text.c_str() || !std::isfinite(kwh)) kwh = 0;
    // The offset counts in Wh: 12.5 kWh with an offset of 100 gives 12600. The clamp comes before
    // the cast because converting a double outside the 32-bit range is undefined.
    const double wh = std::clamp(std::trunc(kwh * 1000) + map.get(SHRMEM_ENERGY_OFFSET), -2147483648.0, 2147483647.0);
    *lastEnergyWh = std::max(*lastEnergyWh, static_cast<std::int32_t>(wh));
    char energy[32];
    // 12600 Wh goes out as "12.60".
    std::snprintf(energy, sizeof energy, "%.2f", *lastEnergyWh / 1000.0);
    // These are whole-number divisions, so fractions are dropped and not rounded: 7400 W gives
    // "7", 999 W gives "0", and a current of 325 gives "32".
    return {energy, IntText(map.get(slot::OUTPUT_POWER) / 1000), IntText(map.get(slot::OUTPUT_CURRENT) / 10),
            IntText(map.get(SHRMEM_GET_V1) / 10)};
}

std::string FirmwareVersionText(const RegisterMap& map) {
    const std::uint32_t v = map.get(SHRMEM_FW_VERSION);
    char buf[16];
    // The text has 12 characters and its end, so 16 bytes hold it; the masks keep each part to two
    // hex digits.
    std::snprintf(buf, sizeof buf, "v%02X.%02X.%02X.%02X", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return buf;
}

std::string OwnAddress(const RegisterMap& map) {
    const Text apn{1921, 32};
    const Text cellularIp{728, 16};
    std::uint32_t ip = 0;
    // All three tests must pass, otherwise eth0's address is used. ParseIpv4 comes last and fills
    // ip, so the address returned is written anew from the parsed number.
    if ((map.bytes(Bytes{339, 1})[0] & 0x03) == 0 && !map.get(apn).empty() && ParseIpv4(map.get(cellularIp), ip)) {
        return FormatIpv4(ip);
    }
    return map.ipv4Text(SHRMEM_ETH0_IP);
}

std::string OwnEndpoint(const RegisterMap& map, const std::string& address) {
    const bool tls = (map.get(SHRMEM_OCPP_MODE) & kTls) != 0;
    return std::string(tls ? "https://" : "http://") + address + ":8080/ChargeBox/OCPP15";
}

std::string CentralSystemUrl(const RegisterMap& map, std::string* why) {
    const std::uint8_t* url = map.bytes(Bytes{SHRMEM_OCPP_URL.offset, SHRMEM_OCPP_URL.size});
    // Checked on the raw bytes before the text is taken, so that a URL which may have been cut off
    // is refused and never called. In a slot of four bytes, "abc" and a zero would pass, "abcd"
    // would not.
    if (std::memchr(url, 0, SHRMEM_OCPP_URL.size) == nullptr) {
        if (why) *why = "the central-system URL fills its whole slot without an end";
        return "";
    }
    std::string text = map.get(SHRMEM_OCPP_URL);
    if (text.empty() && why) *why = "no central-system URL";
    return text;
}

void StoreIdTagInfo(RegisterMap& map, bool answered, const ns2__IdTagInfo* info, U8 status, S32Le expiry,
                    Bytes parent, bool stopTransaction) {
    // Without an answer only the status changes; expiry and parent keep what an earlier answer
    // left, so they mean something only beside a status other than 255.
    if (!answered) {
        map.set(status, 255);
        return;
    }
    if (info == nullptr) {
        if (stopTransaction) map.set(status, 0);
        return;
    }
    // An answer without an expiry date gets one ten seconds from now. The slot holds 32-bit
    // seconds.
    map.set(expiry, static_cast<std::int32_t>(info->expiryDate ? *info->expiryDate : Now() + 10));
    std::uint8_t* slot = map.bytes(parent);
    // Cleared first, so that a short parent tag after a longer one leaves no tail: "XY" written
    // over "ABCDEF" must not read "XYCDEF".
    std::memset(slot, 0, parent.size);
    // A tag as long as the slot fills it without an ending zero, and a longer one is cut. An
    // answer without a parent tag leaves the text "0".
    if (info->parentIdTag) {
        std::memcpy(slot, info->parentIdTag->data(), std::min<std::size_t>(info->parentIdTag->size(), parent.size));
    } else {
        slot[0] = '0';
    }
    // The status goes last: the station controller reads the answer by it.
    map.set(status, static_cast<std::uint8_t>(info->status));
}

Requests::Requests(RegisterMap map, Endpoints endpoints)
    : map_(map), endpoints_(std::move(endpoints)), proxy_(SOAP_IO_DEFAULT) {
    // The proxy keeps no address of its own, since the commands pass endpoints_.centralSystem with
    // each call.
    proxy_.soap_endpoint = nullptr;
    soap_register_plugin(proxy_.soap, soap_wsa);
    // Timeouts are in seconds. Calls block, so an unreachable central system can hold the caller
    // for a minute; the 30 seconds below bound a wait for data to move, not the whole exchange.
    proxy_.soap->connect_timeout = 60;
    proxy_.soap->recv_timeout = 30;
    proxy_.soap->send_timeout = 30;
}

bool Requests::SetUpTls(std::string* why) {
    // Without the TLS bit there is nothing to prepare, and that counts as success.
    if ((map_.get(SHRMEM_OCPP_MODE) & kTls) == 0) return true;
    soap_ssl_init();
    // Only a CA file is passed below: the null arguments mean that the station presents no key or
    // certificate of its own and that no CA directory is searched.
    const std::string ca = platform::SystemPath(kCentralSystemCaFile);
    // The certificate and the host name are both checked (the runtime's
    // default); a central system that cannot show them is not talked to.
    if (soap_ssl_client_context(proxy_.soap, SOAP_SSL_DEFAULT, nullptr, nullptr, ca.c_str(), nullptr, nullptr) != SOAP_OK) {
        if (why) {
            const char* s = *soap_faultstring(proxy_.soap);
            *why = "CA file " + std::string(kCentralSystemCaFile) + ": " + (s ? s : "unusable");
        }
        return false;
    }
    return true;
}

void Requests::makeHeader(const char* action) {
    // The old header belongs to the previous exchange, whose memory Done has released. Starting
    // from null makes the addressing plug-in allocate a new one.
    proxy_.soap->header = nullptr;
    soap_wsa_request(proxy_.soap, soap_wsa_rand_uuid(proxy_.soap), endpoints_.centralSystem.c_str(), action);
    // Has to follow soap_wsa_request, which sets up the header this adds to.
    soap_wsa_add_From(proxy_.soap, endpoints_.own.c_str());
    // The header keeps a pointer to this string, so it is a member that outlives this method until
    // the message is sent. Reading it here lets a changed identity take effect with the next
    // request.
    chargeBoxIdentity_ = SlotText(map_, slot::CHARGE_BOX_ID);
    proxy_.soap->header->ns2__chargeBoxIdentity = &chargeBoxIdentity_;
}

// The last step of a call. The fault is printed before destroy, which frees its text along with
// the decoded answer; nothing an answer points to may be used afterwards.
int Requests::Done(int result) {
    if (result != SOAP_OK) proxy_.soap_stream_fault(std::cerr);
    proxy_.destroy();
    return result;
}

int Requests::cmdAuthorize() {
    ns2__AuthorizeRequest req;
    req.idTag = map_.get(SHRMEM_ID_TAG);
    ns2__AuthorizeResponse res;
    makeHeader("/Authorize");
    const int r = proxy_.Authorize(endpoints_.centralSystem.c_str(), "/Authorize", &req, res);
    StoreIdTagInfo(map_, r == SOAP_OK, res.idTagInfo, slot::AUTH_STATUS, slot::AUTH_EXPIRY, slot::AUTH_PARENT, false);
    return Done(r);
}

int Requests::cmdStartTransaction() {
    ns2__StartTransactionRequest req;
    req.connectorId = map_.get(slot::START_CONNECTOR);
    req.idTag = map_.get(SHRMEM_ID_TAG);
    req.timestamp = map_.get(slot::START_TIMESTAMP);
    req.meterStart = map_.get(slot::START_METER);
    // Optional message fields are pointers, so the value needs a local that lives until the call
    // returns. It is sent even when the slot holds 0.
    int reservation = map_.get(slot::START_RESERVATION);
    req.reservationId = &reservation;
    ns2__StartTransactionResponse res;
    makeHeader("/StartTransaction");
    const int r = proxy_.StartTransaction(endpoints_.centralSystem.c_str(), "/StartTransaction", &req, res);
    // Stored before the status, by which the controller reads the answer, so the new id is already
    // there when the status appears. An id of 0 leaves the previous one in place.
    if (r == SOAP_OK && res.transactionId != 0) map_.set(slot::TRANSACTION_ID, res.transactionId);
    StoreIdTagInfo(map_, r == SOAP_OK, res.idTagInfo, slot::START_STATUS, slot::START_EXPIRY, slot::START_PARENT, false);
    return Done(r);
}

int Requests::cmdStopTransaction() {
    ns2__StopTransactionRequest req;
    // Comes from the stop request's own slot, not from TRANSACTION_ID, which cmdStartTransaction
    // fills.
    req.transactionId = map_.get(slot::STOP_TRANSACTION);
    std::string idTag = map_.get(SHRMEM_ID_TAG);
    req.idTag = &idTag;
    req.timestamp = map_.get(slot::STOP_TIMESTAMP);
    req.meterStop = map_.get(slot::STOP_METER);
    ns2__StopTransactionResponse res;
    makeHeader("/StopTransaction");
    const int r = proxy_.StopTransaction(endpoints_.centralSystem.c_str(), "/StopTransaction", &req, res);
    StoreIdTagInfo(map_, r == SOAP_OK, res.idTagInfo, slot::STOP_STATUS, slot::STOP_EXPIRY, slot::STOP_PARENT, true);
    return Done(r);
}

int Requests::cmdHeartbeat(std::time_t* currentTime) {
    ns2__HeartbeatRequest req;
    ns2__HeartbeatResponse res;
    makeHeader("/Heartbeat");
    const int r = proxy_.Heartbeat(endpoints_.centralSystem.c_str(), "/Heartbeat", &req, res);
    // Nothing goes into the map here. On failure the caller's time is left untouched, and a null
    // pointer means that the time is not wanted.
    if (r == SOAP_OK && currentTime) *currentTime = res.currentTime;
    return Done(r);
}

int Requests::cmdStatusNtf() {
    const std::uint8_t status = map_.get(OCPP15_STS_STATUS);
    const std::uint8_t errorCode = map_.get(OCPP15_STS_ERROR_CODE);
    // A code outside the schema's list would go out as a bare number.
    if (status > static_cast<int>(ns2__ChargePointStatus::Reserved) ||
        errorCode > static_cast<int>(ns2__ChargePointErrorCode::OtherError)) {
        common::RecordSysLogf("[Quillon]main:StatusNotification not sent: status %u or errorCode %u is not an OCPP 1.5 code",
                              status, errorCode);
        // Returned before a header is built or a call made, so there is nothing for Done to
        // release.
        return SOAP_TYPE;
    }
    // Sending changes the map: the vendor id slot is overwritten with the model name, cleared
    // first so that no rest of a longer text remains. The request then reads it back from the
    // slot.
    map_.clear(OCPP15_STS_VENDOR_ID);
    map_.set(OCPP15_STS_VENDOR_ID, map_.get(SHRMEM_MODEL_NAME));
    ns2__StatusNotificationRequest req;
    req.connectorId = map_.get(OCPP15_STS_CONNECTOR);
    req.status = static_cast<ns2__ChargePointStatus>(status);
    req.errorCode = static_cast<ns2__ChargePointErrorCode>(errorCode);
    // The request takes pointers to these copies, so they must stay in scope until the call has
    // returned.
    std::string info = map_.get(OCPP15_STS_INFO), vendorId = map_.get(OCPP15_STS_VENDOR_ID),
                vendorError = map_.get(OCPP15_STS_VENDOR_ERROR);
    std::time_t timestamp = map_.get(OCPP15_STS_TIMESTAMP);
    req.info = &info;
    req.timestamp = &timestamp;
    req.vendorId = &vendorId;
    req.vendorErrorCode = &vendorError;
    ns2__StatusNotificationResponse res;
    makeHeader("/StatusNotification");
    return Done(proxy_.StatusNotification(endpoints_.centralSystem.c_str(), "/StatusNotification", &req, res));
}

int Requests::cmdMeterValues(const MeterReading& reading) {
    static const ns2__ReadingContext context = ns2__ReadingContext::Sample_x002ePeriodic;
    static const ns2__ValueFormat format = ns2__ValueFormat::Raw;
    static const ns2__Location location = ns2__Location::Body;
    // Ties each text to its measurand and unit. The request points into this array for both enums,
    // so it has to outlive the call.
    struct Item {
        const std::string* text;
        ns2__Measurand measurand;
        ns2__UnitOfMeasure unit;
    } items[] = {
        {&reading.energyKWh, ns2__Measurand::Energy_x002eActive_x002eImport_x002eRegister, ns2__UnitOfMeasure::kWh},
        {&reading.powerKW, ns2__Measurand::Power_x002eActive_x002eImport, ns2__UnitOfMeasure::kW},
        {&reading.currentA, ns2__Measurand::Current_x002eImport, ns2__UnitOfMeasure::Amp},
        {&reading.voltageV, ns2__Measurand::Voltage, ns2__UnitOfMeasure::Volt},
    };
    // One entry for each reading, each with a single value. The request holds pointers to these
    // elements, so the array must not move; another reading means raising this size and the loop's
    // bound together.
    ns2__MeterValue values[4];
    ns2__MeterValuesRequest req;
    // Read once, so that the four values carry the same timestamp.
    const std::time_t now = Now();
    for (int i = 0; i < 4; ++i) {
        _ns2__MeterValue_value v;
        v.__item = *items[i].text;
        v.context = const_cast<ns2__ReadingContext*>(&context);
        v.format = const_cast<ns2__ValueFormat*>(&format);
        v.measurand = &items[i].measurand;
        v.location = const_cast<ns2__Location*>(&location);
        v.unit = &items[i].unit;
        values[i].timestamp = now;
        values[i].value.push_back(v);
        req.values.push_back(&values[i]);
    }
    // The slot is little-endian, so this is its lowest byte: connector 2 is stored as 02 00 00 00
    // and read as 2.
    req.connectorId = map_.bytes(Bytes{slot::START_CONNECTOR.offset, 1})[0];  // the connector's first byte
    int transactionId = map_.get(slot::TRANSACTION_ID);
    req.transactionId = &transactionId;
    ns2__MeterValuesResponse res;
    makeHeader("/MeterValues");
    return Done(proxy_.MeterValues(endpoints_.centralSystem.c_str(), "/MeterValues", &req, res));
}

// The shared path of the two status notifications; the stub passed in fixes the request and
// response types. Codes from 0 to `last` are sent: with UploadFailed, which is 1, as the last
// diagnostics code, a 2 is logged and refused with SOAP_TYPE.
template <class Request, class Response, class Status>
int Requests::SendStatusByte(regmap::U8 field, Status last, const char* action,
                             int (CentralSystemServiceSoapProxy::*call)(const char*, const char*, Request*, Response&)) {
    const std::uint8_t status = map_.get(field);
    // A code beyond the schema's list would go out as a bare number.
    if (status > static_cast<int>(last)) {
        // The + 1 skips the slash that the action starts with.
        common::RecordSysLogf("[Quillon]main:%s not sent: %u is not an OCPP 1.5 status", action + 1, status);
        return SOAP_TYPE;
    }
    Request req;
    req.status = static_cast<Status>(status);
    Response res;
    makeHeader(action);
    return Done((proxy_.*call)(endpoints_.centralSystem.c_str(), action, &req, res));
}

int Requests::cmdDiagnosticsStatusNtf() {
    return SendStatusByte(slot::DIAGNOSTICS_STATUS, ns2__DiagnosticsStatus::UploadFailed, "/DiagnosticsStatusNotification",
                          &CentralSystemServiceSoapProxy::DiagnosticsStatusNotification);
}

int Requests::cmdFirmwareStatusNtf() {
    return SendStatusByte(slot::FIRMWARE_STATUS, ns2__FirmwareStatus::Installed, "/FirmwareStatusNotification",
                          &CentralSystemServiceSoapProxy::FirmwareStatusNotification);
}

// Unlike the other commands, this one returns 1 for success, so its result must not be compared
// with SOAP_OK.
int Requests::cmdBootNtf(BootAnswer* answer) {
    ns2__BootNotificationRequest req;
    req.chargePointVendor = "VANTO";
    req.chargePointModel = map_.get(SHRMEM_MODEL_NAME);
    std::string serial = map_.get(SHRMEM_SERIAL_NUMBER), mac = map_.get(SHRMEM_ETH0_MAC),
                firmware = FirmwareVersionText(map_), iccid = map_.get(slot::ICCID), imsi = map_.get(slot::IMSI),
                meterType = "Increasing";
    req.chargePointSerialNumber = &serial;
    req.chargeBoxSerialNumber = &mac;
    req.firmwareVersion = &firmware;
    req.iccid = &iccid;
    req.imsi = &imsi;
    req.meterType = &meterType;
    req.meterSerialNumber = &mac;
    ns2__BootNotificationResponse res;
    makeHeader("/BootNotification");
    const int r = proxy_.BootNotification(endpoints_.centralSystem.c_str(), "/BootNotification", &req, res);
    // Filled for a refusal as well: accepted is then false, while the time and the interval still
    // hold what the central system sent. Without an answer the caller's struct stays as it was.
    if (r == SOAP_OK && answer) {
        answer->accepted = res.status == ns2__RegistrationStatus::Accepted;
        answer->currentTime = res.currentTime;
        answer->heartbeatInterval = res.heartbeatInterval;
    }
    // Called for its logging and clean-up only; its result is dropped because the return value
    // below follows the other convention.
    Done(r);
    return r == SOAP_OK ? 1 : 0;
}

}  // namespace ocpps
