#include "priority.h"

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

void SpinForEver(int) {
    for (;;) g_spins = g_spins + 1;
}

}  // namespace

bool SetOwnNiceness(int niceness) { return setpriority(PRIO_PROCESS, 0, niceness) == 0; }

int TestSpinSignal() { return SIGRTMIN + 4; }

void LeavePowerPath() {
    if (g_entered) SetOwnNiceness(g_ordinaryNiceness);
}

bool EnterPowerPath(PowerPathRole role) {
    const int niceness = role == PowerPathRole::Bus ? kPowerBusNiceness : kPowerPathNiceness;
    if (!g_entered) {
        errno = 0;
        const int before = getpriority(PRIO_PROCESS, 0);
        if (errno == 0) g_ordinaryNiceness = before, g_entered = true;
    }
    const bool set = SetOwnNiceness(niceness);
    if (getsid(0) == getpid()) {
        if (std::FILE* f = std::fopen("/proc/self/autogroup", "we")) {
            std::fprintf(f, "%d", kPowerPathNiceness);
            std::fclose(f);   // refused without the right to raise it: the niceness stands alone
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
