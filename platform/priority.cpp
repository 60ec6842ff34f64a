#include "priority.h"

#include "children.h"
#include "clock.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

volatile unsigned g_spins = 0;
bool g_entered = false;
int g_ordinaryNiceness = 0;
// The session whose autogroup the power path raised; 0 for none.
pid_t g_raisedSession = 0;

// A spinner holds itself (SIGSTOP) after this long, and again after as long
// each time it is let go: a test held off past the moment it meant to hold
// it (a spinner at the power path's priority can hold a test off) never
// leaves it taking a processor beside the rest of the machine.
constexpr std::int64_t kTestSpinMs = 10000;

void SpinForEver(int) {
    for (;;) {
        const std::int64_t from = GetClock().MonotonicMs();
        while (GetClock().MonotonicMs() - from < kTestSpinMs) g_spins = g_spins + 1;
        raise(SIGSTOP);
    }
}

}  // namespace

bool SetOwnNiceness(int niceness) { return setpriority(PRIO_PROCESS, 0, niceness) == 0; }

int TestSpinSignal() { return SIGRTMIN + 4; }

bool InRaisedSession() { return g_raisedSession != 0 && getsid(0) == g_raisedSession; }

void LeavePowerPath() {
    if (!g_entered) return;
    SetOwnNiceness(g_ordinaryNiceness);
    // The raised weight is the whole session's: only a session of its own
    // takes the child out of it, into an autogroup of the ordinary weight.
    if (InRaisedSession()) setsid();
}

bool LeavesSession() { return g_entered && InRaisedSession(); }

bool EnterPowerPath(PowerPathRole role) {
    const int niceness = role == PowerPathRole::Bus ? kPowerBusNiceness : kPowerPathNiceness;
    if (!g_entered) {
        errno = 0;
        const int before = getpriority(PRIO_PROCESS, 0);
        if (errno == 0) g_ordinaryNiceness = before, g_entered = true;
    }
    const bool set = SetOwnNiceness(niceness);
    // Its session's weight is its own to raise where the session is its
    // own: it leads it, or it was started detached (its launcher made the
    // session and ended) and shares it with none but its own processes.
    if (getsid(0) == getpid() || SessionIsOwn()) {
        if (std::FILE* f = std::fopen("/proc/self/autogroup", "we")) {
            std::fprintf(f, "%d", kPowerPathNiceness);
            // Refused without the right to raise it: the niceness stands alone.
            if (std::fclose(f) == 0) g_raisedSession = getsid(0);
        }
    }
    const char* spin = std::getenv("STATION_TEST_SPIN");
    if (spin != nullptr && std::strcmp(spin, "1") == 0) {
        struct sigaction sa {};
        sa.sa_handler = SpinForEver;
        sigemptyset(&sa.sa_mask);
        sigaction(TestSpinSignal(), &sa, nullptr);
    }
    return set;
}

}  // namespace platform
