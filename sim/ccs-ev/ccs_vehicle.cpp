/*
 * Plays the vehicle's side of a DIN 70121 charging session over a V2gChannel, checks what the
 * station answers, and can misbehave at configured points. Run starts RunSequence, which makes the
 * handshake and then puts the requests in protocol order through Ask. Ask applies whatever
 * misbehaviour is due, and Exchange builds the request in req_, sends it, decodes the answer into
 * res_ and checks it. res_ holds one answer at a time, so a step must read its results before the
 * next request. sessionId_, skipPending_ and the one-shot flags carry state from one request to
 * the next.
 */
#include "ccs_vehicle.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "appHand_DataDeserialization.h"
#include "appHand_dataSerialization.h"
#include "appHand_dataTypes.h"
#include "clock.h"
#include "din_binding.h"

namespace evsim {
namespace {

// Length of the V2GTP header that Frame writes and Unframe checks: two version bytes, two of
// payload type, four of body length. The EXI coders are given it as their start offset, so the
// body lands behind room for the header.
constexpr std::uint32_t kHeader = 8;
constexpr std::uint16_t kPayloadExi = 0x8001;
constexpr char kDinNamespace[] = "urn:din:70121:2012:MsgDef";
constexpr std::uint8_t kDinSchemaId = 1;

// DIN unitSymbolType.
constexpr std::int32_t kUnitS = 2, kUnitA = 3, kUnitV = 5, kUnitW = 7, kUnitWh = 9;
// DIN responseCodeType.
constexpr std::int32_t kOk = 0, kOkNewSession = 1, kFailedSequence = 5, kFailedUnknownSession = 7;
// Lies outside the real codes, which start at 0, so CheckCommon can tell "the usual success" from
// a code asked for by number.
constexpr std::int32_t kExpectOk = -1;  // the success code of the message
constexpr std::int32_t kExternalPayment = 1;
constexpr std::int32_t kDcExtended = 3;
// DIN EVSEProcessingType.
constexpr std::int32_t kFinished = 0;
constexpr std::int32_t kEvseEmergencyShutdown = 5;  // DC_EVSEStatusCodeType

struct MsgInfo {
    Msg msg;
    const char* name;
    // For PreCharge, pair 14, the request is bit 28 and the response bit 29. Encode sets the even
    // bit, ReceiveAndDecode expects the odd one.
    int pair;         // request at body bit 2 * pair, its response one bit up
    bool anyOrder;    // DIN lets it follow any request
};

// The handshake has its own schema and no place in the DIN body, hence pair -1. It must never
// reach Encode, where the pair becomes a shift count. It also stands first because Info falls back
// to the first entry.
constexpr MsgInfo kMsgs[] = {
    {Msg::SupportedAppProtocol, "supportedAppProtocol", -1, false},
    {Msg::SessionSetup, "SessionSetup", 0, false},
    {Msg::ServiceDiscovery, "ServiceDiscovery", 1, false},
    {Msg::ServicePaymentSelection, "ServicePaymentSelection", 3, false},
    {Msg::ContractAuthentication, "ContractAuthentication", 5, false},
    {Msg::ChargeParameterDiscovery, "ChargeParameterDiscovery", 6, false},
    {Msg::CableCheck, "CableCheck", 13, false},
    {Msg::PreCharge, "PreCharge", 14, false},
    {Msg::PowerDelivery, "PowerDelivery", 7, false},  // its start follows PreCharge only
    {Msg::CurrentDemand, "CurrentDemand", 15, false},
    {Msg::WeldingDetection, "WeldingDetection", 16, true},
    {Msg::SessionStop, "SessionStop", 10, true},
};

// A value missing from the table, Msg::None among them, yields the handshake's entry and its pair
// of -1. MsgName therefore tests for None itself, and callers that use the pair must pass a real
// DIN message.
const MsgInfo& Info(Msg m) {
    for (const MsgInfo& i : kMsgs)
        if (i.msg == m) return i;
    return kMsgs[0];
}

// The position in the table is the code on the wire, so the order must not change: index 5 is
// FAILED_SequenceError and index 7 FAILED_UnknownSession, matching kFailedSequence and
// kFailedUnknownSession.
const char* const kResponseCodes[] = {
    "OK", "OK_NewSessionEstablished", "OK_OldSessionJoined", "OK_CertificateExpiresSoon", "FAILED",
    "FAILED_SequenceError", "FAILED_ServiceIDInvalid", "FAILED_UnknownSession", "FAILED_ServiceSelectionInvalid",
    "FAILED_PaymentSelectionInvalid", "FAILED_CertificateExpired", "FAILED_SignatureError",
    "FAILED_NoCertificateAvailable", "FAILED_CertChainError", "FAILED_ChallengeInvalid", "FAILED_ContractCanceled",
    "FAILED_WrongChargeParameter", "FAILED_PowerDeliveryNotApplied", "FAILED_TariffSelectionInvalid",
    "FAILED_ChargingProfileInvalid", "FAILED_EVSEPresentVoltageToLow", "FAILED_MeteringSignatureNotValid",
    "FAILED_WrongEnergyTransferType",
};

// Indexed by the status code as received. CheckDcStatus tests the same numbers directly, so
// entries 2, 3, 5 and 6 must stay the ones that end a charge.
const char* const kEvseStatusCodes[] = {
    "EVSE_NotReady", "EVSE_Ready", "EVSE_Shutdown", "EVSE_UtilityInterruptEvent", "EVSE_IsolationMonitoringActive",
    "EVSE_EmergencyShutdown", "EVSE_Malfunction",
};

std::string StatusCodeName(std::int32_t code) {
    // The code comes from the station and may be anything, so it is held against the table's size
    // before it is used as an index; a negative or too large one is printed as a number.
    if (code >= 0 && code < static_cast<std::int32_t>(sizeof kEvseStatusCodes / sizeof kEvseStatusCodes[0]))
        return kEvseStatusCodes[code];
    return "status code " + std::to_string(code);
}

// Puts the V2GTP header before an EXI body. The length counts the body alone and goes out with its
// highest byte first: a body of 300 bytes (0x012C) gives 00 00 01 2C in a message of 308 bytes.
Bytes Frame(const std::uint8_t* exi, std::uint32_t n) {
    Bytes m(kHeader + n);
    m[0] = 0x01;
    m[1] = 0xFE;
    m[2] = kPayloadExi >> 8;
    m[3] = kPayloadExi & 0xFF;
    for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::memcpy(m.data() + kHeader, exi, n);
    return m;
}

// The EXI body of a framed message from the station, or false.
// The wall clock as seconds and milliseconds, for lines a test lines up
// with its own samples.
std::string WallText() {
    timespec now{};
    // The realtime clock serves only for printed times. Durations and limits are measured with the
    // monotonic clock, which does not jump when the wall clock is set.
    clock_gettime(CLOCK_REALTIME, &now);
    char at[32];
    std::snprintf(at, sizeof at, "%lld.%03ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000);
    return at;
}

// Accepts a message only when its length field matches the bytes received exactly; a short or
// overlong one is refused, not trimmed. The output length is written only on success.
bool Unframe(const Bytes& m, std::uint32_t* exiLen) {
    if (m.size() < kHeader || m[0] != 0x01 || m[1] != 0xFE || m[2] != (kPayloadExi >> 8) ||
        m[3] != (kPayloadExi & 0xFF))
        return false;
    std::uint32_t n = static_cast<std::uint32_t>(m[4]) << 24 | static_cast<std::uint32_t>(m[5]) << 16 |
                      static_cast<std::uint32_t>(m[6]) << 8 | m[7];
    // Added in 64 bits, since a length field near the 32-bit limit would wrap to a small sum.
    if (static_cast<std::uint64_t>(n) + kHeader != m.size()) return false;
    *exiLen = n;
    return true;
}

// A quantity is value times ten to the power of the multiplier, so 400.0 V goes out as 4000 with
// multiplier -1. The value has 16 bits, which limits tenths to 3276.7; callers scale before they
// cast. isUsed marks the unit as present, the bit the checks on the station's answers look at too.
void Physical(PhysicalValueType* v, std::int8_t multiplier, std::int32_t unit, std::int16_t value) {
    v->Multiplier = multiplier;
    v->Unit = unit;
    v->Value = value;
    v->isUsed = 1;
}

// The inverse of Physical: 4000 with multiplier -1 gives 400. At most one of the two loops runs,
// and with multiplier 0 neither does. The unit is ignored here, so callers compare it separately.
double Value(const PhysicalValueType& v) {
    double x = v.Value;
    for (int i = 0; i < v.Multiplier; ++i) x *= 10;
    for (int i = 0; i > v.Multiplier; --i) x /= 10;
    return x;
}

std::string Num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

std::string Hex(const std::uint8_t* b, std::size_t n) {
    std::string s;
    char x[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(x, sizeof x, "%02x", b[i]);
        s += x;
    }
    return s;
}

// Microseconds on the steady clock for the exchange timings. Only the difference between two
// readings means anything.
std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const char* MsgName(Msg m) { return m == Msg::None ? "none" : Info(m).name; }

// Takes the name with or without "Req", so "PreCharge" and "PreChargeReq" both match. "none" is
// not in the table and is refused, and the output is left untouched when nothing matches.
bool ParseMsg(const std::string& text, Msg* m) {
    for (const MsgInfo& i : kMsgs) {
        std::string name = i.name;
        if (text == name || text == name + "Req") {
            *m = i.msg;
            return true;
        }
    }
    return false;
}

std::string ResponseCodeName(std::int32_t code) {
    if (code >= 0 && code < static_cast<std::int32_t>(sizeof kResponseCodes / sizeof kResponseCodes[0]))
        return kResponseCodes[code];
    return "response code " + std::to_string(code);
}

// A DIN document with its records.
struct CcsVehicle::Doc {
    // The store holds the records of the message bodies, while the document's Body.isUsed says
    // which of them is the message. Filling a record alone therefore sends nothing until Encode
    // sets its bit.
    std::unique_ptr<DinMessageStore> store = std::make_unique<DinMessageStore>();
    EXIDocumentType doc{};
    std::unique_ptr<DinService> service = std::make_unique<DinService>();

    // Attaches the store to the document and the document to the service. For a request it runs
    // before the fill, and the fill before Encode; Decode calls it on its own before reading an
    // answer.
    void Clear() {
        dinInitDocument(&doc, store.get());
        dinInitService(service.get(), &doc);
    }
    // Turns the filled store into a framed message. The session ID goes into every header at its
    // full 8 bytes, in SessionSetup too, before the station has issued one. Exactly one body bit
    // is set, so the message has one body whatever else the store holds. On failure the output is
    // not written.
    bool Encode(int bodyBit, const std::uint8_t* sessionId, Bytes* out) {
        std::memcpy(store->header.SessionID.bytes, sessionId, 8);
        store->header.SessionID.bytesLen = 8;
        doc.V2G_Message.Body.isUsed = std::uint64_t{1} << bodyBit;
        std::uint8_t buf[512];
        std::uint32_t len = 0;
        if (dinSerializeMessage(service.get(), buf, sizeof buf, kHeader, &len) != 0) return false;
        *out = Frame(buf + kHeader, len);
        return true;
    }
    // The header is checked first because the decoder needs the body length that Unframe delivers.
    // A bad header and an unreadable body both come back as false, and the caller prints the raw
    // bytes.
    bool Decode(Bytes& m) {
        Clear();
        std::uint32_t n = 0;
        return Unframe(m, &n) && dinDeserializeMessage(service.get(), m.data(), n, kHeader) == 0;
    }
};

// soc_ starts from the configured state of charge and is then counted up by the charge loop, so
// later requests report soc_ and not the configuration's value.
CcsVehicle::CcsVehicle(CcsEvConfig config, V2gChannel* channel, Printer print)
    : config_(config), channel_(channel), print_(std::move(print)), req_(std::make_unique<Doc>()),
      res_(std::make_unique<Doc>()), soc_(config.soc) {}

// Defined here because Doc is complete only in this file, and deleting req_ and res_ needs the
// complete type.
CcsVehicle::~CcsVehicle() = default;

// Keeps the first reason only, since later failures tend to follow from it, but prints each one.
// It always returns false so that a check can end with "return Fail(...)".
bool CcsVehicle::Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    Print("CcsEv: FAIL " + why);
    return false;
}

// A false from RunSequence has two meanings: a check failed, or the station stopped the charge and
// the vehicle is configured to obey. Only the second goes on to StopAfterStation and can still
// succeed. The one-shot flags and soc_ are not reset here, so a second run on the same object
// would not repeat its misbehaviour.
bool CcsVehicle::Run() {
    failure_.clear();
    if (RunSequence()) return true;
    return stoppedByStation_ && StopAfterStation();
}

// Returns false to unwind the steps as a failure would, but leaves failure_ empty;
// stoppedByStation_ is what lets Run tell the two apart. `answering` is true when the station
// announced the stop in a message, and false when it fell silent or closed. Only the first call
// counts.
bool CcsVehicle::StationStops(const std::string& why, bool answering) {
    if (stoppedByStation_) return false;
    stoppedByStation_ = true;
    stationAnswers_ = answering;
    Print("CcsEv: " + why + " at " + std::to_string(platform::GetClock().MonotonicMs()) + " ms: the charge stops");
    return false;
}

// The vehicle has stopped taking energy; a station that still answers is
// told so and the session ends, whatever the answers say.
bool CcsVehicle::StopAfterStation() {
    // After silence or a close there is nobody to tell, so the two messages are sent only when the
    // stop was announced in an answer.
    if (stationAnswers_) {
        auto stop = [this](DinMessageStore& s) {
            auto& q = s.powerDeliveryReq;
            q.ReadyToChargeState = 0;
            q.isUsed = 0x2;
            FillStatus(s, static_cast<int>(Msg::PowerDelivery));
            s.dcEVPowerDeliveryParameter.BulkChargingComplete = 0;
            s.dcEVPowerDeliveryParameter.ChargingComplete = 1;
            s.dcEVPowerDeliveryParameter.isUsed = 0x1;
        };
        // These go straight to the channel and not through Exchange, because Exchange would fail
        // the run on a response code or status that a stopping station may well give. A refused
        // send or a missing answer ends the loop without counting as a failure.
        for (Msg m : {Msg::PowerDelivery, Msg::SessionStop}) {
            req_->Clear();
            if (m == Msg::PowerDelivery) stop(*req_->store);
            Bytes request, answer;
            if (!req_->Encode(2 * Info(m).pair, sessionId_.data(), &request) || !channel_->Send(request, 0)) break;
            const bool answered = channel_->Receive(&answer, config_.answerTimeoutMs) == V2gChannel::Rx::Message;
            Print(std::string("CcsEv: ") + MsgName(m) + "Req after the stop " + (answered ? "answered" : "unanswered"));
            if (!answered) break;
        }
    }
    channel_->Drop(false);
    ended_ = true;
    Print("CcsEv: session ended after the station's stop");
    return true;
}

// Offers a single protocol, DIN 2.0 under schema ID 1, so the only good answer is full agreement
// on that ID. The message belongs to the appHand schema and has its own serializer, which is why
// it is built here and not in req_.
bool CcsVehicle::Handshake() {
    auto req = std::make_unique<AnonType_supportedAppProtocolReq>();
    init_AnonType_supportedAppProtocolReq(req.get());
    AppProtocolType& e = req->AppProtocol[req->arrayLen++];
    init_AppProtocolType(&e);
    // The field has a counted length and no terminating zero: charactersLen ends at 25, the length
    // of the namespace.
    for (const char* c = kDinNamespace; *c; ++c)
        e.ProtocolNamespace.characters[e.ProtocolNamespace.charactersLen++] = static_cast<unsigned char>(*c);
    e.VersionNumberMajor = 2;
    e.VersionNumberMinor = 0;
    e.SchemaID = kDinSchemaId;
    e.Priority = 1;
    EXIDocumentType_appHand doc{req.get(), nullptr, kAppHandReqPresent};
    auto service = std::make_unique<appHandService>();
    std::uint8_t bytes[64];
    std::uint32_t chars[64];
    std::uint8_t buf[512] = {};
    std::uint32_t len = 0;
    init_appHandSerializer(service.get(), sizeof bytes, bytes, 0, 64, chars, 0, sizeof buf, kHeader);
    if (serialize_appHand(service.get(), buf, &len, &doc) != 0) return Fail("supportedAppProtocolReq does not encode");
    Bytes message = Frame(buf + kHeader, len);
    // The handshake does not pass through Ask, so a split configured for one message never reaches
    // it; only splitAll does.
    if (!SendAndDecode(Msg::SupportedAppProtocol, message, config_.splitAll ? config_.splitAt : 0)) return false;
    return true;
}

// Sends the request and reads the answer; the handshake's answer is decoded
// here, every other into res_.
bool CcsVehicle::SendAndDecode(Msg m, const Bytes& request, std::size_t splitAt) {
    // With benchExchanges above 0 each CurrentDemand sent through here is timed, the ordinary ones
    // as well as the extra ones. The time runs from before the send until the answer is decoded,
    // and a request without a decodable answer leaves no sample.
    const bool timed = m == Msg::CurrentDemand && config_.benchExchanges > 0;
    std::int64_t t0 = timed ? NowUs() : 0;
    // With closeIsEnd a refused send is read on: the station's close may be on its way.
    if (!channel_->Send(request, splitAt) && !config_.closeIsEnd)
        return Fail(std::string("the connection refused ") + MsgName(m) + "Req");
    if (!ReceiveAndDecode(m)) return false;
    if (timed) benchUs_.push_back(NowUs() - t0);
    return true;
}

// Reads one message and decodes it as the answer to m. How silence or a close is taken depends on
// the configuration, and a false result may mean a failure, an obeyed stop or an accepted close;
// stoppedByStation_ and closedByStation_ tell which.
bool CcsVehicle::ReceiveAndDecode(Msg m) {
    Bytes answer;
    switch (channel_->Receive(&answer, config_.answerTimeoutMs)) {
    case V2gChannel::Rx::Closed:
        ended_ = true;
        // Asked before closeIsEnd, so when both are set the close counts as the station's stop and
        // Run finishes through StopAfterStation.
        if (config_.stopWhenTold)
            return StationStops(std::string("the station closed the connection instead of answering ") + MsgName(m) + "Req",
                                false);
        if (config_.closeIsEnd) {
            // Lets Ask report this false as Ended and not as Failed, so the sequence finishes with
            // success.
            closedByStation_ = true;
            Print(std::string("CcsEv: the station closed the connection instead of answering ") + MsgName(m) +
                  "Req, at " + WallText());
            return false;
        }
        return Fail(std::string("the station closed the connection instead of answering ") + MsgName(m) + "Req");
    case V2gChannel::Rx::TimedOut:
        // Silence is excused only by stopWhenTold. closeIsEnd covers a closed connection, and a
        // station that merely stops answering still fails the run.
        if (config_.stopWhenTold)
            return StationStops(std::string("no answer to ") + MsgName(m) + "Req within " +
                                    std::to_string(config_.answerTimeoutMs) + " ms",
                                false);
        return Fail(std::string("no answer to ") + MsgName(m) + "Req within " +
                    std::to_string(config_.answerTimeoutMs) + " ms");
    case V2gChannel::Rx::Message: break;
    }
    if (m == Msg::SupportedAppProtocol) {
        std::uint32_t n = 0;
        if (!Unframe(answer, &n)) return Fail("the handshake answer has no valid V2GTP header");
        auto service = std::make_unique<appHandService>();
        std::uint8_t bytes[64];
        std::uint32_t chars[64];
        AnonType_supportedAppProtocolRes res{};
        EXIDocumentType_appHand doc{};
        init_EXIDocumentType_appHand(&doc);
        // The decoder writes into the record the document points at, so the pointer is set after
        // the document's init and before decoding.
        doc.supportedAppProtocolRes = &res;
        init_appHandDeserializer(service.get(), sizeof bytes, bytes, 0, 64, chars, 0, kHeader);
        if (deserialize_appHand(service.get(), answer.data(), static_cast<std::uint16_t>(n), &doc) != 0 ||
            !(service->exiDocument.isUsed & kAppHandResPresent))
            return Fail("the handshake answer is no supportedAppProtocolRes: " + Hex(answer.data(), answer.size()));
        static const char* const kNames[] = {"OK_SuccessfulNegotiation", "OK_SuccessfulNegotiationWithMinorDeviation",
                                             "Failed_NoNegotiation"};
        std::string code = res.ResponseCode < 3 ? kNames[res.ResponseCode] : std::to_string(res.ResponseCode);
        std::string schema = (res.isUsed & kSchemaIdUsed) ? ", SchemaID " + std::to_string(res.SchemaID) : "";
        Print("CcsEv: supportedAppProtocolReq -> supportedAppProtocolRes " + code + schema);
        answered_.push_back(m);
        // Agreement with a minor deviation fails too, as the one version offered is the one the
        // rest of the session speaks.
        if (res.ResponseCode != responseCodeType_OK_SuccessfulNegotiation)
            return Fail("DIN 2.0 was offered and not agreed: " + code);
        if (!(res.isUsed & kSchemaIdUsed) || res.SchemaID != kDinSchemaId)
            return Fail("the agreement names another schema than the offered " + std::to_string(kDinSchemaId));
        return true;
    }
    // Kept for ManyInOneSegment, which adds up the sizes of its answers.
    lastAnswerBytes_ = answer.size();
    if (!res_->Decode(answer)) return Fail(std::string("the answer to ") + MsgName(m) + "Req does not decode: " +
                                           Hex(answer.data(), answer.size() < 48 ? answer.size() : 48));
    // Compared for equality, so the answer must hold exactly the one expected body: for
    // CableCheck, pair 13, only bit 27 may be set.
    std::uint64_t want = std::uint64_t{1} << (2 * Info(m).pair + 1);
    if (res_->doc.V2G_Message.Body.isUsed != want)
        return Fail(std::string("the answer to ") + MsgName(m) + "Req is another message");
    // Recorded before the response code is looked at, so a refused request appears here too. Ask
    // compares the last entry with powerAfter.
    answered_.push_back(m);
    return true;
}

// Only messages no DIN decoder can read, every junkEveryMs, until the
// station closes the connection; none may be answered.
bool CcsVehicle::SendJunkUntilClosed() {
    const Bytes junk = {0x01, 0xFE, 0x80, 0x01, 0x00, 0x00, 0x00, 0x04, 0x80, 0x9A, 0x02, 0x00};
    auto& clock = platform::GetClock();
    const std::int64_t start = clock.MonotonicMs();
    Print("CcsEv: last valid request answered at " + WallText() + "; only undecodable messages from now on");
    // The wait for an answer is also the pause between two messages: Receive returns after
    // junkEveryMs when the station stays silent, as it should. The limit is tested at the top of
    // each pass, so the last wait can run past it by up to junkEveryMs.
    while (clock.MonotonicMs() - start < config_.junkLimitMs) {
        bool sent = channel_->Send(junk, 0);
        Bytes answer;
        // A send that fails is taken as the closed connection, since the station may have closed
        // it between two messages.
        V2gChannel::Rx r = sent ? channel_->Receive(&answer, config_.junkEveryMs) : V2gChannel::Rx::Closed;
        if (r == V2gChannel::Rx::Message) return Fail("the station answered an undecodable message");
        if (r == V2gChannel::Rx::Closed) {
            ended_ = true;
            Print("CcsEv: the station closed the connection at " + WallText() + ", " +
                  std::to_string(clock.MonotonicMs() - start) + " ms after the last valid request");
            return true;
        }
    }
    return Fail("the station still holds the connection " + std::to_string(config_.junkLimitMs) +
                " ms after the last valid request");
}

// Writes the vehicle's status into the record of the given request: ready, no error, the current
// state of charge. Each of these messages keeps its status in a different place, and for
// PowerDelivery it is in the separate DC parameter record. Messages without a status are left
// alone.
void CcsVehicle::FillStatus(DinMessageStore& s, int which) const {
    DC_EVStatusType* st = nullptr;
    switch (static_cast<Msg>(which)) {
    case Msg::ChargeParameterDiscovery: st = &s.dcEVChargeParameter.DC_EVStatus; break;
    case Msg::CableCheck: st = &s.cableCheckReq.DC_EVStatus; break;
    case Msg::PreCharge: st = &s.preChargeReq.DC_EVStatus; break;
    case Msg::PowerDelivery: st = &s.dcEVPowerDeliveryParameter.DC_EVStatus; break;
    case Msg::CurrentDemand: st = &s.currentDemandReq.DC_EVStatus; break;
    case Msg::WeldingDetection: st = &s.weldingDetectionReq.DC_EVStatus; break;
    default: return;
    }
    st->EVReady = 1;
    st->EVErrorCode = 0;  // NO_ERROR
    st->EVRESSSOC = static_cast<std::int8_t>(soc_);
    // The presence bits are cleared, so no optional part of the status is sent.
    st->isUsed = 0;
}

// One request and its answer: the response code must be `expect` (kExpectOk:
// the message's success code) and the answer's header the station's ID.
bool CcsVehicle::Exchange(Msg m, const Fill& fill, bool wrongId, std::size_t splitAt, std::int32_t expect) {
    // The order matters: the store is cleared, then filled, then encoded. A fill made before Clear
    // would not belong to this message.
    req_->Clear();
    if (fill) fill(*req_->store);
    std::array<std::uint8_t, 8> id = sessionId_;
    // Only the copy is altered. sessionId_ keeps the station's ID, which CheckCommon still expects
    // in the answer to the wrong request. Without a forced ID the first byte is XORed with a
    // non-zero value and so always differs: 0x12 becomes 0xB7.
    if (wrongId && config_.forceId) id = config_.forcedId;
    else if (wrongId) id[0] = static_cast<std::uint8_t>(id[0] ^ 0xA5);
    Bytes request;
    if (!req_->Encode(2 * Info(m).pair, id.data(), &request))
        return Fail(std::string(MsgName(m)) + "Req does not encode");
    // Kept before sending, so that AfterRefusal can repeat the very same bytes, a wrong session ID
    // included.
    lastRequest_ = request;
    // The flag is set before the call, so the repetition happens once even when the message is
    // asked in a loop. This path ignores a configured split and takes no timing.
    if (!inOneDone_ && config_.inOne == m) {
        inOneDone_ = true;
        return ManyInOneSegment(m, request, expect);
    }
    if (!SendAndDecode(m, request, splitAt)) return false;
    return CheckCommon(m, expect);
}

// The same request several times in one send (one segment as far as the
// station's window takes it): every one answered, in order, each answer
// checked as any other.
bool CcsVehicle::ManyInOneSegment(Msg m, const Bytes& request, std::int32_t expect) {
    const int n = config_.inOneCount;
    Bytes all;
    // Each copy is a complete message with its own header, so the station has to find the message
    // borders in the stream by the length fields.
    for (int i = 0; i < n; ++i) all.insert(all.end(), request.begin(), request.end());
    Print(std::string("CcsEv: ") + MsgName(m) + "Req " + (n == 2 ? "twice" : std::to_string(n) + " times") +
          " at once (" + std::to_string(all.size()) + " bytes)");
    if (!channel_->Send(all, 0)) return Fail(std::string("the connection refused ") + MsgName(m) + "Req");
    std::size_t answerBytes = 0;
    for (int i = 0; i < n; ++i) {
        // Each answer is checked before the next is received, because res_ holds only one.
        // Afterwards res_ has the last answer, which the calling step goes on to read.
        if (!ReceiveAndDecode(m) || !CheckCommon(m, expect)) return false;
        answerBytes += lastAnswerBytes_;
    }
    Print("CcsEv: all " + std::to_string(n) + " answered in order (" + std::to_string(answerBytes) + " bytes)");
    return true;
}

// The checks common to all DIN answers, in this order: the line is printed, the session ID
// compared, the response code compared. Printing first leaves a rejected answer visible in the
// log.
bool CcsVehicle::CheckCommon(Msg m, std::int32_t expect) {
    const DinMessageStore& s = *res_->store;
    std::int32_t code = -1;
    std::string detail;
    switch (m) {
    case Msg::SessionSetup:
        code = s.sessionSetupRes.ResponseCode;
        detail = ", SessionID " + Hex(s.header.SessionID.bytes, s.header.SessionID.bytesLen) + ", EVSEID " +
                 Hex(s.sessionSetupRes.EVSEID.bytes, s.sessionSetupRes.EVSEID.bytesLen);
        break;
    case Msg::ServiceDiscovery: code = s.serviceDiscoveryRes.ResponseCode; break;
    case Msg::ServicePaymentSelection: code = s.servicePaymentSelectionRes.ResponseCode; break;
    case Msg::ContractAuthentication:
        code = s.contractAuthenticationRes.ResponseCode;
        detail = s.contractAuthenticationRes.EVSEProcessing == kFinished ? ", Finished" : ", Ongoing";
        break;
    case Msg::ChargeParameterDiscovery:
        code = s.chargeParameterDiscoveryRes.ResponseCode;
        detail = s.chargeParameterDiscoveryRes.EVSEProcessing == kFinished ? ", Finished" : ", Ongoing";
        break;
    case Msg::CableCheck:
        code = s.cableCheckRes.ResponseCode;
        detail = s.cableCheckRes.EVSEProcessing == kFinished ? ", Finished" : ", Ongoing";
        break;
    case Msg::PreCharge:
        code = s.preChargeRes.ResponseCode;
        detail = ", present " + Num(Value(s.preChargeRes.EVSEPresentVoltage)) + " V";
        break;
    case Msg::PowerDelivery: code = s.powerDeliveryRes.ResponseCode; break;
    case Msg::CurrentDemand:
        code = s.currentDemandRes.ResponseCode;
        detail = ", present " + Num(Value(s.currentDemandRes.EVSEPresentVoltage)) + " V " +
                 Num(Value(s.currentDemandRes.EVSEPresentCurrent)) + " A";
        if (s.currentDemandRes.EVSEVoltageLimitAchieved || s.currentDemandRes.EVSECurrentLimitAchieved ||
            s.currentDemandRes.EVSEPowerLimitAchieved) {
            detail += std::string(", limit achieved:") + (s.currentDemandRes.EVSEVoltageLimitAchieved ? " voltage" : "") +
                      (s.currentDemandRes.EVSECurrentLimitAchieved ? " current" : "") +
                      (s.currentDemandRes.EVSEPowerLimitAchieved ? " power" : "");
        }
        break;
    case Msg::WeldingDetection:
        code = s.weldingDetectionRes.ResponseCode;
        detail = ", present " + Num(Value(s.weldingDetectionRes.EVSEPresentVoltage)) + " V";
        break;
    case Msg::SessionStop: code = s.sessionStopRes.ResponseCode; break;
    default: break;
    }
    Print(std::string("CcsEv: ") + MsgName(m) + "Req -> " + MsgName(m) + "Res " + ResponseCodeName(code) + detail);
    // The station's answer always names the session it holds: after
    // SessionSetup that is the ID it issued.
    if (m == Msg::SessionSetup) {
        // The ID is taken over before the response code is judged, and from here on each request
        // carries it and each answer must repeat it. The length is checked first because 8 bytes
        // are copied.
        if (s.header.SessionID.bytesLen != 8) return Fail("the session ID issued is not 8 bytes long");
        std::memcpy(sessionId_.data(), s.header.SessionID.bytes, 8);
    } else if (s.header.SessionID.bytesLen != 8 ||
               std::memcmp(s.header.SessionID.bytes, sessionId_.data(), 8) != 0) {
        return Fail(std::string("the answer to ") + MsgName(m) + "Req carries session ID " +
                    Hex(s.header.SessionID.bytes, s.header.SessionID.bytesLen) + ", not " +
                    Hex(sessionId_.data(), 8));
    }
    // An explicit code wins for any message. Otherwise SessionSetup must answer 1 (a new session),
    // so a station that joins an old session fails here, and the other messages must answer 0.
    std::int32_t want = expect != kExpectOk ? expect : m == Msg::SessionSetup ? kOkNewSession : kOk;
    if (code != want)
        return Fail(std::string(MsgName(m)) + "Res answers " + ResponseCodeName(code) + ", expected " +
                    ResponseCodeName(want));
    return true;
}

// Looks for the station's DC status in the record that belongs to m and fails on a stop, a
// malfunction or an isolation fault. Messages without such a status pass.
bool CcsVehicle::CheckDcStatus(Msg m, bool cableCheckDone) {
    const DinMessageStore& s = *res_->store;
    const DC_EVSEStatusType* st = nullptr;
    switch (m) {
    case Msg::ChargeParameterDiscovery: st = &s.dcEVSEChargeParameter.DC_EVSEStatus; break;
    case Msg::CableCheck: st = &s.cableCheckRes.DC_EVSEStatus; break;
    case Msg::PreCharge: st = &s.preChargeRes.DC_EVSEStatus; break;
    case Msg::PowerDelivery: st = &s.dcEVSEStatus; break;
    case Msg::CurrentDemand: st = &s.currentDemandRes.DC_EVSEStatus; break;
    case Msg::WeldingDetection: st = &s.weldingDetectionRes.DC_EVSEStatus; break;
    default: return true;
    }
    std::int32_t code = st->EVSEStatusCode;
    // Tested before the general list below, which contains the same code and would turn an obeyed
    // stop into a failure.
    if (code == kEvseEmergencyShutdown && config_.stopWhenTold)
        return StationStops(std::string("the station says EVSE_EmergencyShutdown in ") + MsgName(m) + "Res", true);
    // By the name table these are shutdown, utility interrupt, emergency shutdown and malfunction.
    // Not ready, ready and isolation monitoring (0, 1 and 4) let the session go on.
    if (code == 2 || code == 3 || code == 5 || code == 6)
        return Fail(std::string(MsgName(m)) + "Res reports " + StatusCodeName(code));
    // The isolation status is optional and means something only when its bit is set. It may be
    // missing while the cable check runs, but the answer that finishes the check must carry 1 or
    // 2; 3 is a fault in any message.
    bool isolationSent = (st->isUsed & 1) != 0;
    if (isolationSent && st->EVSEIsolationStatus == 3) return Fail(std::string(MsgName(m)) + "Res reports an isolation fault");
    if (cableCheckDone && (!isolationSent || (st->EVSEIsolationStatus != 1 && st->EVSEIsolationStatus != 2)))
        return Fail("the cable check finished without a valid isolation result");
    return true;
}

// One request of the sequence with the misbehaviour configured for it.
CcsVehicle::Outcome CcsVehicle::Ask(Msg m, const Fill& fill) {
    // The cases below are tried in order, each with its own done flag, because loops such as
    // CableCheck ask the same message many times and the misbehaviour must come once. The pilot is
    // switched before the request leaves, with the delay handed to the callback; a negative
    // pilotCAfterMs leaves it alone here.
    if (!pilotDone_ && m == Msg::CableCheck && config_.pilot && config_.pilotCAfterMs >= 0) {
        // Kept in B until now, as many cars do: C follows this request.
        pilotDone_ = true;
        Print("CcsEv: pilot to C " + std::to_string(config_.pilotCAfterMs) + " ms after the first CableCheckReq");
        config_.pilot('C', config_.pilotCAfterMs);
    }
    std::size_t split = 0;
    // splitAll applies to each request, a split configured for one message only to its first
    // sending.
    if (config_.splitAll || (!splitDone_ && config_.split == m)) {
        splitDone_ = true;
        split = config_.splitAt;
    }
    if (!silentDone_ && config_.silentBefore == m) {
        silentDone_ = true;
        Print("CcsEv: silent for " + std::to_string(config_.silentMs) + " ms before " + MsgName(m) + "Req");
        platform::GetClock().SleepMs(config_.silentMs);
        // A silence as long as the station's sequence timeout must have ended the session, so the
        // late request is sent only to see the end: one message may still arrive, then the
        // connection must close. After a shorter silence the request goes out below as usual.
        if (config_.silentMs >= kStationSequenceTimeoutMs) {
            req_->Clear();
            if (fill) fill(*req_->store);
            Bytes request;
            if (!req_->Encode(2 * Info(m).pair, sessionId_.data(), &request) || !channel_->Send(request, split))
                return ExpectEnd("the station ended the session", 1) ? Outcome::Ended : Outcome::Failed;
            // The late request may still get its refusal.
            return ExpectEnd("after " + std::to_string(config_.silentMs) + " ms without a request", 1)
                       ? Outcome::Ended
                       : Outcome::Failed;
        }
    }
    if (!shortDone_ && config_.shortHeader == m) {
        // A header whose length disagrees with what follows: the station
        // must refuse it, answering nothing and closing the connection.
        shortDone_ = true;
        req_->Clear();
        if (fill) fill(*req_->store);
        Bytes request;
        if (!req_->Encode(2 * Info(m).pair, sessionId_.data(), &request)) {
            Fail(std::string(MsgName(m)) + "Req does not encode");
            return Outcome::Failed;
        }
        // Lowers the last byte of the length field only, the message itself staying whole: a body
        // of 20 bytes is announced as 15 while 20 still follow. It has to happen after framing,
        // which is why Exchange is not used here.
        request[7] = static_cast<std::uint8_t>(request[7] - 5);  // the bodies here are longer than 5 bytes
        Print(std::string("CcsEv: ") + MsgName(m) + "Req with a V2GTP length 5 bytes short of the message");
        if (!channel_->Send(request, 0)) return ExpectEnd("the length disagreed", 0) ? Outcome::Ended : Outcome::Failed;
        return ExpectEnd("the V2GTP length disagreed with the message", 0) ? Outcome::Ended : Outcome::Failed;
    }
    if (!skipDone_ && config_.skip == m) {
        skipDone_ = true;
        // The step is reported as skipped, and the refusal is expected at the next request.
        // Callers must not read res_ after Skipped, as it still holds an earlier answer.
        skipPending_ = true;
        Print(std::string("CcsEv: ") + MsgName(m) + "Req left out");
        return Outcome::Skipped;
    }
    // PowerDelivery goes out in place of m, directly after the answer to powerAfter. The station
    // must refuse it with a sequence error, and m itself is then never sent.
    if (!powerDone_ && config_.powerAfter != Msg::None && !answered_.empty() && answered_.back() == config_.powerAfter) {
        // Energy asked for before the isolation test and the precharge.
        powerDone_ = true;
        auto start = [this](DinMessageStore& s) {
            s.powerDeliveryReq.ReadyToChargeState = 1;
            s.powerDeliveryReq.isUsed = 0x2;
            FillStatus(s, static_cast<int>(Msg::PowerDelivery));
        };
        if (!Exchange(Msg::PowerDelivery, start, false, split, kFailedSequence)) return Outcome::Failed;
        return AfterRefusal(Msg::PowerDelivery);
    }
    // With WeldingDetection left out, SessionStop comes next and is legal, so it is handled as a
    // normal request. With CableCheck left out, PreCharge comes next and must get
    // FAILED_SequenceError.
    if (skipPending_ && Info(m).anyOrder) {
        skipPending_ = false;  // nothing to refuse: this one may follow any request
    } else if (skipPending_) {
        // The request after a left-out one is out of order.
        skipPending_ = false;
        if (!Exchange(m, fill, false, split, kFailedSequence)) return Outcome::Failed;
        return AfterRefusal(m);
    }
    if (!wrongDone_ && config_.wrongSession == m) {
        wrongDone_ = true;
        // The request is valid apart from its session ID, so the expected code is
        // FAILED_UnknownSession and no other.
        if (!Exchange(m, fill, true, split, kFailedUnknownSession)) return Outcome::Failed;
        return AfterRefusal(m);
    }
    // Here the request is an ordinary one and the reason for the refusal lies outside the vehicle;
    // the configuration says which code the station must give.
    if (!refuseDone_ && config_.refuseAt == m) {
        refuseDone_ = true;
        if (!Exchange(m, fill, false, split, config_.refuseCode)) return Outcome::Failed;
        return AfterRefusal(m);
    }
    if (Exchange(m, fill, false, split, kExpectOk)) return Outcome::Answered;
    // Exchange also returns false when the station closed and closeIsEnd allows it. That is a good
    // end, and closedByStation_ tells it from a failed check.
    return closedByStation_ ? Outcome::Ended : Outcome::Failed;
}

// A refusal ends the session: the station closes the connection after its
// answer, and a request sent once more gets no answer.
CcsVehicle::Outcome CcsVehicle::AfterRefusal(Msg m) {
    const std::string why = std::string(MsgName(m)) + "Req refused";
    // Without the repetition the next event must already be the close: not even one more message
    // is accepted.
    if (!config_.repeatFailed) return ExpectEnd(why, 0) ? Outcome::Ended : Outcome::Failed;
    channel_->Send(lastRequest_, 0);  // may fail: the connection may be gone already
    Bytes answer;
    switch (channel_->Receive(&answer, config_.answerTimeoutMs)) {
    case V2gChannel::Rx::Closed:
        ended_ = true;
        Print("CcsEv: the station closed the connection (" + why + ", sent once more unanswered)");
        return Outcome::Ended;
    case V2gChannel::Rx::TimedOut:
        Fail("the station did not close the connection (" + why + ")");
        return Outcome::Failed;
    case V2gChannel::Rx::Message: break;
    }
    Fail("the station answered " + std::string(MsgName(m)) + "Req again after it ended the session");
    return Outcome::Failed;
}

// The station must end the session: the connection closes after at most
// `answers` more messages from the station.
bool CcsVehicle::ExpectEnd(const std::string& why, int answers) {
    Bytes answer;
    // One more receive than messages allowed: with 0 the first receive must report the close, with
    // 1 a single message may precede it. Each receive has the full answer timeout, and running
    // into it is a failure, since an idle open connection is no end.
    for (int i = 0; i <= answers; ++i) {
        switch (channel_->Receive(&answer, config_.answerTimeoutMs)) {
        case V2gChannel::Rx::Closed:
            ended_ = true;
            Print("CcsEv: the station closed the connection (" + why + ")");
            return true;
        case V2gChannel::Rx::TimedOut: return Fail("the station did not close the connection (" + why + ")");
        case V2gChannel::Rx::Message: break;
        }
    }
    return Fail("the station goes on answering (" + why + ")");
}

// Walks the session from the handshake to SessionStop. Failed returns false. Ended returns true,
// because the station closed where the configuration expects it. Answered and Skipped both go on,
// but only after Answered may the step read res_.
bool CcsVehicle::RunSequence() {
    const CcsEvConfig& c = config_;
    auto& clock = platform::GetClock();
    if (!Handshake()) return false;

    Outcome o = Ask(Msg::SessionSetup, [&](DinMessageStore& s) {
        std::memcpy(s.sessionSetupReq.EVCCID.bytes, c.evccid.data(), 6);
        s.sessionSetupReq.EVCCID.bytesLen = 6;
    });
    if (o == Outcome::Failed) return false;
    if (o == Outcome::Ended) return true;
    if (o == Outcome::Answered) {
        const SessionSetupResType& r = res_->store->sessionSetupRes;
        if (c.checkEvseId && (r.EVSEID.bytesLen != 6 || std::memcmp(r.EVSEID.bytes, c.evseId.data(), 6) != 0))
            return Fail("EVSEID " + Hex(r.EVSEID.bytes, r.EVSEID.bytesLen) + " does not name the station matched, " +
                        Hex(c.evseId.data(), 6));
    }

    o = Ask(Msg::ServiceDiscovery, nullptr);
    if (o == Outcome::Failed) return false;
    if (o == Outcome::Ended) return true;
    if (o == Outcome::Answered) {
        const ServiceDiscoveryResType& r = res_->store->serviceDiscoveryRes;
        bool external = false;
        // The station supplies arrayLen, so the loop is also bounded by 2 and does not depend on
        // the count being sensible.
        for (std::uint32_t i = 0; i < r.PaymentOptions.PaymentOption.arrayLen && i < 2; ++i)
            external |= r.PaymentOptions.PaymentOption.array[i] == kExternalPayment;
        if (!external) return Fail("ServiceDiscoveryRes offers no ExternalPayment");
        std::int32_t t = r.ChargeService.EnergyTransferType;
        if (t < 2 || t > 5) return Fail("the charge service offers no DC energy transfer (" + std::to_string(t) + ")");
        // Remembered for ServicePaymentSelection, which must select the service by the ID the
        // station gave it.
        chargeServiceId_ = r.ChargeService.ServiceTag.ServiceID;
    }

    o = Ask(Msg::ServicePaymentSelection, [&](DinMessageStore& s) {
        auto& q = s.servicePaymentSelectionReq;
        q.SelectedPaymentOption = kExternalPayment;
        q.SelectedServiceList.SelectedService.arrayLen = 1;
        q.SelectedServiceList.SelectedService.array[0].ServiceID = chargeServiceId_;
    });
    if (o == Outcome::Failed) return false;
    if (o == Outcome::Ended) return true;

    // A loop of one request while the station works on it.
    auto loop = [&](Msg m, const Fill& fill, const std::function<bool(bool*)>& answered, std::int64_t limitMs) {
        std::int64_t end = -1;  // counted from the first answer
        for (;;) {
            Outcome r = Ask(m, fill);
            if (r != Outcome::Answered) return r;
            // The time starts with the first answer, so the wait for that answer is not counted
            // against the limit.
            if (end < 0) end = clock.MonotonicMs() + limitMs;
            bool done = false;
            if (!answered(&done)) return Outcome::Failed;
            // Tested before impatience and the limit: a station that is finished at its first
            // answer gives nothing to be impatient about, and a finishing answer that comes late
            // still counts.
            if (done) return r;
            if (!impatientDone_ && c.impatient == m) {
                // Not waiting for the station: the next request must be refused.
                impatientDone_ = true;
                // Going on too early looks to the station like a left-out message, so the next Ask
                // is made to expect the sequence error.
                skipPending_ = true;
                Print(std::string("CcsEv: going on after ") + MsgName(m) + "Res Ongoing without waiting");
                return r;
            }
            if (clock.MonotonicMs() >= end) {
                Fail(std::string(MsgName(m)) + " still not done after " + std::to_string(limitMs) + " ms");
                return Outcome::Failed;
            }
            clock.SleepMs(c.gapMs);
        }
    };
    // Maps an outcome to 0 for failed, 1 for a good end and 2 for going on. "Below 2, return
    // whether it is 1" then gives the right result for both ways of leaving.
    auto endOf = [](Outcome r) { return r == Outcome::Failed ? 0 : r == Outcome::Ended ? 1 : 2; };

    o = loop(Msg::ContractAuthentication, nullptr,
             [&](bool* done) {
                 *done = res_->store->contractAuthenticationRes.EVSEProcessing == kFinished;
                 return true;
             },
             c.loopLimitMs);
    if (endOf(o) < 2) return endOf(o) == 1;

    const int maxVoltage = c.maxVoltage;
    o = loop(Msg::ChargeParameterDiscovery,
             [&](DinMessageStore& s) {
                 auto& q = s.chargeParameterDiscoveryReq;
                 q.EVRequestedEnergyTransferType = kDcExtended;
                 q.isUsed = 0x2;  // DC_EVChargeParameter
                 auto& p = s.dcEVChargeParameter;
                 FillStatus(s, static_cast<int>(Msg::ChargeParameterDiscovery));
                 // In tenths with multiplier -1: 200 A is sent as 2000.
                 Physical(&p.EVMaximumCurrentLimit, -1, kUnitA, static_cast<std::int16_t>(c.maxCurrent * 10));
                 Physical(&p.EVMaximumPowerLimit, 3, kUnitW, static_cast<std::int16_t>(c.maxPowerKw));
                 Physical(&p.EVMaximumVoltageLimit, 0, kUnitV, static_cast<std::int16_t>(maxVoltage));
                 Physical(&p.EVEnergyCapacity, 3, kUnitWh, 60);
                 // The missing share of the 60 kWh capacity in whole kWh: at 55 percent, 45 * 60 /
                 // 100 gives 27.
                 Physical(&p.EVEnergyRequest, 3, kUnitWh, static_cast<std::int16_t>((100 - soc_) * 60 / 100));
                 p.FullSOC = 100;
                 p.BulkSOC = 80;
                 // The values are written either way, but without their presence bits the optional
                 // fields stay out of the message. That is how a lean vehicle sends only the
                 // mandatory ones.
                 p.isUsed = c.lean ? 0 : 0x1F;
             },
             [&](bool* done) {
                 const ChargeParameterDiscoveryResType& r = res_->store->chargeParameterDiscoveryRes;
                 // The two low bits must show the DC parameters and nothing beside them; an answer
                 // carrying both kinds is refused as well.
                 if ((r.isUsed & 0x3) != 0x2) return Fail("ChargeParameterDiscoveryRes carries no DC parameters alone");
                 if (!CheckDcStatus(Msg::ChargeParameterDiscovery, false)) return false;
                 const DC_EVSEChargeParameterType& p = res_->store->dcEVSEChargeParameter;
                 struct {
                     const char* name;
                     const PhysicalValueType& v;
                     std::int32_t unit;
                 } units[] = {{"EVSEMaximumCurrentLimit", p.EVSEMaximumCurrentLimit, kUnitA},
                              {"EVSEMaximumVoltageLimit", p.EVSEMaximumVoltageLimit, kUnitV},
                              {"EVSEMinimumCurrentLimit", p.EVSEMinimumCurrentLimit, kUnitA},
                              {"EVSEMinimumVoltageLimit", p.EVSEMinimumVoltageLimit, kUnitV},
                              {"EVSEPeakCurrentRipple", p.EVSEPeakCurrentRipple, kUnitA}};
                 for (const auto& u : units)
                     if ((u.v.isUsed & 1) && u.v.Unit != u.unit)
                         return Fail(std::string(u.name) + " comes in unit " + std::to_string(u.v.Unit));
                 if ((p.isUsed & 1) && (p.EVSEMaximumPowerLimit.isUsed & 1) && p.EVSEMaximumPowerLimit.Unit != kUnitW)
                     return Fail("EVSEMaximumPowerLimit comes in unit " + std::to_string(p.EVSEMaximumPowerLimit.Unit));
                 // Kept as whole volts and amperes, fractions cut off. The voltage later caps the
                 // precharge target.
                 evseMaxVoltage_ = static_cast<int>(Value(p.EVSEMaximumVoltageLimit));
                 evseMaxCurrent_ = static_cast<int>(Value(p.EVSEMaximumCurrentLimit));
                 if (Value(p.EVSEMinimumVoltageLimit) > evseMaxVoltage_ || Value(p.EVSEMinimumCurrentLimit) > evseMaxCurrent_)
                     return Fail("the station's minimum limits lie above its maximum limits");
                 const auto& tuples = r.SAScheduleList.SAScheduleTuple;
                 if (tuples.arrayLen == 0 || tuples.array[0].PMaxSchedule.PMaxScheduleEntry.arrayLen == 0)
                     return Fail("ChargeParameterDiscoveryRes offers no power schedule");
                 // PowerDelivery has to name this schedule when it starts the charge, so the ID is
                 // saved before res_ is overwritten by the next answer.
                 scheduleTupleId_ = tuples.array[0].SAScheduleTupleID;
                 *done = r.EVSEProcessing == kFinished;
                 return true;
             },
             c.loopLimitMs);
    if (endOf(o) < 2) return endOf(o) == 1;

    o = loop(Msg::CableCheck, [&](DinMessageStore& s) { FillStatus(s, static_cast<int>(Msg::CableCheck)); },
             [&](bool* done) {
                 *done = res_->store->cableCheckRes.EVSEProcessing == kFinished;
                 // Passing *done makes the isolation result mandatory only in the answer that says
                 // Finished.
                 return CheckDcStatus(Msg::CableCheck, *done);
             },
             c.loopLimitMs);
    if (endOf(o) < 2) return endOf(o) == 1;

    int target = c.targetVoltage;
    // A target of 450 V against a station maximum of 400 becomes 400, for the precharge and later
    // for the demands. A maximum of 0 or less is not taken as a limit.
    if (evseMaxVoltage_ > 0 && target > evseMaxVoltage_) target = evseMaxVoltage_;
    // Counts answered precharges for a configuration that asks for a fixed number. With 3 set, the
    // third answer ends the loop whatever voltage it shows.
    int precharges = 0;
    o = loop(Msg::PreCharge,
             [&](DinMessageStore& s) {
                 FillStatus(s, static_cast<int>(Msg::PreCharge));
                 Physical(&s.preChargeReq.EVTargetVoltage, -1, kUnitV, static_cast<std::int16_t>(target * 10));
                 Physical(&s.preChargeReq.EVTargetCurrent, 0, kUnitA, static_cast<std::int16_t>(c.prechargeCurrent));
             },
             [&](bool* done) {
                 const PhysicalValueType& v = res_->store->preChargeRes.EVSEPresentVoltage;
                 if ((v.isUsed & 1) && v.Unit != kUnitV) return Fail("EVSEPresentVoltage comes in unit " + std::to_string(v.Unit));
                 // Without a fixed number the precharge is done once the present voltage is within
                 // 20 V of the target on either side: for 400 V, from 380 to 420.
                 double d = Value(v) - target;
                 *done = c.precharges > 0 ? ++precharges >= c.precharges : d <= 20 && d >= -20;
                 return CheckDcStatus(Msg::PreCharge, false);
             },
             c.precharges > 0 ? c.precharges * (c.gapMs + c.answerTimeoutMs) : c.prechargeLimitMs);
    if (endOf(o) < 2) return endOf(o) == 1;

    // Builds both the start and the stop of the energy. Only the start carries a charging profile,
    // and it names the schedule saved from ChargeParameterDiscovery.
    auto powerDelivery = [&](bool start) {
        return Ask(Msg::PowerDelivery, [&, start](DinMessageStore& s) {
            auto& q = s.powerDeliveryReq;
            q.ReadyToChargeState = start ? 1 : 0;
            q.isUsed = !start && c.bareStop ? 0 : 0x2;  // a bare stop carries no DC parameters
            if (start) {
                q.isUsed |= 0x1;
                q.ChargingProfile.SAScheduleTupleID = scheduleTupleId_;
                const auto& tuple = res_->store->chargeParameterDiscoveryRes.SAScheduleList.SAScheduleTuple;
                (void)tuple;
                q.ChargingProfile.ProfileEntry.arrayLen = 1;
                q.ChargingProfile.ProfileEntry.array[0] = ProfileEntryType{0, static_cast<std::int16_t>(c.maxPowerKw * 100)};
            }
            FillStatus(s, static_cast<int>(Msg::PowerDelivery));
            s.dcEVPowerDeliveryParameter.BulkChargingComplete = 0;
            s.dcEVPowerDeliveryParameter.ChargingComplete = start ? 0 : 1;
            s.dcEVPowerDeliveryParameter.isUsed = 0x1;
        });
    };
    auto checkPowerDelivery = [&]() {
        const PowerDeliveryResType& r = res_->store->powerDeliveryRes;
        if ((r.isUsed & 0x3) != 0x2) return Fail("PowerDeliveryRes carries no DC_EVSEStatus alone");
        return CheckDcStatus(Msg::PowerDelivery, false);
    };
    o = powerDelivery(true);
    if (endOf(o) < 2) return endOf(o) == 1;
    // A skipped start leaves an earlier answer in res_, so the check runs only on a real one. The
    // stop below follows the same rule.
    if (o == Outcome::Answered && !checkPowerDelivery()) return false;

    // CurrentDemand's request, `last` saying it is the last of the charge.
    auto demand = [&](bool last) {
        // `last` is copied because this function is called after demand() has returned and its
        // parameter is gone. The rest is captured by reference and lives as long as RunSequence,
        // so soc_ is read when the request is built.
        return [&, last](DinMessageStore& s) {
            auto& q = s.currentDemandReq;
            FillStatus(s, static_cast<int>(Msg::CurrentDemand));
            // Value and multiplier both come from the configuration: 1250 with multiplier -1 asks
            // for 125 A.
            Physical(&q.EVTargetCurrent, c.targetCurrentMultiplier, kUnitA, static_cast<std::int16_t>(c.targetCurrent));
            Physical(&q.EVMaximumVoltageLimit, 0, kUnitV, static_cast<std::int16_t>(c.maxVoltage));
            Physical(&q.EVMaximumCurrentLimit, 0, kUnitA, static_cast<std::int16_t>(c.maxCurrent));
            Physical(&q.EVMaximumPowerLimit, 3, kUnitW, static_cast<std::int16_t>(c.maxPowerKw));
            q.BulkChargingComplete = soc_ >= 80 ? 1 : 0;
            q.ChargingComplete = last ? 1 : 0;
            // Reckoned at 60 seconds for each missing percent: at 50 percent, 3000 s to full and
            // 1800 s to the 80 percent mark. From 80 percent on, the second is 0.
            Physical(&q.RemainingTimeToFullSoC, 0, kUnitS, static_cast<std::int16_t>((100 - soc_) * 60));
            Physical(&q.RemainingTimeToBulkSoC, 0, kUnitS, static_cast<std::int16_t>(soc_ < 80 ? (80 - soc_) * 60 : 0));
            if (c.demandVoltage != 0)
                Physical(&q.EVTargetVoltage, c.demandVoltageMultiplier, kUnitV, static_cast<std::int16_t>(c.demandVoltage));
            else
                Physical(&q.EVTargetVoltage, -1, kUnitV, static_cast<std::int16_t>(target * 10));
            q.isUsed = c.lean ? 0 : 0x3F;
        };
    };
    const int demands = c.demands + c.benchExchanges;
    for (int i = 0; i < demands; ++i) {
        // The outside flag is read anew for each request, so a charge can be ended at any time.
        // The request that sees it set is still sent, marked as the last, and the loop ends after
        // its answer.
        const bool last = i == demands - 1 || (c.endCharge && *c.endCharge);
        o = Ask(Msg::CurrentDemand, demand(last));
        if (endOf(o) < 2) return endOf(o) == 1;
        if (o == Outcome::Answered) {
            const CurrentDemandResType& r = res_->store->currentDemandRes;
            if (!CheckDcStatus(Msg::CurrentDemand, false)) return false;
            if ((r.EVSEPresentVoltage.isUsed & 1) && r.EVSEPresentVoltage.Unit != kUnitV)
                return Fail("EVSEPresentVoltage comes in unit " + std::to_string(r.EVSEPresentVoltage.Unit));
            if ((r.EVSEPresentCurrent.isUsed & 1) && r.EVSEPresentCurrent.Unit != kUnitA)
                return Fail("EVSEPresentCurrent comes in unit " + std::to_string(r.EVSEPresentCurrent.Unit));
            double v = Value(r.EVSEPresentVoltage), a = Value(r.EVSEPresentCurrent);
            if (v > c.maxVoltage) return Fail("the station applies " + Num(v) + " V above the vehicle's limit");
            if (a > c.maxCurrent) return Fail("the station delivers " + Num(a) + " A above the vehicle's limit");
            PhysicalValueType asked{};
            // The target goes through Physical and Value again, so the answer is compared with the
            // quantity as it was sent, scaling and 16-bit cast included.
            Physical(&asked, c.targetCurrentMultiplier, kUnitA, static_cast<std::int16_t>(c.targetCurrent));
            const double askedAmps = Value(asked);
            // The current may exceed the target by a tenth, but by at least 5 A, so small targets
            // are not judged too tightly: 125 A allows 137.5, 20 A allows 25.
            double over = askedAmps / 10.0 > 5 ? askedAmps / 10.0 : 5;
            if (a > askedAmps + over)
                return Fail("the station delivers " + Num(a) + " A over the target " + Num(askedAmps) + " A");
            PhysicalValueType askedV{};
            if (c.demandVoltage != 0) Physical(&askedV, c.demandVoltageMultiplier, kUnitV, static_cast<std::int16_t>(c.demandVoltage));
            else Physical(&askedV, 0, kUnitV, static_cast<std::int16_t>(target));
            const double askedVolts = Value(askedV);
            // The flags agree with the values of the same answer: a limit is
            // achieved when the output stands at it or the target lay beyond
            // it or beyond the vehicle's own limit.
            struct {
                const char* name;
                int bit;
                const PhysicalValueType& limit;
                double present, asked, own;
                std::int32_t flag;
            } limits[] = {{"EVSEVoltageLimitAchieved", 0, r.EVSEMaximumVoltageLimit, v, askedVolts,
                           static_cast<double>(c.maxVoltage), r.EVSEVoltageLimitAchieved},
                          {"EVSECurrentLimitAchieved", 1, r.EVSEMaximumCurrentLimit, a, askedAmps,
                           static_cast<double>(c.maxCurrent), r.EVSECurrentLimitAchieved},
                          {"EVSEPowerLimitAchieved", 2, r.EVSEMaximumPowerLimit, v * a, askedVolts * askedAmps,
                           c.lean ? 1e12 : c.maxPowerKw * 1000.0, r.EVSEPowerLimitAchieved}};
            for (const auto& l : limits) {
                // A limit the answer does not carry cannot be compared, so its flag is not judged.
                // The table's bit numbers are those of isUsed.
                if (!(r.isUsed & (1u << l.bit))) continue;
                bool reached = l.present >= Value(l.limit);
                bool held = l.asked > Value(l.limit) || l.asked > l.own;  // the target may have been held to a limit
                // Say the limit is 100 A. An output of 100 needs the flag set. An output of 60
                // needs it clear, unless the target was above 100 or above the vehicle's own
                // limit; then either value passes. A lean vehicle sends no power limit, so its own
                // is set too high to ever count.
                if ((l.flag != 0) != reached && !(l.flag && held))
                    return Fail(std::string(l.name) + " is " + (l.flag ? "true" : "false") + " at " + Num(l.present) +
                                " against " + Num(Value(l.limit)));
            }
            // One percent per answered demand, up to 100. The next request reports it and shortens
            // its remaining times accordingly.
            if (soc_ < 100) ++soc_;
            // dropAfter counts demands from 1, so 3 drops after the third answer has passed its
            // checks. When it is set, the outside flag leads to a drop as well and not to an
            // orderly stop.
            if (c.dropAfter > 0 && (i + 1 >= c.dropAfter || (c.endCharge && *c.endCharge))) {
                // Gone mid-charge: no stop, no SessionStop.
                const std::string at = WallText();
                if (!channel_->Drop(c.dropReset)) return Fail("the connection cannot be dropped");
                Print(std::string("CcsEv: connection ") + (c.dropReset ? "reset" : "closed") + " at " + at);
                ended_ = true;
                return true;
            }
            if (c.junkAfter > 0 && i + 1 >= c.junkAfter) return SendJunkUntilClosed();
        }
        // Leaves before the pause, so that the stop follows the last demand without a further gap.
        if (last) break;
        clock.SleepMs(c.gapMs);
    }

    o = powerDelivery(false);
    if (endOf(o) < 2) return endOf(o) == 1;
    if (c.bareStop) {
        // Stopped without DC parameters: the energy is off all the same, so
        // the station refuses a CurrentDemand now.
        if (o == Outcome::Answered && (res_->store->powerDeliveryRes.isUsed & 0x1) == 0)
            return Fail("PowerDeliveryRes to a stop without DC parameters carries no AC_EVSEStatus");
        Print("CcsEv: CurrentDemandReq once more after the stop");
        // Makes Ask expect a sequence error for this demand and then the end of the connection.
        // Only Ended counts as success here, so a station that still answers OK fails the run.
        skipPending_ = true;
        return endOf(Ask(Msg::CurrentDemand, demand(false))) == 1;
    }
    if (o == Outcome::Answered && !checkPowerDelivery()) return false;
    if (c.pilot) {
        // Stopped: the vehicle opens its switch for the welding check.
        Print("CcsEv: pilot back to B after the stop");
        c.pilot('B', 0);
    }

    // Asks until the voltage has fallen below 20 V or the configured number is used up. A voltage
    // that stays higher does not fail the run; the session then simply goes on to SessionStop.
    for (int i = 0; i < c.weldingChecks; ++i) {
        o = Ask(Msg::WeldingDetection, [&](DinMessageStore& s) { FillStatus(s, static_cast<int>(Msg::WeldingDetection)); });
        if (endOf(o) < 2) return endOf(o) == 1;
        if (o != Outcome::Answered) break;
        if (!CheckDcStatus(Msg::WeldingDetection, false)) return false;
        if (Value(res_->store->weldingDetectionRes.EVSEPresentVoltage) < 20) break;
        clock.SleepMs(c.gapMs);
    }

    o = Ask(Msg::SessionStop, nullptr);
    if (endOf(o) < 2) return endOf(o) == 1;
    // An answered SessionStop is not yet the end: the station must also close the connection,
    // without sending anything more.
    return ExpectEnd("SessionStop answered", 0);
}

}  // namespace evsim
