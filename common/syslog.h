// The station's system log and event log lines.
//
// Both are plain text files under /Storage, one per calendar month (local
// time), appended one whole line at a time with a single write: no shell is
// involved, so no text of a line can ever be run as a command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// A text as it may stand in one log line: CR, LF and every other control
// character become "\r", "\n", "\t" or "\xNN", so no text from outside (a
// central system's key or value, a peer's answer) can start a line of its own
// or hide one. Every log writer passes its text through this.
std::string EscapeForLog(std::string_view text);

// Longest message text a system-log line carries; longer texts are cut.
inline constexpr std::size_t kMaxLogText = 441;

// Appends "YYYY.MM.DD hh:mm:ss - <text>\n" to
// "/Storage/SystemLog/[YYYY.MM]SystemLog". Always returns 0: logging never
// changes the caller's flow. Lines that cannot be written (a full disk) are
// counted per file, and the count is logged once a line reaches it again.
// The count of lines lost to any other file goes to the system log as soon
// as a line reaches the file again, or a period after the first of them
// (FlushRepeatLogs), whichever comes first.
int RecordSysLog(std::string_view text);

// printf-style form of RecordSysLog: the text is formatted into a 512-byte
// buffer first (cut when longer).
int RecordSysLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same formatting, for texts assembled from several parts.
std::string FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends "YYYY.MM.DD hh:mm:ss - <text>\n" to
// "/Storage/Events/[YYYY.MM]<name>_Events.csv". Always returns 0.
int RecordEvtLog(std::string_view name, std::string_view text);

// The name part of an event file: characters that cannot stand in a file
// name ('/', control characters) become '_'; ordinary serials are kept.
std::string EventFileName(std::string_view name);

// The lines of the programs of a power path are written by a thread of their
// own from now on: a storage that holds a write never holds a step. At most
// kLogQueueBytes of lines wait; lines that find the queue full are lost, and
// their count goes to the system log ("[program] N log line(s) lost: storage
// did not take them in time") once the writer has caught up. Lines still not
// written when the program ends (1 s after its exit) are counted and told
// by its next start, first thing ("[program] N log line(s) lost: storage did
// not take them before the program ended"). A program calls it first thing
// in main; its children inherit it.
inline constexpr std::size_t kLogQueueBytes = 64 * 1024;
void QueueLogLines();

// A program's line on its standard output ("text" and a line feed), written
// as log lines are: queued while they are. The CCS board's programs log only
// there.
void PrintLine(std::string_view text);
// printf-style form of PrintLine (the text cut at 512 bytes).
void PrintLinef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure that repeats (every pass, every alarm change, every refused
// request) is logged at most once a period: the first at once, the ones after
// it counted; their count goes out with the next line of its kind or, at the
// latest, once the period since the last line is over (FlushRepeatLogs), so
// a count is never held longer than a period after the last of them.
inline constexpr std::int64_t kRepeatLogPeriodMs = 60000;

class RepeatLog {
public:
    RepeatLog() : RepeatLog(kRepeatLogPeriodMs) {}
    explicit RepeatLog(std::int64_t periodMs);
    RepeatLog(const RepeatLog& other);
    RepeatLog& operator=(const RepeatLog& other);
    ~RepeatLog();
    // Logs `text` as a system-log line, or counts it when one was logged
    // less than a period ago. True when a line was written.
    bool Record(std::string_view text);
    // Writes the count held back once the period since the last line is
    // over: the last text held, with the count of the others.
    void Tick();
private:
    friend void FlushRepeatLogs();
    std::int64_t periodMs_;
    std::int64_t lastMs_ = 0;
    bool logged_ = false;
    unsigned held_ = 0;
    std::string lastHeld_;
    RepeatLog* prev_ = nullptr;  // every live RepeatLog of the process, for FlushRepeatLogs
    RepeatLog* next_ = nullptr;
};

// Ticks every RepeatLog of the process and writes the counts of lines lost
// to files other than the system log that are due: a program calls it in
// each pass of its loop.
void FlushRepeatLogs();

}  // namespace common
