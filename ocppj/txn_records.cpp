/*
 * Judges record files by shape and packs the same records into text for the numbered slots of the
 * exchange segment. ReadRecord strips the last line feed and lets RecordWhole decide, which passes
 * stop lines and answers on to the parsers that decode them, so checking and decoding agree. For
 * the segment, lines from RecordLine are joined by the caller, stored by SaveRecordCopy, fetched
 * by LoadRecordCopy and split again by ParseRecordCopy. Saving and loading both go through
 * WholeCopy to tell a usable slot. No lock is taken, so two saves must not overlap.
 */
#include "txn_records.h"

#include <atomic>
#include <cstring>
#include <filesystem>

#include "files.h"
#include "txn_queue.h"

namespace ocppj {

namespace {

constexpr std::size_t kRecordMax = 4096;

bool Digits(std::string_view s, std::size_t most) {
    if (s.empty() || s.size() > most) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// A lone "-" fails because Digits refuses an empty rest. Ten digits can still exceed 32 bits, so a
// caller that narrows the number must check its range.
bool IntegerText(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    return Digits(s, 10);
}

// The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
bool NoLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos; }

// A copy: sequence number, length and check value, then the text.
struct CopyHead {
    // 0 means no copy: WholeCopy refuses it, and numbering starts at 1.
    std::uint32_t seq;
    std::uint32_t length;
    std::uint32_t check;
};

// Reads h.length bytes of text, so the length must be bounded before the call. The check field
// itself is not part of the sum.
std::uint32_t CopyCheck(const CopyHead& h, const std::uint8_t* text) {
    std::uint32_t parts[2] = {h.seq, h.length};
    std::uint32_t sum = Fnv32(parts, sizeof parts);
    // Chained: the text's hash starts from the head's.
    for (std::uint32_t i = 0; i < h.length; ++i) sum = (sum ^ text[i]) * 0x01000193u;
    return sum;
}

std::optional<CopyHead> WholeCopy(const std::uint8_t* copy) {
    CopyHead h;
    std::memcpy(&h, copy, sizeof h);
    // Must come before CopyCheck, which would otherwise follow a garbage length past the end of
    // the copy.
    if (h.seq == 0 || h.length > kRecordCopySize - sizeof h) return std::nullopt;
    if (CopyCheck(h, copy + sizeof h) != h.check) return std::nullopt;
    return h;
}

}  // namespace

bool RecordWhole(RecordKind kind, std::string_view value) {
    switch (kind) {
    case RecordKind::Integer:
        return IntegerText(value);
    case RecordKind::Text:
        return value.size() <= 20 && NoLineBreak(value);
    case RecordKind::AuthTime: {
        const std::size_t colon = value.find(':');
        return colon != std::string_view::npos && Digits(value.substr(0, colon), 19) &&
               IntegerText(value.substr(colon + 1));
    }
    case RecordKind::LastStop: {
        const std::size_t lf = value.find('\n');
        if (lf == std::string_view::npos || !Digits(value.substr(0, lf), 10)) return false;
        // Only the first line feed splits the value, so a further one ends up in the text given to
        // the queue parser.
        const std::optional<QueueRecord> r = ParseQueueLine(value.substr(lf + 1), nullptr);
        return r && r->kind == 2;
    }
    case RecordKind::Answer:
        return ParseAnswerRecord(value).has_value();
    }
    return false;
}

RecordRead ReadRecord(const std::string& path, RecordKind kind) {
    RecordRead r;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return r;
    const std::string content = platform::ReadTextFile(path, kRecordMax);
    // An empty file is kept from wrapping size() - 1; it exists but has no line feed, so it comes
    // out Damaged, not Absent. "42" without its line feed is Damaged too, while "42\n" gives the
    // value "42".
    const std::string_view body = std::string_view(content).substr(0, content.empty() ? 0 : content.size() - 1);
    if (!content.empty() && content.back() == '\n' && RecordWhole(kind, body)) {
        r.state = RecordState::Whole;
        r.value = content.substr(0, content.size() - 1);
    } else {
        r.state = RecordState::Damaged;
        r.raw = content;
    }
    return r;
}

bool SetAsideRecord(const std::string& path) {
    // A copy: the damaged file stays until its replacement is written over
    // it in one step, so a program ended in between finds it damaged again,
    // never missing (a missing record reads as none).
    std::string bytes;
    return platform::ReadFileAtMost(path, 64 * 1024, &bytes) && platform::ReplaceFile(path + ".bad", bytes);
}

std::string FormatAnswerRecord(const AnswerRecord& a) {
    // The status limits mirror those of ParseAnswerRecord, which would refuse a longer status or
    // one with a second colon when reading it back.
    if (!ParseQueueLine(a.line, nullptr) || !NoLineBreak(a.status) || a.status.size() > 15 ||
        a.status.find(':') != std::string::npos)
        return {};
    return a.line + "\n" + std::to_string(a.transactionId) + ":" + a.status;
}

std::optional<AnswerRecord> ParseAnswerRecord(std::string_view value) {
    const std::size_t lf = value.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    AnswerRecord a;
    a.line.assign(value.substr(0, lf));
    if (!ParseQueueLine(a.line, nullptr)) return std::nullopt;
    const std::string_view result = value.substr(lf + 1);
    const std::size_t colon = result.find(':');
    if (colon == std::string_view::npos || !IntegerText(result.substr(0, colon))) return std::nullopt;
    const std::string_view status = result.substr(colon + 1);
    if (status.size() > 15 || !NoLineBreak(status) || status.find(':') != std::string_view::npos)
        return std::nullopt;
    const long long id = std::stoll(std::string(result.substr(0, colon)));
    // IntegerText lets at most ten digits through, so stoll cannot overflow, but 4294967296 gets
    // this far and is refused here.
    if (id < INT32_MIN || id > INT32_MAX) return std::nullopt;
    a.transactionId = static_cast<std::int32_t>(id);
    a.status.assign(status);
    return a;
}

// The key is written unescaped and must hold neither "=" nor a line feed, since the reader cuts at
// the first of each. Doubling the backslash keeps a literal backslash followed by "n" distinct
// from an escaped line feed.
std::string RecordLine(const std::string& key, std::string_view value) {
    std::string line = key + "=";
    for (char ch : value) {
        if (ch == '\n') line += "\\n";
        else if (ch == '\\') line += "\\\\";
        else if (ch != '\0') line += ch;
    }
    return line + "\n";
}

RecordMap ParseRecordCopy(std::string_view text) {
    RecordMap m;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value;
        for (std::size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                // Taking both characters of a pair at once makes two backslashes and an "n" come
                // back as one backslash and an "n". A single backslash at the line's end stands
                // for itself.
                value += line[i + 1] == 'n' ? '\n' : line[i + 1];
                ++i;
            } else {
                value += line[i];
            }
        }
        m.emplace(std::string(line.substr(0, eq)), std::move(value));
    }
    return m;
}

std::optional<std::string> RecordValue(const RecordMap& m, const std::string& key) {
    // With several entries under one key, find may return any of them, so this suits keys that
    // occur once.
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::size_t RecordCopyRoom() { return kRecordCopySize - sizeof(CopyHead); }

bool SaveRecordCopy(Exchange& x, std::string_view text) {
    if (text.size() > RecordCopyRoom()) return false;
    auto& copies = x.stopTransaction.recordCopies;
    std::uint32_t newest = 0;
    std::size_t older = 0;
    for (std::size_t i = 0; i < kRecordCopies; ++i) {
        const std::optional<CopyHead> h = WholeCopy(copies[i]);
        if (h && h->seq > newest) {
            newest = h->seq;
            // The slot after the newest whole one is overwritten, so the newest survives a save
            // cut short. With 7 in slot 0 and 8 in slot 1, slot 0 becomes 9; if slot 1 is torn,
            // slot 1 is written as 8. With none whole, slot 0 gets 1.
            older = (i + 1) % kRecordCopies;
        }
    }
    std::uint8_t buf[kRecordCopySize] = {};
    CopyHead h{newest + 1 == 0 ? 1 : newest + 1, static_cast<std::uint32_t>(text.size()), 0};
    std::memcpy(buf + sizeof h, text.data(), text.size());
    h.check = CopyCheck(h, buf + sizeof h);
    std::memcpy(buf, &h, sizeof h);
    // Bytes of a longer earlier text may remain behind this one; the stored length keeps them out
    // of the check and of loading.
    std::memcpy(copies[older], buf, sizeof h + text.size());
    std::atomic_thread_fence(std::memory_order_release);
    return true;
}

std::optional<std::string> LoadRecordCopy(const Exchange& x) {
    std::atomic_thread_fence(std::memory_order_acquire);
    const auto& copies = x.stopTransaction.recordCopies;
    std::optional<std::string> text;
    std::uint32_t newest = 0;
    for (std::size_t i = 0; i < kRecordCopies; ++i) {
        const std::optional<CopyHead> h = WholeCopy(copies[i]);
        // A torn slot is passed over whatever its number, so the text of the save before it is
        // returned.
        if (!h || h->seq <= newest) continue;
        newest = h->seq;
        text.emplace(reinterpret_cast<const char*>(copies[i]) + sizeof(CopyHead), h->length);
    }
    return text;
}

}  // namespace ocppj
