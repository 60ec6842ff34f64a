// The transaction queue: every StartTransaction, StopTransaction and
// MeterValues of a transaction goes to the central system from here, one at a
// time, oldest first, and leaves the queue only when answered. A message the
// central system refuses with an error is tried again after the retry
// interval times the failures so far, and set aside after the configured
// attempts; a lost link keeps it first. Each pass only looks at the answer,
// so nothing waits on the central system.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clock.h"
#include "messages.h"
#include "ocpp_time.h"
#include "tarnet.h"

namespace ocppj {

namespace {

FlagBit TypeBit(int type) { return RequestBit(TypeRequest(type)); }

}  // namespace

Request TypeRequest(int type) {
    return type == 1 ? Request::StartTransaction : (type == 2 ? Request::StopTransaction : Request::MeterValues);
}

int Tarnet::TxnMsgQueueBufMgmt() {
    const std::int64_t attempts = std::atoi(config_.Value("TransactionMessageAttempts").c_str());
    const std::int64_t retryS = std::atoi(config_.Value("TransactionMessageRetryInterval").c_str());
    const std::int64_t now = platform::GetClock().MonotonicMs();
    if (!answersReconciled_) ReconcileAnswers();
    // The answer first, so that the next line can go in the same pass.
    if (s8UploadStatus != 0) {
        switch (CheckUploadResult(s8UploadStatus)) {
        case 0:
            if (SettleAnswered(uploadingLine_) && uploading_.kind != 3)
                TxnStep(uploading_.kind == 1 ? "start removed" : "stop removed");
            s32CntTx = 0;
            s8UploadStatus = 0;
            break;
        case 1:
            if (++s32CntTx < attempts) {
                tTmStartMs_ = now;
            } else {
                // The central system keeps failing on it: kept aside for a
                // look, and the lines behind it go on.
                Log("[Info][TxnMsgQueueBufMgmt] Discard Txn, " + std::to_string(s32CntTx) +
                    " attempts, line set aside");
                SetAside(uploading_);
                s32CntTx = 0;
            }
            s8UploadStatus = 0;
            break;
        case 2:
            s32CntTx = 0;
            s8UploadStatus = 0;
            break;
        default:
            return 1;
        }
    }
    if (Load(app_->backendOnline) != 1) {
        s32CntTx = 0;
        return 1;
    }
    if (now - tTmStartMs_ >= retryS * 1000 * s32CntTx) s8UploadStatus = UploadTxnMsg();
    return 1;
}

bool Tarnet::SettleAnswered(const std::string& line) {
    // The line the answered message went out as leaves the queue, wherever
    // the store's failures and returns have moved it; a store that cannot
    // drop it keeps it in the file, and this process (and the segment's
    // copy) holds it as settled, so it is not sent again.
    bool settled = true;
    switch (queue_.Settle(line)) {
    case TxnQueue::Settled::Removed:
        StoreWritten();
        break;
    case TxnQueue::Settled::Pending:
        StoreFailed();
        break;
    case TxnQueue::Settled::Absent:
        Log("[Info][Tarnet] an answer to a line no longer queued, nothing removed: \"" + line + "\"");
        settled = false;
        break;
    }
    SaveRecords();
    return settled;
}

void Tarnet::SetAside(const QueueRecord& r) {
    if (!queue_.SetAsideFirst()) StoreFailed();
    // A start set aside leaves its transaction without an id for good: its
    // meter values and its stop follow it aside, none goes out with id 0.
    if (r.kind == 1 && r.connectorId >= 1 && r.connectorId <= connectors_) {
        ConnectorRuntime& rt = runtime_[r.connectorId - 1];
        if (rt.txnStartTime != 0 && rt.transactionId == 0 &&
            static_cast<std::uint32_t>(rt.txnStartTime) == r.timestamp) {
            rt.transactionId = -1;
            PutConnectorFile(r.connectorId, "TxnID", "-1");
        }
    }
    // The id of a start or stop set aside belongs to no later line.
    if ((r.kind == 1 || r.kind == 2) && r.connectorId >= 1 && r.connectorId <= connectors_ &&
        runtime_[r.connectorId - 1].offlineTxnId != 0)
        SetOfflineTxnId(r.connectorId, 0);
}

bool Tarnet::PrepareUpload(QueueRecord& rec) {
    const int type = rec.kind;
    const int c = rec.connectorId;
    // A stop, and a meter line of a transaction whose id was still to come
    // (-1), take the id the central system gave its start; without one the
    // central system knows no such transaction, and a message of id 0 would
    // name none or the wrong one: the line goes aside.
    const bool ofTransaction = type == 2 || (type == 3 && rec.transactionId != 0);
    if ((type == 2 && rec.transactionId == 0) || (type == 3 && rec.transactionId == -1))
        rec.transactionId = runtime_[c - 1].offlineTxnId;
    return !ofTransaction || rec.transactionId > 0;
}

void Tarnet::FillUploadSlot(const QueueRecord& rec, Exchange& x) const {
    if (rec.kind == 1) {
        auto& s = x.startTransaction;
        std::memset(&s, 0, sizeof s);
        s.connectorId = rec.connectorId;
        PutText(s.idTag, rec.idTag);
        s.meterStart = rec.meter;
        s.reservationId = rec.reservationId;
        PutText(s.timestamp, EpochToUTC(rec.timestamp));
    } else if (rec.kind == 2) {
        // The room after the request fields is the exchange's own: only the
        // fields are cleared.
        auto& s = x.stopTransaction;
        std::memset(s.idTag, 0, sizeof s.idTag);
        PutText(s.idTag, rec.idTag);
        s.meterStop = rec.meter;
        std::memset(s.timestamp, 0, sizeof s.timestamp);
        PutText(s.timestamp, EpochToUTC(rec.timestamp));
        s.transactionId = rec.transactionId;
        s.reason = static_cast<std::uint8_t>(rec.reason);
    } else {
        FillReplayedMeterVals(x.meterValues, fennick::MeterBlock(*app_, rec.connectorId), rec);
    }
}

std::string Tarnet::UploadId(const QueueRecord& prepared) const {
    // The id Fennick gives a transaction message: a digest of what goes
    // out. Meter values of no transaction get an id of the moment.
    auto scratch = std::make_unique<Exchange>();
    FillUploadSlot(prepared, *scratch);
    const Request r = TypeRequest(prepared.kind);
    return TransactionRelated(r, *scratch) ? TransactionMessageId(r, *scratch) : std::string();
}

int Tarnet::UploadTxnMsg() {
    const std::optional<std::string> line = queue_.First();
    if (!line) return 0;
    std::string error;
    std::optional<QueueRecord> rec = ParseQueueLine(*line, &error);
    if (rec && (rec->connectorId < 1 || rec->connectorId > connectors_)) {
        rec.reset();
        error = "connector";
    }
    if (!rec) {
        // Kept aside for a look, so the lines behind it still go.
        Log("[Info][UploadTxnMsg] Txn Info format failed:" + error + ", line set aside");
        if (!queue_.SetAsideFirst()) StoreFailed();
        SaveRecords();
        return 0;
    }
    const int type = rec->kind;
    if (TestBit(*x_, TypeBit(type))) return 0;  // the slot is still busy
    if (!PrepareUpload(*rec)) {
        Log(std::string("[Info][UploadTxnMsg] ") + (type == 2 ? "stop" : "meter values") +
            " of a transaction the central system never started, line set aside");
        SetAside(*rec);
        return 0;
    }
    FillUploadSlot(*rec, *x_);
    uploading_ = *rec;
    uploadingLine_ = *line;
    uploadingId_ = TransactionRelated(TypeRequest(type), *x_) ? TransactionMessageId(TypeRequest(type), *x_) : "";
    // The answer byte is this program's to clear while the bit is down.
    CallAnswer(*x_, TypeRequest(type)).store(0, std::memory_order_release);
    SetBit(*x_, TypeBit(type));
    if (type != 3) TxnStep(type == 1 ? "start sent" : "stop sent");
    return type;
}

std::optional<TxnAnswerBox> Tarnet::AnswerTo(int type, const std::string& id) const {
    if (id.empty()) {
        // Meter values of no transaction: their own answer byte, which only
        // this program clears.
        TxnAnswerBox box{};
        box.answer = CallAnswer(*x_, TypeRequest(type)).load(std::memory_order_acquire);
        if (box.answer == 0) return std::nullopt;
        return box;
    }
    const std::optional<TxnAnswerBox> box = TxnAnswerOf(*x_, static_cast<int>(TypeRequest(type)));
    if (!box || id != box->id || box->answer == 0) return std::nullopt;
    return box;
}

int Tarnet::CheckUploadResult(int type) {
    const FlagBit bit = TypeBit(type);
    if (TestBit(*x_, bit)) {
        if (Load(x_->backendReachable) == 1) return 3;
        ClearBit(*x_, bit);  // sent again from the queue, not later from the slot
        Log("[Info][CheckUploadResult] Backend disconnect");
        return 2;
    }
    // The answer to this message, even one that came after the link fell.
    const std::optional<TxnAnswerBox> answer = AnswerTo(type, uploadingId_);
    if (!answer) {
        Log("[Info][CheckUploadResult] Backend disconnect");
        return 2;
    }
    if ((answer->answer & ~kAnswered) != 0) {
        Log("[Info][CheckUploadResult] Comm Error:" + std::to_string(answer->answer & ~kAnswered));
        return 1;
    }
    TakeAnswer(uploading_, uploadingLine_, *answer);
    return 0;
}

void Tarnet::TakeAnswer(const QueueRecord& sent, const std::string& line, const TxnAnswerBox& answer) {
    const int type = sent.kind;
    AnswerRecord record;
    record.line = line;
    record.transactionId = type == 1 ? answer.transactionId : sent.transactionId;
    record.status = FieldText(answer.status);
    // The answer and what it means go to the store in one write before the
    // line leaves the queue: a restart that finds the line still queued
    // finds its answer too, and does not ask again.
    WriteAnswerRecord(record);
    ApplyAnswer(sent, record, FieldText(answer.expiryDate), FieldText(answer.parentIdTag));
    if (type != 3) TxnStep(type == 1 ? "start answered" : "stop answered");
}

void Tarnet::ApplyAnswer(const QueueRecord& sent, const AnswerRecord& a, const std::string& expiry,
                         const std::string& parent) {
    // Each effect holds whether it was had before or not: a restart that
    // finds the answer recorded and its line still queued applies it again.
    const int c = sent.connectorId;
    if (c < 1 || c > connectors_) return;
    ConnectorRuntime& rt = runtime_[c - 1];
    const bool cacheOn = ConfigTrue("AuthorizationCacheEnabled");
    if (sent.kind == 1) {
        if (a.status != "Accepted") Log("[Info][CheckUploadResult] Backend not accept");
        SetOfflineTxnId(c, a.transactionId);
        // Only the transaction this start belongs to takes the id, if it still runs.
        if (rt.txnStartTime != 0 && rt.transactionId == 0 &&
            static_cast<std::uint32_t>(rt.txnStartTime) == sent.timestamp) {
            rt.transactionId = a.transactionId;
            PutConnectorFile(c, "TxnID", std::to_string(rt.transactionId));
            if (a.status != "Accepted" && !a.status.empty()) {
                rt.deauthorized = 1;
            } else if (a.status == "Accepted") {
                fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
                if (parent != FieldText(cr.parentIdTag)) PutText(cr.parentIdTag, parent);
            }
        }
        if (cacheOn && a.status == "Accepted")
            cache_.Update(sent.idTag, expiry, parent, 0);
        else if (cacheOn && !a.status.empty())
            cache_.Update(sent.idTag, "", "", 1);
    } else if (sent.kind == 2) {
        if (a.status != "Accepted") Log("[Info][CheckUploadResult] Backend not accept");
        if (cacheOn && !a.status.empty() && !sent.idTag.empty()) {
            if (a.status == "Accepted")
                cache_.Update(sent.idTag, expiry, parent, 0);
            else
                cache_.Update(sent.idTag, "", "", 1);
        }
        if (rt.offlineTxnId != 0 && rt.transactionId == rt.offlineTxnId) {
            rt.transactionId = 0;
            PutConnectorFile(c, "TxnID", "0");
        }
        SetOfflineTxnId(c, 0);
    }
}

}  // namespace ocppj
