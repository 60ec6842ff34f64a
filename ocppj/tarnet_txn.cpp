// Tarnet's transactions: a connector with an authorized idTag that reaches a
// charging status starts one; a remote stop, an invalid id, a reset, an
// unlock, a power loss or the station's end-of-charge pattern closes it.
// StartTransaction and StopTransaction are written to the transaction queue
// and sent from there, so none is lost to a cut, an error or a restart. The
// connector files keep a started transaction across a restart.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "clock.h"
#include "messages.h"
#include "ocpp_time.h"
#include "paths.h"
#include "tarnet.h"

namespace ocppj {

namespace {

// The Reset slot: type text at 44312 (8 bytes), answer status at 44320; the
// UnlockConnector slot: connectorId at 53432, answer status at 53436.
constexpr std::size_t kResetType = 44312;
constexpr std::size_t kResetStatus = 44320;
constexpr std::size_t kUnlockConnector = 53432;
constexpr std::size_t kUnlockStatus = 53436;

std::string ExchangeText(Exchange& x, std::size_t off, std::size_t width) {
    const char* p = reinterpret_cast<const char*>(&x) + off;
    return std::string(p, strnlen(p, width));
}

constexpr int kReasonHardReset = 2;
constexpr int kReasonOther = 4;
constexpr int kReasonPowerLoss = 5;
constexpr int kReasonRemote = 7;
constexpr int kReasonSoftReset = 8;
constexpr int kReasonUnlockCommand = 9;
constexpr int kReasonDeAuthorized = 10;

}  // namespace

std::string Tarnet::ConnectorDir(int c) const { return StorageDir() + "Cnntr" + std::to_string(c) + "/"; }

bool Tarnet::OfflineTxnPending(int c) const {
    return c >= 1 && c <= connectors_ && runtime_[c - 1].offlineTxnId != 0;
}

void Tarnet::SetOfflineTxnId(int c, std::int32_t id) {
    runtime_[c - 1].offlineTxnId = id;
    PutConnectorFile(c, "OffTxnID", std::to_string(id));
    offlineTxnId_ = id;
    if (!WriteValueFile(StorageDir(), "OffTxnID", std::to_string(id))) {
        globalDirty_ = true;
        StoreFailed();
    }
    SaveRecords();
}

bool Tarnet::PutConnectorFile(int c, const char* name, const std::string& value) {
    const bool ok = WriteValueFile(ConnectorDir(c), name, value);
    if (!ok) {
        runtime_[c - 1].dirty = true;
        StoreFailed();
    }
    SaveRecords();
    return ok;
}

bool Tarnet::RemoveConnectorFile(int c, const char* name) {
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(ConnectorDir(c) + name), ec);
    if (ec) {
        runtime_[c - 1].dirty = true;
        StoreFailed();
    }
    SaveRecords();
    return !ec;
}

bool Tarnet::RewriteConnectorFiles(int c) {
    ConnectorRuntime& rt = runtime_[c - 1];
    const fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
    const std::string cdir = ConnectorDir(c);
    auto put = [&](const char* name, const std::string& value) { return WriteValueFile(cdir, name, value); };
    auto remove = [&](const char* name) { return platform::RemoveFile(platform::SystemPath(cdir + name)); };
    bool ok = put("TxnID", std::to_string(rt.transactionId)) && put("StartTime", std::to_string(rt.txnStartTime)) &&
              put("OffTxnID", std::to_string(rt.offlineTxnId));
    if (ok && !rt.lastStop.empty()) ok = put("LastStop", rt.lastStop);
    else if (ok) ok = remove("LastStop");
    if (ok && rt.authTime != 0) ok = put("AuthTime", std::to_string(rt.authTime) + ":" + std::to_string(rt.authMeter));
    else if (ok) ok = remove("AuthTime");
    if (ok && cr.idTag[0] != '\0') ok = put("IdTag", FieldText(cr.idTag)) && put("PIdTag", FieldText(cr.parentIdTag));
    else if (ok) ok = remove("PIdTag") && remove("IdTag");
    rt.dirty = !ok;
    return ok;
}

void Tarnet::RecordAuthorization(int c) {
    ConnectorRuntime& rt = runtime_[c - 1];
    const fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
    rt.authTime = platform::GetClock().WallSeconds();
    rt.authRecovered = false;
    rt.authMeter = fennick::MeterBlock(*app_, c).energyImportRegister;
    rt.recordsBeforeAuth = recordsBeforeCard_;
    PutConnectorFile(c, "IdTag", FieldText(cr.idTag));
    TxnStep("authorization IdTag written");
    PutConnectorFile(c, "PIdTag", FieldText(cr.parentIdTag));
    TxnStep("authorization PIdTag written");
    PutConnectorFile(c, "AuthTime", std::to_string(rt.authTime) + ":" + std::to_string(rt.authMeter));
    TxnStep("authorization AuthTime written");
}

void Tarnet::ClearAuthorization(int c) {
    ConnectorRuntime& rt = runtime_[c - 1];
    fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
    std::memset(cr.idTag, 0, sizeof cr.idTag);
    std::memset(cr.parentIdTag, 0, sizeof cr.parentIdTag);
    rt.authTime = 0;
    rt.authMeter = 0;
    rt.recordsBeforeAuth = 0;
    // The time goes first and the idTag last: a files with an idTag and no
    // time are the rest of a removal a restart completes.
    RemoveConnectorFile(c, "AuthTime");
    TxnStep("AuthTime removed");
    RemoveConnectorFile(c, "PIdTag");
    TxnStep("PIdTag removed");
    RemoveConnectorFile(c, "IdTag");
    TxnStep("IdTag removed");
}

int Tarnet::IsOnlineAndQueueBufEmpty() {
    if (Load(app_->backendOnline) != 1) return 0;
    return queue_.Empty() ? 1 : 0;
}

int Tarnet::PushTxnMsg2QueueBuf(const QueueRecord& r) {
    const std::string line = FormatQueueLine(r);
    if (line.empty()) {
        Log("[Error][PushTxnMsg2QueueBuf] record cannot be written as a line, kind " + std::to_string(r.kind));
        return 0;
    }
    if (queue_.Append(line, r.kind == 3)) {
        StoreWritten();
        SaveRecords();
        return 1;
    }
    if (queue_.Refuses(r.kind == 3)) {
        Log("[Info][PushTxnMsg2QueueBuf] Queue full, meter values not queued");
        return 0;
    }
    // The store failed: the message is kept in memory (and in the segment's
    // copy of the records) and still goes out in its turn.
    queue_.Keep(line);
    StoreFailed();
    SaveRecords();
    return 1;
}

void Tarnet::StoreFailed() {
    ++storeFailures_;
    if (storeAlarm_) return;
    storeAlarm_ = true;
    Log("[Error][PushTxnMsg2QueueBuf] write failed, transaction messages kept in memory until the store "
        "takes them");
    StoreAlarm(true);
}

bool Tarnet::WritePending() {
    bool ok = queue_.Flush();
    for (int c = 1; c <= connectors_; ++c)
        if (runtime_[c - 1].dirty && !RewriteConnectorFiles(c)) ok = false;
    if (globalDirty_) {
        const std::string dir = StorageDir();
        bool answerOk = true;
        if (answerRecord_) {
            answerOk = WriteValueFile(dir, "TxnAnswer", FormatAnswerRecord(*answerRecord_));
        } else {
            answerOk = platform::RemoveFile(platform::SystemPath(dir + "TxnAnswer"));
        }
        globalDirty_ = !WriteValueFile(dir, "OffTxnID", std::to_string(offlineTxnId_)) || !answerOk;
    }
    SaveRecords();
    return ok && !globalDirty_ && !queue_.Failing() && queue_.KeptLines() == 0;
}

void Tarnet::StoreWritten() {
    if (!storeAlarm_) return;
    // The store takes writes again: first everything it did not take, then
    // the alarm clears.
    if (!WritePending()) return;
    storeAlarm_ = false;
    Log("[Info][PushTxnMsg2QueueBuf] store written again, " + std::to_string(storeFailures_) +
        " failed writes meanwhile");
    storeFailures_ = 0;
    StoreAlarm(false);
}

void Tarnet::StoreAlarm(bool raised) {
    // Refused cards say more than the store's failure: their alarm stands
    // until the store takes writes again, which is room for any charge.
    if (noRoom_ && raised) return;
    if (noRoom_) {
        noRoom_ = false;
        Log("[Info][Tarnet] room for a charge's record again, cards taken");
    }
    ChargePointAlarm(raised ? kStoreAlarmInfo : nullptr);
}

void Tarnet::ChargePointAlarm(const char* info) {
    // The charge point's status with the error, as an alarm record is sent.
    // Another alarm's end leaves the overdue answer's standing.
    if (!info && answerAlarm_) info = kAnswerAlarmInfo;
    fennick::CpStatus rec = sCpStatus;
    if (rec.timestamp[0] == '\0') rec.status = fennick::kStsAvailable;
    rec.connectorId = 0;
    rec.errorCode = info ? fennick::kErrOtherError : fennick::kErrNoError;
    std::memset(rec.info, 0, sizeof rec.info);
    std::memset(rec.vendorErrorCode, 0, sizeof rec.vendorErrorCode);
    if (info) PutText(rec.info, info);
    PutText(rec.timestamp, EpochToUTC(platform::GetClock().WallSeconds()));
    TakeStatus(rec);
    MarkStatusPending(0);
}

void Tarnet::TxnStep(const char* what) {
    if (restoring_) return;  // a restart's own writes are no step of a charge
    SaveRecords();
    ++txnSteps_;
    if (stepHook_) stepHook_(txnSteps_);
    if (killAtStep_ == txnSteps_) raise(SIGKILL);
    if (std::find(pauseAtSteps_.begin(), pauseAtSteps_.end(), txnSteps_) != pauseAtSteps_.end()) {
        const std::string step = std::to_string(txnSteps_);
        Log("[Info][Tarnet] paused at step " + step + ": " + what);
        raise(SIGSTOP);
        Log("[Info][Tarnet] resumed at step " + step);
    }
}

void Tarnet::ReconcileTransactions() {
    // The last start or stop queued for each connector tells which step of a
    // start or a close a restart fell into: the line goes to the queue first,
    // the connector files follow. Only whole lines count.
    const std::vector<std::string> lines = queue_.Lines();
    std::vector<std::optional<QueueRecord>> last(connectors_ + 1);
    std::vector<std::size_t> firstLine(connectors_ + 1, lines.size());
    std::vector<bool> startQueued(connectors_ + 1, false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::optional<QueueRecord> r = ParseQueueLine(lines[i], nullptr);
        if (!r || r->connectorId < 1 || r->connectorId > connectors_) continue;
        const int c = r->connectorId;
        if (firstLine[c] == lines.size()) firstLine[c] = i;
        if (r->kind == 1 && runtime_[c - 1].txnStartTime != 0 &&
            r->timestamp == static_cast<std::uint32_t>(runtime_[c - 1].txnStartTime))
            startQueued[c] = true;
        if (r->kind == 1 || r->kind == 2) last[c] = std::move(r);
    }
    for (int c = 1; c <= connectors_; ++c) {
        ConnectorRuntime& rt = runtime_[c - 1];
        fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
        const std::string cs = std::to_string(c);
        const std::size_t cut = rt.lastStop.find('\n');
        const std::int64_t lastStopStart = cut == std::string::npos ? -1 : std::atoll(rt.lastStop.c_str());
        if (rt.txnStartTime == 0 && last[c] && last[c]->kind == 1) {
            if (lastStopStart == static_cast<std::int64_t>(last[c]->timestamp)) {
                // Closed, and the stop's line lost to a tear: it goes again.
                if (!queue_.Insert(lines.size(), rt.lastStop.substr(cut + 1))) StoreFailed();
                Log("[Info][Tarnet] connector " + cs + ": its stop, lost from the queue, queued again");
                continue;
            }
            // Started and queued, its files not yet written: it runs.
            rt.txnStartTime = static_cast<std::int32_t>(last[c]->timestamp);
            rt.transactionId = 0;
            if (cr.idTag[0] == '\0') PutText(cr.idTag, last[c]->idTag);
            PutConnectorFile(c, "TxnID", "0");
            PutConnectorFile(c, "IdTag", FieldText(cr.idTag));
            PutConnectorFile(c, "StartTime", std::to_string(rt.txnStartTime));
            Log("[Info][Tarnet] connector " + cs + ": its queued start resumed");
        } else if (last[c] && last[c]->kind == 2 &&
                   (rt.txnStartTime != 0 || (cr.idTag[0] != '\0' && rt.authTime <= last[c]->timestamp))) {
            // Its stop is queued, its files not yet all reset: it is closed.
            rt.txnStartTime = 0;
            rt.transactionId = 0;
            ResetConnectorFiles(c);
            ClearAuthorization(c);
            Log("[Info][Tarnet] connector " + cs + ": its queued stop completed");
        } else if (rt.txnStartTime == 0 && rt.offlineTxnId != 0 && !last[c]) {
            // Its start was answered (OffTxnID, which only the answer to its
            // stop clears), it is closed, and neither its start nor its stop
            // is queued (the stop's line lost to a tear): a start that was
            // sent never stays open, its stop goes again from LastStop.
            const std::optional<QueueRecord> stop =
                cut == std::string::npos ? std::nullopt : ParseQueueLine(rt.lastStop.substr(cut + 1), nullptr);
            if (stop && stop->kind == 2 && stop->connectorId == c &&
                (stop->transactionId == 0 || stop->transactionId == rt.offlineTxnId)) {
                if (!queue_.Insert(lines.size(), rt.lastStop.substr(cut + 1))) StoreFailed();
                Log("[Info][Tarnet] connector " + cs + ": its stop, lost from the queue, queued again");
            }
        } else if (rt.txnStartTime != 0 && rt.transactionId == 0 && rt.offlineTxnId == 0 && !startQueued[c] &&
                   cr.idTag[0] != '\0') {
            // It runs and its start never had an answer, yet the queue has
            // no start of it (its line lost to a tear): the start goes again,
            // before the lines of its connector.
            QueueRecord start;
            start.kind = 1;
            start.connectorId = c;
            start.idTag = FieldText(cr.idTag);
            start.meter = rt.authMeter;
            start.timestamp = static_cast<std::uint32_t>(rt.txnStartTime);
            if (!queue_.Insert(firstLine[c], FormatQueueLine(start))) StoreFailed();
            Log("[Info][Tarnet] connector " + cs + ": its start, lost from the queue, queued again");
        }
    }
}

void Tarnet::ResetConnectorFiles(int c) {
    PutConnectorFile(c, "TxnID", "0");
    TxnStep("TxnID 0 written");
    PutConnectorFile(c, "StartTime", "0");
    TxnStep("StartTime 0 written");
}

namespace {

QueueRecord StartRecord(const decltype(Exchange::startTransaction)& s) {
    QueueRecord r;
    r.kind = 1;
    r.connectorId = s.connectorId;
    r.idTag = FieldText(s.idTag);
    r.meter = s.meterStart;
    r.reservationId = s.reservationId;
    r.timestamp = static_cast<std::uint32_t>(UtcToEpoch(FieldText(s.timestamp)).value_or(0));
    return r;
}

}  // namespace

void Tarnet::StartTransaction(int c) {
    ConnectorRuntime& rt = runtime_[c - 1];
    fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
    const std::int64_t now = platform::GetClock().WallSeconds();
    rt.endSeen = 0;
    rt.deauthorized = 0;

    // Written ahead, sent by the replay: the line leaves the queue only once
    // the central system answered it, and the loop never waits on the answer.
    // The line goes first and "StartTime" last: a restart between them finds
    // the start queued and resumes it (ReconcileTransactions). The energy
    // starts at the authorization's register: no energy flowed before the
    // station was told to energise, and whatever flowed before this program
    // saw the charging (a slow pass, or a restart) belongs to the
    // transaction. An authorization a restart recovered also starts at its
    // own time.
    StartSlot s{};
    s.connectorId = c;
    std::memcpy(s.idTag, cr.idTag, sizeof s.idTag);
    const bool recovered = rt.authRecovered;
    rt.authRecovered = false;
    s.meterStart = rt.authTime != 0 ? rt.authMeter : fennick::MeterBlock(*app_, c).energyImportRegister;
    rt.txnStartTime = static_cast<std::int32_t>(recovered ? rt.authTime : now);
    s.reservationId = rt.reservation.reservationId;
    PutText(s.timestamp, EpochToUTC(rt.txnStartTime));
    PushTxnMsg2QueueBuf(StartRecord(s));
    TxnStep("start queued");
    if (rt.authTime == 0) {
        // An idTag that came without an authorization record of its own.
        PutConnectorFile(c, "IdTag", FieldText(cr.idTag));
        TxnStep("IdTag written");
        PutConnectorFile(c, "PIdTag", FieldText(cr.parentIdTag));
        TxnStep("PIdTag written");
    }
    PutConnectorFile(c, "StartTime", std::to_string(rt.txnStartTime));
    TxnStep("StartTime written");
}

void Tarnet::CloseTransaction(int c, int reason, const std::string& idTag, bool byCard) {
    ConnectorRuntime& rt = runtime_[c - 1];
    fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
    QueueRecord stop;
    stop.kind = 2;
    stop.connectorId = c;
    stop.idTag = idTag.substr(0, 20);
    stop.meter = fennick::MeterBlock(*app_, c).energyImportRegister;
    stop.timestamp = static_cast<std::uint32_t>(platform::GetClock().WallSeconds());
    // A transaction whose start the central system never took has no id to stop.
    stop.transactionId = rt.transactionId > 0 ? rt.transactionId : 0;
    stop.reason = reason;
    if (!byCard && reason != kReasonPowerLoss)
        std::atomic_ref<std::uint8_t>(cr.stopChargingReq).store(1, std::memory_order_release);

    // The stop goes to the queue before the connector files are reset: a
    // restart between them finds it queued and completes the close. Its line
    // is kept beside the files too, for a queue that loses it to a tear.
    PushTxnMsg2QueueBuf(stop);
    TxnStep("stop queued");
    rt.lastStop = std::to_string(rt.txnStartTime) + "\n" + FormatQueueLine(stop);
    PutConnectorFile(c, "LastStop", rt.lastStop);
    TxnStep("LastStop written");

    rt.transactionId = 0;
    rt.deauthorized = 0;
    rt.endSeen = 0;
    rt.txnStartTime = 0;
    ResetConnectorFiles(c);
    cr.txnRunning = 0;

    if (authWithIdZero == 1) {
        authWithIdZero = 0;
        for (int k = 1; k <= connectors_; ++k)
            if (k == c || runtime_[k - 1].txnStartTime == 0) ClearAuthorization(k);
    } else {
        ClearAuthorization(c);
    }
    if (!byCard && reason != kReasonDeAuthorized && fennick::Rating(*app_, c).hasConnectorLock != 0)
        std::atomic_ref<std::uint8_t>(cr.unlockReq).store(1, std::memory_order_release);
}

void Tarnet::TransactionMgmt() {
    const std::uint8_t w = fennick::LoadRingWriteIndex(*app_);
    for (int c = 1; c <= connectors_; ++c) {
        ConnectorRuntime& rt = runtime_[c - 1];
        fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
        if (rt.txnStartTime == 0) {
            cr.txnRunning = 0;
            if (cr.idTag[0] != '\0' && fennick::IsChargingStatus(cr.status)) StartTransaction(c);
            continue;
        }
        const bool hasStatus = rt.lastStatus.timestamp[0] != '\0';
        auto ring = [this, w](int back) { return app_->statusRing[static_cast<std::uint8_t>(w - back)].status; };
        int reason = -1;
        if (rt.remoteStopReq == 1) {
            reason = kReasonRemote;
            rt.remoteStopReq = 0;
        } else if (rt.deauthorized == 1 && ConfigTrue("StopTransactionOnInvalidId")) {
            reason = kReasonDeAuthorized;
        } else if (const std::string type = ExchangeText(*x_, kResetType, 8);
                   !type.empty() && ExchangeText(*x_, kResetStatus, 12) == "Accepted") {
            const bool hard = type == "Hard";
            reason = hard ? kReasonHardReset : kReasonSoftReset;
            std::atomic_ref<std::uint8_t>(hard ? app_->hardResetReq : app_->softResetReq)
                .store(2, std::memory_order_release);
        } else if (std::int32_t unlockC;
                   std::memcpy(&unlockC, reinterpret_cast<char*>(x_) + kUnlockConnector, 4),
                   ExchangeText(*x_, kUnlockStatus, 16) == "Unlocked" && unlockC == c) {
            reason = kReasonUnlockCommand;
            std::memset(reinterpret_cast<char*>(x_) + kUnlockConnector, 0, 4);
        } else if (rt.endSeen == 1 || (hasStatus && (rt.lastStatus.status == fennick::kStsAvailable ||
                                                     rt.lastStatus.status == fennick::kStsPreparing))) {
            reason = kReasonPowerLoss;
        } else if (hasStatus && ((ring(3) == fennick::kStsFinishing && ring(2) == fennick::kStsSuspendedEVSE) ||
                                 (ring(2) == fennick::kStsFinishing && ring(1) == fennick::kStsCharging))) {
            reason = kReasonOther;
        }
        if (reason < 0) {
            cr.txnRunning = 1;
            continue;
        }
        CloseTransaction(c, reason, FieldText(cr.idTag), false);
    }
}

}  // namespace ocppj
