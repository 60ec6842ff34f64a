// relay: joins two simulated boards by a serial line made of two pseudo
// terminals. Each board's device path becomes a link to one pty; what one
// board writes, the other reads, paced and broken up as a real line may be.
//
//   relay --link-a ROOT_A/dev/ttyS2 --link-b ROOT_B/dev/ttyAMA4
//         [--baud 115200] [--split] [--drop RATE] [--corrupt RATE] [--bit-errors RATE]
//         [--fault cut|to-a|to-b|slow] [--fault-ms N] [--slow-ms N] [--seed N]
//         [--replay N]
//
// --bit-errors flips each bit on the line (start and stop bits too: such a
// byte is lost) with that chance.
// --baud paces each direction at baud / 10 bytes per second (8N1). On
// SIGUSR1 and at its end the relay prints what it has done to the bytes:
//   relay: to B 123456 bytes, 12 dropped, 120 corrupted, 3 bits flipped; to A ...
// SIGUSR2 starts and ends the --fault: "cut" (the default) cuts the line, so
// nothing crosses either way; "to-a" and "to-b" cut one direction only;
// "slow" holds every byte --slow-ms (default 1500) before it goes on the
// line. With --fault-ms the fault ends by itself that long after it began.
// SIGHUP starts and stops a flood (a standard signal: the emulator passes
// it on as it is): random bytes fill both directions up to
// the line's pace, mixed with what the boards send. Each change is printed
// with the monotonic clock's milliseconds, the time base of the samplers:
//   relay: line cut at 123456 ms / line joined / flood on / flood off
//   (one direction: "line to A cut" / "line to A joined"; "line slow" / "line fast")
// SIGWINCH plays old frames back: the master's next N status requests
// (--replay, default 2) are answered with the last N status frames the CCS
// board (A) sent in a charge (pilot C or D, CableCheck to CurrentDemand, a
// set-point armed), in its place ("status frame replayed at ... ms" as each
// goes on the line).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>
#include <cstring>
#include <random>
#include <string>

#include "clock.h"
#include "line_shaper.h"
#include "serial.h"
#include "status_replay.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_report = 0;
volatile sig_atomic_t g_cut = 0;
volatile sig_atomic_t g_flood = 0;
volatile sig_atomic_t g_replay = 0;
void OnSignal(int) { g_stop = 1; }
void OnReport(int) { g_report = 1; }
void OnCut(int) { g_cut = !g_cut; }
void OnFlood(int) { g_flood = !g_flood; }
void OnReplay(int) { g_replay = 1; }

// Says a change of the line's state once, time-stamped.
void Say(bool now, bool& was, const char* on, const char* off) {
    if (now == was) return;
    was = now;
    std::printf("relay: %s at %lld ms\n", now ? on : off, static_cast<long long>(platform::GetClock().MonotonicMs()));
    std::fflush(stdout);
}

void Report(const sim::LineShaper& toB, const sim::LineShaper& toA) {
    std::printf("relay: to B %llu bytes, %llu dropped, %llu corrupted, %llu bits flipped; to A %llu bytes, %llu dropped, "
                "%llu corrupted, %llu bits flipped\n",
                static_cast<unsigned long long>(toB.bytes()), static_cast<unsigned long long>(toB.dropped()),
                static_cast<unsigned long long>(toB.corrupted()), static_cast<unsigned long long>(toB.bitsFlipped()),
                static_cast<unsigned long long>(toA.bytes()), static_cast<unsigned long long>(toA.dropped()),
                static_cast<unsigned long long>(toA.corrupted()), static_cast<unsigned long long>(toA.bitsFlipped()));
    std::fflush(stdout);
}

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the line never hangs up between openers
    std::string name;
};

bool OpenPty(Pty& p, const std::string& link) {
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) return false;
    p.name = ptsname(p.master);
    p.slave = open(p.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0) return false;
    termios t{};
    tcgetattr(p.master, &t);
    cfmakeraw(&t);
    tcsetattr(p.master, TCSANOW, &t);
    platform::SetRawLine(p.slave);  // raw before any board opens it: no echo, no line editing
    unlink(link.c_str());
    if (symlink(p.name.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "relay: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

std::int64_t NowUs() { return platform::GetClock().MonotonicMs() * 1000; }

}  // namespace

int main(int argc, char** argv) {
    std::string linkA, linkB;
    std::string fault = "cut";
    long faultMs = 0, slowMs = 1500;
    std::size_t replayCount = 2;
    sim::LineOptions o;
    std::uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--split") {
            o.split = true;
        } else if (v == nullptr) {
            std::fprintf(stderr, "relay: %s needs a value\n", a.c_str());
            return 2;
        } else if (a == "--link-a") {
            linkA = v, ++i;
        } else if (a == "--link-b") {
            linkB = v, ++i;
        } else if (a == "--baud") {
            o.bytesPerSecond = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10) / 10), ++i;
        } else if (a == "--drop") {
            o.dropRate = std::strtod(v, nullptr), ++i;
        } else if (a == "--corrupt") {
            o.corruptRate = std::strtod(v, nullptr), ++i;
        } else if (a == "--bit-errors") {
            o.bitErrorRate = std::strtod(v, nullptr), ++i;
        } else if (a == "--fault") {
            fault = v, ++i;
            if (fault != "cut" && fault != "to-a" && fault != "to-b" && fault != "slow") {
                std::fprintf(stderr, "relay: --fault takes cut, to-a, to-b or slow\n");
                return 2;
            }
        } else if (a == "--fault-ms") {
            faultMs = std::strtol(v, nullptr, 10), ++i;
        } else if (a == "--slow-ms") {
            slowMs = std::strtol(v, nullptr, 10), ++i;
        } else if (a == "--replay") {
            replayCount = std::strtoul(v, nullptr, 10), ++i;
        } else if (a == "--seed") {
            seed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)), ++i;
        } else {
            std::fprintf(stderr, "relay: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (linkA.empty() || linkB.empty()) {
        std::fprintf(stderr, "usage: relay --link-a PATH --link-b PATH [--baud N] [--split] [--drop R] [--corrupt R] [--bit-errors R]\n"
                     "             [--fault cut|to-a|to-b|slow] [--fault-ms N] [--slow-ms N] [--seed N] [--replay N]\n");
        return 2;
    }
    Pty a, b;
    if (!OpenPty(a, linkA) || !OpenPty(b, linkB)) return 1;
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGUSR1, OnReport);
    signal(SIGUSR2, OnCut);
    signal(SIGHUP, OnFlood);
    signal(SIGWINCH, OnReplay);
    std::printf("relay: %s=%s %s=%s\n", linkA.c_str(), a.name.c_str(), linkB.c_str(), b.name.c_str());
    std::fflush(stdout);

    sim::LineShaper toB(o, seed), toA(o, seed + 1);
    struct Dir {
        int from, to;
        sim::LineShaper& shaper;
    } dirs[] = {{a.master, b.master, toB}, {b.master, a.master, toA}};

    bool cut = false, flood = false;
    const char* onText = fault == "cut" ? "line cut" : fault == "to-a" ? "line to A cut" : fault == "to-b" ? "line to B cut" : "line slow";
    const char* offText = fault == "cut" ? "line joined" : fault == "to-a" ? "line to A joined" : fault == "to-b" ? "line to B joined" : "line fast";
    std::int64_t faultSince = -1;
    // A slow line: what each board wrote, and when it may go on the line.
    struct Held {
        std::int64_t dueUs;
        int dir;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<Held> held;
    std::mt19937 noise(seed + 2);
    sim::StatusReplay replay;
    while (!g_stop) {
        if (g_report) {
            g_report = 0;
            Report(toB, toA);
        }
        if (cut && faultMs > 0 && platform::GetClock().MonotonicMs() - faultSince >= faultMs) g_cut = 0;
        const bool was = cut;
        Say(g_cut != 0, cut, onText, offText);
        if (cut && !was) faultSince = platform::GetClock().MonotonicMs();
        // Which direction the fault cuts (0: to B, 1: to A), and whether it slows.
        const bool cutTo[2] = {cut && (fault == "cut" || fault == "to-b"), cut && (fault == "cut" || fault == "to-a")};
        const bool slow = cut && fault == "slow";
        Say(g_flood != 0, flood, "flood on", "flood off");
        if (g_replay) {
            g_replay = 0;
            if (!replay.Start(replayCount)) {
                std::printf("relay: %zu armed status frames recorded, %zu asked for: nothing replayed\n",
                            replay.recorded(), replayCount);
                std::fflush(stdout);
            }
        }
        if (flood) {
            for (Dir& d : dirs) {
                std::uint8_t junk[64];
                for (std::uint8_t& j : junk) j = static_cast<std::uint8_t>(noise());
                if (d.shaper.Queued() < sizeof junk) d.shaper.Push(junk, sizeof junk, NowUs());
            }
        }
        while (!held.empty() && held.front().dueUs <= NowUs()) {
            dirs[held.front().dir].shaper.Push(held.front().bytes.data(), held.front().bytes.size(), NowUs());
            held.pop_front();
        }
        // Wait for input or for the next chunk that falls due.
        int timeoutMs = held.empty() ? 100 : static_cast<int>(std::clamp<std::int64_t>((held.front().dueUs - NowUs() + 999) / 1000, 0, 100));
        for (const Dir& d : dirs) {
            const std::int64_t due = d.shaper.NextDueUs();
            if (due >= 0) timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::max<std::int64_t>(0, (due - NowUs() + 999) / 1000)));
        }
        pollfd p[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
        if (poll(p, 2, timeoutMs) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            std::uint8_t buf[512];
            const ssize_t n = read(dirs[i].from, buf, sizeof buf);
            if (n <= 0 || cutTo[i]) continue;
            std::vector<std::uint8_t> bytes(buf, buf + n);
            if (i == 0) {
                bytes = replay.FromSlave(buf, static_cast<std::size_t>(n));
            } else {
                replay.FromMaster(buf, static_cast<std::size_t>(n));
            }
            if (slow || !held.empty()) {  // behind what a slow line still holds
                held.push_back({NowUs() + (slow ? slowMs * 1000 : 0), i, bytes});
                continue;
            }
            dirs[i].shaper.Push(bytes.data(), bytes.size(), NowUs());
        }
        for (std::vector<std::uint8_t> f = replay.TakeReplayed(); !f.empty(); f = replay.TakeReplayed()) {
            dirs[0].shaper.Push(f.data(), f.size(), NowUs());
            std::printf("relay: status frame replayed at %lld ms\n", static_cast<long long>(platform::GetClock().MonotonicMs()));
            std::fflush(stdout);
        }
        for (int i = 0; i < 2; ++i) {
            Dir& d = dirs[i];
            for (;;) {
                const std::vector<std::uint8_t> chunk = d.shaper.Take(NowUs());
                if (chunk.empty()) break;
                if (cutTo[i]) continue;  // what was on its way when the line was cut is lost
                platform::WriteAll(d.to, chunk.data(), chunk.size());
                if (o.split) break;  // one chunk per turn: the reader sees it on its own
            }
        }
    }
    Report(toB, toA);
    unlink(linkA.c_str());
    unlink(linkB.c_str());
    return 0;
}
