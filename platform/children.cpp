#include "children.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "write_queue.h"

namespace platform {

pid_t StartChild(const std::function<int()>& body) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the signal was asked for.
    if (getppid() != parent) _exit(1);
    const int result = body();
    // A child ends without the parent's exit handlers: its queued log
    // lines get their bounded time here.
    DrainWrites(kExitDrainMs);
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

RunState ProcessRunState(pid_t pid) {
    if (pid <= 0) return RunState::Gone;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return RunState::Gone;
    char text[512];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // "pid (comm) state ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') return RunState::Gone;
    switch (close[2]) {
    case 'R': return RunState::Runnable;
    case 'T': case 't': return RunState::Stopped;
    case 'Z': case 'X': case 'x': return RunState::Gone;
    default: return RunState::Waiting;
    }
}

long long ProcessWaitedMs(pid_t pid) {
    if (pid <= 0) return -1;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return -1;
    // "time on a processor, time waiting for one (both ns), time slices"
    unsigned long long ran = 0, waited = 0;
    const int n = std::fscanf(f, "%llu %llu", &ran, &waited);
    std::fclose(f);
    return n == 2 ? static_cast<long long>(waited / 1000000) : -1;
}

}  // namespace platform
