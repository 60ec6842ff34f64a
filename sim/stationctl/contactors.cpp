#include "contactors.h"

#include "regmap_fields.h"
#include "regmap_power.h"

namespace stationctl {

bool ServeContactors(regmap::RegisterMap& map) {
    using namespace regmap;
    const std::uint8_t request = map.get(SHRMEM_AC_CONTACTOR);
    if ((request & 0x80) == 0) return false;
    const auto state = static_cast<std::uint8_t>(request & 0x01);
    map.set(SHRMEM_AC_CONTACTOR2, state);
    map.set(SHRMEM_AC_CONTACTOR, state);
    return true;
}

void ServeOutputSide(regmap::RegisterMap& map, std::int64_t nowMs, std::int64_t testMs) {
    using namespace regmap;
    for (std::uint32_t relay : {2782u, 2783u, 2784u}) {
        const std::uint8_t request = map.get(U8{relay});
        if (request & 0x80) map.set(U8{relay}, static_cast<std::uint8_t>(request & 0x03));
    }
    // The CCS outlet's relay closes once for a session, at its cable check
    // (the status word the board link brings: phase 0x06, CableCheck or a
    // later step), and is then left as the programs ask it until the
    // session has ended: a relay a program asked open stays open.
    static bool ccsClosed = false;
    const std::uint32_t word = map.get(SHRMEM_CCS_PLC_STATUS);
    if ((word >> 24) != 0x06) {
        ccsClosed = false;
    } else if (!ccsClosed && map.get(SHRMEM_CCS_SELECTED) == 1 && ((word >> 16) & 0xFF) >= 0x07 &&
               map.get(SHRMEM_RECTIFIER1_RELAY) == 0) {
        map.set(SHRMEM_RECTIFIER1_RELAY, 0x03);
        ccsClosed = true;
    }
    static std::int64_t testAskedAt = -1;
    const U8 test{21546};
    if (map.get(test) != 1) {
        testAskedAt = -1;
    } else if (testAskedAt < 0) {
        // The test measures across the outlet: its relay closes for it and
        // stays closed for the charge until the session opens it.
        map.set(U8{2783}, 0x03);
        testAskedAt = nowMs;
    } else if (nowMs - testAskedAt >= testMs) {
        map.set(test, 3);
        testAskedAt = -1;
    }
}

}  // namespace stationctl
