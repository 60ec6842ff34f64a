#include "children.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "write_queue.h"

namespace platform {

pid_t StartChild(const std::function<int()>& body, ChildEnd end) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    if (end == ChildEnd::WithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the signal was asked for.
        if (getppid() != parent) _exit(1);
    }
    const int result = body();
    // A child ends without the parent's exit handlers: its queued log
    // lines get their bounded time here, and what is left is counted.
    EndWrites();
    _exit(result);
}

bool EndChild(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return true;
}

bool ChildEnded(pid_t pid, std::string* how) {
    if (pid <= 0) return true;
    int status = 0;
    pid_t r;
    do r = waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (how != nullptr) {
        char text[48];
        if (r < 0) std::snprintf(text, sizeof text, "not a child of this process");
        else if (WIFSIGNALED(status)) std::snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
        else std::snprintf(text, sizeof text, "exited with %d", WEXITSTATUS(status));
        *how = text;
    }
    return true;
}

bool ParentGone(pid_t parent) { return getppid() != parent; }

namespace {

std::atomic<pid_t> g_endWithParent{0};

void EndChildThenSelf(int sig) {
    const int saved = errno;
    const pid_t child = g_endWithParent.exchange(0);
    if (child > 0 && kill(child, SIGKILL) == 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    // Ended by the same signal as before: blocked while this runs, it is
    // taken as soon as this returns.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

}  // namespace

void EndChildWithParent(pid_t pid) {
    g_endWithParent.store(pid);
    struct sigaction sa {};
    sa.sa_handler = pid > 0 ? EndChildThenSelf : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

namespace {

// /proc, opened once: the watchers read their peers' files every few
// tens of milliseconds.
int ProcFolder() {
    static std::atomic<int> folder{-1};
    int fd = folder.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int none = -1;
    if (!folder.compare_exchange_strong(none, fd)) {
        close(fd);
        return none;
    }
    return fd;
}

// Reads a small file of a process's /proc folder whole (its text ends in
// '\0'); false when there is no such file or it cannot be read. The name is
// opened relative to /proc: qemu-arm, which runs the boards' programs in the
// tests, answers "/proc/<own pid>/stat" itself, with a start time of its own
// reckoning and no run time, and one process would see another start for
// itself than its watchers see.
bool ReadProcFile(pid_t pid, const char* file, char* text, std::size_t size) {
    const int proc = ProcFolder();
    if (proc < 0) return false;
    char name[40];
    std::snprintf(name, sizeof name, "%d/%s", static_cast<int>(pid), file);
    const int fd = openat(proc, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do n = read(fd, text, size - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

// "pid (comm) state ppid pgrp session ... starttime ...": the name may hold
// spaces and parentheses, so the fields are counted from the last ')'.
// Field 3 is the state, 4 the parent, 6 the session, 22 the start time.
bool ParseStat(const char* text, ProcessView* v) {
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
    switch (close[2]) {
    case 'R': v->state = RunState::Runnable; break;
    case 'T': case 't': v->state = RunState::Stopped; break;
    case 'Z': case 'X': case 'x': v->state = RunState::Gone; break;
    default: v->state = RunState::Waiting; break;
    }
    const char* p = close + 2;
    for (int field = 4; field <= 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        ++p;
        if (field == 4) v->parent = static_cast<pid_t>(std::strtol(p, nullptr, 10));
        if (field == 6) v->session = static_cast<pid_t>(std::strtol(p, nullptr, 10));
    }
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(p, &end, 10);
    if (end == p) return false;
    v->start = static_cast<std::uint32_t>(ticks);
    return true;
}

}  // namespace

RunState ProcessRunState(pid_t pid) { return ViewProcess(pid, false).state; }

ProcessView ViewProcess(pid_t pid, bool times) {
    ProcessView v;
    if (pid <= 0) return v;
    char text[1024];
    if (!ReadProcFile(pid, "stat", text, sizeof text) || !ParseStat(text, &v)) {
        v = ProcessView{};
        return v;
    }
    if (!times) return v;
    // "time on a processor, time waiting for one (both ns), time slices"
    unsigned long long ran = 0, waited = 0;
    if (ReadProcFile(pid, "schedstat", text, sizeof text) && std::sscanf(text, "%llu %llu", &ran, &waited) == 2) {
        v.ranMs = static_cast<long long>(ran / 1000000);
        v.waitedMs = static_cast<long long>(waited / 1000000);
    }
    return v;
}

long long WaitCount::Waited(pid_t pid, const ProcessView& v, std::int64_t nowMs) {
    if (v.ranMs < 0 || v.waitedMs < 0) return -1;
    const bool same = pid == pid_ && v.start == start_;
    if (!same) shownMs_ = -1;
    // Ready to run, and neither run nor a wait added since the look that
    // first saw it so: waiting for a processor since that look.
    const bool still = same && v.ranMs == ranMs_ && v.waitedMs == waitedMs_;
    if (v.state != RunState::Runnable) queuedSinceMs_ = -1;
    else if (!still || queuedSinceMs_ < 0) queuedSinceMs_ = nowMs;
    pid_ = pid, start_ = v.start, ranMs_ = v.ranMs, waitedMs_ = v.waitedMs;
    const long long waited = v.waitedMs + (queuedSinceMs_ >= 0 ? nowMs - queuedSinceMs_ : 0);
    // A wait the kernel ends in part (the process moved to another
    // processor's queue) may count less than this watcher had seen.
    shownMs_ = std::max(shownMs_, waited);
    return shownMs_;
}

// A sender or a script waits for the children it started: their waits for
// a processor are its own. Followed a few generations deep.
std::int64_t HeldOff::Tree(pid_t pid, int depth, std::int64_t nowMs) {
    auto it = std::find_if(followed_.begin(), followed_.end(), [pid](const Followed& f) { return f.pid == pid; });
    if (it == followed_.end()) it = followed_.insert(followed_.end(), Followed{pid, {}, false});
    it->seen = true;
    std::int64_t held = std::max<long long>(it->count.Waited(pid, ViewProcess(pid, true), nowMs), 0);
    char text[512], name[32];
    std::snprintf(name, sizeof name, "task/%d/children", static_cast<int>(pid));
    if (depth >= 4 || !ReadProcFile(pid, name, text, sizeof text)) return held;
    for (char* at = text;;) {
        char* end = nullptr;
        const long child = std::strtol(at, &end, 10);
        if (end == at) break;
        if (child > 0) held += Tree(static_cast<pid_t>(child), depth + 1, nowMs);
        at = end;
    }
    return held;
}

std::int64_t HeldOff::Ms(pid_t pid, std::int64_t nowMs) {
    if (pid <= 0) return 0;
    for (Followed& f : followed_) f.seen = false;
    const std::int64_t held = Tree(pid, 0, nowMs);
    // Those no longer there are forgotten: a later process may take the id.
    std::erase_if(followed_, [](const Followed& f) { return !f.seen; });
    return held;
}

bool SessionIsOwn() {
    const pid_t self = getpid(), session = getsid(0);
    const int proc = ProcFolder();
    const int listing = session < 0 || proc < 0 ? -1 : dup(proc);
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) close(listing);
        return false;
    }
    rewinddir(dir);
    // The session's live members and their parents, in one pass.
    std::vector<std::pair<pid_t, pid_t>> members;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        const ProcessView v = ViewProcess(static_cast<pid_t>(pid), false);
        if (v.state != RunState::Gone && v.session == session) members.emplace_back(static_cast<pid_t>(pid), v.parent);
    }
    closedir(dir);
    // A member's parent; -1 for a process outside the session.
    auto parentOf = [&](pid_t pid) {
        for (const auto& [member, parent] : members)
            if (member == pid) return parent;
        return pid_t{-1};
    };
    auto inLine = [](const std::vector<pid_t>& line, pid_t pid) {
        return std::find(line.begin(), line.end(), pid) != line.end();
    };
    // Its line: itself and its ancestors within the session (the launcher
    // that made the session for it, while it is there).
    std::vector<pid_t> line{self};
    for (pid_t at = parentOf(self); parentOf(at) >= 0 && !inLine(line, at); at = parentOf(at)) line.push_back(at);
    // Every other member descends from this process: one that descends from
    // an ancestor beside it is another program's.
    for (const auto& [member, parent] : members) {
        if (inLine(line, member)) continue;
        std::size_t depth = 0;
        for (pid_t at = parent; at != self; at = parentOf(at))
            if (parentOf(at) < 0 || inLine(line, at) || ++depth > members.size()) return false;
    }
    return true;
}

namespace {
// What the calling process knows of itself: 0 until read. A child of
// fork() forgets its parent's before it runs a step of its own.
std::atomic<pid_t> g_ownPid{0};
std::atomic<std::uint32_t> g_ownStart{0};
void ForgetOwn() {
    g_ownPid.store(0, std::memory_order_relaxed);
    g_ownStart.store(0, std::memory_order_relaxed);
}
}  // namespace

pid_t OwnPid() {
    static const bool forgetInChild = pthread_atfork(nullptr, nullptr, ForgetOwn) == 0;
    (void)forgetInChild;
    pid_t pid = g_ownPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        g_ownPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::uint32_t OwnStartTime() {
    std::uint32_t start = g_ownStart.load(std::memory_order_relaxed);
    if (start == 0) {
        start = ViewProcess(OwnPid(), false).start;
        g_ownStart.store(start, std::memory_order_relaxed);
    }
    return start;
}

}  // namespace platform
