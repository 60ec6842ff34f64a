/*
 * Applies a SendLocalList in two steps through a side file, so the list in use changes only by one
 * rename or unlink. PrepareLocalList builds the new text with EditLocalList and writes it out;
 * CommitLocalList, run afterwards, judges the version and swaps the file in. They share the side
 * file and the version and type registers; a missing side file is how a failed preparation reaches
 * the commit.
 */
#include "local_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "command_area.h"
#include "files.h"
#include "paths.h"

namespace ocpps {

std::string EditLocalList(std::string text, const std::vector<ListEntry>& entries) {
    // A tail without its CR LF is not a line of the list.
    const std::size_t last = text.rfind("\r\n");
    text.resize(last == std::string::npos ? 0 : last + 2);
    // A line is found through an index of idTags (the text before a line's
    // first ':'), so n entries cost one pass over the file and n look-ups.
    struct Line {
        const char* data;
        std::size_t size;
        bool kept;
    };
    std::vector<Line> lines;
    // A deque, since growing it at the end leaves its strings in place: lines and lineOf hold
    // pointers into them.
    std::deque<std::string> added;
    std::unordered_map<std::string_view, std::size_t> lineOf;
    for (std::size_t begin = 0; begin < text.size();) {
        // The trim above leaves a text that ends in CR LF, so this find cannot fail.
        const std::size_t end = text.find("\r\n", begin) + 2;
        const std::string_view line(text.data() + begin, end - begin);
        const std::size_t colon = line.find(':');
        if (colon < line.size() - 2) lineOf.emplace(line.substr(0, colon), lines.size());
        lines.push_back({line.data(), line.size(), true});
        begin = end;
    }
    for (const ListEntry& e : entries) {
        if (const auto it = lineOf.find(e.idTag); it != lineOf.end()) {
            lines[it->second].kept = false;
            // emplace does not replace an existing key, so the old one must go before the new line
            // is indexed. With entries A, A the second then drops the first's line and one A
            // remains.
            lineOf.erase(it);
        }
        if (!e.hasInfo) continue;
        // idTag ABC with no expiry, no parent and status 0 becomes "ABC:0::0".
        const std::string& line = added.emplace_back(e.idTag + ":" + std::to_string(e.expiry) + ":" + e.parentIdTag +
                                                     ":" + static_cast<char>('0' + (e.status & 0x0F)) + "\r\n");
        lineOf.emplace(std::string_view(line.data(), e.idTag.size()), lines.size());
        lines.push_back({line.data(), line.size(), true});
    }
    std::size_t size = 0;
    for (const Line& l : lines) size += l.kept ? l.size : 0;
    std::string out;
    out.reserve(size);
    for (const Line& l : lines) {
        if (l.kept) out.append(l.data, l.size);
    }
    return out;
}

bool PrepareLocalList(regmap::RegisterMap map, bool full, std::int32_t listVersion,
                      const std::vector<ListEntry>& entries) {
    // An older prepared list goes first: after an early false return below, CommitLocalList must
    // find none and answer Failed.
    const std::string next = platform::SystemPath(kLocalListNext);
    ::unlink(next.c_str());
    map.set(cmd::SEND_LIST_VERSION, listVersion);
    map.set(cmd::SEND_LIST_FULL, full ? 1 : 0);
    std::string text;
    if (!full) {
        text = platform::ReadTextFile(platform::SystemPath(kLocalListFile), kLocalListMaxBytes + 1);
        if (text.size() > kLocalListMaxBytes) return false;
    }
    text = EditLocalList(std::move(text), entries);
    if (text.size() >= kLocalListMaxBytes) return false;
    return platform::ReplaceFile(next, text, 0644);
}

std::uint8_t CommitLocalList(regmap::RegisterMap map) {
    const std::string next = platform::SystemPath(kLocalListNext);
    const std::string path = platform::SystemPath(kLocalListFile);
    const bool full = map.get(cmd::SEND_LIST_FULL) != 0;
    const std::int32_t listVersion = map.get(cmd::SEND_LIST_VERSION);
    struct stat st {};
    std::uint8_t status = kUpdateAccepted;
    // With version 7 stored, a Differential 7 is refused and 8 goes on; a Full list skips this
    // test.
    if (!full && listVersion <= map.get(cmd::LOCAL_LIST_VERSION)) {
        status = kUpdateVersionMismatch;
    } else if (::stat(next.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        status = kUpdateFailed;  // nothing prepared: the list did not fit or could not be written
    } else if (full && st.st_size == 0) {
        // A list file already absent (ENOENT) is the wanted result too.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) status = kUpdateFailed;
    } else if (::rename(next.c_str(), path.c_str()) != 0) {
        status = kUpdateFailed;
    }
    ::unlink(next.c_str());
    if (status == kUpdateAccepted) map.set(cmd::LOCAL_LIST_VERSION, listVersion);
    return status;
}

void DiscardLocalList() { ::unlink(platform::SystemPath(kLocalListNext).c_str()); }

}  // namespace ocpps
