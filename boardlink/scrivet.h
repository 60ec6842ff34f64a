// Scrivet: the main board's end of the board link. It hand-shakes with the
// CCS board, then cycles: settings frame out, status frame in and mirrored
// into the main board's register map, CCS session error analysis.
#pragma once

#include <cstdint>
#include <functional>

#include "din_errors.h"
#include "link_frames.h"
#include "link_port.h"
#include "regmap.h"
#include "regmap_chain.h"

namespace boardlink {

// Windows of the master, ms. The CCS board answers at once (a few ms on the
// line; its proximity input is sampled in its waits, not in the exchange),
// so each window is several times a loaded board's answer time and still
// short beside the link's lease: a failed exchange costs one window and the
// resync after it, so two in a row are tried again within the lease and a
// single lost or corrupted frame never ends a charge.
inline constexpr int kAckWindowMs = 150;            // acknowledgement of a command
inline constexpr int kHandShakeReadMs = 150;        // the hand-shake's answer
inline constexpr int kHandShakePauseMs = 50;        // between hand-shake attempts
inline constexpr int kStatusWindowMs = 150;         // the 64-byte status frame
inline constexpr int kSettingsWriteWindowMs = 150;
// A frame's bytes follow one another on the line (one every 0.09 ms at
// 115200 baud): a gap this long within an answer is a byte the line lost,
// and the exchange fails then, not at the end of its window.
inline constexpr int kFrameGapMs = 50;
// After a failed exchange: what is still on its way is let in and dropped
// (at most this long, until the line is quiet for kResyncQuietMs), so a
// late answer is never taken for the next one.
inline constexpr int kResyncQuietMs = 20;
inline constexpr int kResyncMaxMs = 100;
inline constexpr std::int64_t kLinkAlarmAfterMs = 60000;
inline constexpr int kGfdAnswerMs = 3000;           // the detector's time to answer the self-test
// An alarm the link raises stays up at least this long, so the alarm
// manager's passes see it and write its event line.
inline constexpr std::int64_t kLinkAlarmHoldMs = 1000;

// GFD self-test states.
enum : std::uint8_t { kGfdIdle = 0, kGfdRequested = 1, kGfdRunning = 2, kGfdFailed = 3, kGfdDone = 4 };

struct Scrivet {
    regmap::RegisterMap map;                 // MeterSMPtr: the main board's map
    linkwire::EVDataFrame EVData{};        // last status frame
    linkwire::EVSEDataFrame EVSEData{};    // settings frame being sent
    std::uint8_t GFDSelfTest = kGfdIdle;
    common::TimeStamp GFDSelfTestStartTime;
    std::uint8_t u8PevStatusUpdate = 0;
    std::uint8_t vCmdLowFlag = 0, vCmdHighFlag = 0, iCmdHighFlag = 0;
    DinErrorState din;
    // The last status frame taken, against which the next one is confirmed
    // (none right after a hand-shake), and the frames refused.
    linkwire::EVDataFrame lastFrame{};
    bool haveLastFrame = false;
    // The CCS board's status word is confirmed by two frames since the link
    // came up (the session's end is known only then).
    bool statusKnown = false;
    unsigned framesRefused = 0;
    unsigned valuesRefused = 0;  // single values beyond their field
    // When the last good status frame was taken (-1: the link is not up:
    // never yet, or lost), and whether the link was lost since.
    std::int64_t lastGoodStatusMs = -1;
    bool linkLost = false;
    // When alarm 312 bit 0x20 rose (-1: not raised by this program).
    std::int64_t alarmSinceMs = -1;
    // The chain broke under the outlet (this program started or resumed, the
    // link lapsed, the pilot left C/D with a set-point live): nothing is
    // armed again until two agreeing frames report the CCS board's session
    // over, that is until a new charge.
    bool armBlocked = false;
    // The set-point this program last armed for the CCS outlet, as the
    // modules run it (0 V: none). A frame that disarms leaves it running; a
    // frame's values that were never armed are not it.
    std::uint16_t liveVolts = 0, liveAmps = 0;
    // The CCS outlet's energy permit as this program checks it, and whether
    // it has acted on the present break.
    regmap::CcsPermit permit{regmap::CcsPermit::Program::Scrivet};
    bool permitActed = false;
    // A firmware push asked for while the outlet charges waits (said once).
    bool pushWaitSaid = false;
    // The CCS-board firmware push: 1 when the CCS board reported success
    // (unset: UpdateCAImage).
    std::function<int(linkwire::LinkPort&)> updateCAImage;
};

// Start-up step 4: the main board's initial CCS status block.
void InitCcsStatusBlock(regmap::RegisterMap& map);

// Returns once two hand-shakes in a row were answered (a master that starts
// over, as the CCS board tells it from a single corrupted command).
int HandShake(Scrivet& s, linkwire::LinkPort& port);
int SendEVSEData(Scrivet& s, linkwire::LinkPort& port);
int GetCCSData(Scrivet& s, linkwire::LinkPort& port);
int ChargerMalfun(const regmap::RegisterMap& map);

// Builds the settings frame from the map (the GFD self-test steps meanwhile).
void BuildEVSEData(Scrivet& s);
// Copies a status frame taken as a whole (checked and confirmed) into the
// main board's map.
void MirrorStatus(Scrivet& s);
// Takes a received status frame (already checked for its 0x55 ... 0xAA
// frame): a frame with an impossible value is refused (false) and changes
// nothing; otherwise the values that arm, stop or raise an alarm take effect
// once two frames agree on them (a disarm or a switch-off at once), the
// others as they come.
bool TakeStatusFrame(Scrivet& s);

// Every slice of the link's waits: stamps this program's progress and
// checks the CCS outlet's permit. The link's lease is one of its inputs: a
// link that was up and has brought no good status frame for the chain's
// lease (as the one verdict judges it, the link standing beside this
// program's own id) is lost; the set-point is then withdrawn at once (0 A
// and 0 V, armed as the switch-off the module manager acts on) and alarm
// 312 bit 0x20 raised; both wait for the link's next good frame. A pass that
// follows a stall longer than the lease is taken as a start. Whatever breaks
// the permit under a charge, the set-point is withdrawn, the CCS relay asked
// open and the CCS board told through the settings frames' malfunction
// byte. It also clamps a held set-point to the current offered (at every
// pass, not only on a frame), and clears the alarm once it has been up
// kLinkAlarmHoldMs with the link back.
void WatchLink(Scrivet& s);

// The chain broke: the set-point is withdrawn (while the CCS outlet holds the
// mailbox), alarm 312 bit 0x20 raised and arming blocked until a new charge.
// Also what a starting Scrivet does first.
void BreakChain(Scrivet& s, const char* why);

// The CCS outlet has a vehicle or a session: pilot state B to D, the V2G
// session running, or the station charging on it.
bool OutletCharging(const regmap::RegisterMap& map);

// Hand-shake, then settings / status / analysis until a step fails (false)
// or a firmware push is requested (true). `maxCycles` bounds the cycles
// (negative: no bound; reaching it returns false).
bool LinkCycle(Scrivet& s, linkwire::LinkPort& port, int maxCycles = -1);

// The firmware push and its result; the program then idles.
void FirmwarePush(Scrivet& s, linkwire::LinkPort& port);

}  // namespace boardlink
