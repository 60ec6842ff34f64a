// The supervisor's end of the board link: one exchange per pass of its loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "link_frames.h"
#include "link_port.h"
#include "regmap.h"
#include "regmap_chain.h"
#include "self_update.h"
#include "startup.h"

namespace supervisor {

using linkwire::LinkPort;

// What the link needs of the rest of the supervisor. Every member has a
// working default; the start-up or a test may replace them.
struct LinkSlaveHooks {
    // EVSE maximum current cap of the settings frame, A.
    std::uint8_t modelMaxCurrent = defEVSEmodelMaxCur;
    // Proximity sample for a status frame: 1 disconnected or unknown, 0 connected.
    std::function<std::uint8_t()> proximity;
    // A loader start packet arrived (its 10 bytes): runs the serial block
    // loader as slave on the port. Returns false when the loader could not be
    // started (the packet is then ignored); true once it has run, after which
    // the board reboots. Unset: the block loader of the self-update.
    std::function<bool(LinkPort& port, const std::uint8_t* start, std::size_t len)> runLoader;
    // Starts the installation copy of "/mnt/FWImage" (byte 264 is 2 meanwhile).
    // Unset: the self-update's installer copy.
    std::function<void()> startInstall;
    // Reboots the board ("reboot -f", 2 s, "reboot -f").
    std::function<void()> reboot;
    // The only image length the raw route takes (the CCS-board image with
    // its trailer); tests shorten it.
    std::uint32_t rawImageSize = kCcsImageSize;
};

// What the slave remembers between exchanges: the last settings frame it
// took, against which the next one is confirmed, and the frames it refused.
struct SettingsIntake {
    linkwire::EVSEDataFrame last{};
    bool haveLast = false;
    unsigned refused = 0;
    unsigned valuesRefused = 0;  // single values beyond their field
    // When the last good settings frame came (-1: the loop has not started),
    // and whether the link lapsed with a vehicle connected.
    std::int64_t lastGoodMs = -1;
    bool lost = false;
    // The CCS outlet's energy permit as this program checks it, and whether
    // Marlet held at the last look.
    regmap::CcsPermit permit{regmap::CcsPermit::Program::Halvard};
    bool marletHeld = false;
    // The chain broke under a running session: the session answers
    // EVSE_EmergencyShutdown (SHRMEM_CCS_CHAIN_BROKEN) until it has ended.
    bool chainBroken = false;
    // Hand-shakes in a row, and whether the link ran before the first: a
    // master that starts over hand-shakes twice, while one bit changed on
    // the line turns any other command into a single one.
    int handShakesInARow = 0;
    bool ranBeforeHandShake = false;
};
SettingsIntake& GetSettingsIntake();
// A fresh intake (start-up, tests).
void ResetSettingsIntake();

// A vehicle is at the CCS outlet: its pilot state is B1 to D, or the V2G
// session runs (status phase 0x06).
bool VehicleConnected(const regmap::RegisterMap& map);

// Replaces the hooks (members left empty take their defaults).
void SetLinkSlaveHooks(LinkSlaveHooks hooks);
const LinkSlaveHooks& GetLinkSlaveHooks();

// The chain as this board sees it, once per wait slice: stamps Halvard's
// progress, checks the CCS outlet's permit and keeps SHRMEM_CCS_CHAIN_BROKEN
// for the V2G session.
void WatchChain(regmap::RegisterMap& map);

// Serves one board-link exchange on the line `fd` (a negative fd: no line).
void ServeBoardLink(regmap::RegisterMap& map, int fd);
// The same on any port (tests, the simulation).
void ServeBoardLinkOn(regmap::RegisterMap& map, LinkPort& port);

// Windows of the slave, ms.
inline constexpr int kSlaveReadTimeoutMs = 10000;    // a silent line: one read time-out
// A command or a settings frame crosses the line in a few ms; the windows
// stay below the master's, so that a frame lost on the line leaves the
// slave waiting for the master's next try, not inside it.
inline constexpr int kSlaveCommandWindowMs = 100;    // from the first byte of a command
inline constexpr int kSlaveSettingsWindowMs = 100;   // for the settings frame after its ack
inline constexpr int kSlaveResyncQuietMs = 15;       // after a broken command: quiet before the next
inline constexpr int kSlaveWriteWindowMs = 3000;
inline constexpr int kRawImageIdleMs = 10000;        // raw image: time-out without image bytes
// No good settings frame for the chain's lease: the link is lost.
inline constexpr std::int64_t kSettingsLostAfterMs = regmap::kChainLeaseMs;

}  // namespace supervisor
