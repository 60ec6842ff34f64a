#include "link_slave.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <memory>

#include "clock.h"
#include "command.h"
#include "link_frames.h"
#include "paths.h"
#include "regmap_fields.h"
#include "self_update.h"
#include "serial_loader.h"
#include "startup.h"
#include "syslog.h"

namespace supervisor {

using namespace regmap;
using namespace linkwire;

namespace {

LinkSlaveHooks g_hooks;
SettingsIntake g_intake;
ProximitySampler g_proximity;

void RebootWhenNoVehicle(RegisterMap& map);

bool SessionRunning(const RegisterMap& map) { return (map.get(SHRMEM_CCS_PLC_STATUS) >> 24) == 0x06; }

// The chain broke under a vehicle: its session is told EVSE_EmergencyShutdown
// until it has ended.
void BreakUnderVehicle(RegisterMap& map, const char* why) {
    if (!VehicleConnected(map) || g_intake.chainBroken) return;
    g_intake.chainBroken = true;
    map.set(SHRMEM_CCS_CHAIN_BROKEN, 1);
    common::PrintLinef("[Halvard] %s with a vehicle connected: EVSE status emergency shutdown", why);
}

// Halvard's frames to the main board: a write the line refuses (hung up,
// its driver failing; a full buffer is waited out below, not refused)
// means the main board cannot be reached, and nothing Halvard sends, the
// switch-off among it, gets there. Halvard cannot carry its part: its
// permit breaks in this step (the vehicle told at once), not at the main
// board's lease. Said once per change, not per frame.
void LinkWrites(RegisterMap& map, bool leave, int error = 0) {
    if (g_intake.permit.partFails != leave) return;
    g_intake.permit.partFails = !leave;
    if (leave) {
        common::PrintLine("[Halvard] Main board reached again: frames over the board link leave");
        return;
    }
    common::PrintLinef("[Halvard] Main board not reached: frames over the board link do not leave (%s)",
                       std::strerror(error));
    WatchChain(map);
}

// The line as Halvard writes it: every write tells whether its frame left.
class SlavePort final : public LinkPort {
public:
    SlavePort(LinkPort& inner, RegisterMap& map) : inner_(inner), map_(map) {}
    ssize_t Read(std::uint8_t* buf, std::size_t len, int timeoutMs) override { return inner_.Read(buf, len, timeoutMs); }
    ssize_t Write(const std::uint8_t* buf, std::size_t len) override {
        const ssize_t n = inner_.Write(buf, len);
        if (n < 0) LinkWrites(map_, false, errno);
        if (n > 0) LinkWrites(map_, true);
        return n;
    }
    void Drain() override { inner_.Drain(); }
    std::size_t Queued() override { return inner_.Queued(); }
    void Pause(int ms) override { inner_.Pause(ms); }

private:
    LinkPort& inner_;
    RegisterMap& map_;
};

void DefaultReboot() {
    platform::RunCommand("reboot -f", {"reboot", "-f"});
    platform::GetClock().SleepMs(2000);
    platform::RunCommand("reboot -f", {"reboot", "-f"});
}

void Fill(LinkSlaveHooks& h) {
    if (!h.proximity) h.proximity = [] { return g_proximity.Value(platform::GetClock().MonotonicMs()); };
    if (!h.reboot) h.reboot = DefaultReboot;
}

struct InitHooks {
    InitHooks() { Fill(g_hooks); }
} g_init_hooks;

void SendAck(LinkPort& port, std::uint8_t command, std::uint8_t result = 0) {
    const LinkCommandFrame ack = MakeAck(command, result);
    port.Write(ack.data(), ack.size());  // an acknowledgement goes out with one write
}

// The first `len` bytes of a command frame of the cycle (hand-shake, status
// request, settings announcement), nothing in its unused bytes.
bool BeginsCycleCommand(const std::uint8_t* b, std::size_t len) {
    std::uint8_t whole[kCommandSize] = {kFrameStart, kCmdHandShake, 0, 0, 0, 0, 0, kFrameEnd};
    if (len >= 2) whole[1] = std::min(b[1], kCmdSettings);
    return std::memcmp(b, whole, std::min(len, kCommandSize)) == 0;
}
bool IsCycleCommand(const std::uint8_t* b) { return BeginsCycleCommand(b, kCommandSize); }

// The master sends a request only once it is done with the one before,
// answered or given up: a request with more bytes already behind it was
// given up (this board was held off while they came). Its answer would come
// late and fall into the master's next exchange; only the newest is served.
bool Superseded(LinkPort& port) { return port.Queued() > 0; }

// The newest request in a backlog: what waits is read behind the `got`
// bytes in `buf`, and of it all only the end is kept where it is a whole
// request (a command, a loader start) or the beginning of a cycle command
// the line is still carrying (its rest is gathered within the command
// window). Returns the bytes kept (0: none).
std::size_t KeepNewest(LinkPort& port, std::uint8_t* buf, std::size_t got) {
    constexpr std::size_t kKeep = kLoaderStartSize;
    std::uint8_t tail[kKeep + 256];
    std::size_t n = std::min(got, kKeep);
    std::memcpy(tail, buf + got - n, n);
    // A line that never stops babbling is not read for ever.
    for (int reads = 0; reads < 64 && port.Queued() > 0; ++reads) {
        const ssize_t r = port.Read(tail + n, sizeof tail - n, 0);
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
        if (n > kKeep) std::memmove(tail, tail + n - kKeep, kKeep), n = kKeep;
    }
    std::size_t k = 0;
    if (n >= kLoaderStartSize && ClassifyCommand(tail + n - kLoaderStartSize, kLoaderStartSize) == CommandKind::LoaderStart) {
        k = kLoaderStartSize;
    } else if (n >= kCommandSize && ClassifyCommand(tail + n - kCommandSize, kCommandSize) == CommandKind::Command) {
        k = kCommandSize;
    } else {
        // The longest end of what came that a cycle command begins with.
        for (k = std::min(n, kCommandSize - 1); k > 0 && !BeginsCycleCommand(tail + n - k, k); --k) {
        }
    }
    std::memcpy(buf, tail + n - k, k);
    if (k == 0 || k >= kCommandSize) return k;
    return k + GatherFrame(port, buf + k, kCommandSize - k, kSlaveCommandWindowMs);
}

// Collects a command: its first bytes within one read time-out, the rest
// within the window from the first byte. The first read asks for a whole
// command, as every later one asks for what is missing: a command that came
// whole is taken in one read. A loader start gets its two further bytes.
std::size_t CollectCommand(LinkPort& port, std::uint8_t* buf) {
    platform::Clock& clock = platform::GetClock();
    std::size_t got = GatherFrame(port, buf, kCommandSize, kSlaveReadTimeoutMs, 0, 1);
    if (got == 0) return 0;
    const std::int64_t first = clock.MonotonicMs();
    auto rest = [&](std::size_t want) {
        const std::int64_t left = first + kSlaveCommandWindowMs - clock.MonotonicMs();
        if (left > 0) got += GatherFrame(port, buf + got, want - got, static_cast<int>(left));
    };
    rest(kCommandSize);
    if (got == kCommandSize && IsLoaderStartPrefix(buf, got)) rest(kLoaderStartSize);
    return Superseded(port) ? KeepNewest(port, buf, got) : got;
}

void WriteImageFile(const std::uint8_t* data, std::size_t len, bool& written) {
    written = false;
    // Truncated: a longer image left from an earlier transfer must not trail
    // behind the new one.
    int fd = open(platform::SystemPath("/mnt/FWImage").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n;
    do {
        n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    written = n == static_cast<ssize_t>(len);
    close(fd);
}

// A raw transfer that installed nothing leaves a charging vehicle its board.
void RebootUnlessCharging(const RegisterMap& map) {
    if (VehicleConnected(map)) {
        common::PrintLine("[Halvard] Raw image not installed: no reboot while a vehicle is connected");
        return;
    }
    g_hooks.reboot();
}


// A firmware transfer ends in a reboot: never while a vehicle is connected.
bool RefusedWithAVehicle(const RegisterMap& map, const char* what) {
    if (!VehicleConnected(map)) return false;
    common::PrintLinef("[Halvard] %s refused: a vehicle is connected", what);
    return true;
}

// The image bytes since `from` are only the master's link commands (polls,
// hand-shakes, settings announcements) or the start of one: a master that
// has gone back to its cycle is not sending an image.
bool OnlyPolls(const std::uint8_t* b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const std::size_t k = (i - from) % kCommandSize;
        const std::uint8_t want = k == 0 ? kFrameStart : k == kCommandSize - 1 ? kFrameEnd : 0;
        if (k == 1 ? b[i] > kCmdSettings : b[i] != want) return false;
    }
    return true;
}

void RawImageTransfer(RegisterMap& map, LinkPort& port, const std::uint8_t* command) {
    const std::uint32_t len = RawImageLength(command);
    // Only a whole CCS-board image is ever installed: any other length is a
    // corrupted or stray command, dropped without an answer and never a reboot.
    if (len != g_hooks.rawImageSize) return;
    if (RefusedWithAVehicle(map, "Raw image transfer")) return;
    std::unique_ptr<std::uint8_t[]> image(new (std::nothrow) std::uint8_t[len]);
    if (!image) {
        RebootUnlessCharging(map);
        return;
    }
    SendAck(port, kCmdRawImage);

    platform::Clock& clock = platform::GetClock();
    std::size_t got = 0;
    std::size_t imageBytes = 0;  // bytes up to the last that was image, not a poll
    std::int64_t lastProgress = clock.MonotonicMs();
    while (got < len) {
        const std::int64_t idle = clock.MonotonicMs() - lastProgress;
        if (idle > kRawImageIdleMs) {
            common::PrintLinef("[Halvard] Raw image transfer given up: no image bytes for %d s", kRawImageIdleMs / 1000);
            break;
        }
        ssize_t n = port.Read(image.get() + got, len - got, static_cast<int>(kRawImageIdleMs + 1 - idle));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            if (!OnlyPolls(image.get(), imageBytes, got)) {
                imageBytes = got;
                lastProgress = clock.MonotonicMs();
            }
        } else if (n < 0) {
            clock.SleepMs(10);
        }
    }

    map.set(SHRMEM_FW_UPDATE, 0);
    map.set(ccsb::SHRMEM_CCS_FW_WRITING, 0);
    // An image that fails its trailer check is never installed and never
    // holds the link: the answer follows at once.
    if (got == len && linkwire::checkImgSum(image.get(), len) == 1) {
        bool written = false;
        WriteImageFile(image.get(), len, written);
        if (written) {
            map.set(SHRMEM_FW_UPDATE, 2);
            if (g_hooks.startInstall) g_hooks.startInstall(); else StartInstallCopy(false);
        }
    }
    image.reset();
    WaitForInstall(map, false);
    SendAck(port, kCmdRawImage, map.get(SHRMEM_FW_UPDATE));
    if (map.get(SHRMEM_FW_UPDATE) == 1) {
        RebootWhenNoVehicle(map);
    } else {
        RebootUnlessCharging(map);
    }
}

// Takes the settings frame that follows its acknowledgement. A command of
// the cycle where the frame was awaited means the master lost the
// acknowledgement and started its next exchange: it is handed back in
// `next` (true) to be served at once. No settings frame begins so: its
// byte 7 would be stop inputs 0xAA, which are refused.
bool TakeSettings(RegisterMap& map, LinkPort& port, std::uint8_t* next) {
    EVSEDataFrame f;
    const std::int64_t start = platform::GetClock().MonotonicMs();
    std::size_t n = GatherFrame(port, f.data(), kCommandSize, kSlaveSettingsWindowMs);
    if (n == kCommandSize && IsCycleCommand(f.data())) {
        std::memcpy(next, f.data(), kCommandSize);
        return true;
    }
    const std::int64_t left = start + kSlaveSettingsWindowMs - platform::GetClock().MonotonicMs();
    if (n == kCommandSize && left > 0) n += GatherFrame(port, f.data() + n, f.size() - n, static_cast<int>(left));
    if (!IsFramed(f.data(), n, f.size())) return false;  // late, short or badly framed: the map keeps its settings
    const std::string fault = EVSEDataFault(f);
    if (!fault.empty()) {
        common::PrintLinef("[Halvard] Settings frame refused (%s), %u refused", fault.c_str(), ++g_intake.refused);
        g_intake.haveLast = false;  // the frames around a refused one are not consecutive
        return false;
    }
    for (const CheckedValue& v : kEVSEDataChecked) {
        const unsigned value = FieldValue(f.data(), v);
        if (value > v.max && g_intake.valuesRefused++ % 100 == 0) {
            common::PrintLinef("[Halvard] Settings value refused (%s %u), %u refused", v.field, value, g_intake.valuesRefused);
        }
    }
    const bool confirmed = g_intake.haveLast;
    TakeEVSEData(map, f, g_intake.haveLast ? &g_intake.last : nullptr, g_hooks.modelMaxCurrent);
    g_intake.last = f;
    g_intake.haveLast = true;
    g_intake.lastGoodMs = platform::GetClock().MonotonicMs();
    StampProgress(map, CCS_BOARD_LINK, g_intake.lastGoodMs);
    // The link is back once two consecutive frames came; a session the
    // link broke under stays broken until it has ended.
    if (confirmed && g_intake.lost) {
        g_intake.lost = false;
        common::PrintLine("[Halvard] Board link back");
        WatchChain(map);
    }
    return false;
}

// Each slice of the link's waits: the chain, and a look at the proximity
// input for the next status frame.
void WatchSettings(RegisterMap& map) {
    WatchChain(map);
    g_proximity.Look(platform::GetClock().MonotonicMs());
}

// A transfer that installed an image reboots the board, but never under a
// vehicle that arrived meanwhile: the reboot waits until it has gone. The
// link is not served meanwhile, so its lease lapses and the vehicle is told
// to stop.
void RebootWhenNoVehicle(RegisterMap& map) {
    if (VehicleConnected(map)) {
        common::PrintLine("[Halvard] Reboot waits: a vehicle is connected");
        while (VehicleConnected(map)) {
            WatchSettings(map);
            platform::GetClock().SleepMs(100);
        }
    }
    g_hooks.reboot();
}

}  // namespace

void WatchChain(RegisterMap& map) {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    StampProgress(map, HALVARD_PROGRESS, now);
    // The settings frames' lease starts with the loop.
    if (g_intake.lastGoodMs < 0) {
        g_intake.lastGoodMs = now;
        StampProgress(map, CCS_BOARD_LINK, now);
    }
    const PermitBreak why = g_intake.permit.Check(map, now);
    const PermitBreak inputs = g_intake.permit.Inputs();
    if (inputs == PermitBreak::OwnStall) {
        // Held off longer than the lease, this program was as good as dead
        // to both of its peers: its link starts over as after a restart,
        // and the settings frames' lease counts from its return.
        g_intake.haveLast = false;
        g_intake.lastGoodMs = now;
        StampProgress(map, CCS_BOARD_LINK, now);
        if (VehicleConnected(map)) g_intake.lost = true;
    }
    const bool marlet = g_intake.permit.Shows(PermitBreak::Marlet) && g_intake.permit.Shows(PermitBreak::MarletDriver);
    if (marlet && !g_intake.marletHeld) common::PrintLine("[Halvard] Marlet makes progress");
    g_intake.marletHeld = marlet;
    if (Broken(why) && why != PermitBreak::Lost) {
        // The permit broke under a vehicle: what Marlet asked for goes
        // (ReadyToCharge and the targets), every status frame carries the
        // switch-off and the session is told to stop until it has ended.
        map.set(SHRMEM_CCS_EV_READY_TO_CHARGE, 0);
        map.set(SHRMEM_CCS_EV_TARGET_VOLTAGE, 0);
        map.set(SHRMEM_CCS_EV_TARGET_CURRENT, 0);
        char text[80];
        std::snprintf(text, sizeof text, marlet ? "Energy permit broken (%s)" : "%s", PermitBreakText(why));
        if (why == PermitBreak::OwnStall) std::snprintf(text, sizeof text, "Held off longer than the lease");
        if (why == PermitBreak::OwnPart) std::snprintf(text, sizeof text, "Main board not reached");
        if (why == PermitBreak::Link) {
            // Nothing tells this board any longer what the main board's
            // output does.
            g_intake.lost = true;
            g_intake.haveLast = false;
            std::snprintf(text, sizeof text, "No good settings frame for %lld ms",
                          static_cast<long long>(now - g_intake.lastGoodMs));
        }
        if (!marlet) {
            // Which rule found Marlet hung, with its figures: a starved
            // Marlet and a hung one read differently.
            char found[128] = "";
            if (why == PermitBreak::Marlet || why == PermitBreak::MarletDriver) {
                g_intake.permit.watch.LastDead(why == PermitBreak::Marlet ? MARLET_PROGRESS : MARLET_DRIVER_PROGRESS)
                    .Describe(found, sizeof found);
            }
            common::PrintLinef(found[0] != '\0' ? "[Halvard] %s (%s): ReadyToCharge and targets dropped, output switched off"
                                                 : "[Halvard] %s%s: ReadyToCharge and targets dropped, output switched off",
                               text, found);
        }
        BreakUnderVehicle(map, text);
    }
    if (g_intake.chainBroken && !SessionRunning(map) && !g_intake.lost && inputs == PermitBreak::None) {
        g_intake.chainBroken = false;
        common::PrintLine("[Halvard] Session over: the chain holds again");
    }
    map.set(SHRMEM_CCS_CHAIN_BROKEN, g_intake.chainBroken ? 1 : 0);
}

SettingsIntake& GetSettingsIntake() { return g_intake; }
void ResetSettingsIntake() {
    g_intake = SettingsIntake{};
    g_proximity = ProximitySampler{};
}

bool VehicleConnected(const RegisterMap& map) { return CcsVehicleConnected(map); }

void SetLinkSlaveHooks(LinkSlaveHooks hooks) {
    Fill(hooks);
    g_hooks = std::move(hooks);
}

const LinkSlaveHooks& GetLinkSlaveHooks() { return g_hooks; }

void ServeBoardLinkOn(RegisterMap& map, LinkPort& line) {
    SlavePort told(line, map);
    WatchedPort port(told, [&map] { WatchSettings(map); });
    std::uint8_t cmd[kLoaderStartSize] = {};
    const std::size_t got = CollectCommand(port, cmd);
    switch (ClassifyCommand(cmd, got)) {
    case CommandKind::Invalid:
        // Dropped without an answer; what follows of it is let by, so the
        // master's next try starts on a frame boundary.
        if (got > 0) DrainLine(port, kSlaveResyncQuietMs, 1, kSlaveCommandWindowMs);
        return;
    case CommandKind::LoaderStart:
        // Dropped unanswered: the master's loader gives up on its own.
        if (RefusedWithAVehicle(map, "Firmware transfer")) return;
        if (g_hooks.runLoader ? g_hooks.runLoader(port, cmd, got) : RunLoaderSlave(map, port, cmd, got)) {
            RebootWhenNoVehicle(map);
        }
        return;
    case CommandKind::Command:
        break;
    }
    for (;;) {
        if (cmd[1] != kCmdHandShake) g_intake.handShakesInARow = 0;
        switch (cmd[1]) {
        case kCmdHandShake:
            // The next settings frame has nothing to agree with. A master
            // that starts over (two hand-shakes) under a running link has
            // restarted or was held off: the main board withdrew the set-point.
            if (g_intake.handShakesInARow++ == 0) {
                g_intake.ranBeforeHandShake = !g_intake.lost && g_intake.haveLast;
            } else if (g_intake.ranBeforeHandShake) {
                g_intake.ranBeforeHandShake = false;
                BreakUnderVehicle(map, "Link master started over");
            }
            g_intake.haveLast = false;
            SendAck(port, kCmdHandShake);
            return;
        case kCmdStatus: {
            EVDataFrame f = BuildEVData(map, g_hooks.proximity());
            if (Broken(g_intake.permit.Inputs()) || g_intake.chainBroken) {
                // The permit's inputs do not hold, or the chain broke under the
                // session: nothing Marlet asked for stands, and until the session
                // has ended the main board is sent the switch-off (0 A, 0 V, armed).
                f[11] = f[12] = f[15] = f[16] = 0;
                f[28] = f[29] = f[30] = f[31] = 0;
                f[32] = 0xFF;
            }
            WriteFrame(port, f.data(), f.size(), kSlaveWriteWindowMs);
            return;
        }
        case kCmdSettings:
            SendAck(port, kCmdSettings);
            // The master's next command came instead: served, unless it was
            // given up too (the next collection then finds the newest).
            if (TakeSettings(map, port, cmd) && !Superseded(port)) continue;
            return;
        case kCmdRawImage:
            RawImageTransfer(map, port, cmd);
            return;
        default:
            return;
        }
    }
}

void ServeBoardLink(RegisterMap& map, int fd) {
    FdLinkPort port(fd);
    ServeBoardLinkOn(map, port);
}

}  // namespace supervisor
