/*
 * Turns transaction records into single text lines and back, and keeps those lines in sending
 * order in the file TxnMsgQueue. Two lists cover what the file could not yet be made to show:
 * memory_ holds lines it did not take, settled_ the hashes of answered lines still in it. Read
 * gives the file's content without the settled lines, and Rewrite and Insert replace the whole
 * file, emptying both lists on success. The sender's path is First, then Settle once the line is
 * answered. Init comes before the rest, since it sets the directory and clears the state.
 */
#include "txn_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "files.h"
#include "paths.h"

namespace ocppj {

namespace {

constexpr std::size_t kIdTagMax = 20;
constexpr std::size_t kValueMax = 127;

constexpr const char* kContexts[] = {
    "Interruption.Begin", "Interruption.End", "Other", "Sample.Clock",
    "Sample.Periodic", "Transaction.Begin", "Transaction.End", "Trigger",
};

// Takes an optional minus and 1 to 10 digits, nothing else, and leaves *out alone on failure. Ten
// digits cannot overflow the 64-bit sum, so the range is checked once at the end: "2147483648"
// passes the loop and is refused there.
bool ParseInt(std::string_view s, std::int32_t* out) {
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 10) return false;
    std::int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

bool ParseUnsigned(std::string_view s, std::uint32_t* out) {
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// A sampled value as the meter writes it: a decimal number.
bool NumberText(std::string_view s) {
    if (s.empty() || s.size() > kValueMax) return false;
    for (char ch : s)
        if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == '-')) return false;
    return true;
}

// Empty fields are kept, so "a::b" gives three, and an empty text gives one. The results are views
// into s, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

// The constant false lets callers chain it: "!ParseInt(...) && !Fail(...)" is true just when the
// parse failed, with the field's name stored on the way. A null error is allowed.
bool Fail(std::string* error, const char* what) {
    if (error) *error = what;
    return false;
}

// "<kind>:<connector>:\"<idTag>\":<n1>:...:<nk>": the head, the idTag and the
// k fields after it, taken from the right so the idTag may hold anything.
bool SplitIdTagLine(std::string_view line, std::size_t k, QueueRecord* r, std::vector<std::string_view>* tail,
                    std::string* error) {
    const std::size_t c1 = line.find(':', 2);
    if (c1 == std::string_view::npos) return Fail(error, "connector");
    if (!ParseInt(line.substr(2, c1 - 2), &r->connectorId)) return Fail(error, "connector");
    std::string_view rest = line.substr(c1 + 1);
    tail->assign(k, {});
    // With k = 3, 1:2:"A:B":100:0:1700000000 gives up 1700000000, then 0, then 100, and leaves
    // "A:B" in its quotes, its colon untouched.
    for (std::size_t i = k; i-- > 0;) {
        const std::size_t p = rest.rfind(':');
        if (p == std::string_view::npos) return Fail(error, "fields after the idTag");
        (*tail)[i] = rest.substr(p + 1);
        rest = rest.substr(0, p);
    }
    // The size test matters for a lone quote, which would be both front and back.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return Fail(error, "idTag quotes");
    rest = rest.substr(1, rest.size() - 2);
    if (rest.size() > kIdTagMax || rest.find('\0') != std::string_view::npos) return Fail(error, "idTag length");
    r->idTag.assign(rest);
    return true;
}

}  // namespace

// An empty result means the record cannot be a line. A line feed in the idTag would split it in
// two, and a NUL would end the %s early. The field order here must match ParseQueueLine.
std::string FormatQueueLine(const QueueRecord& r) {
    if (r.idTag.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return {};
    char buf[1024];
    int n = -1;
    switch (r.kind) {
    case 1:
        n = std::snprintf(buf, sizeof buf, "%d:%d:\"%s\":%d:%d:%u", 1, r.connectorId, r.idTag.c_str(), r.meter,
                          r.reservationId, r.timestamp);
        break;
    case 2:
        n = std::snprintf(buf, sizeof buf, "%d:%d:\"%s\":%d:%u:%d:%d", 2, r.connectorId, r.idTag.c_str(), r.meter,
                          r.timestamp, r.transactionId, r.reason);
        break;
    case 3: {
        // Meter lines are split at each colon, so a colon inside a value would shift the fields
        // after it. An idTag needs no such check, as its line is taken apart from the right.
        for (const std::string& v : r.values)
            if (v.empty() || v.size() > kValueMax || v.find_first_of(":\n") != std::string::npos) return {};
        if (r.context.empty() || r.context.find_first_of(":\n") != std::string::npos) return {};
        n = std::snprintf(buf, sizeof buf, "%d:%d:%d:%u:%s:%s:%s:%s:%s:%s:%s", 3, r.connectorId, r.transactionId,
                          r.timestamp, r.context.c_str(), r.values[0].c_str(), r.values[1].c_str(),
                          r.values[2].c_str(), r.values[3].c_str(), r.values[4].c_str(), r.values[5].c_str());
        break;
    }
    default:
        return {};
    }
    // snprintf returns the length it needed, so a result of 1024 or more means the text was cut; a
    // cut record is refused, not queued.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<QueueRecord> ParseQueueLine(std::string_view line, std::string* error) {
    QueueRecord r;
    if (line.size() < 2 || line[1] != ':' || line[0] < '1' || line[0] > '3') {
        Fail(error, "kind");
        return std::nullopt;
    }
    if (line.find('\n') != std::string_view::npos) {
        Fail(error, "line feed inside the line");
        return std::nullopt;
    }
    r.kind = line[0] - '0';
    std::vector<std::string_view> f;
    if (r.kind == 1) {
        if (!SplitIdTagLine(line, 3, &r, &f, error)) return std::nullopt;
        if (!ParseInt(f[0], &r.meter) && !Fail(error, "meterStart")) return std::nullopt;
        if (!ParseInt(f[1], &r.reservationId) && !Fail(error, "reservationId")) return std::nullopt;
        if (!ParseUnsigned(f[2], &r.timestamp) && !Fail(error, "timestamp")) return std::nullopt;
        return r;
    }
    if (r.kind == 2) {
        // A stop has its timestamp right after the meter, while a start has it last.
        if (!SplitIdTagLine(line, 4, &r, &f, error)) return std::nullopt;
        if (!ParseInt(f[0], &r.meter) && !Fail(error, "meterStop")) return std::nullopt;
        if (!ParseUnsigned(f[1], &r.timestamp) && !Fail(error, "timestamp")) return std::nullopt;
        if (!ParseInt(f[2], &r.transactionId) && !Fail(error, "transactionId")) return std::nullopt;
        if ((!ParseInt(f[3], &r.reason) || r.reason < 0 || r.reason > 10) && !Fail(error, "reason"))
            return std::nullopt;
        return r;
    }
    f = Split(line, ':');
    // Five fields come before the values: kind, connector, transactionId, timestamp and context.
    if (f.size() != 5 + kQueueMeterValues) {
        Fail(error, "number of fields");
        return std::nullopt;
    }
    if (!ParseInt(f[1], &r.connectorId) && !Fail(error, "connector")) return std::nullopt;
    if (!ParseInt(f[2], &r.transactionId) && !Fail(error, "transactionId")) return std::nullopt;
    if (!ParseUnsigned(f[3], &r.timestamp) && !Fail(error, "timestamp")) return std::nullopt;
    bool known = false;
    for (const char* c : kContexts) known = known || f[4] == c;
    if (!known && !Fail(error, "context")) return std::nullopt;
    r.context.assign(f[4]);
    for (std::size_t j = 0; j < kQueueMeterValues; ++j) {
        const std::string_view v = f[5 + j];
        if (!(v == "x" || NumberText(v)) && !Fail(error, kQueueMeasurands[j])) return std::nullopt;
        r.values[j].assign(v);
    }
    return r;
}

// Reads nothing from disk. The Restore calls must follow it, because it clears what they fill; dir
// is joined to the file names as it is, so it must end in a slash.
void TxnQueue::Init(const std::string& dir) {
    dir_ = dir;
    memory_.clear();
    settled_.clear();
    seen_.reset();
    failing_ = false;
}

// 64-bit FNV-1a over the line and its line feed. Hashes given to RestoreSettled are compared with
// this result, so another formula would bring answered lines back into view.
std::uint64_t TxnQueue::HashLine(const std::string& line) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char ch : line + "\n") hash = (hash ^ ch) * 0x100000001b3ULL;
    return hash;
}

void TxnQueue::RestoreSettled(const std::vector<std::uint64_t>& hashes) {
    if (hashes.empty()) return;
    settled_.insert(settled_.end(), hashes.begin(), hashes.end());
    failing_ = true;
}

// A kept line may have reached the file already. The longest run that both starts lines and ends
// the file counts as written: with A B C in the file and B C D kept, B C matches and only D goes
// to memory. memory_ should be empty before this, since Lines includes it.
void TxnQueue::RestoreKept(const std::vector<std::string>& lines) {
    const std::vector<std::string> file = Lines();
    std::size_t written = 0;
    for (std::size_t k = std::min(lines.size(), file.size()); k > 0; --k) {
        if (std::equal(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k),
                       file.end() - static_cast<std::ptrdiff_t>(k))) {
            written = k;
            break;
        }
    }
    for (std::size_t i = written; i < lines.size(); ++i) memory_.push_back(lines[i]);
    if (written < lines.size()) failing_ = true;
}

// Counts the last copy of the file, including settled lines not yet removed from it; nullopt means
// no copy exists.
std::optional<std::size_t> TxnQueue::FileLinesSeen() const {
    if (!seen_) return std::nullopt;
    return static_cast<std::size_t>(std::count(seen_->begin(), seen_->end(), '\n'));
}

// Read fails only when the file is unreadable and no copy of it exists, so a known copy is never
// replaced here. Afterwards Append may overwrite the file, so the caller must know that it held no
// lines.
void TxnQueue::RestoreFileEmpty() {
    if (!Read()) seen_ = std::string();
}

std::string TxnQueue::Path() const { return platform::SystemPath(dir_ + "TxnMsgQueue"); }

namespace {

// The file's size; 0 when it is absent, nullopt when it cannot be looked at.
std::optional<std::size_t> FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::optional<std::size_t>(0) : std::nullopt;
    return static_cast<std::size_t>(st.st_size);
}

// The lines of `content`, each without its line feed.
std::vector<std::string> SplitLines(const std::string& content) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t lf = content.find('\n', at);
        out.push_back(content.substr(at, lf - at));
        at = lf == std::string::npos ? content.size() : lf + 1;
    }
    return out;
}

// Far above any queue the limits let grow.
constexpr std::size_t kReadMax = 64u << 20;

}  // namespace

std::size_t TxnQueue::Size() const {
    // Looking up the size avoids reading the file, but settled lines still take up bytes in it, so
    // with any of them pending the visible content is measured.
    std::optional<std::size_t> size = settled_.empty() ? FileSize(Path()) : std::nullopt;
    if (!size) size = Read().value_or(std::string()).size();
    for (const std::string& l : memory_) size = *size + l.size() + 1;
    return *size;
}

// An unreadable file never seen before counts as not empty, since it may hold lines.
bool TxnQueue::Empty() const {
    if (!memory_.empty()) return false;
    if (settled_.empty())
        if (const std::optional<std::size_t> size = FileSize(Path())) return *size == 0;
    const std::optional<std::string> content = Read();
    return content && content->empty();
}

std::optional<std::string> TxnQueue::Read() const {
    std::string content;
    // The branches below test errno as this call left it, so nothing that could change it may come
    // between.
    if (platform::ReadFileAtMost(Path(), kReadMax, &content)) {
        // A line counts with its line feed only: a tail cut short is none.
        content.resize(content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1);
        // Copied before the settled lines are hidden: when the copy later stands in for an
        // unreadable file, their hashes must still find them.
        seen_ = content;
    } else if (errno == ENOENT) {
        seen_ = std::string();
    } else if (seen_) {
        content = *seen_;
    } else {
        return std::nullopt;
    }
    if (settled_.empty()) return content;
    // Each settled line takes the first line of its text out of view.
    std::vector<std::uint64_t> left = settled_;
    std::string rest;
    for (const std::string& line : SplitLines(content)) {
        const auto it = std::find(left.begin(), left.end(), HashLine(line));
        if (it != left.end()) {
            // Each hash hides one line: of A A B with one A settled, A B remains.
            left.erase(it);
            continue;
        }
        rest += line + "\n";
    }
    return rest;
}

// Writes the file's lines, the kept ones, then extra: A in the file, B kept and C as extra give A
// B C. fileRest must already lack the settled lines, because success forgets their hashes. On
// failure both lists stay for another try, but extra is not kept; that is left to the caller.
bool TxnQueue::Rewrite(const std::string& fileRest, const std::string& extra) {
    std::string content = fileRest;
    for (const std::string& l : memory_) content += l + "\n";
    content += extra;
    failing_ = !platform::ReplaceFile(Path(), content);
    if (failing_) return false;
    seen_ = content;
    memory_.clear();
    settled_.clear();
    return true;
}

// False means refused, unreadable or not written. PushTxnMsg2QueueBuf asks Refuses again to tell
// the first from the others, and calls Keep for those.
bool TxnQueue::Append(const std::string& line, bool meter) {
    if (Refuses(meter)) return false;
    const std::optional<std::string> content = Read();
    if (!content) {  // a write now would lose the file's lines
        failing_ = true;
        return false;
    }
    return Rewrite(*content, line + "\n");
}

void TxnQueue::Keep(const std::string& line) { memory_.push_back(line); }

// nullopt can also mean that the file cannot be read, not just that the queue is empty.
std::optional<std::string> TxnQueue::First() const {
    const std::optional<std::string> content = Read();
    if (!content) return std::nullopt;  // the file's lines go first, unseen or not
    if (!content->empty()) return content->substr(0, content->find('\n'));
    if (!memory_.empty()) return memory_.front();
    return std::nullopt;
}

std::vector<std::string> TxnQueue::Lines() const {
    std::vector<std::string> out = SplitLines(Read().value_or(std::string()));
    out.insert(out.end(), memory_.begin(), memory_.end());
    return out;
}

// Finds the line by its text, the first match only. Removed means it is gone for good, Pending
// that the file still has to be rewritten, Absent that it was found nowhere.
TxnQueue::Settled TxnQueue::Settle(const std::string& line) {
    const std::optional<std::string> content = Read();
    if (content) {
        std::vector<std::string> lines = SplitLines(*content);
        const auto it = std::find(lines.begin(), lines.end(), line);
        if (it == lines.end() && std::find(settled_.begin(), settled_.end(), HashLine(line)) != settled_.end()) {
            // Settled already, its removal from the file not yet written.
            return Flush() ? Settled::Removed : Settled::Pending;
        }
        if (it != lines.end()) {
            lines.erase(it);
            std::string rest;
            for (const std::string& l : lines) rest += l + "\n";
            // Recorded before the write, so that if the write fails Read hides the line and First
            // moves on to the next instead of sending this one twice. A successful Rewrite clears
            // the hash.
            settled_.push_back(HashLine(line));
            return Rewrite(rest, "") ? Settled::Removed : Settled::Pending;
        }
    }
    if (const auto it = std::find(memory_.begin(), memory_.end(), line); it != memory_.end()) {
        memory_.erase(it);
        return Settled::Removed;
    }
    if (content) return Settled::Absent;
    // The file cannot be read and was never seen: a line answered that is
    // not in memory went out from it, and leaves it once it reads.
    settled_.push_back(HashLine(line));
    failing_ = true;
    return Settled::Pending;
}

std::optional<std::string> TxnQueue::SetAsideTornTail() {
    // Reads the file directly, because Read drops the very tail wanted here.
    std::string content;
    if (!platform::ReadFileAtMost(Path(), kReadMax, &content)) return std::nullopt;
    if (content.empty() || content.back() == '\n') return std::nullopt;
    const std::size_t lf = content.rfind('\n');
    const std::string tail = lf == std::string::npos ? content : content.substr(lf + 1);
    // The tail is saved before the file is shortened, so a cut between the two leaves it in both
    // files, not in neither.
    platform::AppendToFile(platform::SystemPath(dir_ + "BadTxnMsgQueue"), tail + "\n");
    Rewrite(content.substr(0, lf == std::string::npos ? 0 : lf + 1), "");
    return tail;
}

// index counts through Lines, the file's lines and then the kept ones. With A B queued, X at 1
// gives A X B, and at 2 or beyond A B X. On failure the line is not kept.
bool TxnQueue::Insert(std::size_t index, const std::string& line) {
    if (!Read()) {  // a write now would lose the file's lines
        failing_ = true;
        return false;
    }
    const std::vector<std::string> lines = Lines();
    std::string content;
    for (std::size_t i = 0; i <= lines.size(); ++i) {
        if (i == index || (i == lines.size() && index > lines.size())) content += line + "\n";
        if (i < lines.size()) content += lines[i] + "\n";
    }
    if (!platform::ReplaceFile(Path(), content)) {
        failing_ = true;
        return false;
    }
    failing_ = false;
    seen_ = content;
    memory_.clear();
    settled_.clear();
    return true;
}

// With nothing outstanding this costs no file access. After a failed write it rewrites even
// unchanged content, which shows whether the file takes writes again.
bool TxnQueue::Flush() {
    if (memory_.empty() && settled_.empty() && !failing_) return true;
    const std::optional<std::string> content = Read();
    if (!content) return false;
    return Rewrite(*content, "");
}

// The line is copied aside before it is settled, so it is not lost in between. False can still
// mean that it is out of view, with only its removal from the file pending.
bool TxnQueue::SetAsideFirst() {
    const std::optional<std::string> first = First();
    if (!first) return true;
    platform::AppendToFile(platform::SystemPath(dir_ + "BadTxnMsgQueue"), *first + "\n");
    return Settle(*first) == Settled::Removed;
}

}  // namespace ocppj
