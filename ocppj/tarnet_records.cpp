// Tarnet's records outside the queue, as a restart finds them: each file
// whole or set aside, the copy in the exchange segment for what the store
// did not take, and the answer a message had before the restart, so that no
// message the central system answered is asked again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "clock.h"
#include "files.h"
#include "messages.h"
#include "paths.h"
#include "tarnet.h"

namespace ocppj {

namespace {

std::string Num(std::int64_t v) { return std::to_string(v); }

// A record as a restart settles it: its value, none (the file is absent),
// or unknown (damaged, and nothing else holds it).
struct Pick {
    bool known = true;
    std::optional<std::string> value;
};

std::int32_t Int(const std::optional<std::string>& v) { return v ? std::atoi(v->c_str()) : 0; }

}  // namespace

std::string Tarnet::RecordsText(std::size_t* fixedSize) const {
    // What the files hold, as this process sees them: a connector whose
    // files the store did not take is marked, and so are the storage's own
    // records; the queue's lines kept in memory and settled go too.
    std::string text = RecordLine("store", StorageDir());
    for (int c = 1; c <= connectors_; ++c) {
        const ConnectorRuntime& rt = runtime_[c - 1];
        const fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
        const std::string k = Num(c) + ".";
        text += RecordLine(k + "TxnID", Num(rt.transactionId));
        text += RecordLine(k + "StartTime", Num(rt.txnStartTime));
        text += RecordLine(k + "OffTxnID", Num(rt.offlineTxnId));
        if (cr.idTag[0] != '\0') {
            text += RecordLine(k + "IdTag", FieldText(cr.idTag));
            text += RecordLine(k + "PIdTag", FieldText(cr.parentIdTag));
        }
        if (rt.authTime != 0) text += RecordLine(k + "AuthTime", Num(rt.authTime) + ":" + Num(rt.authMeter));
        if (!rt.lastStop.empty()) text += RecordLine(k + "LastStop", rt.lastStop);
        if (rt.dirty) text += RecordLine(k + "dirty", "1");
    }
    text += RecordLine("OffTxnID", Num(offlineTxnId_));
    if (answerRecord_) text += RecordLine("TxnAnswer", FormatAnswerRecord(*answerRecord_));
    if (globalDirty_) text += RecordLine("dirty", "1");
    for (const std::uint64_t hash : queue_.SettledHashes()) text += RecordLine("settled", std::to_string(hash));
    // Whether the file held lines: a restart that cannot read it sends the
    // kept lines only when it held none.
    if (const std::optional<std::size_t> n = queue_.FileLinesSeen()) text += RecordLine("filelines", Num(static_cast<std::int64_t>(*n)));
    // The kept lines in their order; the starts and stops always, meter
    // values while there is room for them beside the starts and stops.
    std::size_t mustKeep = 0;
    for (const std::string& line : queue_.Kept())
        if (line.size() > 1 && line[0] != '3') mustKeep += RecordLine("kept", line).size();
    const std::size_t fixed = text.size() + mustKeep + RecordLine("left", "1").size();
    if (fixedSize) *fixedSize = fixed;
    std::size_t meterRoom = RecordCopyRoom() > fixed ? RecordCopyRoom() - fixed : 0;
    bool left = false;
    for (const std::string& line : queue_.Kept()) {
        const std::string entry = RecordLine("kept", line);
        if (!line.empty() && line[0] == '3') {
            if (entry.size() > meterRoom) {
                left = true;
                continue;
            }
            meterRoom -= entry.size();
        }
        text += entry;
    }
    if (left) text += RecordLine("left", "1");
    return text;
}

void Tarnet::SaveRecords() {
    const std::string text = RecordsText(nullptr);
    if (text == savedRecords_) return;
    savedRecords_ = text;
    const bool fits = SaveRecordCopy(*x_, text);
    if (!fits && !copyOverflow_)
        Log("[Error][Tarnet] the records do not fit their copy in the segment: " +
            Num(static_cast<std::int64_t>(text.size())) + " bytes");
    copyOverflow_ = !fits;
}

bool Tarnet::RoomForCharge(int c, const std::string& idTag) const {
    if (!storeAlarm_) return true;  // the store takes the record
    // What one more charge adds to the copy at its widest: its
    // authorization, its start and stop kept and then settled, its
    // LastStop, its numbers.
    std::size_t fixed = 0;
    RecordsText(&fixed);
    const std::string k = Num(c) + ".";
    const std::string wide = "-2147483648";
    QueueRecord start;
    start.kind = 1;
    start.connectorId = c;
    start.idTag = idTag;
    start.meter = start.reservationId = INT32_MIN;
    start.timestamp = UINT32_MAX;
    QueueRecord stop = start;
    stop.kind = 2;
    stop.transactionId = INT32_MIN;
    stop.reason = 10;
    const std::string stopLine = FormatQueueLine(stop);
    const std::size_t need = RecordLine(k + "IdTag", idTag).size() + RecordLine(k + "PIdTag", std::string(20, 'X')).size() +
                             RecordLine(k + "AuthTime", wide + ":" + wide).size() + RecordLine(k + "dirty", "1").size() +
                             RecordLine("kept", FormatQueueLine(start)).size() + RecordLine("kept", stopLine).size() +
                             RecordLine(k + "LastStop", wide + "\n" + stopLine).size() + 3 * wide.size() +
                             2 * RecordLine("settled", std::to_string(UINT64_MAX)).size();
    return fixed + need <= RecordCopyRoom();
}

void Tarnet::NoRoom(bool refusing, int c) {
    if (refusing) {
        Log("[Error][Tarnet] card refused on connector " + Num(c) +
            ": the store takes no write and the segment's copy has no room for another charge's record");
    }
    if (refusing == noRoom_) return;
    noRoom_ = refusing;
    if (!refusing) Log("[Info][Tarnet] room for a charge's record again, cards taken");
    ChargePointAlarm(refusing ? kRoomAlarmInfo : (storeAlarm_ ? kStoreAlarmInfo : nullptr));
}

void Tarnet::WriteAnswerRecord(const AnswerRecord& a) {
    answerRecord_ = a;
    const std::string text = FormatAnswerRecord(a);
    if (text.empty() || !WriteValueFile(StorageDir(), "TxnAnswer", text)) {
        globalDirty_ = true;
        StoreFailed();
    }
    SaveRecords();
}

void Tarnet::RestoreRecords() {
    const std::string dir = StorageDir();
    std::optional<RecordMap> copy;
    if (std::optional<std::string> text = LoadRecordCopy(*x_)) {
        RecordMap m = ParseRecordCopy(*text);
        if (RecordValue(m, "store") == dir) copy = std::move(m);
    }
    if (copy && RecordValue(*copy, "filelines") == "0") queue_.RestoreFileEmpty();
    if (copy && RecordValue(*copy, "left"))
        Log("[Info][Tarnet] meter values kept in memory were left out of the segment's copy");
    const std::vector<std::string> lines = queue_.Lines();
    std::vector<QueueRecord> queued;
    for (const std::string& l : lines)
        if (std::optional<QueueRecord> r = ParseQueueLine(l, nullptr)) queued.push_back(*r);

    // One record: whole in its file, or from the copy where the store had
    // not taken it or the file is damaged; a damaged file is set aside and
    // said. `who` names its owner in the log.
    auto pick = [&](const std::string& path, const std::string& key, RecordKind kind, const std::string& who,
                    bool fromCopy, bool* damaged) {
        Pick p;
        const RecordRead r = ReadRecord(platform::SystemPath(path), kind);
        const std::string name = who + "record " + path.substr(path.rfind('/') + 1);
        if (r.state == RecordState::Damaged) {
            *damaged = true;
            Log("[Info][Tarnet] " + name + " damaged, set aside: \"" + r.raw + "\"");
            SetAsideRecord(platform::SystemPath(path));
        }
        if (fromCopy || (r.state == RecordState::Damaged && copy)) {
            p.value = RecordValue(*copy, key);
            if (p.value && !RecordWhole(kind, *p.value)) p.value.reset();
            if (r.state == RecordState::Damaged)
                Log("[Info][Tarnet] " + name + " taken from the segment: \"" + p.value.value_or("(none)") + "\"");
            return p;
        }
        if (r.state == RecordState::Whole) p.value = r.value;
        else if (r.state == RecordState::Damaged) p.known = false;
        return p;
    };

    // The storage's own records.
    bool storeDamaged = false;
    const bool storeFromCopy = copy && RecordValue(*copy, "dirty");
    const Pick storeOff =
        pick(dir + "OffTxnID", "OffTxnID", RecordKind::Integer, "", storeFromCopy, &storeDamaged);
    const Pick answer =
        pick(dir + "TxnAnswer", "TxnAnswer", RecordKind::Answer, "", storeFromCopy, &storeDamaged);
    globalDirty_ = storeFromCopy || storeDamaged;
    storeFailedBefore_ = storeFromCopy;
    offlineTxnId_ = Int(storeOff.value);
    answerRecord_.reset();
    if (answer.value) answerRecord_ = ParseAnswerRecord(*answer.value);

    for (int c = 1; c <= connectors_; ++c) {
        ConnectorRuntime& rt = runtime_[c - 1];
        fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
        const std::string cdir = ConnectorDir(c);
        const std::string k = Num(c) + ".";
        const std::string who = "connector " + Num(c) + ": ";
        // A connector whose files the store had not taken comes back from
        // the copy as a whole.
        const bool fromCopy = copy && RecordValue(*copy, k + "dirty");
        if (fromCopy)
            Log("[Info][Tarnet] " + who + "its records, which the store had not taken, taken from the segment");
        bool damaged = false;
        Pick txnId = pick(cdir + "TxnID", k + "TxnID", RecordKind::Integer, who, fromCopy, &damaged);
        Pick start = pick(cdir + "StartTime", k + "StartTime", RecordKind::Integer, who, fromCopy, &damaged);
        Pick off = pick(cdir + "OffTxnID", k + "OffTxnID", RecordKind::Integer, who, fromCopy, &damaged);
        Pick idTag = pick(cdir + "IdTag", k + "IdTag", RecordKind::Text, who, fromCopy, &damaged);
        Pick parent = pick(cdir + "PIdTag", k + "PIdTag", RecordKind::Text, who, fromCopy, &damaged);
        Pick auth = pick(cdir + "AuthTime", k + "AuthTime", RecordKind::AuthTime, who, fromCopy, &damaged);
        Pick lastStop = pick(cdir + "LastStop", k + "LastStop", RecordKind::LastStop, who, fromCopy, &damaged);
        rt.dirty = fromCopy || damaged;
        storeFailedBefore_ = storeFailedBefore_ || fromCopy;

        // What a damaged record held, from the records that agree with it.
        const QueueRecord* queuedStart = nullptr;  // the last start of this connector queued
        for (const QueueRecord& r : queued)
            if (r.connectorId == c && r.kind == 1) queuedStart = &r;
        if (!txnId.known) {
            if (off.known && Int(off.value) > 0) txnId.value = off.value;
            else if (start.known && Int(start.value) == 0) txnId.value = "0";
            else if (queuedStart) txnId.value = "0";
            // It ran, its id is gone: its messages go aside, none under another id.
            else txnId.value = "-1";
            Log("[Info][Tarnet] " + who + "TxnID taken as " + *txnId.value + " from the records that agree");
        }
        if (!start.known) {
            if (Int(txnId.value) == 0) start.value = "0";
            else if (queuedStart) start.value = Num(queuedStart->timestamp);
            else if (auth.known && auth.value) start.value = Num(std::atoll(auth.value->c_str()));
            else start.value = Num(platform::GetClock().WallSeconds());
            Log("[Info][Tarnet] " + who + "StartTime taken as " + *start.value + " from the records that agree");
        }
        if (!off.known) {
            off.value = Int(txnId.value) > 0 ? txnId.value : std::optional<std::string>("0");
            if (Int(off.value) == 0 && answerRecord_) {
                const std::optional<QueueRecord> a = ParseQueueLine(answerRecord_->line, nullptr);
                if (a && a->connectorId == c && answerRecord_->transactionId > 0)
                    off.value = Num(answerRecord_->transactionId);
            }
            Log("[Info][Tarnet] " + who + "OffTxnID taken as " + *off.value + " from the records that agree");
        }
        if (!idTag.known) {
            if (queuedStart) idTag.value = queuedStart->idTag;
            else if (previousRecords_[c - 1].idTag[0] != '\0')
                idTag.value = FieldText(previousRecords_[c - 1].idTag);
            Log("[Info][Tarnet] " + who + "IdTag taken as \"" + idTag.value.value_or("") +
                "\" from the records that agree");
        }
        if (!parent.known) parent.value = FieldText(previousRecords_[c - 1].parentIdTag);
        if (!auth.known) {
            // The card was accepted; when is lost: now, at the register now.
            const std::string when = Int(start.value) != 0 ? *start.value : Num(platform::GetClock().WallSeconds());
            auth.value = when + ":" + Num(fennick::MeterBlock(*app_, c).energyImportRegister);
        }

        // TxnID and OffTxnID name the same transaction once its start was
        // answered; where they do not, the one the queue's lines carry wins.
        std::int32_t tid = Int(txnId.value), oid = Int(off.value);
        if (tid > 0 && oid > 0 && tid != oid) {
            std::int32_t held = tid;
            for (const QueueRecord& r : queued)
                if (r.connectorId == c && r.kind != 1 && (r.transactionId == tid || r.transactionId == oid))
                    held = r.transactionId;
            Log("[Info][Tarnet] " + who + "TxnID " + Num(tid) + " and OffTxnID " + Num(oid) + " disagree, " +
                Num(held) + " taken");
            tid = oid = held;
            rt.dirty = true;
        }
        rt.transactionId = tid;
        rt.txnStartTime = Int(start.value);
        rt.offlineTxnId = oid;
        rt.lastStop = lastStop.value.value_or("");
        rt.authTime = 0;
        rt.authMeter = 0;
        if (auth.value) {
            const std::size_t colon = auth.value->find(':');
            rt.authTime = std::atoll(auth.value->c_str());
            rt.authMeter = std::atoi(auth.value->c_str() + colon + 1);
        }
        // The idTag of a transaction that runs, or of an authorization the
        // station may already be charging on; an idTag without its time is
        // the rest of a removal cut short.
        if ((rt.txnStartTime != 0 || rt.authTime != 0) && idTag.value && !idTag.value->empty()) {
            PutText(cr.idTag, idTag.value->substr(0, 20));
            PutText(cr.parentIdTag, parent.value.value_or("").substr(0, 20));
        }
        rt.authRecovered = rt.txnStartTime == 0 && cr.idTag[0] != '\0';
    }

    // "the last offline id given out": the connectors' own tell it again.
    if (!storeOff.known)
        for (const ConnectorRuntime& rt : runtime_)
            if (rt.offlineTxnId != 0) offlineTxnId_ = rt.offlineTxnId;

    // The queue as this process saw it: its lines answered that could not
    // leave the file, and its lines the file did not take.
    if (copy) {
        std::vector<std::uint64_t> settled;
        for (auto [it, end] = copy->equal_range("settled"); it != end; ++it)
            settled.push_back(std::strtoull(it->second.c_str(), nullptr, 10));
        queue_.RestoreSettled(settled);
        if (!settled.empty())
            Log("[Info][Tarnet] " + Num(static_cast<std::int64_t>(settled.size())) +
                " queue lines answered before the restart, which the store had not let go, settled");
        std::vector<std::string> kept;
        for (auto [it, end] = copy->equal_range("kept"); it != end; ++it) kept.push_back(it->second);
        queue_.RestoreKept(kept);
        if (!kept.empty())
            Log("[Info][Tarnet] " + Num(static_cast<std::int64_t>(kept.size())) +
                " queue lines the store had not taken, taken from the segment");
    }
}

void Tarnet::ReconcileAnswers() {
    // A queue whose file cannot be read yet, and was never seen, is
    // reconciled once it reads (TxnMsgQueueBufMgmt): nothing goes out before.
    answersReconciled_ = queue_.Known();
    if (!answersReconciled_) return;
    // The message that may have been in flight when the last run ended is
    // found by what it is, not by where it stands in the queue now (a store
    // that failed and came back moves lines). Its answer, if the station got
    // it, is on file (the answer record), or with Fennick, which may have
    // taken it while no Tarnet ran; or the message is still in flight. Only
    // a message whose answer never came goes again.
    const std::vector<std::string> lines = queue_.Lines();
    auto what = [](const QueueRecord& r) { return r.kind == 1 ? "start" : r.kind == 2 ? "stop" : "meter values"; };
    auto ours = [&](const std::string& line) {
        std::optional<QueueRecord> r = ParseQueueLine(line, nullptr);
        if (r && (r->connectorId < 1 || r->connectorId > connectors_)) r.reset();
        return r;
    };
    if (answerRecord_ && std::find(lines.begin(), lines.end(), answerRecord_->line) != lines.end()) {
        if (std::optional<QueueRecord> rec = ours(answerRecord_->line)) {
            QueueRecord sent = *rec;
            PrepareUpload(sent);
            ApplyAnswer(sent, *answerRecord_, "", "");
            SettleAnswered(answerRecord_->line);
            Log("[Info][Tarnet] connector " + Num(rec->connectorId) + ": its " + what(*rec) +
                ", answered before the restart, left the queue");
            return;
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::optional<QueueRecord> rec = ours(lines[i]);
        if (!rec) continue;
        QueueRecord sent = *rec;
        const std::string id = PrepareUpload(sent) ? UploadId(sent) : std::string();
        // Meter values of no transaction have no id of their own: only the
        // first line can be theirs.
        if (id.empty() && i != 0) continue;
        if (const std::optional<TxnAnswerBox> answer = AnswerTo(sent.kind, id)) {
            if ((answer->answer & ~kAnswered) == 0) {
                TakeAnswer(sent, lines[i], *answer);
                SettleAnswered(lines[i]);
                Log("[Info][Tarnet] connector " + Num(rec->connectorId) + ": its " + what(*rec) +
                    ", answered while Tarnet was down, left the queue");
            }
            return;
        }
        if (id.empty()) continue;
        const FlagBit bit = RequestBit(TypeRequest(sent.kind));
        if (TestBit(*x_, bit) && TransactionMessageId(TypeRequest(sent.kind), *x_) == id) {
            // Still in flight: its answer is awaited, not asked for again.
            uploading_ = sent;
            uploadingLine_ = lines[i];
            uploadingId_ = id;
            s8UploadStatus = sent.kind;
            Log("[Info][Tarnet] connector " + Num(rec->connectorId) + ": its " + what(*rec) +
                " in flight, its answer awaited");
            return;
        }
    }
    // A start whose id is on file was answered: its line left only the
    // record of the answer behind it.
    const std::optional<std::string> first = queue_.First();
    if (!first) return;
    const std::optional<QueueRecord> rec = ours(*first);
    if (!rec || rec->kind != 1) return;
    const int c = rec->connectorId;
    ConnectorRuntime& rt = runtime_[c - 1];
    const std::int32_t id = rt.offlineTxnId != 0 ? rt.offlineTxnId
                            : (rt.transactionId > 0 && static_cast<std::uint32_t>(rt.txnStartTime) == rec->timestamp)
                                ? rt.transactionId
                                : 0;
    if (id > 0) {
        AnswerRecord a;
        a.line = *first;
        a.transactionId = id;
        WriteAnswerRecord(a);
        ApplyAnswer(*rec, a, "", "");
        SettleAnswered(*first);
        Log("[Info][Tarnet] connector " + Num(c) + ": its start, whose id " + Num(id) +
            " is on file, left the queue");
    }
}

}  // namespace ocppj
