#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <streambuf>
#include <vector>

#include "clock.h"
#include "config_keys.h"
#include "local_list.h"
#include "paths.h"
#include "regmap_fields.h"
#include "syslog.h"
#include "xml_guard.h"

namespace ocpps {

namespace {

constexpr std::uint8_t kTlsMode = 0x01;  // byte 514
constexpr std::int64_t kBindPauseMs = 1000;
// A peer still sending a refused body is read off for this long, so that it
// sees the refusal instead of a reset connection.
constexpr std::int64_t kDrainMs = 2000;
constexpr const char* kFaultAction = "http://www.w3.org/2005/08/addressing/soap/fault";
constexpr const char* kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

void ReceiveLog(const std::string& message) { common::RecordSysLog("[OCPP]ReceiveThread:" + message); }

// The reply's header from the request's: RelatesTo its MessageID, the given
// Action (also the content type's action), no MessageID and no
// ns1:chargeBoxIdentity; ns2:chargeBoxIdentity, From, ReplyTo, FaultTo, To
// and ChannelInstance as received. Built by hand: the addressing plug-in
// would answer to ReplyTo and rewrite To.
void ReplyHeader(struct soap* soap, const char* action) {
    soap->action = soap_strdup(soap, action);
    SOAP_ENV__Header* h = soap->header;
    if (h == nullptr) return;
    h->ns1__chargeBoxIdentity = nullptr;
    h->wsa5__Action = soap_strdup(soap, action);
    h->wsa5__RelatesTo = nullptr;
    if (h->wsa5__MessageID != nullptr) {
        auto* r = static_cast<wsa5__RelatesToType*>(soap_malloc(soap, sizeof(wsa5__RelatesToType)));
        soap_default_wsa5__RelatesToType(soap, r);
        r->__item = h->wsa5__MessageID;
        h->wsa5__RelatesTo = r;
    }
    h->wsa5__MessageID = nullptr;
}

// A location without its scheme: the text after the first "//", else all.
std::string WithoutScheme(const std::string& location) {
    const std::size_t at = location.find("//");
    return at == std::string::npos ? location : location.substr(at + 2);
}

std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default:
            // The reason may quote the peer's bytes: only printable ASCII
            // goes back, so the fault is well-formed whatever they were.
            out += static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E ? '?' : c;
        }
    }
    return out;
}

std::string HttpReply(int status, const char* phrase, const std::string& contentType, const std::string& body,
                      const std::string& fields = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    return head + fields + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A SOAP 1.2 Sender fault made here, for requests the runtime never took.
std::string SenderFault(int status, const char* phrase, const std::string& why) {
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"") + kSoap12 +
                             "\"><env:Body><env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>"
                             "<env:Reason><env:Text xml:lang=\"en\">" + XmlEscaped(why) +
                             "</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>\n";
    return HttpReply(status, phrase, "application/soap+xml; charset=utf-8", body);
}

// What a SOAP 1.2 node answers a SOAP 1.1 message: a VersionMismatch fault
// in a SOAP 1.1 envelope, whose Upgrade header names the envelope it takes.
std::string VersionMismatchFault() {
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"") + kSoap11 +
                             "\"><env:Header><upg:Upgrade xmlns:upg=\"" + kSoap12 +
                             "\"><upg:SupportedEnvelope qname=\"ns1:Envelope\" xmlns:ns1=\"" + kSoap12 +
                             "\"/></upg:Upgrade></env:Header><env:Body><env:Fault><faultcode>env:VersionMismatch</faultcode>"
                             "<faultstring>Version Mismatch</faultstring></env:Fault></env:Body></env:Envelope>\n";
    return HttpReply(500, "Internal Server Error", "text/xml; charset=utf-8", body);
}

enum class Prolog { Element, Soap11Envelope, DocumentType, NoElement };

// What comes first in a body: the XML declaration, comments and processing
// instructions are passed over; a document type declaration (SOAP forbids
// one, and with it every entity) or the root element ends the look.
Prolog FirstOf(const std::string& body) {
    std::size_t i = body.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        i = body.find_first_not_of(" \t\r\n", i);
        if (i == std::string::npos || body[i] != '<') return Prolog::NoElement;
        if (body.compare(i, 2, "<?") == 0) {
            i = body.find("?>", i + 2);
            if (i == std::string::npos) return Prolog::NoElement;
            i += 2;
        } else if (body.compare(i, 4, "<!--") == 0) {
            i = body.find("-->", i + 4);
            if (i == std::string::npos) return Prolog::NoElement;
            i += 3;
        } else if (body.compare(i, 2, "<!") == 0) {
            return Prolog::DocumentType;
        } else {
            break;
        }
    }
    const std::size_t nameEnd = body.find_first_of(" \t\r\n/>", i + 1);
    const std::size_t tagEnd = body.find('>', i);
    if (nameEnd == std::string::npos || tagEnd == std::string::npos) return Prolog::Element;
    const std::string name = body.substr(i + 1, nameEnd - i - 1);
    const std::size_t colon = name.find(':');
    const std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon);
    const std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
    if (local != "Envelope") return Prolog::Element;
    const std::string tag = body.substr(nameEnd, tagEnd - nameEnd);
    const std::string attribute = prefix.empty() ? "xmlns=" : "xmlns:" + prefix + "=";
    for (std::size_t at = tag.find(attribute); at != std::string::npos; at = tag.find(attribute, at + 1)) {
        if (at > 0 && tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\r' && tag[at - 1] != '\n') continue;
        const std::size_t q = at + attribute.size();
        if (q < tag.size() && (tag[q] == '"' || tag[q] == '\'') && tag.compare(q + 1, std::strlen(kSoap11), kSoap11) == 0 &&
            tag.compare(q + 1 + std::strlen(kSoap11), 1, std::string(1, tag[q])) == 0) {
            return Prolog::Soap11Envelope;
        }
    }
    return Prolog::Element;
}

// The request's head, then its body, read by the runtime without a copy.
class TwoPartBuf : public std::streambuf {
public:
    TwoPartBuf(const std::string& first, const std::string& second) : second_(second) { Show(first); }

protected:
    int_type underflow() override {
        if (onSecond_ || second_.empty()) return traits_type::eof();
        onSecond_ = true;
        Show(second_);
        return traits_type::to_int_type(*gptr());
    }

private:
    void Show(const std::string& s) {
        char* p = const_cast<char*>(s.data());
        setg(p, p, p + s.size());
    }
    const std::string& second_;
    bool onSecond_ = false;
};

// The head handed to the runtime: the request's own fields, with the body's
// length as read (any transfer coding is undone).
std::string RuntimeHead(const HttpRequest& r) {
    std::string head = r.method + " " + r.target + " HTTP/1.1\r\n";
    static const char* const dropped[] = {"Content-Length", "Transfer-Encoding", "Connection", "Expect", "TE",
                                          "Trailer", "Keep-Alive"};
    for (const auto& field : r.fields) {
        const std::string& name = field.first;
        if (std::any_of(std::begin(dropped), std::end(dropped),
                        [&name](const char* d) { return strcasecmp(d, name.c_str()) == 0; })) {
            continue;
        }
        head += name + ": " + field.second + "\r\n";
    }
    return head + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
}

template <class Enum>
bool StatusOf(std::uint8_t code, Enum last, Enum* out) {
    if (code > static_cast<std::uint8_t>(last)) return false;
    *out = static_cast<Enum>(code);
    return true;
}

}  // namespace

ChargePointServer::ChargePointServer(regmap::RegisterMap map, std::int64_t waitMs)
    : ChargePointServiceSoapService(SOAP_XML_STRICT, SOAP_XML_INDENT), map_(map), waitMs_(waitMs) {}

int ChargePointServer::ServeRequest() {
    struct soap* s = soap;
    ownFault_ = false;
    int result = SOAP_OK;
    if (soap_begin_serve(s) != SOAP_OK || dispatch() != SOAP_OK) result = s->error;
    if (result != SOAP_OK && ownFault_ && s->error < SOAP_STOP) {
        // A fault answers nothing in particular: its header relates to the
        // request but does not claim an operation's answer.
        ReplyHeader(s, kFaultAction);
        soap_send_fault(s);
    }
    return result;
}

std::string ChargePointServer::Answer(const HttpRequest& request, std::string* refused) {
    std::string why;
    std::string reply = Reply(request, &why);
    if (refused != nullptr) *refused = why;
    return reply;
}

std::string ChargePointServer::Reply(const HttpRequest& request, std::string* refused) {
    if (request.method != "POST") {
        *refused = "a method other than POST";
        return HttpReply(405, "Method Not Allowed", "", "", "Allow: POST\r\n");
    }
    if (request.target != kServerPath) {
        *refused = "a path other than the service's";
        return HttpReply(404, "Not Found", "", "");
    }
    // What the runtime is not to see: a document type anywhere, entities of
    // its own, text after the envelope, and what would cost it far more
    // than the body's size.
    const std::string wrong = CheckXml(request.body);
    if (!wrong.empty()) {
        *refused = "the XML is not taken: " + wrong;
        return SenderFault(400, "Bad Request", "the request is not taken: " + wrong);
    }
    if (FirstOf(request.body) == Prolog::Soap11Envelope) {
        *refused = "a SOAP 1.1 envelope";
        return VersionMismatchFault();
    }
    const std::string head = RuntimeHead(request);
    TwoPartBuf buf(head, request.body);
    std::istream in(&buf);
    std::ostringstream out;
    soap->is = &in;
    soap->os = &out;
    const int result = ServeRequest();
    std::string why;
    if (result != SOAP_OK && !ownFault_) {
        soap_set_fault(soap);
        const char* const* text = soap_faultstring(soap);
        why = text && *text ? *text : "it could not be read";
    }
    soap->is = nullptr;
    soap->os = nullptr;
    soap_destroy(soap);
    soap_end(soap);
    // The runtime closes such requests without a word; the sender hears why.
    if (result != SOAP_OK && !ownFault_) {
        *refused = "the SOAP runtime did not take the request";
        return SenderFault(400, "Bad Request", "the request is not taken: " + why);
    }
    std::string reply = out.str();
    if (reply.empty()) {
        *refused = "the SOAP runtime did not take the request";
        return SenderFault(400, "Bad Request", "the request is not taken");
    }
    return reply;
}

std::string ChargePointServer::Serve(const std::string& raw) {
    HttpRequestReader reader;
    if (reader.Feed(raw.data(), raw.size()) == ReadState::Done) return Answer(reader.request());
    return RefusalReply(reader, false);
}

std::string RefusalReply(const HttpRequestReader& reader, bool timedOut) {
    switch (reader.state()) {
    case ReadState::TooLarge:
        return SenderFault(413, "Payload Too Large", reader.why());
    case ReadState::Malformed:
        return SenderFault(400, "Bad Request", reader.why());
    default:
        if (timedOut) return HttpReply(408, "Request Timeout", "", "");
        return SenderFault(400, "Bad Request", reader.HasHead() ? "the body ended before its length was reached"
                                                                : "the request ended inside its head");
    }
}

int ChargePointServer::Fault(bool sender, const std::string& why) {
    ownFault_ = true;
    return sender ? soap_sender_fault(soap, why.c_str(), nullptr) : soap_receiver_fault(soap, why.c_str(), nullptr);
}

int ChargePointServer::Refuse(const std::string& why) { return Fault(true, why); }

bool ChargePointServer::Fits(const std::string& text, regmap::Text slot, const char* field) {
    if (text.size() <= slot.size) return true;
    Refuse(std::string(field) + " is longer than " + std::to_string(slot.size) + " characters");
    return false;
}

int ChargePointServer::Await(Command c, const char* operation) {
    if (HandOverCommand(map_, c, waitMs_) == HandOver::Withdrawn) {
        ReceiveLog(std::string(operation) + " withdrawn: the main process did not take it in time");
        return Fault(false, "the charge point did not execute the command in time");
    }
    ReplyHeader(soap, (std::string("/") + operation + "Response").c_str());
    return SOAP_OK;
}

#define QUILLON_STATUS(code, last, out)                                                   \
    do {                                                                                  \
        if (!StatusOf(code, last, &(out))) return Fault(false, "no valid answer"); \
    } while (0)

int ChargePointServer::UnlockConnector(ns1__UnlockConnectorRequest* req, ns1__UnlockConnectorResponse& res) {
    map_.set(cmd::UNLOCK_CONNECTOR_ID, req->connectorId);
    if (const int r = Await(command::UnlockConnector, "UnlockConnector")) return r;
    QUILLON_STATUS(map_.get(cmd::UNLOCK_STATUS), ns1__UnlockStatus::Rejected, res.status);
    return SOAP_OK;
}

int ChargePointServer::Reset(ns1__ResetRequest* req, ns1__ResetResponse& res) {
    map_.set(cmd::RESET_TYPE, static_cast<std::uint8_t>(req->type));
    if (const int r = Await(command::Reset, "Reset")) return r;
    QUILLON_STATUS(map_.get(cmd::RESET_STATUS), ns1__ResetStatus::Rejected, res.status);
    return SOAP_OK;
}

int ChargePointServer::ChangeAvailability(ns1__ChangeAvailabilityRequest* req, ns1__ChangeAvailabilityResponse& res) {
    map_.set(cmd::AVAIL_CONNECTOR_ID, req->connectorId);
    map_.set(cmd::AVAIL_TYPE, static_cast<std::uint8_t>(req->type));
    if (const int r = Await(command::ChangeAvailability, "ChangeAvailability")) return r;
    QUILLON_STATUS(map_.get(cmd::AVAIL_STATUS), ns1__AvailabilityStatus::Scheduled, res.status);
    return SOAP_OK;
}

int ChargePointServer::GetDiagnostics(ns1__GetDiagnosticsRequest* req, ns1__GetDiagnosticsResponse& res) {
    const std::string location = WithoutScheme(req->location);
    if (!Fits(location, cmd::DIAG_LOCATION, "location")) return soap->error;
    map_.set(cmd::DIAG_START_TIME, static_cast<std::int32_t>(req->startTime ? *req->startTime : 0));
    PutText(map_, cmd::DIAG_LOCATION, location);
    if (const int r = Await(command::GetDiagnostics, "GetDiagnostics")) return r;
    res.fileName = soap_new_std__string(soap);
    *res.fileName = GetText(map_, cmd::DIAG_FILE_NAME);
    return SOAP_OK;
}

int ChargePointServer::ClearCache(ns1__ClearCacheRequest*, ns1__ClearCacheResponse& res) {
    if (const int r = Await(command::ClearCache, "ClearCache")) return r;
    QUILLON_STATUS(map_.get(cmd::CLEAR_CACHE_STATUS), ns1__ClearCacheStatus::Rejected, res.status);
    return SOAP_OK;
}

int ChargePointServer::UpdateFirmware(ns1__UpdateFirmwareRequest* req, ns1__UpdateFirmwareResponse&) {
    const std::string location = WithoutScheme(req->location);
    if (!Fits(location, cmd::LOCATION_DATA, "location")) return soap->error;
    map_.set(cmd::FW_RETRIEVE_DATE, static_cast<std::int32_t>(req->retrieveDate));
    PutText(map_, cmd::LOCATION_DATA, location);
    // A request that replaces a pending one brings its own retries.
    map_.set(cmd::FW_RETRIES, req->retries ? *req->retries : 0);
    map_.set(cmd::FW_RETRY_INTERVAL, req->retryInterval ? *req->retryInterval : 0);
    if (const int r = Await(command::UpdateFirmware, "UpdateFirmware")) return r;
    if (map_.get(cmd::FW_REQUEST_STATUS) != 0) {
        return Fault(false, "a firmware image waits to be installed; the update is not taken");
    }
    return SOAP_OK;
}

int ChargePointServer::ChangeConfiguration(ns1__ChangeConfigurationRequest* req,
                                           ns1__ChangeConfigurationResponse& res) {
    if (!Fits(req->key, cmd::CONFIG_KEY, "key") || !Fits(req->value, cmd::CONFIG_VALUE, "value")) return soap->error;
    PutText(map_, cmd::CONFIG_KEY, req->key);
    PutText(map_, cmd::CONFIG_VALUE, req->value);
    if (const int r = Await(command::ChangeConfiguration, "ChangeConfiguration")) return r;
    QUILLON_STATUS(map_.get(cmd::CONFIG_STATUS), ns1__ConfigurationStatus::NotSupported, res.status);
    return SOAP_OK;
}

int ChargePointServer::RemoteStartTransaction(ns1__RemoteStartTransactionRequest* req,
                                              ns1__RemoteStartTransactionResponse& res) {
    if (!Fits(req->idTag, cmd::RSTART_ID_TAG, "idTag")) return soap->error;
    PutText(map_, cmd::RSTART_ID_TAG, req->idTag);
    if (req->connectorId) map_.set(cmd::RSTART_CONNECTOR_ID, *req->connectorId);
    if (const int r = Await(command::RemoteStartTransaction, "RemoteStartTransaction")) return r;
    QUILLON_STATUS(map_.get(cmd::RSTART_STATUS), ns1__RemoteStartStopStatus::Rejected, res.status);
    return SOAP_OK;
}

int ChargePointServer::RemoteStopTransaction(ns1__RemoteStopTransactionRequest* req,
                                             ns1__RemoteStopTransactionResponse& res) {
    if (req->transactionId != 0) map_.set(cmd::RSTOP_TXN_ID, req->transactionId);
    if (const int r = Await(command::RemoteStopTransaction, "RemoteStopTransaction")) return r;
    QUILLON_STATUS(map_.get(cmd::RSTOP_STATUS), ns1__RemoteStartStopStatus::Rejected, res.status);
    return SOAP_OK;
}

int ChargePointServer::CancelReservation(ns1__CancelReservationRequest* req, ns1__CancelReservationResponse& res) {
    if (req->reservationId != 0) map_.set(cmd::CANCEL_RSV_ID, req->reservationId);
    if (const int r = Await(command::CancelReservation, "CancelReservation")) return r;
    QUILLON_STATUS(map_.get(cmd::CANCEL_RSV_STATUS), ns1__CancelReservationStatus::Rejected, res.status);
    return SOAP_OK;
}

int ChargePointServer::DataTransfer(ns1__DataTransferRequest* req, ns1__DataTransferResponse& res) {
    const std::string messageId = req->messageId ? *req->messageId : "";
    const std::string data = req->data ? *req->data : "";
    if (!Fits(req->vendorId, cmd::DT_VENDOR_ID, "vendorId") || !Fits(messageId, cmd::DT_MESSAGE_ID, "messageId") ||
        !Fits(data, cmd::LOCATION_DATA, "data")) {
        return soap->error;
    }
    PutText(map_, cmd::DT_VENDOR_ID, req->vendorId);
    PutText(map_, cmd::DT_MESSAGE_ID, messageId);
    PutText(map_, cmd::LOCATION_DATA, data);
    if (const int r = Await(command::DataTransfer, "DataTransfer")) return r;
    QUILLON_STATUS(map_.get(cmd::DT_STATUS), ns1__DataTransferStatus::UnknownVendorId, res.status);
    res.data = soap_new_std__string(soap);
    *res.data = GetText(map_, cmd::LOCATION_DATA);
    return SOAP_OK;
}

int ChargePointServer::GetConfiguration(ns1__GetConfigurationRequest* req, ns1__GetConfigurationResponse& res) {
    // The area holds the first ten keys, cut to its slots; the answer is
    // made from the request's own list, however long.
    std::uint8_t* keys = map_.bytes(cmd::GETCONF_KEYS);
    std::memset(keys, 0, cmd::GETCONF_KEYS.size);
    map_.set(cmd::GETCONF_KEY_COUNT, static_cast<std::int32_t>(req->key.size()));
    for (std::size_t i = 0; i < req->key.size() && i < 10; ++i) {
        std::memcpy(keys + 32 * i, req->key[i].data(), std::min<std::size_t>(req->key[i].size(), 31));
    }
    if (const int r = Await(command::GetConfiguration, "GetConfiguration")) return r;
    const std::vector<ConfigEntry> table = ReadConfigTable(map_);
    auto add = [&](const ConfigEntry& e) {
        ns1__KeyValue* kv = soap_new_ns1__KeyValue(soap);
        kv->key = e.key;
        kv->readonly = e.readonly;
        kv->value = soap_new_std__string(soap);
        *kv->value = e.value;
        res.configurationKey.push_back(kv);
    };
    if (req->key.empty()) {
        for (const ConfigEntry& e : table) add(e);
        return SOAP_OK;
    }
    for (const std::string& k : req->key) {
        const ConfigEntry* e = FindConfigEntry(table, k);
        if (e) add(*e); else res.unknownKey.push_back(k);
    }
    return SOAP_OK;
}

int ChargePointServer::GetLocalListVersion(ns1__GetLocalListVersionRequest*, ns1__GetLocalListVersionResponse& res) {
    if (const int r = Await(command::GetLocalListVersion, "GetLocalListVersion")) return r;
    res.listVersion = map_.get(cmd::LOCAL_LIST_VERSION);
    return SOAP_OK;
}

int ChargePointServer::ReserveNow(ns1__ReserveNowRequest* req, ns1__ReserveNowResponse& res) {
    const std::string parent = req->parentIdTag ? *req->parentIdTag : "";
    if (!Fits(req->idTag, cmd::RSV_ID_TAG, "idTag") || !Fits(parent, cmd::RSV_PARENT_ID_TAG, "parentIdTag")) {
        return soap->error;
    }
    // An active reservation keeps its fields; the main process answers.
    if (map_.get(cmd::RESERVED) == 0) {
        map_.set(cmd::RSV_CONNECTOR_ID, req->connectorId);
        map_.set(cmd::RSV_EXPIRY, static_cast<std::int32_t>(req->expiryDate));
        PutText(map_, cmd::RSV_ID_TAG, req->idTag);
        PutText(map_, cmd::RSV_PARENT_ID_TAG, parent);
        map_.set(cmd::RSV_ID, req->reservationId);
    }
    if (const int r = Await(command::ReserveNow, "ReserveNow")) return r;
    QUILLON_STATUS(map_.get(cmd::RSV_STATUS), ns1__ReservationStatus::Unavailable, res.status);
    return SOAP_OK;
}

int ChargePointServer::SendLocalList(ns1__SendLocalListRequest* req, ns1__SendLocalListResponse& res) {
    std::vector<ListEntry> entries;
    for (const ns1__AuthorisationData* d : req->localAuthorisationList) {
        if (d == nullptr) continue;
        ListEntry e;
        e.idTag = d->idTag;
        if (e.idTag.empty() || e.idTag.find_first_of(":\r\n") != std::string::npos) {
            return Refuse("idTag \"" + e.idTag + "\" cannot stand in the list");
        }
        if (d->idTagInfo) {
            e.hasInfo = true;
            e.status = static_cast<std::uint8_t>(d->idTagInfo->status);
            e.expiry = d->idTagInfo->expiryDate ? static_cast<std::int32_t>(*d->idTagInfo->expiryDate) : 0;
            if (d->idTagInfo->parentIdTag) e.parentIdTag = *d->idTagInfo->parentIdTag;
            if (e.parentIdTag.find_first_of(":\r\n") != std::string::npos) {
                return Refuse("parentIdTag \"" + e.parentIdTag + "\" cannot stand in the list");
            }
        }
        entries.push_back(std::move(e));
    }
    map_.set(cmd::SEND_LIST_STATUS,
             ApplyLocalList(map_, req->updateType == ns1__UpdateType::Full, req->listVersion, entries));
    if (const int r = Await(command::SendLocalList, "SendLocalList")) return r;
    QUILLON_STATUS(map_.get(cmd::SEND_LIST_STATUS), ns1__UpdateStatus::VersionMismatch, res.status);
    return SOAP_OK;
}

#undef QUILLON_STATUS

namespace {

constexpr int kMaxConnections = 8;
// A body above this needs the one place for a large request: however many
// clients send at once, one request's body and its parse is what the
// server holds at most.
constexpr std::size_t kSmallBody = 256 * 1024;
constexpr std::int64_t kHandshakeLimitMs = 10000;
// What follows a reply on a connection is read off for this long, unless
// the peer closes first.
constexpr std::int64_t kAfterReplyMs = 200;
constexpr std::int64_t kAcceptPauseMs = 100;
constexpr std::int64_t kMaxPollMs = 1000;
constexpr std::size_t kPiece = 64 * 1024;

// The server's key and certificate, or nullptr (the reason logged).
SSL_CTX* LoadTls(std::string* why) {
    // The key and certificate are the station's secret: a file others can
    // read is not used.
    const std::string file = platform::SystemPath(kServerKeyCertFile);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
        *why = std::string("no key and certificate readable by root alone in ") + kServerKeyCertFile;
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        *why = std::string("the TLS server context cannot be set up from ") + kServerKeyCertFile;
        return nullptr;
    }
    static const unsigned char kSession[] = "ChargeBoxServer";
    SSL_CTX_set_session_id_context(ctx, kSession, sizeof kSession - 1);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

int Listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 100) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Phase { Handshake, Request, Reply, Drain, Closed };

// One connection, served beside the others: nothing on it ever blocks.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    Phase phase = Phase::Request;
    std::int64_t since = 0;  // start of the phase
    std::int64_t heard = 0;  // last bytes in or out
    std::int64_t drainMs = 0;
    short want = POLLIN;     // what the TLS layer waits for
    bool large = false;      // holds the place for a large body
    HttpRequestReader reader;
    std::string reply;
    std::size_t sent = 0;

    ~Connection() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

// Bytes in: > 0 read, 0 the peer closed, -1 nothing now, -2 failed.
long ReadSome(Connection& c, char* buf, std::size_t size) {
    if (c.ssl == nullptr) {
        const ssize_t n = ::recv(c.fd, buf, size, 0);
        if (n >= 0) return n;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
    }
    const int n = SSL_read(c.ssl, buf, static_cast<int>(size));
    if (n > 0) return n;
    switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ: c.want = POLLIN; return -1;
    case SSL_ERROR_WANT_WRITE: c.want = POLLOUT; return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: return -2;
    }
}

// Bytes out: > 0 written, -1 not now, -2 failed.
long WriteSome(Connection& c, const char* data, std::size_t size) {
    if (c.ssl == nullptr) {
        const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
    }
    const int n = SSL_write(c.ssl, data, static_cast<int>(size));
    if (n > 0) return n;
    switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ: c.want = POLLIN; return -1;
    case SSL_ERROR_WANT_WRITE: c.want = POLLOUT; return -1;
    default: return -2;
    }
}

}  // namespace

RepeatedLog::RepeatedLog(std::string prefix) : prefix_(std::move(prefix)) {}

void RepeatedLog::Note(const std::string& what) {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    Tick();
    if (!open_) {
        open_ = true;
        since_ = now;
        ReceiveLog(prefix_ + what);
        return;
    }
    ++count_;
    last_ = what;
}

void RepeatedLog::Tick() {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    if (!open_ || now - since_ < kRepeatedLogMs) return;
    if (count_ == 0) {
        open_ = false;
        return;
    }
    ReceiveLog(prefix_ + std::to_string(count_) + " more in the last minute, the last: " + last_);
    count_ = 0;
    since_ = now;
}

namespace {

class ServerLoop {
public:
    ServerLoop(regmap::RegisterMap map, int listenFd, SSL_CTX* tls)
        : map_(map), server_(map), listen_(listenFd), tls_(tls), refused_("request refused: ") {}
    ~ServerLoop() { SSL_CTX_free(tls_); }

    [[noreturn]] void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            platform::Clock& clock = platform::GetClock();
            std::int64_t now = clock.MonotonicMs();
            refused_.Tick();
            std::int64_t wait = kMaxPollMs;
            for (auto& c : conns_) wait = std::min(wait, Expire(*c, now));
            Sweep();
            fds.assign(1, pollfd{listen_, POLLIN, 0});
            for (auto& c : conns_) fds.push_back(pollfd{c->fd, Events(*c), 0});
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
            if (n <= 0) continue;
            const std::size_t count = conns_.size();
            for (std::size_t i = 0; i < count; ++i) {
                if (fds[i + 1].revents != 0) Step(*conns_[i], fds[i + 1].revents);
            }
            if (fds[0].revents != 0) Accept();
            Sweep();
        }
    }

private:
    std::int64_t Now() const { return platform::GetClock().MonotonicMs(); }

    short Events(const Connection& c) const {
        switch (c.phase) {
        case Phase::Handshake: return c.want;
        case Phase::Request: return WaitsForLarge(c) ? 0 : (c.ssl ? c.want : POLLIN);
        case Phase::Reply: return c.ssl ? c.want : POLLOUT;
        default: return POLLIN;
        }
    }

    bool NeedsLarge(const Connection& c) const { return c.reader.HasHead() && c.reader.BodyExpected() > kSmallBody; }
    bool WaitsForLarge(const Connection& c) const { return NeedsLarge(c) && !c.large && largeTaken_; }

    void Close(Connection& c) {
        if (c.large) largeTaken_ = false;
        c.large = false;
        c.phase = Phase::Closed;
    }

    void Sweep() {
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const std::unique_ptr<Connection>& c) { return c->phase == Phase::Closed; }),
                     conns_.end());
    }

    // The connection's time limits; the milliseconds to its next one.
    std::int64_t Expire(Connection& c, std::int64_t now) {
        std::int64_t end = 0;
        switch (c.phase) {
        case Phase::Handshake:
            end = c.since + kHandshakeLimitMs;
            if (now >= end) {
                refused_.Note("the TLS handshake not done within " + std::to_string(kHandshakeLimitMs / 1000) + " s");
                Close(c);
            }
            break;
        case Phase::Request:
            end = std::min(c.since + kRequestLimitMs, c.heard + kReceiveTimeoutMs);
            if (now >= end) {
                refused_.Note("request not complete within " + std::to_string(kRequestLimitMs / 1000) + " s");
                Reply(c, RefusalReply(c.reader, true), kDrainMs);
                return kReplyLimitMs;
            }
            break;
        case Phase::Reply:
            end = c.since + kReplyLimitMs;
            if (now >= end) Close(c);
            break;
        case Phase::Drain:
            end = c.since + c.drainMs;
            if (now >= end) Close(c);
            break;
        case Phase::Closed:
            return kMaxPollMs;
        }
        return end - now;
    }

    void Accept() {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                    refused_.Note("soap_accept not a valid socket");
                    platform::GetClock().SleepMs(kAcceptPauseMs);
                }
                return;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->since = c->heard = Now();
            // TLS or not is decided for each connection as it comes.
            if ((map_.get(regmap::SHRMEM_OCPP_MODE) & kTlsMode) != 0) {
                if (tls_ == nullptr) {
                    std::string why;
                    tls_ = LoadTls(&why);
                    if (tls_ == nullptr) {
                        refused_.Note("TLS selected: " + why);
                        continue;
                    }
                }
                c->ssl = SSL_new(tls_);
                if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) continue;
                c->phase = Phase::Handshake;
            }
            if (static_cast<int>(conns_.size()) >= kMaxConnections) GiveWay();
            conns_.push_back(std::move(c));
        }
    }

    // Every place is taken: the connection heard from least recently gives
    // way to the new one, so silent clients never keep others out.
    void GiveWay() {
        Connection* quiet = nullptr;
        for (auto& c : conns_) {
            if (c->phase != Phase::Closed && (quiet == nullptr || c->heard < quiet->heard)) quiet = c.get();
        }
        if (quiet == nullptr) return;
        if (quiet->phase == Phase::Request || quiet->phase == Phase::Handshake) {
            refused_.Note("a quiet connection closed for a new one");
        }
        Close(*quiet);
        Sweep();
    }

    void Step(Connection& c, short revents) {
        // A connection that is not read now must not wake the loop for ever.
        if ((revents & (POLLERR | POLLNVAL)) != 0 || ((revents & POLLHUP) != 0 && Events(c) == 0)) {
            Close(c);
            return;
        }
        switch (c.phase) {
        case Phase::Handshake: Handshake(c); break;
        case Phase::Request: Read(c); break;
        case Phase::Reply: Write(c); break;
        case Phase::Drain: Drain(c); break;
        case Phase::Closed: break;
        }
    }

    void Handshake(Connection& c) {
        const int r = SSL_accept(c.ssl);
        if (r == 1) {
            c.phase = Phase::Request;
            c.since = c.heard = Now();
            c.want = POLLIN;
            return;
        }
        switch (SSL_get_error(c.ssl, r)) {
        case SSL_ERROR_WANT_READ: c.want = POLLIN; return;
        case SSL_ERROR_WANT_WRITE: c.want = POLLOUT; return;
        default:
            // A plain request to the TLS server among them: none of it is read.
            refused_.Note("the TLS handshake failed");
            Close(c);
        }
    }

    void Read(Connection& c) {
        do {
            if (WaitsForLarge(c)) return;
            if (NeedsLarge(c) && !c.large) c.large = largeTaken_ = true;
            const long n = ReadSome(c, buf_, sizeof buf_);
            if (n == -1) return;
            if (n == -2) {
                Close(c);
                return;
            }
            if (n == 0) {
                // The peer has ended its side within the request.
                Reply(c, RefusalReply(c.reader, false), 0);
                return;
            }
            c.heard = Now();
            c.reader.Feed(buf_, static_cast<std::size_t>(n));
        } while (c.reader.state() == ReadState::More && c.ssl != nullptr && SSL_pending(c.ssl) > 0);
        switch (c.reader.state()) {
        case ReadState::More:
            return;
        case ReadState::Done: {
            std::string why;
            std::string reply = server_.Answer(c.reader.request(), &why);
            if (!why.empty()) refused_.Note(why);
            Reply(c, std::move(reply), kAfterReplyMs);
            return;
        }
        default:
            refused_.Note(c.reader.why());
            // A refused body may still be on its way: its sender is to see why.
            Reply(c, RefusalReply(c.reader, false), kDrainMs);
        }
    }

    void Reply(Connection& c, std::string reply, std::int64_t drainMs) {
        c.reader = HttpRequestReader{};  // the request's memory goes now
        if (c.large) largeTaken_ = false;
        c.large = false;
        c.reply = std::move(reply);
        c.sent = 0;
        c.drainMs = drainMs;
        c.phase = Phase::Reply;
        c.since = c.heard = Now();
        c.want = POLLOUT;
        Write(c);
    }

    void Write(Connection& c) {
        while (c.sent < c.reply.size()) {
            const long n = WriteSome(c, c.reply.data() + c.sent, std::min(kPiece, c.reply.size() - c.sent));
            if (n == -1) return;
            if (n == -2) {
                Close(c);
                return;
            }
            c.sent += static_cast<std::size_t>(n);
            c.heard = Now();
        }
        c.reply = std::string();
        if (c.ssl != nullptr) SSL_shutdown(c.ssl);
        ::shutdown(c.fd, SHUT_WR);
        // What the peer still sends is read off before the close: a socket
        // closed with unread bytes is reset, and the reset can overtake the
        // reply on its way to the peer.
        c.phase = Phase::Drain;
        c.since = Now();
        c.want = POLLIN;
        Drain(c);
    }

    void Drain(Connection& c) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf_, sizeof buf_, 0);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            Close(c);
            return;
        }
    }

    regmap::RegisterMap map_;
    ChargePointServer server_;
    int listen_;
    SSL_CTX* tls_;
    RepeatedLog refused_;
    std::vector<std::unique_ptr<Connection>> conns_;
    bool largeTaken_ = false;
    char buf_[kPiece];
};

}  // namespace

bool RunServer(regmap::RegisterMap map, int port) {
    platform::Clock& clock = platform::GetClock();
    // A peer gone while its reply is written must not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* tls = nullptr;
    if ((map.get(regmap::SHRMEM_OCPP_MODE) & kTlsMode) != 0) {
        std::string why;
        tls = LoadTls(&why);
        if (tls == nullptr) {
            ReceiveLog(why);
            return false;
        }
    }
    RepeatedLog bindLog("");
    int fd;
    while ((fd = Listen(port)) < 0) {
        bindLog.Note("Bind port NG");
        clock.SleepMs(kBindPauseMs);
    }
    ServerLoop loop(map, fd, tls);
    loop.Run();
}

}  // namespace ocpps
