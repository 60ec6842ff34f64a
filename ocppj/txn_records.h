// Tarnet's transaction records outside the queue: the connector files
// ("Cnntr<c>/TxnID", "StartTime", "IdTag", "PIdTag", "AuthTime", "LastStop",
// "OffTxnID"), the storage's "OffTxnID" and the answer record "TxnAnswer",
// and the copy of all of them that Tarnet keeps in the exchange segment.
//
// Every record file ends with a line feed after each of its lines: a file
// cut short by a tear lacks its last one, and a value must also read as one
// of its kind, so no cut is ever taken for another value. A file that is not
// whole is set aside (copied to "<name>.bad") and said; its value comes
// from the copy in the segment or from the records that agree with it, and
// is written over the damaged file at once.
//
// The copy in the segment outlives Tarnet (and Fennick, whose start leaves
// it): it holds what the store has not taken (the records of a connector
// whose files could not be written, the queue's lines kept in memory, the
// lines answered that could not leave the file) and the values a damaged
// file lost. It is text, "key=value" lines, in two copies written in turn,
// each with a sequence number and a check value, so a copy cut short by a
// kill leaves the other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "exchange.h"

namespace ocppj {

enum class RecordKind {
    Integer,   // TxnID, StartTime, OffTxnID: a decimal number, "-" allowed
    Text,      // IdTag, PIdTag: at most 20 characters
    AuthTime,  // "<epoch>:<energy register>"
    LastStop,  // "<start time>\n<stop line of the queue>"
    Answer,    // "<queue line>\n<transactionId>:<status>"
};

enum class RecordState { Absent, Whole, Damaged };

struct RecordRead {
    RecordState state = RecordState::Absent;
    std::string value;  // Whole: the content less its last line feed
    std::string raw;    // Damaged: what the file held
};

// True when `value` (a file's content less its last line feed) is one of the kind.
bool RecordWhole(RecordKind kind, std::string_view value);
// Reads a record file (a path as the program sees it).
RecordRead ReadRecord(const std::string& path, RecordKind kind);
// Copies a damaged record to "<path>.bad", leaving it in place until its
// value is written over it; false when the store refuses.
bool SetAsideRecord(const std::string& path);

// The answer record: the queue line the central system answered and what
// the answer means (the id a start was given, the id a stop or meter value
// went under; the idTagInfo status).
struct AnswerRecord {
    std::string line;
    std::int32_t transactionId = 0;
    std::string status;
};
// The record without its last line feed ("" when the line cannot be one).
std::string FormatAnswerRecord(const AnswerRecord& a);
std::optional<AnswerRecord> ParseAnswerRecord(std::string_view value);

// The copy in the segment. A value holds any byte but NUL; "\n" and "\\"
// are escaped.
using RecordMap = std::multimap<std::string, std::string>;
std::string RecordLine(const std::string& key, std::string_view value);
RecordMap ParseRecordCopy(std::string_view text);
// The value of `key`, nullopt when the copy has none.
std::optional<std::string> RecordValue(const RecordMap& m, const std::string& key);
// Writes the text into the older copy; false (nothing written) when it does
// not fit a copy.
bool SaveRecordCopy(Exchange& x, std::string_view text);
// The newest whole copy's text; nullopt when there is none.
std::optional<std::string> LoadRecordCopy(const Exchange& x);
// The room of a copy for its text.
std::size_t RecordCopyRoom();

}  // namespace ocppj
