#include "syslog.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "clock.h"
#include "command.h"
#include "files.h"
#include "paths.h"
#include "timeutil.h"
#include "write_queue.h"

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

// Lines that could not be written, per file (by its real path), not yet
// told. Kept by whoever writes the lines: the program's writer thread while
// the queue is on (its children's lines too). A child of fork() writing its
// own (the queue off) starts with none: the parent tells its own.
struct Lost {
    unsigned count = 0;
    std::string file;          // as the station names it
    std::int64_t firstMs = 0;  // monotonic, the first of them
};
using LostMap = std::map<std::string, Lost>;
LostMap*& LostLines() {
    static LostMap* lost = [] {
        // The parent's map may be half changed by its writer at the fork.
        pthread_atfork(nullptr, nullptr, [] { LostLines() = new LostMap; });
        return new LostMap;
    }();
    return lost;
}
// Whether a file other than the system log has lines lost and not yet told
// (FlushRepeatLogs then has its writer look at them).
std::atomic<bool> g_lostElsewhere{false};

std::string Line(const std::string& stamp, std::string_view text) {
    std::string line = stamp;
    line.append(EscapeForLog(text.substr(0, kMaxLogText)));
    line.push_back('\n');
    return line;
}

const char* ProgramName() { return program_invocation_short_name; }

bool IsSystemLog(const std::string& file) { return file.rfind("/Storage/SystemLog/", 0) == 0; }

std::string LostNote(unsigned count, const std::string& file) {
    return FormatLogText("[%s] %u line(s) of %s lost: they could not be written", ProgramName(), count, file.c_str());
}

// One line on its way to its file, with all its writer needs: the writer
// reads no clock and resolves no path.
struct Pending {
    std::string file;        // as the station names it
    std::string path;        // its real path
    std::string stamp;       // of the line, for the notes that go with it
    std::string sysLog;      // the system log of the line's month, for them
    std::string sysLogPath;
    std::int64_t ms = 0;     // monotonic, when the line was made
    std::string line;
};

std::string SysLogFile(const std::tm& t) { return "/Storage/SystemLog/" + Month(t) + "SystemLog"; }

Pending MakePending(const std::tm& t, std::string file, std::string_view text) {
    Pending p;
    p.stamp = Stamp(t);
    p.sysLog = SysLogFile(t);
    p.sysLogPath = platform::SystemPath(p.sysLog);
    p.path = file == p.sysLog ? p.sysLogPath : platform::SystemPath(file);
    p.file = std::move(file);
    p.ms = platform::GetClock().MonotonicMs();
    p.line = Line(p.stamp, text);
    return p;
}

// A note about `p`'s file, as a line of the system log beside `p`.
Pending NoteOf(const Pending& p, const std::string& note) {
    Pending n{p.sysLog, p.sysLogPath, p.stamp, p.sysLog, p.sysLogPath, p.ms, Line(p.stamp, note)};
    return n;
}

// Writes the line, or counts it when it cannot be written; once a line
// reaches a file again, the count held for it is told.
void WriteOut(const Pending& p) {
    LostMap& lost = *LostLines();
    if (!platform::AppendToFile(p.path, p.line)) {
        Lost& l = lost[p.path];
        if (l.count++ == 0) l.firstMs = p.ms;
        l.file = p.file;
        if (!IsSystemLog(p.file)) g_lostElsewhere = true;
        return;
    }
    const auto it = lost.find(p.path);
    if (it == lost.end()) return;
    const unsigned count = it->second.count;
    lost.erase(it);
    if (!IsSystemLog(p.file)) {
        WriteOut(NoteOf(p, LostNote(count, p.file)));
    } else if (!platform::AppendToFile(p.path, Line(p.stamp, LostNote(count, p.file)))) {
        Lost& l = lost[p.path];
        if (l.count == 0) l.firstMs = p.ms;
        l.count += count + 1;
        l.file = p.file;
    }
}

// A file that takes no line for long (a disk that stays full) has its count
// told in the system log once a period after the first of them.
void TellLostElsewhere(const Pending& now) {
    LostMap& lost = *LostLines();
    std::vector<Lost> due;
    bool left = false;
    for (auto it = lost.begin(); it != lost.end();) {
        if (IsSystemLog(it->second.file)) {
            ++it;
        } else if (now.ms - it->second.firstMs < kRepeatLogPeriodMs) {
            left = true;
            ++it;
        } else {
            due.push_back(it->second);
            it = lost.erase(it);
        }
    }
    g_lostElsewhere = left;
    for (const Lost& l : due) WriteOut(NoteOf(now, LostNote(l.count, l.file)));
}

// Roughly what a queued line holds of the queue's room.
std::size_t QueuedBytes(const Pending& p) { return sizeof(Pending) + p.line.size() + 2 * p.path.size() + 64; }

std::string DroppedNote(unsigned count) {
    return FormatLogText("[%s] %u log line(s) lost: storage did not take them in time", ProgramName(), count);
}

// A line as a record for its writer: each field its length and bytes.
std::string Pack(const Pending& p) {
    std::string r;
    auto put = [&r](const void* data, std::size_t n) { r.append(static_cast<const char*>(data), n); };
    put(&p.ms, sizeof p.ms);
    for (const std::string* f : {&p.file, &p.path, &p.stamp, &p.sysLog, &p.sysLogPath, &p.line}) {
        const std::uint32_t n = static_cast<std::uint32_t>(f->size());
        put(&n, sizeof n);
        put(f->data(), f->size());
    }
    return r;
}

// The line a record holds; a record of this process's Pack, so only its
// length is checked.
Pending Unpack(std::string_view r) {
    Pending p;
    auto get = [&r](void* data, std::size_t n) {
        if (r.size() < n) return false;
        std::memcpy(data, r.data(), n);
        r.remove_prefix(n);
        return true;
    };
    get(&p.ms, sizeof p.ms);
    for (std::string* f : {&p.file, &p.path, &p.stamp, &p.sysLog, &p.sysLogPath, &p.line}) {
        std::uint32_t n = 0;
        if (!get(&n, sizeof n) || r.size() < n) break;
        f->assign(r.substr(0, n));
        r.remove_prefix(n);
    }
    return p;
}

// Hands the line to its writer. Lines dropped because the queue was full are
// told in the system log once the writer has caught up. `lines`: the lines
// it stands for, counted if the program ends before it is written.
void Submit(const Pending& p, unsigned lines = 1) {
    platform::QueueRecord([](std::string_view r) { WriteOut(Unpack(r)); }, Pack(p), QueuedBytes(p),
                          [](std::string_view r, unsigned dropped) {
                              Pending n = Unpack(r);
                              n.line = Line(n.stamp, DroppedNote(dropped));
                              WriteOut(n);
                          },
                          Pack(NoteOf(p, "")), lines);
}

void AppendLine(const std::tm& t, const std::string& file, std::string_view text) {
    Submit(MakePending(t, file, text));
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
    AppendLine(t, SysLogFile(t), text);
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

void QueueLogLines() {
    platform::SetWriteQueue(kLogQueueBytes);
    // The lines the program's last run could not write before it ended:
    // told first. Held again until this run ends, the line carries its
    // whole count on to the next.
    if (const unsigned left = platform::TakeUnwritten(); left > 0) {
        const std::tm t = LocalNow();
        Submit(MakePending(t, SysLogFile(t),
                           FormatLogText("[%s] %u log line(s) lost: storage did not take them before the program ended",
                                         ProgramName(), left)),
               left);
    }
}

namespace {
void WriteToStdout(std::string_view line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to print: the line is gone
        done += static_cast<std::size_t>(n);
    }
}
}  // namespace

void PrintLine(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    const std::size_t bytes = line.size() + 64;
    platform::QueueRecord(&WriteToStdout, line, bytes, [](std::string_view, unsigned dropped) {
        WriteToStdout(DroppedNote(dropped) + "\n");
    });
}

void PrintLinef(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = VFormat(format, ap);
    va_end(ap);
    PrintLine(text);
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
    if (!g_lostElsewhere) return;
    const std::tm t = LocalNow();
    const Pending now = MakePending(t, SysLogFile(t), "");
    platform::QueueRecord([](std::string_view r) { TellLostElsewhere(Unpack(r)); }, Pack(now), QueuedBytes(now),
                          nullptr, {}, 0);
}

}  // namespace common
