// Quillon's SOAP server: the charge-point service of OCPP 1.5 on port 8080,
// path "/ChargeBox/OCPP15", run in its own process forked after the accepted
// BootNotification. Each request is decoded whole (envelope and input ended)
// before anything is stored; its fields then go to the command area, the
// main process executes the command, and the answer goes back with a reply
// header built here: RelatesTo the request's MessageID, Action
// "/<Operation>Response", no MessageID, no ns1:chargeBoxIdentity, the rest
// as received. The server never waits for the main process: while one
// command is in hand-over, the other connections are read and answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "command_area.h"
#include "http_request.h"
#include "regmap.h"
#include "soapChargePointServiceSoapService.h"

namespace ocpps {

inline constexpr int kServerPort = 8080;
inline constexpr const char* kServerPath = "/ChargeBox/OCPP15";
// The server's key and certificate, PEM, readable by root alone.
inline constexpr const char* kServerKeyCertFile = "/Storage/[OCPP15S]ServerKeyCert.pem";
// A request read whole is answered within this time of being read: its
// command is handed to the main process when the one before is done, and
// one the main process has not claimed by then is withdrawn (a fault), one
// that never reached it is refused with 503 and Retry-After. A command the
// main process claimed is waited for as long again before the answer says
// its outcome is not known.
inline constexpr std::int64_t kCommandWaitMs = 50000;
// The deadlines of a connection, each from the start of its phase, so that
// no client holds a place for long: the TLS handshake from the connection,
// or from this side's latest flight of it, which the peer answers;
// the request's head from the connection (with TLS, from the handshake's
// end); its body from the connection, kBodyLimitMs and a second more for
// each kBodyRate bytes of it that have come (a body that keeps that pace
// goes on, one that trickles is cut off; time spent waiting for room does
// not count, and the wait itself ends kRoomWaitMs after the head with 503); the
// answer taken by the peer from its first byte. A head or body past its
// deadline gets 408, a handshake past its deadline is closed.
inline constexpr std::int64_t kHandshakeLimitMs = 5000;
inline constexpr std::int64_t kHeadLimitMs = 5000;
inline constexpr std::int64_t kBodyLimitMs = 5000;
inline constexpr std::uint64_t kBodyRate = 64 * 1024;
inline constexpr std::int64_t kRoomWaitMs = 15000;
inline constexpr std::int64_t kReplyLimitMs = 10000;
constexpr std::int64_t BodyLimitMs(std::size_t arrived) {
    return kBodyLimitMs + static_cast<std::int64_t>(static_cast<std::uint64_t>(arrived) * 1000 / kBodyRate);
}
// Connections served side by side: the places. A connection that has sent
// anything (a byte of its request or of its TLS handshake) keeps its place
// until its deadlines end it; when all are taken, a new connection waits in
// the kernel's back-log and is taken when a place frees, or when a
// connection gives way to it, the oldest first: one that has sent nothing
// at all for kSilentGraceMs, or one that has not begun a real request
// (its head read and its body given room) kAdmitLimitMs after its
// admission, whatever it went through meanwhile (a TLS handshake, a
// partial head, a wait for room), or one whose answer or refusal is
// written and only read off. So clients that never begin a request hold
// the places for kAdmitLimitMs each when others want them: taking them all
// over needs kMaxConnections new ones every kAdmitLimitMs.
inline constexpr int kMaxConnections = 64;
inline constexpr int kBackLog = 100;
inline constexpr std::int64_t kSilentGraceMs = 1000;
inline constexpr std::int64_t kAdmitLimitMs = 5000;
// One budget for all the connections hold, request bodies and answers
// alike: each place has its own room, so a small request and its answer
// never wait for memory; what is beyond it comes from the shared room, in
// the order it was asked for to each that fits. A body that finds no room
// is not read (its bytes stay in the kernel) until it has it. The answer of
// the command in hand-over has a reserve of kMaxReply besides.
inline constexpr std::size_t kPlaceRoom = 64 * 1024;
inline constexpr std::size_t kSharedRoom = 20 * 1024 * 1024;
// An answer longer than this is not sent: a Receiver fault says so. The
// longest a station gives is a few kilobytes (the whole configuration
// table); only a GetConfiguration of very many unknown keys, each given
// back, comes near it.
inline constexpr std::size_t kMaxReply = 1024 * 1024;
// What a 503 tells the central system to wait before it tries again.
inline constexpr int kRetryAfterS = 10;

class ChargePointServer : public ChargePointServiceSoapService {
public:
    explicit ChargePointServer(regmap::RegisterMap map, std::int64_t waitMs = kCommandWaitMs);

    // The reply (HTTP head and body) to one request read whole, its command
    // handed over and waited for on the station clock. Every request is
    // answered: what the runtime cannot take (not XML, cut short, a document
    // type, an unknown operation, invalid values) with a SOAP 1.2 Sender
    // fault and HTTP 400, a SOAP 1.1 envelope with the VersionMismatch fault
    // and the Upgrade header SOAP 1.2 prescribes, a body over the bound with
    // HTTP 413. A request refused is named in *refused, in the server's own
    // words (empty for a request taken).
    std::string Answer(const HttpRequest& request, std::string* refused = nullptr);
    // The reply to a request given as the whole of its bytes (the stream
    // ends after them): read, then answered as Answer does.
    std::string Serve(const std::string& raw);

    // The steps of Answer, for a loop that serves many connections:
    // Check refuses what needs no command (method, path, XML, SOAP version):
    // the reply, or empty for a request to go on with. Begin decodes the
    // request (its body is let go once decoded) and hands its command over,
    // to be claimed by `deadlineMs` (monotonic): true when the reply is
    // already there (a fault), false while the command is in hand-over.
    // Poll follows the hand-over: true once the reply is there. Busy: a
    // command is in hand-over, this one's or one claimed for a request
    // given up; no other may be begun.
    std::string Check(const HttpRequest& request, std::string* refused);
    bool Begin(HttpRequest request, std::int64_t deadlineMs, std::string* reply, std::string* refused);
    bool Poll(std::string* reply, std::string* refused);
    bool Busy() const;
    // The longest answer the next Begin or Poll may write, at most
    // kMaxReply (the default): a longer one is not written and a Receiver
    // fault says so.
    void SetReplyBound(std::size_t bytes);

    // One request at a time: the server is never copied for a thread.
    ChargePointServiceSoapService* copy() override { return nullptr; }

    int UnlockConnector(ns1__UnlockConnectorRequest*, ns1__UnlockConnectorResponse&) override;
    int Reset(ns1__ResetRequest*, ns1__ResetResponse&) override;
    int ChangeAvailability(ns1__ChangeAvailabilityRequest*, ns1__ChangeAvailabilityResponse&) override;
    int GetDiagnostics(ns1__GetDiagnosticsRequest*, ns1__GetDiagnosticsResponse&) override;
    int ClearCache(ns1__ClearCacheRequest*, ns1__ClearCacheResponse&) override;
    int UpdateFirmware(ns1__UpdateFirmwareRequest*, ns1__UpdateFirmwareResponse&) override;
    int ChangeConfiguration(ns1__ChangeConfigurationRequest*, ns1__ChangeConfigurationResponse&) override;
    int RemoteStartTransaction(ns1__RemoteStartTransactionRequest*, ns1__RemoteStartTransactionResponse&) override;
    int RemoteStopTransaction(ns1__RemoteStopTransactionRequest*, ns1__RemoteStopTransactionResponse&) override;
    int CancelReservation(ns1__CancelReservationRequest*, ns1__CancelReservationResponse&) override;
    int DataTransfer(ns1__DataTransferRequest*, ns1__DataTransferResponse&) override;
    int GetConfiguration(ns1__GetConfigurationRequest*, ns1__GetConfigurationResponse&) override;
    int GetLocalListVersion(ns1__GetLocalListVersionRequest*, ns1__GetLocalListVersionResponse&) override;
    int ReserveNow(ns1__ReserveNowRequest*, ns1__ReserveNowResponse&) override;
    int SendLocalList(ns1__SendLocalListRequest*, ns1__SendLocalListResponse&) override;

private:
    // The command in hand-over and how its answer is made once executed.
    struct Pending {
        bool active = false;
        Command command{};
        std::string operation;
        std::int64_t deadlineMs = 0;
        std::function<int()> answer;    // fills the response and writes it
        std::function<void()> withdrawn;  // undoes what was prepared for it
    };

    // The runtime's part: decode, dispatch, reply or the fault a handler
    // raised, over the context's streams.
    int ServeRequest();
    // A handler's own SOAP fault (Sender: the request; Receiver: the station).
    int Fault(bool sender, const std::string& why);
    int Refuse(const std::string& why);
    bool Fits(const std::string& text, regmap::Text slot, const char* field);
    // Offers the stored command to the main process; `answer` runs once it
    // is executed.
    int Defer(Command c, const char* operation, std::function<int()> answer,
              std::function<void()> withdrawn = nullptr);
    // Writes the response of an executed command with its reply header.
    template <class Response>
    int Respond(Response& response, const char* tag);
    // The reply written so far (or a fault in its stead), and the request's
    // runtime data let go.
    std::string Finish(int result, std::string* refused);

    regmap::RegisterMap map_;
    std::int64_t waitMs_;
    bool ownFault_ = false;  // the fault of the request at hand is a handler's
    Pending pending_;
    std::string out_;        // the reply being written
    std::size_t replyBound_ = kMaxReply;
};

// The reply to a request that was not read whole: 413 over the bound, 400
// for what is not HTTP or ended early, 408 when its time ran out.
std::string RefusalReply(const HttpRequestReader& reader, bool timedOut);
// The reply to a request read whole that could not reach the main process
// in time: 503 with Retry-After.
std::string BusyReply();

// The server process's life: TLS set up when byte 514 selects it, bind
// (retried after a pause), then accept and serve many connections at once:
// byte 514 read again for each (TLS or plain), its request read within its
// time limit and size bound, the commands handed to the main process one at
// a time while the others are read and answered, the connection closed.
// Returns only when TLS cannot be set up at start (false, with the reason
// logged).
bool RunServer(regmap::RegisterMap map, int port = kServerPort);

}  // namespace ocpps
