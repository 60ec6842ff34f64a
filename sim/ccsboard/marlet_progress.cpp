// MarletProgress: stands in for Marlet's progress on a simulated CCS board
// whose status block a test writes by hand. Placed as /root/Marlet, it is
// started by Halvard as Marlet is, attaches the register map and stamps the
// progress of Marlet's controller loop and modem driver every 20 ms until
// SIGTERM, so the supervisor's watch of the chain finds Marlet alive. As
// Marlet does at its start, it ends whatever session the map still shows:
// the status word goes to standby and the vehicle's values are cleared.
// SIGSTOP and SIGKILL act on it as on Marlet, and so does the power path's
// test hook (it takes the power path's priority as Marlet does).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "priority.h"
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
    platform::EnterPowerPath();
    regmap::RegisterMap map(base);
    std::memset(map.bytes(regmap::Bytes{2163, 11}), 0, 11);  // 2163-2173
    std::memset(map.bytes(regmap::Bytes{2184, 3}), 0, 3);    // 2184-2186
    std::memset(map.bytes(regmap::Bytes{2189, 7}), 0, 7);    // 2189-2195
    map.set(regmap::SHRMEM_CCS_PLC_STATUS, 0x0B000000u);
    platform::Clock& clock = platform::GetClock();
    while (!g_stop) {
        const std::int64_t now = clock.MonotonicMs();
        regmap::StampProgress(map, regmap::MARLET_PROGRESS, now);
        regmap::StampProgress(map, regmap::MARLET_DRIVER_PROGRESS, now);
        clock.SleepMs(20);
    }
    return 0;
}
