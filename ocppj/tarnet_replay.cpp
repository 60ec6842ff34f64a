// The transaction queue: every StartTransaction, StopTransaction and
// MeterValues of a transaction goes to the central system from here, one at a
// time, oldest first, and leaves the queue only when answered. A message the
// central system refuses with an error is tried again after the retry
// interval times the failures so far, and set aside after the configured
// attempts; a lost link keeps it first. Each pass only looks at the answer,
// so nothing waits on the central system.
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "messages.h"
#include "ocpp_time.h"
#include "tarnet.h"

namespace ocppj {

namespace {

Request TypeRequest(int type) {
    return type == 1 ? Request::StartTransaction : (type == 2 ? Request::StopTransaction : Request::MeterValues);
}
FlagBit TypeBit(int type) { return RequestBit(TypeRequest(type)); }

}  // namespace

int Tarnet::TxnMsgQueueBufMgmt() {
    const std::int64_t attempts = std::atoi(config_.Value("TransactionMessageAttempts").c_str());
    const std::int64_t retryS = std::atoi(config_.Value("TransactionMessageRetryInterval").c_str());
    const std::int64_t now = platform::GetClock().MonotonicMs();
    // The answer first, so that the next line can go in the same pass.
    if (s8UploadStatus != 0) {
        switch (CheckUploadResult(s8UploadStatus)) {
        case 0:
            // A store that cannot drop it: the line is skipped in memory, so
            // it is not sent again while this process lives.
            if (!queue_.DropFirst()) {
                queue_.SkipFirst();
                StoreFailed();
            } else {
                StoreWritten();
            }
            if (uploading_.kind != 3) TxnStep(uploading_.kind == 1 ? "start removed" : "stop removed");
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
        return 0;
    }
    const int type = rec->kind;
    if (TestBit(*x_, TypeBit(type))) return 0;  // the slot is still busy
    const int c = rec->connectorId;
    // A stop, and a meter line of a transaction whose id was still to come
    // (-1), take the id the central system gave its start; without one the
    // central system knows no such transaction, and a message of id 0 would
    // name none or the wrong one: the line goes aside.
    const bool ofTransaction = type == 2 || (type == 3 && rec->transactionId != 0);
    if ((type == 2 && rec->transactionId == 0) || (type == 3 && rec->transactionId == -1))
        rec->transactionId = runtime_[c - 1].offlineTxnId;
    if (ofTransaction && rec->transactionId <= 0) {
        Log(std::string("[Info][UploadTxnMsg] ") + (type == 2 ? "stop" : "meter values") +
            " of a transaction the central system never started, line set aside");
        SetAside(*rec);
        return 0;
    }
    if (type == 1) {
        auto& s = x_->startTransaction;
        std::memset(&s, 0, sizeof s);
        s.connectorId = c;
        PutText(s.idTag, rec->idTag);
        s.meterStart = rec->meter;
        s.reservationId = rec->reservationId;
        PutText(s.timestamp, EpochToUTC(rec->timestamp));
    } else if (type == 2) {
        auto& s = x_->stopTransaction;
        std::memset(&s, 0, sizeof s);
        PutText(s.idTag, rec->idTag);
        s.meterStop = rec->meter;
        PutText(s.timestamp, EpochToUTC(rec->timestamp));
        s.transactionId = rec->transactionId;
        s.reason = static_cast<std::uint8_t>(rec->reason);
    } else {
        FillReplayedMeterVals(x_->meterValues, fennick::MeterBlock(*app_, c), *rec);
    }
    uploading_ = *rec;
    // The answer byte is this program's to clear while the bit is down.
    CallAnswer(*x_, TypeRequest(type)).store(0, std::memory_order_release);
    SetBit(*x_, TypeBit(type));
    if (type != 3) TxnStep(type == 1 ? "start sent" : "stop sent");
    return type;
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
    const std::uint8_t answer = CallAnswer(*x_, TypeRequest(type)).load(std::memory_order_acquire);
    if (answer == 0) {
        Log("[Info][CheckUploadResult] Backend disconnect");
        return 2;
    }
    if ((answer & ~kAnswered) != 0) {
        Log("[Info][CheckUploadResult] Comm Error:" + std::to_string(answer & ~kAnswered));
        return 1;
    }
    const int c = uploading_.connectorId;
    ConnectorRuntime& rt = runtime_[c - 1];
    const bool cacheOn = ConfigTrue("AuthorizationCacheEnabled");
    if (type == 1) {
        const auto& s = x_->startTransaction;
        const std::string status = FieldText(s.status);
        if (status != "Accepted") Log("[Info][CheckUploadResult] Backend not accept");
        SetOfflineTxnId(c, s.transactionId);
        // Only the transaction this start belongs to takes the id, if it still runs.
        if (rt.txnStartTime != 0 && rt.transactionId == 0 &&
            static_cast<std::uint32_t>(rt.txnStartTime) == uploading_.timestamp) {
            rt.transactionId = s.transactionId;
            PutConnectorFile(c, "TxnID", std::to_string(rt.transactionId));
            if (status != "Accepted") {
                rt.deauthorized = 1;
            } else {
                fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
                const std::string parent = FieldText(s.parentIdTag);
                if (parent != FieldText(cr.parentIdTag)) PutText(cr.parentIdTag, parent);
            }
        }
        if (cacheOn && status == "Accepted")
            cache_.Update(uploading_.idTag, FieldText(s.expiryDate), FieldText(s.parentIdTag), 0);
        else if (cacheOn)
            cache_.Update(uploading_.idTag, "", "", 1);
    } else if (type == 2) {
        const auto& s = x_->stopTransaction;
        const std::string status = FieldText(s.status);
        if (status != "Accepted") Log("[Info][CheckUploadResult] Backend not accept");
        if (cacheOn && !status.empty() && !uploading_.idTag.empty()) {
            if (status == "Accepted")
                cache_.Update(uploading_.idTag, FieldText(s.expiryDate), FieldText(s.parentIdTag), 0);
            else
                cache_.Update(uploading_.idTag, "", "", 1);
        }
        if (rt.offlineTxnId != 0 && rt.transactionId == rt.offlineTxnId) {
            rt.transactionId = 0;
            PutConnectorFile(c, "TxnID", "0");
        }
        SetOfflineTxnId(c, 0);
    }
    if (type != 3) TxnStep(type == 1 ? "start answered" : "stop answered");
    return 0;
}

}  // namespace ocppj
