/*
 * Runs the station's side of the OCPP link as a state machine driven by link events and by Tick.
 * Requests flagged in the exchange segment go out one at a time: SendRequest fills pending_,
 * OnAnswer stores the reply, and FinishRequest lowers the flag bit. Commands from the central
 * system take the other way: OnCall fills a slot and raises its bit, and ServeCommandTick sends
 * the answer once that bit has fallen. Until a BootNotification is accepted, no other request
 * leaves. A failed request drops the link, and the event handlers and Tick share their state
 * without locks.
 */
#include "fennick_core.h"

#include <cstring>

#include "clock.h"
#include "command.h"
#include "ocpp_time.h"

namespace ocppj {

namespace {

// Copies all M bytes, as the source field may be full and without a terminator; the extra byte in
// the slot stays zero and ends the text.
template <std::size_t N, std::size_t M>
void CopyIdentity(char (&dst)[N], const char (&src)[M]) {
    static_assert(N == M + 1, "the slot field is one byte wider than the identity field");
    std::memset(dst, 0, N);
    std::memcpy(dst, src, M);
}

// Keys whose value OnCall writes to the log as asterisks.
bool IsSecretKey(const std::string& key) { return key == "AuthorizationKey" || key == "ChapPassword"; }

}  // namespace

// Blanks the whole boot slot first, so an earlier status, currentTime and interval go too; call it
// before the BootNotification bit is raised.
void CopyBootIdentity(const fennick::FennickApp& app, Exchange& x) {
    std::memset(&x.boot, 0, sizeof x.boot);
    const auto& b = app.bootIdentity;
    CopyIdentity(x.boot.chargePointVendor, b.chargePointVendor);
    CopyIdentity(x.boot.chargePointModel, b.chargePointModel);
    CopyIdentity(x.boot.chargePointSerialNumber, b.chargePointSerialNumber);
    CopyIdentity(x.boot.chargeBoxSerialNumber, b.chargeBoxSerialNumber);
    CopyIdentity(x.boot.firmwareVersion, b.firmwareVersion);
    CopyIdentity(x.boot.iccid, b.iccid);
    CopyIdentity(x.boot.imsi, b.imsi);
    CopyIdentity(x.boot.meterType, b.meterType);
    CopyIdentity(x.boot.meterSerialNumber, b.meterSerialNumber);
}

// The configured value is in seconds, the result in milliseconds. 0 means not configured and gives
// the default; any other value below the minimum, a negative one included, is raised to the
// minimum.
std::int64_t TxnAnswerBoundMs(const fennick::FennickApp& app) {
    const std::int64_t s = app.txnAnswerBoundS;
    if (s == 0) return kTxnAnswerBoundDefaultS * 1000;
    return (s < kTxnAnswerBoundMinS ? kTxnAnswerBoundMinS : s) * 1000;
}

// Keeps references only, so app, x and link must outlive this object.
FennickCore::FennickCore(fennick::FennickApp& app, Exchange& x, LinkPort& link) : app_(app), x_(x), link_(link) {}

void FennickCore::Log(const std::string& text) { RecordFennickLog(app_, text); }

std::int64_t FennickCore::Now() const { return platform::GetClock().MonotonicMs(); }

void FennickCore::Start() {
    // Clearing comes first, as it would wipe the two Idle texts that follow.
    ClearExchange(x_);
    std::strcpy(x_.diagnosticsStatus.status, "Idle");
    std::strcpy(x_.firmwareStatus.status, "Idle");
}

// Tells whether a link should be held now: not while the app sets ocppLinkHold to 1, nor before
// the time set by a Rejected BootNotification. A negative holdUntilMs_ means no such wait.
bool FennickCore::Wanted() const {
    std::int32_t hold = std::atomic_ref<std::int32_t>(app_.ocppLinkHold).load(std::memory_order_acquire);
    return hold != 1 && (holdUntilMs_ < 0 || Now() >= holdUntilMs_);
}

void FennickCore::OnConnected() {
    Log("[Info][Fennick]OCPP16Callback:LWS_CALLBACK_CLIENT_ESTABLISHED");
    Store(x_.wsConnected, 1);
    // The upgrade answer is the central system's own: what waited for the
    // link (the transaction queue) goes now, not after the next heartbeat.
    Store(x_.backendReachable, 1);
    if (!bootStarted_) {  // the start-up BootNotification goes on the first link
        bootStarted_ = true;
        // The slot is filled before the bit is raised, because NextRequest may pick the request up
        // as soon as it sees the bit.
        CopyBootIdentity(app_, x_);
        SetBit(x_, kBitBootNotification);
    }
}

void FennickCore::OnClosed() {
    Store(x_.backendReachable, 0);
    Store(x_.wsConnected, 0);
    ClearAllFlags(x_);
    // The command's bit has just been cleared with the others; if serving_ stayed,
    // ServeCommandTick would take that for Tarnet's answer and send it on the next link.
    serving_.reset();
    if (pending_) {
        Log("[Info][IsTxCmdOK] Disconnection");
        FinishRequest(false);
    } else if (bootStarted_ && !bootDone_ && bootRetryAtMs_ < 0) {
        bootRetryAtMs_ = Now();  // the start-up BootNotification goes again on the next link
    }
}

// Picks the next flagged request, or none. Requests of flag byte 0 wait for an accepted
// BootNotification and then come before BootNotification and Heartbeat.
std::optional<Request> FennickCore::NextRequest() {
    if (bootDone_) {
        // This order is deliberate and differs from the bit order: with MeterValues and
        // StopTransaction both raised, the MeterValues go first although their bit is the higher
        // one.
        static constexpr Request kByte0Order[] = {
            Request::Authorize, Request::StartTransaction, Request::StatusNotification, Request::MeterValues,
            Request::StopTransaction, Request::DataTransfer, Request::DiagnosticsStatusNotification,
            Request::FirmwareStatusNotification,
        };
        for (Request r : kByte0Order)
            if (TestBit(x_, RequestBit(r))) return r;
    }
    // No BootNotification or Heartbeat while a TriggerMessage, UnlockConnector
    // or UpdateFirmware is being answered.
    if (serving_ && serving_->command >= kCmdTriggerMessage) return std::nullopt;
    if (TestBit(x_, kBitBootNotification)) return Request::BootNotification;
    if (bootDone_ && TestBit(x_, kBitHeartbeat)) return Request::Heartbeat;
    return std::nullopt;
}

void FennickCore::SendRequest(Request r) {
    const bool txn = TransactionRelated(r, x_);
    const std::string id = txn ? TransactionMessageId(r, x_) : ids_.Next(platform::GetClock().WallSeconds());
    // Old answer data must go before the message leaves; otherwise a request that fails could
    // leave the previous answer in the slot to be read as its own.
    ClearAnswerFields(r, x_);
    Store(x_.lastCallResult, 0);
    CallAnswer(x_, r).store(0, std::memory_order_release);
    const std::int64_t now = Now();
    // Both the sending time and the time last heard start at now, and a test time of -1 means no
    // ping is out. The text is kept for the log and for Send.
    pending_ = Pending{r, id, BuildCall(r, id, x_), now, txn, now, -1};
    const std::string name = std::string(RequestName(r)) + "Req";
    if (r == Request::MeterValues || r == Request::DataTransfer)
        Log("[Info][Fennick]" + name + " Sent");
    else
        Log("[Info][Fennick]" + name + ":pu8SendBuf=" + pending_->text);
    // Sent once on this link: the link delivers it or breaks. It goes
    // again, under the same id, only on a later link.
    if (!link_.Send(pending_->text)) {
        Log("[Info][IsTxCmdOK] Disconnection");
        FinishRequest(false);
    }
}

// Any sign of life from the other side restarts the silence count and cancels a running link test,
// but sentMs stays, so the bound on the whole wait keeps running.
void FennickCore::LinkHolds() {
    if (!pending_) return;
    pending_->heardMs = Now();
    pending_->testMs = -1;
}

void FennickCore::OnPong() { LinkHolds(); }

// Needs a pending request. Others than transaction messages fail after kGiveUpMs; a transaction
// message goes through the bound, then the link test. FinishRequest empties pending_, so each path
// leaves right after it.
void FennickCore::WaitTick(std::int64_t now) {
    if (!pending_->untilLinkLost) {
        if (now - pending_->sentMs < kGiveUpMs) return;
        Log("[Info][IsTxCmdOK] Time out");
        FinishRequest(false);
        return;
    }
    // A transaction message: a slow answer is still its answer, so it is
    // awaited while the link holds, and the link is what gets tested; but
    // not beyond the bound.
    if (AnswerWaitBounded(now)) return;
    if (pending_->testMs >= 0) {
        if (now - pending_->testMs < kLinkTestMs) return;
        Log("[Info][IsTxCmdOK] Time out, no pong to the link test: link lost");
        FinishRequest(false);
    } else if (now - pending_->heardMs >= kTryMs) {
        // The count is from the last thing heard, not from the sending, so a link with other
        // traffic is not pinged. The log gives the time since sending, which may be longer.
        Log("[Info][IsTxCmdOK] no answer for " + std::to_string((now - pending_->sentMs) / 1000) +
            " s, link tested, the answer still awaited");
        pending_->testMs = now;
        if (!link_.Ping()) {
            Log("[Info][IsTxCmdOK] Disconnection");
            FinishRequest(false);
        }
    }
}

// Returns true when it has ended the request; pending_ is then empty and the caller must not touch
// it.
bool FennickCore::AnswerWaitBounded(std::int64_t now) {
    const std::int64_t waited = now - pending_->sentMs;
    const std::int64_t bound = TxnAnswerBoundMs(app_);
    const std::string what = std::string(RequestName(pending_->request)) + " " + pending_->id;
    if (waited >= bound) {
        // A central system that keeps the link but never answers: the link
        // is taken as lost, so the message goes again on a new link under
        // its id and what waits behind it is not held for ever.
        Log("[Error][IsTxCmdOK] no answer to " + what + " for " + std::to_string(waited / 1000) +
            " s, the bound of " + std::to_string(bound / 1000) + " s: link taken as lost");
        FinishRequest(false);
        return true;
    }
    // The mark is raised once and stays through a link loss and the resending, so the line is
    // logged once for the whole outage and not on each tick.
    if (waited >= kAnswerOverdueMs && Load(x_.stopTransaction.answerOverdue) == 0) {
        Store(x_.stopTransaction.answerOverdue, 1);
        Log("[Error][IsTxCmdOK] no answer to " + what + " for " + std::to_string(waited / 1000) +
            " s on a link that holds: cards decided offline meanwhile, the link taken as lost at " +
            std::to_string(bound / 1000) + " s");
    }
    return false;
}

// Lowers the overdue mark on any answer to a transaction message, a CALLERROR or an unparsable one
// included, since it shows the central system responding. It reads pending_, so it must run before
// FinishRequest.
void FennickCore::AnswerCame(Request r) {
    if (!TransactionRelated(r, x_) || Load(x_.stopTransaction.answerOverdue) == 0) return;
    Store(x_.stopTransaction.answerOverdue, 0);
    Log(std::string("[Info][IsTxCmdOK] the central system answers again: ") + RequestName(r) + " " + pending_->id +
        " answered after " + std::to_string((Now() - pending_->sentMs) / 1000) + " s");
}

void FennickCore::FinishRequest(bool ok) {
    const Request r = pending_->request;
    // Emptied before Drop, so that an OnClosed called from there would not finish the same request
    // a second time.
    pending_.reset();
    Log(std::string("[Info][Fennick] ") + RequestName(r) + "Req " + (ok ? "OK" : "NG"));
    if (!ok) {
        Store(x_.backendReachable, 0);
        link_.Drop();
    }
    ClearBit(x_, RequestBit(r));  // the answer fields are complete before the bit falls
    // After acceptance a further BootNotification, such as a triggered one, leaves the boot state
    // alone.
    if (r == Request::BootNotification && !bootDone_) BootAnswered();
}

// Decides from the status in the slot how start-up goes on. An interval of 300 gives a wait of
// 300000 ms, while 0 or a negative one gives kBootRetryMs. The factor is 64 bits wide, as an
// interval above 2147483 s would overflow 32 bits.
void FennickCore::BootAnswered() {
    const std::string status = FieldText(x_.boot.status);
    const std::int64_t wait = x_.boot.interval > 0 ? x_.boot.interval * 1000LL : kBootRetryMs;
    if (status == "Accepted") {
        Log("[Info][Fennick] BootNotification.ResponseStatus=Accepted");
        bootDone_ = true;
        bootRetryAtMs_ = -1;
        Store(x_.bootAccepted, 1);
    } else if (status == "Pending") {
        Log("[Info][Fennick] BootNotification.ResponseStatus=Pending");
        bootRetryAtMs_ = Now() + wait;
    } else if (status == "Rejected") {
        Log("[Info][Fennick] BootNotification.ResponseStatus=Rejected");
        Store(x_.backendReachable, 0);
        // Wanted refuses a link until this time, and the retry falls due at the same moment. Both
        // are set before Drop, so OnClosed finds a retry time and does not bring it forward to
        // now.
        holdUntilMs_ = Now() + wait;
        bootRetryAtMs_ = holdUntilMs_;
        link_.Drop();
    } else {
        // Any other status ends here, an empty one too, as after a request that got no usable
        // answer; the interval is then not used.
        Log("[Info][Fennick] BootNotification.ResponseStatus=Unknown");
        bootRetryAtMs_ = Now() + kBootRetryMs;
    }
}

// Sets the system clock to the central system's time, but only while no connector is in a state
// from Preparing to SuspendedEV, so the time does not jump in the middle of a charge.
void FennickCore::SetClockFrom(const std::string& currentTime) {
    if (currentTime.empty()) return;  // no time given: the clock stays as it is
    const std::optional<std::int64_t> epoch = UtcToEpoch(currentTime);
    if (!epoch) return;  // no date-time: the clock stays as it is
    int n = app_.configValues.NumberOfConnectors;
    // The configured count is brought into 1 to kMaxConnectors, so that no record outside that
    // range is asked for.
    n = n < 1 ? 1 : (n > fennick::kMaxConnectors ? fennick::kMaxConnectors : n);
    for (int c = 1; c <= n; ++c) {
        std::uint8_t s = fennick::ConnectorRec(app_, c).status;
        if (s >= fennick::kStsPreparing && s <= fennick::kStsSuspendedEV) return;  // a connector is busy
    }
    // Seconds since 1970 with a leading @, for example @1700000000, which date reads without
    // regard to time zone or locale.
    std::string at = "@" + std::to_string(*epoch);
    platform::Command cmd;
    cmd.text = "date -u -s " + at;
    cmd.argv = {"date", "-u", "-s", at};
    // Beside the link: a clock set that hangs never stops it, and the next
    // answer's time waits for the one still running.
    const bool started = helpers_.Start("date", cmd, [this](int) {
        std::atomic_ref<std::uint8_t>(app_.clockSetFlag).store(1, std::memory_order_release);
    });
    if (!started) Log("[Info][Fennick] clock set still running, " + cmd.text + " left out");
}

void FennickCore::OnAnswer(const Frame& f) {
    // A late answer to a request already given up carries another id and is dropped here, so it
    // cannot be stored as the answer to the current one.
    if (!pending_ || f.id != pending_->id) {
        Log("[Info][Fennick]OCPP16Callback:CP unique ID not match, CP ID=" + (pending_ ? pending_->id : "") +
            ", Response ID=" + f.id);
        return;
    }
    const Request r = pending_->request;
    if (f.type == 3) {
        if (!StoreResult(r, f.payload, x_)) {
            // StoreResult may have filled some fields before it failed, so they are blanked and
            // not left as half an answer.
            ClearAnswerFields(r, x_);
            Store(x_.lastCallResult, kResultUnparsable);
            Log(std::string("[Info][Fennick]ResultParsing:") + RequestName(r) + ":unparsable answer");
        } else {
            if (r == Request::BootNotification) {
                SetClockFrom(FieldText(x_.boot.currentTime));
                Log("[Info][Fennick]ResultParsing:BootNotification:status=" + FieldText(x_.boot.status) +
                    ",currentTime=" + FieldText(x_.boot.currentTime) + ",interval=" + std::to_string(x_.boot.interval));
            } else if (r == Request::Heartbeat) {
                SetClockFrom(FieldText(x_.heartbeat.currentTime));
                Log("[Info][Fennick]ResultParsing:Heartbeat:currentTime=" + FieldText(x_.heartbeat.currentTime));
            } else {
                Log(std::string("[Info][Fennick]ResultParsing:") + RequestName(r));
            }
        }
    } else {
        std::uint8_t code = CallErrorResult(f.errorCode);
        Store(x_.lastCallResult, code);
        if (code == kResultUnparsable) Log("[Info][Fennick]ErrorParsing:Unknown error");
    }
    // lastCallResult is still 0 from SendRequest if all went well, giving 0x80; GenericError, code
    // 10, gives 0x8A, and an unparsable answer gives 0x8B.
    const auto answer = static_cast<std::uint8_t>(kAnswered | Load(x_.lastCallResult));
    // A transaction message's answer also goes where it outlives this
    // program and Tarnet, before the bit falls.
    if (TransactionRelated(r, x_)) PostTxnAnswer(x_, AnswerBoxOf(r, pending_->id, answer, x_));
    AnswerCame(r);
    CallAnswer(x_, r).store(answer, std::memory_order_release);
    // A CALLERROR also counts as ok here: the central system did answer, so the link is kept, and
    // the error is told by the answer byte.
    FinishRequest(true);
}

void FennickCore::OnCall(const Frame& f) {
    // An action the station does not serve gets its answer whatever it is
    // busy with; only a command it serves waits its turn.
    CommandCheck c = CheckAction(f.action);
    // Must come before StoreCommand, which writes into the segment while the command being served
    // may still be using its slot.
    if (c.errorCode.empty() && serving_) {
        Log("[Info][Fennick]OCPP16Callback:CS Cmd busy, unique ID=" + serving_->id);
        link_.Send(BuildCallError(f.id, "GenericError", "Another command is being served"));
        return;
    }
    if (c.errorCode.empty()) c = StoreCommand(f.action, f.payload, x_);
    if (!c.errorCode.empty()) {
        Log("[Info][Fennick]CommandParsing:" + f.action + " answered " + c.errorCode);
        link_.Send(BuildCallError(f.id, c.errorCode, c.description));
        return;
    }
    std::string line = "[Info][Fennick]CommandParsing:tReg.tMsgCS.pu8Action=" + f.action +
                       ",tReg.tMsgCS.pu8UniqID=" + f.id;
    if (c.command == kCmdChangeConfiguration) {
        std::string key = FieldText(x_.changeConfiguration.key);
        line += ",key=" + key + ",value=" + (IsSecretKey(key) ? "****" : FieldText(x_.changeConfiguration.value));
    } else if (c.command == kCmdGetConfiguration) {
        for (const auto& k : x_.getConfiguration.key) {
            // The first empty key ends the list.
            if (!k[0]) break;
            line += ",key=" + FieldText(k);
        }
    }
    Log(line);
    serving_ = Serving{f.id, c.command, Now()};
    SetBit(x_, CommandBit(c.command));  // published after the slot is complete
}

// Needs a command in serving_. Its bit, raised by OnCall, falls when the charge-point side has
// filled in the answer, so a cleared bit means the slot can be read.
void FennickCore::ServeCommandTick() {
    const FlagBit bit = CommandBit(serving_->command);
    const std::string name = std::string(kCommandNames[serving_->command]) + "Conf";
    if (!TestBit(x_, bit)) {
        std::string text = BuildConf(serving_->command, serving_->id, x_);
        link_.Send(text);
        if (serving_->command == kCmdGetConfiguration)
            Log("[Info][Fennick]" + name + " Sent");
        else
            Log("[Info][Fennick]" + name + ":pu8SendBuf=" + text);
        serving_.reset();
    } else if (Now() - serving_->raisedMs >= kCommandWaitMs) {
        // Takes the command back before the error goes out; serving_ is then free for the next
        // one.
        ClearBit(x_, bit);
        link_.Send(BuildCallError(serving_->id, "InternalError", "No answer from the charge point"));
        Log("[Info][Fennick]" + name + " InternalError: no answer within 25 s");
        serving_.reset();
    }
}

// Entry for each whole text message. Whatever its content, it proves that the link holds. Type 2
// is a CALL, 3 a CALLRESULT and 4 a CALLERROR; anything else gets an error only if an id could be
// recovered to address it.
void FennickCore::OnText(const std::string& text) {
    Store(x_.backendReachable, 1);
    LinkHolds();
    Frame f = ParseFrame(text);
    switch (f.type) {
    case 2:
        OnCall(f);
        break;
    case 3:
    case 4:
        OnAnswer(f);
        break;
    default:
        if (!f.id.empty()) {
            link_.Send(BuildCallError(f.id, "FormationViolation", "Unparsable CALL"));
            Log("[Info][Fennick]OCPP16Callback:FormationViolation, unique ID=" + f.id);
        } else {
            Log("[Info][Fennick]OCPP16Callback:Unknown message");
        }
        break;
    }
}

void FennickCore::OnTooLong(const std::string& head) {
    Store(x_.backendReachable, 1);
    LinkHolds();
    Frame f = ParseFrame(head);  // cut short: only a CALL's id is recovered
    // Only a CALL may be answered with an error. An answer that is too long is dropped, and the
    // pending request goes on waiting under its usual limits.
    if (head.compare(0, 3, "[2,") == 0 && !f.id.empty()) {
        link_.Send(BuildCallError(f.id, "FormationViolation", "Message longer than 64 KiB"));
        Log("[Info][Fennick]OCPP16Callback:message longer than 64 KiB answered FormationViolation, unique ID=" + f.id);
    } else {
        Log("[Info][Fennick]OCPP16Callback:message longer than 64 KiB dropped");
    }
}

// The steps have an order: serving and waiting come before sending, so a command or request that
// ends in this tick no longer holds back the next request.
void FennickCore::Tick() {
    helpers_.Poll();
    const std::int64_t now = Now();
    // Waits until nothing is pending, since the end of a running BootNotification would clear the
    // newly raised bit. The time is reset to -1, so each retry fires once.
    if (bootRetryAtMs_ >= 0 && now >= bootRetryAtMs_ && !pending_) {
        bootRetryAtMs_ = -1;
        SetBit(x_, kBitBootNotification);
    }
    if (serving_) ServeCommandTick();
    if (pending_) WaitTick(now);
    if (!pending_ && Load(x_.wsConnected) == 1) {
        if (auto r = NextRequest()) SendRequest(*r);
    }
}

}  // namespace ocppj
