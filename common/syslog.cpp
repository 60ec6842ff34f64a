#include "syslog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "clock.h"
#include "command.h"
#include "files.h"
#include "paths.h"
#include "timeutil.h"

namespace common {

namespace {

// "YYYY.MM.DD hh:mm:ss - " of one reading of the clock.
std::string Stamp(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d - ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string Month(const std::tm& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%04d.%02d]", t.tm_year + 1900, t.tm_mon + 1);
    return buf;
}

// Lines that could not be written, per file (by its real path), not yet told.
struct Lost {
    unsigned count = 0;
    std::string file;          // as the station names it
    std::int64_t firstMs = 0;  // monotonic, the first of them
};
std::map<std::string, Lost>& LostLines() {
    static std::map<std::string, Lost> lost;
    return lost;
}

std::string Line(const std::tm& t, std::string_view text) {
    std::string line = Stamp(t);
    line.append(EscapeForLog(text.substr(0, kMaxLogText)));
    line.push_back('\n');
    return line;
}

const char* ProgramName() { return program_invocation_short_name; }

bool IsSystemLog(const std::string& file) { return file.rfind("/Storage/SystemLog/", 0) == 0; }

std::string LostNote(unsigned count, const std::string& file) {
    return FormatLogText("[%s] %u line(s) of %s lost: they could not be written", ProgramName(), count, file.c_str());
}

void AppendLine(const std::tm& t, const std::string& file, std::string_view text) {
    const std::string path = platform::SystemPath(file);
    if (!platform::AppendToFile(path, Line(t, text))) {
        Lost& l = LostLines()[path];
        if (l.count++ == 0) l.firstMs = platform::GetClock().MonotonicMs();
        l.file = file;
        return;
    }
    const auto it = LostLines().find(path);
    if (it == LostLines().end()) return;
    const unsigned lost = it->second.count;
    LostLines().erase(it);
    if (!IsSystemLog(file)) {
        RecordSysLog(LostNote(lost, file));
    } else if (!platform::AppendToFile(path, Line(t, LostNote(lost, file)))) {
        Lost& l = LostLines()[path];
        if (l.count == 0) l.firstMs = platform::GetClock().MonotonicMs();
        l.count += lost + 1;
        l.file = file;
    }
}

// Every live RepeatLog, so that one call ticks them all.
RepeatLog* g_repeatLogs = nullptr;

// The command runner's waits and time-outs go to the system log, each kind
// of wait at most once a minute with its count.
void NoteWait(const std::string& key, const std::string& text) {
    static std::map<std::string, RepeatLog> logs;
    logs[key].Record(FormatLogText("[%s] %s", ProgramName(), text.c_str()));
}

[[maybe_unused]] const bool g_noticeInstalled = (platform::SetWaitNotice(&NoteWait), true);

}  // namespace

std::string EscapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

int RecordSysLog(std::string_view text) {
    const std::tm t = LocalNow();  // one reading for the line and its file
    AppendLine(t, "/Storage/SystemLog/" + Month(t) + "SystemLog", text);
    return 0;
}

namespace {
std::string VFormat(const char* format, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    return text;
}
}  // namespace

int RecordSysLogf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = VFormat(format, ap);
    va_end(ap);
    return RecordSysLog(text);
}

std::string FormatLogText(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = VFormat(format, ap);
    va_end(ap);
    return text;
}

std::string EventFileName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7F) c = '_';
    }
    return out;
}

int RecordEvtLog(std::string_view name, std::string_view text) {
    const std::tm t = LocalNow();
    AppendLine(t, "/Storage/Events/" + Month(t) + EventFileName(name) + "_Events.csv", text);
    return 0;
}

RepeatLog::RepeatLog(std::int64_t periodMs) : periodMs_(periodMs) {
    next_ = g_repeatLogs;
    if (next_ != nullptr) next_->prev_ = this;
    g_repeatLogs = this;
}

RepeatLog::RepeatLog(const RepeatLog& other) : RepeatLog(other.periodMs_) { *this = other; }

RepeatLog& RepeatLog::operator=(const RepeatLog& other) {
    periodMs_ = other.periodMs_;
    lastMs_ = other.lastMs_;
    logged_ = other.logged_;
    held_ = other.held_;
    lastHeld_ = other.lastHeld_;
    return *this;
}

RepeatLog::~RepeatLog() {
    if (prev_ != nullptr) prev_->next_ = next_;
    else g_repeatLogs = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
}

bool RepeatLog::Record(std::string_view text) {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    if (logged_ && now - lastMs_ < periodMs_) {
        ++held_;
        lastHeld_.assign(text);
        return false;
    }
    std::string line(text);
    if (held_ > 0) line += FormatLogText(" (and %u more like it since the last line)", held_);
    RecordSysLog(line);
    logged_ = true;
    lastMs_ = now;
    held_ = 0;
    lastHeld_.clear();
    return true;
}

void RepeatLog::Tick() {
    if (held_ == 0 || platform::GetClock().MonotonicMs() - lastMs_ < periodMs_) return;
    // The last one held stands for itself, the count for the others.
    const unsigned others = held_ - 1;
    std::string line = lastHeld_;
    if (others > 0) line += FormatLogText(" (and %u more like it since the last line)", others);
    RecordSysLog(line);
    lastMs_ = platform::GetClock().MonotonicMs();
    held_ = 0;
    lastHeld_.clear();
}

void FlushRepeatLogs() {
    for (RepeatLog* log = g_repeatLogs; log != nullptr; log = log->next_) log->Tick();
    // A file that takes no line for long (a disk that stays full) has its
    // count told in the system log once a period after the first of them.
    const std::int64_t now = platform::GetClock().MonotonicMs();
    std::vector<Lost> due;
    for (auto it = LostLines().begin(); it != LostLines().end();) {
        if (IsSystemLog(it->second.file) || now - it->second.firstMs < kRepeatLogPeriodMs) {
            ++it;
        } else {
            due.push_back(it->second);
            it = LostLines().erase(it);
        }
    }
    for (const Lost& l : due) RecordSysLog(LostNote(l.count, l.file));
}

}  // namespace common
