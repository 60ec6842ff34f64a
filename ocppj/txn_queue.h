// The offline transaction queue: StartTransaction, StopTransaction and
// MeterValues that could not go to the central system when they arose, one
// text line each in "TxnMsgQueue" under the storage path, replayed oldest
// first once the link is back.
//
//   1:connectorId:"idTag":meterStart:reservationId:timestamp
//   2:connector:"idTag":meterStop:timestamp:transactionId:reason
//   3:connectorId:transactionId:timestamp:context:V:I:P:E:SoC:Ioff
//
// A meter line's transactionId is 0 for values outside a transaction and -1
// for values of a transaction whose id the central system has still to give.
// Timestamps are epoch seconds; the six values of a meter line stand for
// Voltage, Current.Import, Power.Active.Import, Energy.Active.Import.Register,
// SoC and Current.Offered, "x" for one that was not sampled.
//
// The file is always replaced whole (temporary file, sync, rename). A file
// system that tears all the same (a power cut) may leave the last line cut
// short: a line counts only with its line feed, and a start sets a torn tail
// aside rather than send it.
//
// When the store fails (full, read-only, its folder gone or unreadable), the
// lines that could not be written are kept in memory behind the file's lines
// and go out in their order all the same; the next write that succeeds takes
// them into the file. A file that cannot be read is taken as this process
// last read or wrote it, so a kept line never overtakes the file's lines; one
// this process never saw holds the send-out until it reads again.
//
// A line leaves the queue by what it is, never by where it stands: the
// answered line is named (Settle), and wherever it is now, in the file or in
// memory, that line goes and every other stays in order. A file that cannot
// be rewritten keeps it, and this process holds it as settled (by the hash
// of its text) until the next write that succeeds leaves it out.
// What is only in memory is lost to a restart, but for the segment's copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ocppj {

inline constexpr std::size_t kQueueMeterValues = 6;
// The measurands of a meter line, in their place.
inline constexpr const char* kQueueMeasurands[kQueueMeterValues] = {
    "Voltage", "Current.Import", "Power.Active.Import", "Energy.Active.Import.Register", "SoC", "Current.Offered",
};
// Meter lines are refused from this queue size on; starts and stops always go in.
inline constexpr std::size_t kQueueMeterLimit = 2 * 1024 * 1024;

struct QueueRecord {
    int kind = 0;  // 1 start, 2 stop, 3 meter values
    std::int32_t connectorId = 0;
    std::string idTag;                  // 1, 2
    std::int32_t meter = 0;             // 1 meterStart, 2 meterStop (Wh)
    std::int32_t reservationId = 0;     // 1
    std::uint32_t timestamp = 0;        // epoch seconds
    std::int32_t transactionId = 0;     // 2, 3
    std::int32_t reason = 0;            // 2: StopTransaction_StopReason index
    std::string context;                // 3
    std::array<std::string, kQueueMeterValues> values;  // 3: "x" = not sampled
};

// The line of a record, without its line feed; "" when the record cannot be
// written as one line (an idTag holding a line feed or NUL, a kind other
// than 1-3).
std::string FormatQueueLine(const QueueRecord& r);

// Reads one line (without its line feed). Numbers are counted from both ends
// of the line, so any idTag that fits its 20 characters comes back whatever
// it holds. On failure `error` says which field is wrong.
std::optional<QueueRecord> ParseQueueLine(std::string_view line, std::string* error);

class TxnQueue {
public:
    // What became of an answered line (Settle).
    enum class Settled {
        Removed,  // it left the queue, file and memory
        Pending,  // the file holds it and takes no write: it is out of this
                  // process's queue and leaves the file at its next write
        Absent,   // no such line is queued: nothing was removed
    };

    // `dir` is the storage path (ending in "/"), as the programs see it.
    void Init(const std::string& dir);
    bool Empty() const;
    // Appends one line to the file, after the lines kept in memory (which go
    // into the file with it). False when it is not written: a meter line past
    // the size limit (`Refuses` tells), or a failed write (the queue then
    // stays as it was).
    bool Append(const std::string& line, bool meter);
    bool Refuses(bool meter) const { return meter && Size() >= kQueueMeterLimit; }
    // Keeps a line that the file did not take in memory, behind the rest.
    void Keep(const std::string& line);
    std::size_t KeptLines() const { return memory_.size() + settled_.size(); }
    // The last write of the file failed.
    bool Failing() const { return failing_; }
    // The first line without its line feed; nullopt when the queue is empty,
    // or while its file cannot be read and this process never saw it.
    std::optional<std::string> First() const;
    // The answered `line` leaves the queue: the first line of that text,
    // wherever it stands now. Every answer passes here.
    Settled Settle(const std::string& line);
    // Every line, oldest first (the file's as last seen while it cannot be read).
    std::vector<std::string> Lines() const;
    // Moves the first line to the side file "BadTxnMsgQueue", so that a line
    // that cannot be read does not hold up the queue behind it. False when
    // the file could not be rewritten (the line is settled in memory then).
    bool SetAsideFirst();
    // A last line without its line feed (cut short by a tear) goes to
    // "BadTxnMsgQueue" and leaves the file; its text, nullopt when the file
    // ends whole.
    std::optional<std::string> SetAsideTornTail();
    // Puts `line` in front of the line at `index` (of Lines()), at the end
    // when `index` is past them. False when the file could not be written.
    bool Insert(std::size_t index, const std::string& line);
    // Writes the lines kept in memory into the file and leaves the settled
    // lines out; true once the file holds the queue as this process sees it.
    bool Flush();
    // What differs from the file: the lines kept in memory, and the hashes
    // of the file's lines settled (HashLine of their text).
    const std::deque<std::string>& Kept() const { return memory_; }
    const std::vector<std::uint64_t>& SettledHashes() const { return settled_; }
    // A restart takes them back from the copy in the segment: the settled
    // lines, which the file keeps until its next write, and the kept lines
    // but those the file already ends with (their write went through before
    // the copy was told).
    void RestoreSettled(const std::vector<std::uint64_t>& hashes);
    void RestoreKept(const std::vector<std::string>& lines);
    // The file's lines as last seen, nullopt while it was never seen; a
    // restart told the file was empty takes it so while it cannot be read.
    std::optional<std::size_t> FileLinesSeen() const;
    void RestoreFileEmpty();
    // The file's lines are known: it reads, or this process saw it.
    bool Known() const { return Read().has_value(); }
    static std::uint64_t HashLine(const std::string& line);
    std::string Path() const;
    std::size_t Size() const;

private:
    // The file's whole lines less the settled ones; nullopt while the file
    // cannot be read and was never seen.
    std::optional<std::string> Read() const;
    bool Rewrite(const std::string& fileRest, const std::string& extra);
    std::string dir_;
    std::deque<std::string> memory_;  // lines the file did not take, in order
    std::vector<std::uint64_t> settled_;  // file lines answered, still in the file
    // The file's content as last read or written: what a file that cannot be
    // read holds.
    mutable std::optional<std::string> seen_;
    bool failing_ = false;
};

}  // namespace ocppj
