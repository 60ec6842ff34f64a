#include "server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <istream>
#include <ostream>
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

void ReceiveLog(const std::string& message) { common::RecordSysLog("[Quillon]ReceiveThread:" + message); }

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

// A SOAP 1.2 fault made here, for what the runtime never wrote.
std::string Soap12Fault(int status, const char* phrase, const char* code, const std::string& why) {
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"") + kSoap12 +
                             "\"><env:Body><env:Fault><env:Code><env:Value>env:" + code + "</env:Value></env:Code>"
                             "<env:Reason><env:Text xml:lang=\"en\">" + XmlEscaped(why) +
                             "</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>\n";
    return HttpReply(status, phrase, "application/soap+xml; charset=utf-8", body);
}
// The request's fault: it is not taken.
std::string SenderFault(int status, const char* phrase, const std::string& why) {
    return Soap12Fault(status, phrase, "Sender", why);
}
// The station's fault: the request was taken, its answer cannot be given.
std::string ReceiverFault(const std::string& why) { return Soap12Fault(500, "Internal Server Error", "Receiver", why); }

// A namespace as the log may quote it: printable ASCII, cut short.
std::string Quoted(const std::string& ns) {
    std::string out = "\"";
    for (std::size_t i = 0; i < ns.size() && i < 80; ++i) {
        const auto c = static_cast<unsigned char>(ns[i]);
        out += c < 0x20 || c > 0x7E || c == '"' ? '?' : static_cast<char>(c);
    }
    return out + (ns.size() > 80 ? "...\"" : "\"");
}

// The message's version, from one rule: its Envelope and every part of it
// (Header, Body) in the SOAP 1.2 namespace, exactly as XML reads the
// declarations; anything else is not a SOAP 1.2 message and nothing of it
// is executed. Empty for a SOAP 1.2 message, else what was found.
std::string VersionRefused(const XmlRoot& root) {
    if (root.local != "Envelope") return "the root element is not an Envelope";
    if (root.ns == kSoap11) return "a SOAP 1.1 Envelope";
    if (root.ns != kSoap12) return "an Envelope in the namespace " + Quoted(root.ns);
    if (!root.otherChild.local.empty()) {
        return "a part " + Quoted(root.otherChild.local) + " of the SOAP 1.2 Envelope in the namespace " +
               Quoted(root.otherChild.ns);
    }
    return "";
}

// What a SOAP 1.2 node answers a message of another version: a
// VersionMismatch fault whose Upgrade header names the envelope it takes, in
// a SOAP 1.1 envelope for a SOAP 1.1 message (the one its sender reads),
// else in a SOAP 1.2 one.
std::string VersionMismatchFault(bool soap11) {
    const std::string upgrade = std::string("<env:Header><upg:Upgrade xmlns:upg=\"") + kSoap12 +
                                "\"><upg:SupportedEnvelope qname=\"ns1:Envelope\" xmlns:ns1=\"" + kSoap12 +
                                "\"/></upg:Upgrade></env:Header>";
    const std::string head = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"");
    if (soap11) {
        return HttpReply(500, "Internal Server Error", "text/xml; charset=utf-8",
                         head + kSoap11 + "\">" + upgrade +
                             "<env:Body><env:Fault><faultcode>env:VersionMismatch</faultcode>"
                             "<faultstring>Version Mismatch</faultstring></env:Fault></env:Body></env:Envelope>\n");
    }
    return HttpReply(500, "Internal Server Error", "application/soap+xml; charset=utf-8",
                     head + kSoap12 + "\">" + upgrade +
                         "<env:Body><env:Fault><env:Code><env:Value>env:VersionMismatch</env:Value></env:Code>"
                         "<env:Reason><env:Text xml:lang=\"en\">Version Mismatch</env:Text></env:Reason></env:Fault>"
                         "</env:Body></env:Envelope>\n");
}

// The request's head, then its body, read by the runtime without a copy.
// What the runtime has read of the body gives its memory back as it goes
// (the pages are dropped, the string is not read again): a body of many
// megabytes and what the runtime makes of it are not held at once.
class RequestBuf : public std::streambuf {
public:
    RequestBuf(const std::string& head, std::string& body) : body_(body) {
        char* p = const_cast<char*>(head.data());
        setg(p, p, p + head.size());
    }

protected:
    int_type underflow() override {
        if (at_ >= body_.size()) return traits_type::eof();
        Drop(at_);
        const std::size_t take = std::min(kWindow, body_.size() - at_);
        char* p = body_.data() + at_;
        setg(p, p, p + take);
        at_ += take;
        return traits_type::to_int_type(*gptr());
    }

private:
    static constexpr std::size_t kWindow = 64 * 1024;
    // The whole pages of the body below `end`.
    void Drop(std::size_t end) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto base = reinterpret_cast<std::uintptr_t>(body_.data());
        const std::uintptr_t from = std::max((base + page - 1) / page * page, dropped_);
        const std::uintptr_t to = (base + end) / page * page;
        if (to <= from) return;
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        dropped_ = to;
    }
    std::string& body_;
    std::size_t at_ = 0;
    std::uintptr_t dropped_ = 0;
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

// The reply as the runtime writes it, into a string of bounded size: an
// answer that would pass the bound fails to be written.
class ReplySink : public std::streambuf {
public:
    ReplySink(std::string& out, std::size_t cap) : out_(out), cap_(cap) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (out_.size() >= cap_) return traits_type::eof();
        out_.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::size_t room = cap_ - std::min(cap_, out_.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        out_.append(s, take);
        return static_cast<std::streamsize>(take);
    }

private:
    std::string& out_;
    std::size_t cap_;
};

// What a handler returns while its command is in hand-over: the runtime
// writes nothing, the answer follows once the command is executed.
constexpr int kDeferred = 1999;
// What Respond returns for an answer longer than its bound.
constexpr int kTooLong = 1998;
// The hand-over is looked at this often while a command is in it: the
// main process takes an offered command within a few milliseconds.
constexpr std::int64_t kHandOverPollMs = 5;

}  // namespace

ChargePointServer::ChargePointServer(regmap::RegisterMap map, std::int64_t waitMs)
    : ChargePointServiceSoapService(SOAP_XML_STRICT, SOAP_XML_INDENT), map_(map), waitMs_(waitMs) {}

int ChargePointServer::ServeRequest() {
    struct soap* s = soap;
    ownFault_ = false;
    int result = SOAP_OK;
    if (soap_begin_serve(s) != SOAP_OK || dispatch() != SOAP_OK) result = s->error;
    if (result == kDeferred) return result;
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
    std::string reply = Check(request, &why);
    if (reply.empty()) {
        platform::Clock& clock = platform::GetClock();
        bool ready = Begin(request, clock.MonotonicMs() + waitMs_, &reply, &why);
        while (!ready) {
            clock.SleepMs(kHandOverPollMs);
            ready = Poll(&reply, &why);
        }
    }
    if (refused != nullptr) *refused = why;
    return reply;
}

std::string ChargePointServer::Check(const HttpRequest& request, std::string* refused) {
    refused->clear();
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
    XmlRoot root;
    const std::string wrong = CheckXml(request.body, XmlBounds{}, &root);
    if (!wrong.empty()) {
        *refused = "the XML is not taken: " + wrong;
        return SenderFault(400, "Bad Request", "the request is not taken: " + wrong);
    }
    const std::string version = VersionRefused(root);
    if (!version.empty()) {
        *refused = "VersionMismatch: " + version;
        return VersionMismatchFault(root.local == "Envelope" && root.ns == kSoap11);
    }
    return "";
}

bool ChargePointServer::Begin(HttpRequest request, std::int64_t deadlineMs, std::string* reply, std::string* refused) {
    refused->clear();
    out_.clear();
    pending_ = Pending{};
    pending_.deadlineMs = deadlineMs;
    const std::string head = RuntimeHead(request);
    int result;
    {
        RequestBuf buf(head, request.body);
        std::istream in(&buf);
        ReplySink sink(out_, replyBound_);
        std::ostream out(&sink);
        soap->is = &in;
        soap->os = &out;
        result = ServeRequest();
        soap->is = nullptr;
        soap->os = nullptr;
    }
    // Decoded: the request's bytes are not needed any more.
    request = HttpRequest{};
    if (result == kDeferred) return false;
    *reply = Finish(result, refused);
    return true;
}

bool ChargePointServer::Poll(std::string* reply, std::string* refused) {
    if (!pending_.active) return true;
    refused->clear();
    const std::int64_t now = platform::GetClock().MonotonicMs();
    const HandOver state = PollCommand(map_, pending_.command, now >= pending_.deadlineMs);
    int result = SOAP_OK;
    ReplySink sink(out_, replyBound_);
    std::ostream out(&sink);
    soap->os = &out;
    ownFault_ = false;
    switch (state) {
    case HandOver::Waiting:
        // Claimed and not finished: the main process stopped in the middle
        // of it. Its outcome cannot be told, and the request is not kept
        // waiting for ever; no other command is handed over until it ends.
        if (now < pending_.deadlineMs + waitMs_) {
            soap->os = nullptr;
            return false;
        }
        ReceiveLog(pending_.operation + " claimed by the main process and not finished within " +
                   std::to_string(waitMs_ / 1000) + " s");
        result = Fault(false, "the charge point did not finish the command in time; its outcome is not known");
        break;
    case HandOver::Withdrawn:
        ReceiveLog(pending_.operation + " withdrawn: the main process did not take it in time");
        if (pending_.withdrawn) pending_.withdrawn();
        result = Fault(false, "the charge point did not execute the command in time");
        break;
    case HandOver::Answered:
        result = pending_.answer();
        break;
    }
    if (result != SOAP_OK && ownFault_ && soap->error < SOAP_STOP) {
        ReplyHeader(soap, kFaultAction);
        soap_send_fault(soap);
    }
    soap->os = nullptr;
    pending_.active = false;
    *reply = Finish(result, refused);
    return true;
}

bool ChargePointServer::Busy() const { return pending_.active || CommandInHand(map_); }

void ChargePointServer::SetReplyBound(std::size_t bytes) { replyBound_ = std::min(bytes, kMaxReply); }

std::string ChargePointServer::Finish(int result, std::string* refused) {
    std::string why;
    if (result != SOAP_OK && !ownFault_) {
        soap_set_fault(soap);
        const char* const* text = soap_faultstring(soap);
        why = text && *text ? *text : "it could not be read";
    }
    const bool tooLong = result == kTooLong || out_.size() >= replyBound_;
    pending_ = Pending{};
    soap_destroy(soap);
    soap_end(soap);
    std::string reply = std::move(out_);
    out_ = std::string();
    if (tooLong) {
        if (replyBound_ >= kMaxReply) {
            *refused = "the answer would be longer than the bound";
            return ReceiverFault("the answer would be longer than " + std::to_string(kMaxReply) + " bytes");
        }
        *refused = "the answer would be longer than the room there is now";
        return ReceiverFault("the answer would be longer than the " + std::to_string(replyBound_) +
                             " bytes there is room for now");
    }
    // The runtime closes such requests without a word; the sender hears why.
    if (result != SOAP_OK && !ownFault_) {
        *refused = "the SOAP runtime did not take the request";
        return SenderFault(400, "Bad Request", "the request is not taken: " + why);
    }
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

std::string BusyReply() {
    return HttpReply(503, "Service Unavailable", "", "", "Retry-After: " + std::to_string(kRetryAfterS) + "\r\n");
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

int ChargePointServer::Defer(Command c, const char* operation, std::function<int()> answer,
                             std::function<void()> withdrawn) {
    // A SOAP 1.1 envelope never has its command carried out, however the
    // runtime came to take it.
    if (soap->version != 2) return Refuse("the envelope is not SOAP 1.2");
    pending_.active = true;
    pending_.command = c;
    pending_.operation = operation;
    pending_.answer = std::move(answer);
    pending_.withdrawn = std::move(withdrawn);
    RaiseCommand(map_, c);
    return kDeferred;
}

template <class Response>
int ChargePointServer::Respond(Response& response, const char* tag) {
    struct soap* s = soap;
    ReplyHeader(s, (std::string("/") + pending_.operation + "Response").c_str());
    s->encodingStyle = nullptr;  // literal
    soap_serializeheader(s);
    response.soap_serialize(s);
    if (soap_begin_count(s)) return s->error;
    if ((s->mode & SOAP_IO_LENGTH) != 0 &&
        (soap_envelope_begin_out(s) || soap_putheader(s) || soap_body_begin_out(s) || response.soap_put(s, tag, "") ||
         soap_body_end_out(s) || soap_envelope_end_out(s))) {
        return s->error;
    }
    if (soap_end_count(s)) return s->error;
    // Counted: an answer past the bound is not written at all.
    if ((s->mode & SOAP_IO_LENGTH) != 0) {
        if (s->count > replyBound_) return s->error = kTooLong;
        out_.reserve(s->count + 1024);
    }
    if (soap_response(s, SOAP_OK) || soap_envelope_begin_out(s) || soap_putheader(s) ||
        soap_body_begin_out(s) || response.soap_put(s, tag, "") || soap_body_end_out(s) || soap_envelope_end_out(s) ||
        soap_end_send(s)) {
        return s->error;
    }
    return SOAP_OK;
}

#define QUILLON_STATUS(code, last, out)                                             \
    do {                                                                            \
        if (!StatusOf(code, last, &(out))) return Fault(false, "no valid answer"); \
    } while (0)

int ChargePointServer::UnlockConnector(ns1__UnlockConnectorRequest* req, ns1__UnlockConnectorResponse&) {
    map_.set(cmd::UNLOCK_CONNECTOR_ID, req->connectorId);
    return Defer(command::UnlockConnector, "UnlockConnector", [this] {
        auto* res = soap_new_ns1__UnlockConnectorResponse(soap);
        QUILLON_STATUS(map_.get(cmd::UNLOCK_STATUS), ns1__UnlockStatus::Rejected, res->status);
        return Respond(*res, "ns1:unlockConnectorResponse");
    });
}

int ChargePointServer::Reset(ns1__ResetRequest* req, ns1__ResetResponse&) {
    map_.set(cmd::RESET_TYPE, static_cast<std::uint8_t>(req->type));
    return Defer(command::Reset, "Reset", [this] {
        auto* res = soap_new_ns1__ResetResponse(soap);
        QUILLON_STATUS(map_.get(cmd::RESET_STATUS), ns1__ResetStatus::Rejected, res->status);
        return Respond(*res, "ns1:resetResponse");
    });
}

int ChargePointServer::ChangeAvailability(ns1__ChangeAvailabilityRequest* req, ns1__ChangeAvailabilityResponse&) {
    map_.set(cmd::AVAIL_CONNECTOR_ID, req->connectorId);
    map_.set(cmd::AVAIL_TYPE, static_cast<std::uint8_t>(req->type));
    return Defer(command::ChangeAvailability, "ChangeAvailability", [this] {
        auto* res = soap_new_ns1__ChangeAvailabilityResponse(soap);
        QUILLON_STATUS(map_.get(cmd::AVAIL_STATUS), ns1__AvailabilityStatus::Scheduled, res->status);
        return Respond(*res, "ns1:changeAvailabilityResponse");
    });
}

int ChargePointServer::GetDiagnostics(ns1__GetDiagnosticsRequest* req, ns1__GetDiagnosticsResponse&) {
    const std::string location = WithoutScheme(req->location);
    if (!Fits(location, cmd::DIAG_LOCATION, "location")) return soap->error;
    map_.set(cmd::DIAG_START_TIME, static_cast<std::int32_t>(req->startTime ? *req->startTime : 0));
    PutText(map_, cmd::DIAG_LOCATION, location);
    return Defer(command::GetDiagnostics, "GetDiagnostics", [this] {
        auto* res = soap_new_ns1__GetDiagnosticsResponse(soap);
        res->fileName = soap_new_std__string(soap);
        *res->fileName = GetText(map_, cmd::DIAG_FILE_NAME);
        return Respond(*res, "ns1:getDiagnosticsResponse");
    });
}

int ChargePointServer::ClearCache(ns1__ClearCacheRequest*, ns1__ClearCacheResponse&) {
    return Defer(command::ClearCache, "ClearCache", [this] {
        auto* res = soap_new_ns1__ClearCacheResponse(soap);
        QUILLON_STATUS(map_.get(cmd::CLEAR_CACHE_STATUS), ns1__ClearCacheStatus::Rejected, res->status);
        return Respond(*res, "ns1:clearCacheResponse");
    });
}

int ChargePointServer::UpdateFirmware(ns1__UpdateFirmwareRequest* req, ns1__UpdateFirmwareResponse&) {
    const std::string location = WithoutScheme(req->location);
    if (!Fits(location, cmd::LOCATION_DATA, "location")) return soap->error;
    map_.set(cmd::FW_RETRIEVE_DATE, static_cast<std::int32_t>(req->retrieveDate));
    PutText(map_, cmd::LOCATION_DATA, location);
    // A request that replaces a pending one brings its own retries.
    map_.set(cmd::FW_RETRIES, req->retries ? *req->retries : 0);
    map_.set(cmd::FW_RETRY_INTERVAL, req->retryInterval ? *req->retryInterval : 0);
    return Defer(command::UpdateFirmware, "UpdateFirmware", [this] {
        if (map_.get(cmd::FW_REQUEST_STATUS) != 0) {
            return Fault(false, "a firmware image waits to be installed; the update is not taken");
        }
        auto* res = soap_new_ns1__UpdateFirmwareResponse(soap);
        return Respond(*res, "ns1:updateFirmwareResponse");
    });
}

int ChargePointServer::ChangeConfiguration(ns1__ChangeConfigurationRequest* req, ns1__ChangeConfigurationResponse&) {
    if (!Fits(req->key, cmd::CONFIG_KEY, "key") || !Fits(req->value, cmd::CONFIG_VALUE, "value")) return soap->error;
    PutText(map_, cmd::CONFIG_KEY, req->key);
    PutText(map_, cmd::CONFIG_VALUE, req->value);
    return Defer(command::ChangeConfiguration, "ChangeConfiguration", [this] {
        auto* res = soap_new_ns1__ChangeConfigurationResponse(soap);
        QUILLON_STATUS(map_.get(cmd::CONFIG_STATUS), ns1__ConfigurationStatus::NotSupported, res->status);
        return Respond(*res, "ns1:changeConfigurationResponse");
    });
}

int ChargePointServer::RemoteStartTransaction(ns1__RemoteStartTransactionRequest* req,
                                              ns1__RemoteStartTransactionResponse&) {
    if (!Fits(req->idTag, cmd::RSTART_ID_TAG, "idTag")) return soap->error;
    PutText(map_, cmd::RSTART_ID_TAG, req->idTag);
    if (req->connectorId) map_.set(cmd::RSTART_CONNECTOR_ID, *req->connectorId);
    return Defer(command::RemoteStartTransaction, "RemoteStartTransaction", [this] {
        auto* res = soap_new_ns1__RemoteStartTransactionResponse(soap);
        QUILLON_STATUS(map_.get(cmd::RSTART_STATUS), ns1__RemoteStartStopStatus::Rejected, res->status);
        return Respond(*res, "ns1:remoteStartTransactionResponse");
    });
}

int ChargePointServer::RemoteStopTransaction(ns1__RemoteStopTransactionRequest* req,
                                             ns1__RemoteStopTransactionResponse&) {
    if (req->transactionId != 0) map_.set(cmd::RSTOP_TXN_ID, req->transactionId);
    return Defer(command::RemoteStopTransaction, "RemoteStopTransaction", [this] {
        auto* res = soap_new_ns1__RemoteStopTransactionResponse(soap);
        QUILLON_STATUS(map_.get(cmd::RSTOP_STATUS), ns1__RemoteStartStopStatus::Rejected, res->status);
        return Respond(*res, "ns1:remoteStopTransactionResponse");
    });
}

int ChargePointServer::CancelReservation(ns1__CancelReservationRequest* req, ns1__CancelReservationResponse&) {
    if (req->reservationId != 0) map_.set(cmd::CANCEL_RSV_ID, req->reservationId);
    return Defer(command::CancelReservation, "CancelReservation", [this] {
        auto* res = soap_new_ns1__CancelReservationResponse(soap);
        QUILLON_STATUS(map_.get(cmd::CANCEL_RSV_STATUS), ns1__CancelReservationStatus::Rejected, res->status);
        return Respond(*res, "ns1:cancelReservationResponse");
    });
}

int ChargePointServer::DataTransfer(ns1__DataTransferRequest* req, ns1__DataTransferResponse&) {
    const std::string messageId = req->messageId ? *req->messageId : "";
    const std::string data = req->data ? *req->data : "";
    if (!Fits(req->vendorId, cmd::DT_VENDOR_ID, "vendorId") || !Fits(messageId, cmd::DT_MESSAGE_ID, "messageId") ||
        !Fits(data, cmd::LOCATION_DATA, "data")) {
        return soap->error;
    }
    PutText(map_, cmd::DT_VENDOR_ID, req->vendorId);
    PutText(map_, cmd::DT_MESSAGE_ID, messageId);
    PutText(map_, cmd::LOCATION_DATA, data);
    return Defer(command::DataTransfer, "DataTransfer", [this] {
        auto* res = soap_new_ns1__DataTransferResponse(soap);
        QUILLON_STATUS(map_.get(cmd::DT_STATUS), ns1__DataTransferStatus::UnknownVendorId, res->status);
        res->data = soap_new_std__string(soap);
        *res->data = GetText(map_, cmd::LOCATION_DATA);
        return Respond(*res, "ns1:dataTransferResponse");
    });
}

int ChargePointServer::GetConfiguration(ns1__GetConfigurationRequest* req, ns1__GetConfigurationResponse&) {
    // The area holds the first ten keys, cut to its slots; the answer is
    // made from the request's own list, however long.
    std::uint8_t* keys = map_.bytes(cmd::GETCONF_KEYS);
    std::memset(keys, 0, cmd::GETCONF_KEYS.size);
    map_.set(cmd::GETCONF_KEY_COUNT, static_cast<std::int32_t>(req->key.size()));
    for (std::size_t i = 0; i < req->key.size() && i < 10; ++i) {
        std::memcpy(keys + 32 * i, req->key[i].data(), std::min<std::size_t>(req->key[i].size(), 31));
    }
    return Defer(command::GetConfiguration, "GetConfiguration", [this, req] {
        auto* res = soap_new_ns1__GetConfigurationResponse(soap);
        const std::vector<ConfigEntry> table = ReadConfigTable(map_);
        auto add = [&](const ConfigEntry& e) {
            ns1__KeyValue* kv = soap_new_ns1__KeyValue(soap);
            kv->key = e.key;
            kv->readonly = e.readonly;
            kv->value = soap_new_std__string(soap);
            *kv->value = e.value;
            res->configurationKey.push_back(kv);
        };
        if (req->key.empty()) {
            for (const ConfigEntry& e : table) add(e);
        } else {
            // The unknown keys go back as the request gave them: moved, not
            // copied, so the answer costs no second copy of a long list.
            for (std::string& k : req->key) {
                const ConfigEntry* e = FindConfigEntry(table, k);
                if (e) add(*e); else res->unknownKey.push_back(std::move(k));
            }
            req->key.clear();
            req->key.shrink_to_fit();
        }
        return Respond(*res, "ns1:getConfigurationResponse");
    });
}

int ChargePointServer::GetLocalListVersion(ns1__GetLocalListVersionRequest*, ns1__GetLocalListVersionResponse&) {
    return Defer(command::GetLocalListVersion, "GetLocalListVersion", [this] {
        auto* res = soap_new_ns1__GetLocalListVersionResponse(soap);
        res->listVersion = map_.get(cmd::LOCAL_LIST_VERSION);
        return Respond(*res, "ns1:getLocalListVersionResponse");
    });
}

int ChargePointServer::ReserveNow(ns1__ReserveNowRequest* req, ns1__ReserveNowResponse&) {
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
    return Defer(command::ReserveNow, "ReserveNow", [this] {
        auto* res = soap_new_ns1__ReserveNowResponse(soap);
        QUILLON_STATUS(map_.get(cmd::RSV_STATUS), ns1__ReservationStatus::Unavailable, res->status);
        return Respond(*res, "ns1:reserveNowResponse");
    });
}

int ChargePointServer::SendLocalList(ns1__SendLocalListRequest* req, ns1__SendLocalListResponse&) {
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
    if (soap->version != 2) return Refuse("the envelope is not SOAP 1.2");
    // The list as it would stand; the main process decides and applies it.
    PrepareLocalList(map_, req->updateType == ns1__UpdateType::Full, req->listVersion, entries);
    return Defer(
        command::SendLocalList, "SendLocalList",
        [this] {
            auto* res = soap_new_ns1__SendLocalListResponse(soap);
            QUILLON_STATUS(map_.get(cmd::SEND_LIST_STATUS), ns1__UpdateStatus::VersionMismatch, res->status);
            return Respond(*res, "ns1:sendLocalListResponse");
        },
        [] { DiscardLocalList(); });
}

#undef QUILLON_STATUS

namespace {

// What follows a reply on a connection is read off for this long, unless
// the peer closes first.
constexpr std::int64_t kAfterReplyMs = 200;
constexpr std::int64_t kAcceptPauseMs = 100;
constexpr std::int64_t kMaxPollMs = 1000;
constexpr std::size_t kPiece = 64 * 1024;
// A chunked body's room grows by this much at a time: its size is known
// only at its end.
constexpr std::size_t kChunkRoomStep = 256 * 1024;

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
    // An idle connection keeps no buffers: many may be open at once.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kBackLog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Handshake: TLS; Request: its head, then its body read; Waiting: read
// whole, for the main process; Serving: its command in hand-over; Reply:
// written; Drain: what the peer still sends read off before the close.
enum class Phase { Handshake, Request, Waiting, Serving, Reply, Drain, Closed };

// One connection, served beside the others: nothing on it ever blocks.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    Phase phase = Phase::Request;
    std::int64_t opened = 0;       // accepted
    std::int64_t since = 0;        // start of the phase (the head's: the handshake's end; in
                                   // the handshake, this side's latest flight)
    std::int64_t headAt = -1;      // its head read
    std::int64_t waitingAt = -1;   // waiting for room for its body since; -1 not waiting
    std::int64_t waited = 0;       // for room, in all
    std::int64_t readAt = 0;       // read whole
    std::int64_t drainMs = 0;
    short want = POLLIN;           // what the TLS layer waits for
    bool begun = false;            // a byte of a request or of a TLS handshake has come
    std::uint64_t taken = 0;       // bytes of its request read
    bool real = false;             // its request begun: its head read, its body given room
    std::size_t held = 0;          // bytes it holds: its body's room, later its answer
    std::size_t shared = 0;        // of them, those beyond its place's own room
    bool onReserve = false;        // its answer holds the reserve of the answer in hand-over
    HttpRequestReader reader;
    std::string reply;
    std::size_t sent = 0;

    ~Connection() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

// Before each TLS call on a connection: SSL_get_error reads the thread's
// error queue, and an error another connection left there (a peer's reset,
// a hostile client's broken handshake) would make a mere "not now" of this
// one a failure, and close a client that did nothing wrong.
void ClearTlsErrors() { ERR_clear_error(); }

// Bytes in: > 0 read, 0 the peer closed, -1 nothing now, -2 failed.
long ReadSome(Connection& c, char* buf, std::size_t size) {
    if (c.ssl == nullptr) {
        const ssize_t n = ::recv(c.fd, buf, size, 0);
        if (n >= 0) return n;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
    }
    ClearTlsErrors();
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
    ClearTlsErrors();
    const int n = SSL_write(c.ssl, data, static_cast<int>(size));
    if (n > 0) return n;
    switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ: c.want = POLLIN; return -1;
    case SSL_ERROR_WANT_WRITE: c.want = POLLOUT; return -1;
    default: return -2;
    }
}

// Whether bytes from the peer wait in the kernel, unread.
bool Unread(const Connection& c) {
    int unread = 0;
    return (c.ssl != nullptr && SSL_pending(c.ssl) > 0) || (::ioctl(c.fd, FIONREAD, &unread) == 0 && unread > 0);
}

std::string Seconds(std::int64_t ms) { return std::to_string(ms / 1000) + (ms % 1000 != 0 ? "." + std::to_string(ms % 1000 / 100) : "") + " s"; }

class ServerLoop {
public:
    ServerLoop(regmap::RegisterMap map, int listenFd, SSL_CTX* tls) : map_(map), server_(map), listen_(listenFd), tls_(tls) {}
    ~ServerLoop() { SSL_CTX_free(tls_); }

    [[noreturn]] void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            common::FlushRepeatLogs();
            const std::int64_t now = Now();
            std::int64_t wait = kMaxPollMs;
            for (auto& c : conns_) wait = std::min(wait, Expire(*c, now));
            ServeMain();
            ReadWoken();
            if (begun_ || !mainQueue_.empty()) wait = std::min(wait, kHandOverPollMs);
            if (!woken_.empty()) wait = 0;
            Sweep();
            std::int64_t room = 0;
            const bool accept = Room(Now(), &room);
            if (!accept) wait = std::min(wait, room);
            fds.clear();
            fds.push_back(pollfd{accept ? listen_ : -1, POLLIN, 0});
            for (auto& c : conns_) fds.push_back(pollfd{c->fd, Events(*c), 0});
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
            if (n > 0) {
                const std::size_t count = conns_.size();
                for (std::size_t i = 0; i < count; ++i) {
                    if (fds[i + 1].revents != 0) Step(*conns_[i], fds[i + 1].revents);
                }
                if (fds[0].revents != 0) Accept();
            }
            ReadWoken();
            ServeMain();
            Sweep();
        }
    }

private:
    std::int64_t Now() const { return platform::GetClock().MonotonicMs(); }
    void Note(const std::string& why) { refused_.Record("[Quillon]ReceiveThread:request refused: " + why); }
    void Dropped(const std::string& why) { dropped_.Record("[Quillon]ReceiveThread:connection closed: " + why); }

    short Events(const Connection& c) const {
        switch (c.phase) {
        case Phase::Handshake: return c.want;
        case Phase::Request: return c.waitingAt >= 0 ? 0 : (c.ssl ? c.want : POLLIN);
        case Phase::Reply: return c.ssl ? c.want : POLLOUT;
        case Phase::Drain: return POLLIN;
        default: return 0;  // read whole: nothing more is read
        }
    }

    static void Remove(std::deque<Connection*>& q, const Connection* c) {
        q.erase(std::remove(q.begin(), q.end(), c), q.end());
    }

    void Close(Connection& c) {
        Charge(c, 0);
        ReleaseReserve(c);
        Remove(roomWaiters_, &c);
        Remove(mainQueue_, &c);
        Remove(woken_, &c);
        // A command already handed over is still followed to its end.
        if (atMain_ == &c) atMain_ = nullptr;
        c.phase = Phase::Closed;
    }

    void Sweep() {
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const std::unique_ptr<Connection>& c) { return c->phase == Phase::Closed; }),
                     conns_.end());
    }

    // --- Admission: one rule. A connection that has sent anything, a byte
    // of a request or of a TLS handshake, keeps its place until its own
    // deadlines end it. A new connection that finds every place taken waits
    // in the kernel's back-log and is taken only when a place frees or a
    // connection gives way to it, the oldest first: one that has sent
    // nothing at all for kSilentGraceMs; one that has not begun a real
    // request kAdmitLimitMs after its admission, through whatever phases
    // (so a place is never held longer than that by a handshake, a head
    // and a wait for room one after the other); one whose reply is written
    // and only read off.

    // Whether the connection has sent anything; what waits in the kernel
    // counts as sent, and so does what TLS has already read of it: a hello
    // that came between the look at the kernel and the handshake's read
    // left nothing there to see.
    bool Begun(Connection& c) {
        if (!c.begun && (Unread(c) || (c.ssl != nullptr && BIO_number_read(SSL_get_rbio(c.ssl)) > 0))) c.begun = true;
        return c.begun;
    }

    // When the connection may give way to a new one (monotonic); -1 never.
    std::int64_t GivesWayAt(Connection& c) {
        switch (c.phase) {
        case Phase::Handshake:
        case Phase::Request:
            if (!Begun(c)) return c.opened + kSilentGraceMs;
            return c.real ? -1 : c.opened + kAdmitLimitMs;
        case Phase::Drain: return c.since;
        default: return -1;
        }
    }

    // The connection that gives way to a new one; nullptr when none may. In
    // *nextMs the time until one may, when one will.
    Connection* GivesWay(std::int64_t now, std::int64_t* nextMs = nullptr) {
        Connection* oldest = nullptr;
        std::int64_t next = -1;
        for (auto& c : conns_) {
            std::int64_t at = GivesWayAt(*c);
            if (at >= 0 && at <= now && CaughtUp(*c)) at = GivesWayAt(*c);
            if (at < 0) continue;
            if (at > now) {
                if (next < 0 || at < next) next = at;
                continue;
            }
            if (oldest == nullptr || c->opened < oldest->opened) oldest = c.get();
        }
        if (oldest == nullptr && next >= 0 && nextMs != nullptr) *nextMs = next - now;
        return oldest;
    }

    // The connection gives its place to a new one: one that has begun a
    // request hears why (408, or 503 while it waited for room), then what
    // it sent is read off and it is closed.
    void GiveWay(Connection& c, std::int64_t now) {
        const std::string age = Seconds(now - c.opened);
        if (c.phase == Phase::Drain) {
            Drain(c);
        } else if (!c.begun) {
            Dropped("one that had sent nothing for " + age + " gave way to a new one");
        } else if (c.phase == Phase::Handshake) {
            Note("the TLS handshake not done " + age + " after its admission: it gave way to a new one");
        } else {
            Note(std::string(c.waitingAt >= 0 ? "its body waited for room" : "the request head not complete") + " " +
                 age + " after its admission: it gave way to a new one");
            Reply(c, c.waitingAt >= 0 ? BusyReply() : RefusalReply(c.reader, true), 0);
        }
        if (c.phase != Phase::Closed) Close(c);
    }

    // Whether a new connection can be taken now; if not, in *nextMs when to
    // look again (the listening socket is not polled meanwhile).
    bool Room(std::int64_t now, std::int64_t* nextMs) {
        *nextMs = kMaxPollMs;
        return static_cast<int>(conns_.size()) < kMaxConnections || GivesWay(now, nextMs) != nullptr;
    }

    void Accept() {
        Sweep();  // the places of connections just closed are free
        for (;;) {
            const std::int64_t now = Now();
            if (static_cast<int>(conns_.size()) >= kMaxConnections) {
                Connection* gives = GivesWay(now);
                // No place: the new connection waits in the kernel's queue.
                if (gives == nullptr) return;
                GiveWay(*gives, now);
                Sweep();
            }
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                    Note("soap_accept not a valid socket");
                    platform::GetClock().SleepMs(kAcceptPauseMs);
                }
                return;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            // Its deadlines count from its accept, now: the give-way pass
            // before it may have caught other connections up (their TLS
            // handshakes among them) for seconds on a busy machine, and a
            // clock read before that pass would make a new connection old
            // at once, the first to give way as silent.
            c->opened = c->since = Now();
            // TLS or not is decided for each connection as it comes.
            if ((map_.get(regmap::SHRMEM_OCPP_MODE) & kTlsMode) != 0) {
                if (tls_ == nullptr) {
                    std::string why;
                    tls_ = LoadTls(&why);
                    if (tls_ == nullptr) {
                        Note("TLS selected: " + why);
                        continue;
                    }
                }
                c->ssl = SSL_new(tls_);
                if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) continue;
                c->phase = Phase::Handshake;
            }
            conns_.push_back(std::move(c));
        }
    }

    // --- Memory: one budget for all a connection holds, its request's body
    // and its answer. Each place has its own room of kPlaceRoom, so a small
    // request and its answer never wait; what is beyond it comes from the
    // shared room, given in the order it was asked for to each that fits.
    // The answer of the command in hand-over, at most kMaxReply, has a
    // reserve of its own: an answer that does not fit the shared room keeps
    // the reserve until it is written. While it is kept, a command is still
    // handed over, but its answer may be no longer than the room there is
    // (its place's own and what the shared room has free): readers that
    // never read hold memory, never the turn of the calls behind them.

    static std::size_t Beyond(std::size_t bytes) { return bytes > kPlaceRoom ? bytes - kPlaceRoom : 0; }

    // The connection now holds `bytes`: true when they fit (or shrink),
    // false when the shared room lacks what they need beyond it (nothing
    // changed then). `anyway` counts bytes already taken, fitting or not.
    bool Charge(Connection& c, std::size_t bytes, bool anyway = false) {
        const std::size_t need = Beyond(bytes);
        if (!anyway && need > c.shared && sharedUsed_ - c.shared + need > kSharedRoom) return false;
        const bool freed = need < c.shared;
        sharedUsed_ = sharedUsed_ - c.shared + need;
        c.shared = need;
        c.held = bytes;
        if (freed) Wake();
        return true;
    }

    // The longest answer the connection can hold now.
    std::size_t AnswerRoom(const Connection* c) const {
        if (!reserveTaken_) return kMaxReply;
        const std::size_t own = c != nullptr ? c->shared : 0;  // its body's room goes as it is answered
        return kPlaceRoom + (kSharedRoom - std::min(kSharedRoom, sharedUsed_ - own));
    }

    void ReleaseReserve(Connection& c) {
        if (!c.onReserve) return;
        c.onReserve = false;
        reserveTaken_ = false;
    }

    // The room the connection's body needs now: what its head announced,
    // or for a chunked body what has come and a step more.
    static std::size_t BodyRoom(const HttpRequestReader& r) {
        if (r.Chunked()) return std::min(kMaxRequestBody, r.request().body.size() + kChunkRoomStep);
        return r.BodyExpected();
    }

    // May the connection's body be read on? Once its head is known its body
    // needs its room; one that has none waits, unread.
    bool Placed(Connection& c) {
        if (!c.reader.HasHead()) return true;
        if (c.reader.state() != ReadState::More) {
            // Read whole, what it holds is counted (no more than a read
            // beyond its room: the place's own room covers it).
            Charge(c, std::max(c.held, c.reader.request().body.size()), true);
            c.real = true;
            return true;
        }
        const std::size_t need = BodyRoom(c.reader);
        if (need <= c.held || Charge(c, need)) {
            c.real = true;
            return true;
        }
        if (c.waitingAt < 0) {
            c.waitingAt = Now();
            roomWaiters_.push_back(&c);
        }
        return false;
    }

    // Room freed: the answer kept on the reserve moves to the shared room
    // once it fits there (the reserve is free for the next), then each
    // waiting body that now fits, in the order they asked.
    void Wake() {
        for (auto& c : conns_) {
            if (c->onReserve && Charge(*c, c->held)) ReleaseReserve(*c);
        }
        for (auto it = roomWaiters_.begin(); it != roomWaiters_.end();) {
            Connection& c = **it;
            if (!Charge(c, BodyRoom(c.reader))) {
                ++it;
                continue;
            }
            it = roomWaiters_.erase(it);
            c.real = true;
            c.waited += Now() - c.waitingAt;
            c.waitingAt = -1;
            woken_.push_back(&c);
        }
    }

    // Connections given their room: read now, since what TLS has already
    // taken from the kernel wakes no poll.
    void ReadWoken() {
        while (!woken_.empty()) {
            Connection& c = *woken_.front();
            woken_.pop_front();
            if (c.phase == Phase::Request && c.waitingAt < 0) Read(c);
        }
    }

    // --- Lateness: a connection is late for what its peer had not sent by
    // its deadline, never for what this loop had not read yet. A loop held
    // off the processor (a busy machine, a burst to serve) comes to a
    // deadline with bytes in the kernel that came long before it: whatever
    // judges a connection against a deadline reads them first, and judges
    // what it then holds. True when anything was taken (the connection may
    // have moved on: its request read whole, refused or ended).
    bool CaughtUp(Connection& c) {
        bool took = false;
        for (;;) {
            const Phase phase = c.phase;
            const std::uint64_t had = c.taken;
            if (phase == Phase::Handshake && Unread(c)) Handshake(c);
            else if (phase == Phase::Request && c.waitingAt < 0 && Unread(c)) Read(c);
            else return took;
            if (c.phase == phase && c.taken == had) return took;
            took = true;
        }
    }

    // The deadline by which the peer must have sent what the connection
    // waits for (its handshake, its head, its body at its pace); -1 when it
    // waits for nothing from the peer.
    static std::int64_t SendDeadline(const Connection& c) {
        if (c.phase == Phase::Handshake) return c.since + kHandshakeLimitMs;
        if (c.phase != Phase::Request || c.waitingAt >= 0) return -1;
        if (!c.reader.HasHead()) return c.since + kHeadLimitMs;
        // Its pace counts from the admission, so that a head sent late and a
        // body that stalls hold a place no longer than a partial head does.
        return c.opened + c.waited + BodyLimitMs(c.reader.request().body.size());
    }

    // --- Deadlines: every phase and every wait of a connection ends. The
    // connection's limits; the milliseconds to its next one.
    std::int64_t Expire(Connection& c, std::int64_t now) {
        const std::int64_t sendBy = SendDeadline(c);
        if (sendBy >= 0 && now >= sendBy && CaughtUp(c)) return Expire(c, now);
        std::int64_t end = 0;
        switch (c.phase) {
        case Phase::Handshake:
            end = sendBy;
            if (now >= end) {
                if (Begun(c)) Note("the TLS handshake not done within " + Seconds(kHandshakeLimitMs));
                else Dropped("no TLS handshake begun within " + Seconds(kHandshakeLimitMs));
                Close(c);
                return kMaxPollMs;
            }
            break;
        case Phase::Request:
            if (c.waitingAt >= 0) {
                end = c.headAt + kRoomWaitMs;
                if (now >= end) {
                    Note("no room for its body within " + Seconds(kRoomWaitMs) + ": 503 with Retry-After");
                    Reply(c, BusyReply(), kDrainMs);
                    return kReplyLimitMs;
                }
            } else if (!c.reader.HasHead()) {
                end = sendBy;
                if (now >= end) {
                    if (!Begun(c)) {
                        Dropped("nothing sent within " + Seconds(kHeadLimitMs));
                        Close(c);
                        return kMaxPollMs;
                    }
                    Note("the request head not complete within " + Seconds(kHeadLimitMs));
                    Reply(c, RefusalReply(c.reader, true), kDrainMs);
                    return kReplyLimitMs;
                }
            } else {
                const std::size_t arrived = c.reader.request().body.size();
                end = sendBy;
                if (now >= end) {
                    Note("the body fell behind: " + std::to_string(arrived) + " bytes in " +
                         Seconds(now - c.opened - c.waited) + " of its admission");
                    Reply(c, RefusalReply(c.reader, true), kDrainMs);
                    return kReplyLimitMs;
                }
            }
            break;
        case Phase::Waiting:
            end = c.readAt + kCommandWaitMs;
            if (now >= end) {
                Note("read whole, it waited " + Seconds(kCommandWaitMs) +
                     " for its turn with the main process: 503 with Retry-After");
                Remove(mainQueue_, &c);
                Reply(c, BusyReply(), kAfterReplyMs);
                return kReplyLimitMs;
            }
            break;
        case Phase::Reply:
            end = c.since + kReplyLimitMs;
            if (now >= end) {
                Dropped("its answer not taken within " + Seconds(kReplyLimitMs));
                Close(c);
                return kMaxPollMs;
            }
            break;
        case Phase::Drain:
            end = c.since + c.drainMs;
            if (now >= end) Close(c);
            break;
        case Phase::Serving:
        case Phase::Closed:
            return kMaxPollMs;
        }
        return end - now;
    }

    // One command at a time goes to the main process, in the order the
    // requests were read; the others wait, read whole. Its answer is made
    // within the room the connection can hold.
    void ServeMain() {
        std::string reply, why;
        if (begun_) server_.SetReplyBound(AnswerRoom(atMain_));
        if (begun_ && server_.Poll(&reply, &why)) {
            begun_ = false;
            if (!why.empty()) Note(why);
            if (atMain_ != nullptr) {
                Connection& c = *atMain_;
                atMain_ = nullptr;
                Reply(c, std::move(reply), kAfterReplyMs);
            }
        }
        while (!begun_ && !mainQueue_.empty() && !server_.Busy()) {
            Connection& c = *mainQueue_.front();
            mainQueue_.pop_front();
            reply.clear();
            server_.SetReplyBound(AnswerRoom(&c));
            if (server_.Begin(c.reader.TakeRequest(), c.readAt + kCommandWaitMs, &reply, &why)) {
                if (!why.empty()) Note(why);
                Reply(c, std::move(reply), kAfterReplyMs);
                continue;
            }
            begun_ = true;
            atMain_ = &c;
            c.phase = Phase::Serving;
        }
    }

    void Step(Connection& c, short revents) {
        // A connection that is not read now must not wake the loop for ever.
        if ((revents & (POLLERR | POLLNVAL)) != 0 || ((revents & POLLHUP) != 0 && Events(c) == 0)) {
            if (c.phase == Phase::Reply) Dropped("the peer went before its answer was written");
            Close(c);
            return;
        }
        switch (c.phase) {
        case Phase::Handshake: Handshake(c); break;
        case Phase::Request: Read(c); break;
        case Phase::Reply: Write(c); break;
        case Phase::Drain: Drain(c); break;
        default: break;
        }
    }

    void Handshake(Connection& c) {
        Begun(c);
        ClearTlsErrors();
        const auto wrote = BIO_number_written(SSL_get_wbio(c.ssl));
        const int r = SSL_accept(c.ssl);
        // The peer's part of the handshake counts from this side's flight,
        // which it answers: a loop held off the processor before it wrote
        // its flight does not spend the peer's time.
        if (BIO_number_written(SSL_get_wbio(c.ssl)) != wrote) c.since = Now();
        if (r == 1) {
            c.phase = Phase::Request;
            c.since = Now();
            c.want = POLLIN;
            // Bytes of the request may have come with the handshake.
            if (SSL_pending(c.ssl) > 0) woken_.push_back(&c);
            return;
        }
        switch (SSL_get_error(c.ssl, r)) {
        case SSL_ERROR_WANT_READ: c.want = POLLIN; return;
        case SSL_ERROR_WANT_WRITE: c.want = POLLOUT; return;
        default:
            // A plain request to the TLS server among them: none of it is read.
            if (c.begun) Note("the TLS handshake failed");
            else Dropped("closed by the peer before its TLS handshake");
            Close(c);
        }
    }

    void Read(Connection& c) {
        for (;;) {
            if (!Placed(c)) return;
            const long n = ReadSome(c, buf_, sizeof buf_);
            if (n == -1) return;
            if (n == -2) {
                if (c.begun) Note("the connection failed within the request");
                Close(c);
                return;
            }
            if (n == 0) {
                if (!c.begun) {
                    // Gone without a word: there is nothing to answer.
                    Close(c);
                    return;
                }
                // The peer has ended its side within the request.
                Note(c.reader.HasHead() ? "the body ended before its length was reached" : "the request ended inside its head");
                Reply(c, RefusalReply(c.reader, false), 0);
                return;
            }
            c.begun = true;
            c.taken += static_cast<std::uint64_t>(n);
            const bool head = c.reader.HasHead();
            c.reader.Feed(buf_, static_cast<std::size_t>(n));
            if (!head && c.reader.HasHead()) c.headAt = Now();
            if (c.reader.state() != ReadState::More) break;
            // Plain sockets are read again once poll says so; what TLS has
            // decrypted already is read now.
            if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
                Placed(c);
                return;
            }
        }
        if (c.reader.state() == ReadState::Done) {
            Placed(c);
            std::string why;
            std::string refusal = server_.Check(c.reader.request(), &why);
            if (!refusal.empty()) {
                Note(why);
                Reply(c, std::move(refusal), kAfterReplyMs);
                return;
            }
            c.phase = Phase::Waiting;
            c.readAt = Now();
            mainQueue_.push_back(&c);
            return;
        }
        Note(c.reader.why());
        // A refused body may still be on its way: its sender is to see why.
        Reply(c, RefusalReply(c.reader, false), kDrainMs);
    }

    // The connection's answer: its request's memory goes now, its answer's
    // is counted instead; one beyond the shared room holds the reserve.
    void Reply(Connection& c, std::string reply, std::int64_t drainMs) {
        c.reader = HttpRequestReader{};
        Remove(roomWaiters_, &c);
        c.waitingAt = -1;
        Charge(c, 0);
        if (!Charge(c, reply.size())) {
            if (reserveTaken_) {
                // Made within the room there was: cannot happen, and if it
                // did it would still be counted.
                Charge(c, reply.size(), true);
            } else {
                c.onReserve = reserveTaken_ = true;
                c.held = reply.size();
            }
        }
        c.reply = std::move(reply);
        c.sent = 0;
        c.drainMs = drainMs;
        c.phase = Phase::Reply;
        c.since = Now();
        c.want = POLLOUT;
        Write(c);
    }

    void Write(Connection& c) {
        while (c.sent < c.reply.size()) {
            const long n = WriteSome(c, c.reply.data() + c.sent, std::min(kPiece, c.reply.size() - c.sent));
            if (n == -1) return;
            if (n == -2) {
                Dropped("the peer went before its answer was written");
                Close(c);
                return;
            }
            c.sent += static_cast<std::size_t>(n);
        }
        c.reply = std::string();
        if (c.ssl != nullptr) {
            ClearTlsErrors();
            SSL_shutdown(c.ssl);
        }
        ::shutdown(c.fd, SHUT_WR);
        // What the peer still sends is read off before the close: a socket
        // closed with unread bytes is reset, and the reset can overtake the
        // reply on its way to the peer.
        c.phase = Phase::Drain;
        c.since = Now();
        c.want = POLLIN;
        Charge(c, 0);
        ReleaseReserve(c);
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
    common::RepeatLog refused_;
    common::RepeatLog dropped_;
    std::vector<std::unique_ptr<Connection>> conns_;
    std::size_t sharedUsed_ = 0;       // of the shared room
    bool reserveTaken_ = false;        // by an answer beyond the shared room
    std::deque<Connection*> roomWaiters_;
    std::deque<Connection*> woken_;
    std::deque<Connection*> mainQueue_;  // read whole, for the main process
    Connection* atMain_ = nullptr;       // its command in hand-over
    bool begun_ = false;                 // a command in hand-over, its connection there or gone
    char buf_[kPiece];
};

}  // namespace

bool RunServer(regmap::RegisterMap map, int port) {
    platform::Clock& clock = platform::GetClock();
    // A peer gone while its reply is written must not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    // Large buffers (bodies, answers) are mapped on their own and given back
    // whole when freed: the allocator never raises this bound after a large
    // buffer is freed, so freed bodies do not stay in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    // A command offered by a server before this one waits for no one.
    WithdrawOffered(map);
    SSL_CTX* tls = nullptr;
    if ((map.get(regmap::SHRMEM_OCPP_MODE) & kTlsMode) != 0) {
        std::string why;
        tls = LoadTls(&why);
        if (tls == nullptr) {
            ReceiveLog(why);
            return false;
        }
    }
    common::RepeatLog bindLog;
    int fd;
    while ((fd = Listen(port)) < 0) {
        bindLog.Record("[Quillon]ReceiveThread:Bind port NG");
        common::FlushRepeatLogs();
        clock.SleepMs(kBindPauseMs);
    }
    ServerLoop loop(map, fd, tls);
    loop.Run();
}

}  // namespace ocpps
