// MarletProgress: stands in for Marlet's progress on a simulated CCS board
// whose status block a test writes by hand. Placed as /root/Marlet, it is
// started by Halvard as Marlet is, attaches the register map and stamps the
// progress of Marlet's controller loop and modem driver every 20 ms until
// SIGTERM, so the supervisor's watch of the chain finds Marlet alive.
// SIGSTOP and SIGKILL act on it as on Marlet.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock.h"
#include "regmap_chain.h"
#include "shm.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main() {
    std::string error;
    std::uint8_t* base = platform::AttachSegment(regmap::kMapKey, regmap::kMapSize, false, 0777, &error);
    if (base == nullptr) {
        std::fprintf(stderr, "MarletProgress: no register map: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    regmap::RegisterMap map(base);
    platform::Clock& clock = platform::GetClock();
    while (!g_stop) {
        const std::int64_t now = clock.MonotonicMs();
        regmap::StampProgress(map, regmap::SHRMEM_MARLET_PROGRESS, now);
        regmap::StampProgress(map, regmap::SHRMEM_MARLET_DRIVER_PROGRESS, now);
        clock.SleepMs(20);
    }
    return 0;
}
