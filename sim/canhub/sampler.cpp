// sampler: one process that watches a board for a timed test: every few ms it
// reads the named register-map fields, the state of named processes and
// every frame on the named buses of the CAN hub (as candump does), and
// prints each change with its time on the monotonic clock, so that a test
// times a reaction from the moment its cause became visible.
//
// The map is read every millisecond, the processes and files every 5 ms
// (each read opens a file).
//
// Usage: sampler [--bus IF]... [--field FIELD[:TYPE]]... [--pid NAME=PID]...
//                [--pid-field NAME=OFFSET]... [--pid-child NAME=PID:COMM]... [--file NAME=PATH]...
//                [--drop-id MASK:VALUE]...
// Lines: "<ms> field FIELD VALUE", "<ms> pid NAME stopped|running|gone|none",
// "<ms> file NAME FIRST-LINE", "<ms> IF ID#DATA", "<ms> bus IF silent LAST"
// (no frame on IF for 200 ms; LAST is the ms of its last frame), and
// "<ms> sampling" once everything is open, then "0 origin MS" (MS the
// monotonic time its times count from). FIELD and TYPE as shmtool takes
// them; --pid-field follows the process whose id stands at OFFSET of the map
// (32 bits, native order), --pid-child the oldest child of PID named COMM
// once it is there, --file the first line of a small file (a GPIO
// line, a plant's state). A frame whose identifier ANDed with MASK (hex)
// equals VALUE is neither printed nor a reason to read the map (the module
// bus's measurement requests and replies, hundreds a second), though it
// still counts as the bus's traffic. Ends on SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "can.h"
#include "children.h"
#include "clock.h"
#include "regmap.h"
#include "shm.h"
#include "shmtool.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

struct Watched {
    std::vector<std::string> args;  // the shmtool read command
    std::string name, last;
    // The bytes of a field given by its offset, compared before the
    // command is run again; width 0 runs it every time.
    std::uint32_t offset = 0, width = 0;
    std::uint8_t raw[4] = {};
    bool seen = false;
};
struct Process {
    std::string name;
    int pid;            // 0: read from the map at `offset`, or the child below
    std::uint32_t offset = 0;
    std::string last;
    int parent = 0;     // --pid-child: the oldest child of `parent` called `comm`
    std::string comm;
};
struct File {
    std::string name, path, last;
};
struct Bus {
    std::string name;
    std::unique_ptr<platform::CanBus> bus;
    std::int64_t lastFrame = -1;
    bool silent = false;
};
struct Drop {
    std::uint32_t mask, value;
};
constexpr std::int64_t kSilenceMs = 200;
constexpr std::int64_t kSlowReadMs = 5;

std::string ProcessState(int pid) {
    if (pid <= 0) return "none";
    switch (platform::ProcessRunState(pid)) {
    case platform::RunState::Stopped: return "stopped";
    case platform::RunState::Gone: return "gone";
    default: return "running";
    }
}

// The oldest child of `parent` whose name is `comm`, 0 while there is none.
int OldestChild(int parent, const std::string& comm) {
    const std::string dir = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    const int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    int oldest = 0;
    for (char* p = buf; *p;) {
        char* end = nullptr;
        const long pid = std::strtol(p, &end, 10);
        if (end == p) break;
        p = end;
        const int c = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (c < 0) continue;
        char name[32] = {};
        const ssize_t m = read(c, name, sizeof name - 1);
        close(c);
        if (m > 0 && std::string(name, static_cast<std::size_t>(m)) == comm + "\n" &&
            (oldest == 0 || pid < oldest))
            oldest = static_cast<int>(pid);
    }
    return oldest;
}

std::string FirstLine(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "-";
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return "-";
    const std::string text(buf, static_cast<std::size_t>(n));
    return text.substr(0, text.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Watched> fields;
    std::vector<Process> processes;
    std::vector<File> files;
    std::vector<Bus> buses;
    std::vector<Drop> drops;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--bus") {
            buses.push_back({value, nullptr});
        } else if (opt == "--field") {
            Watched w;
            w.name = value;
            const auto colon = value.find(':');
            w.args = {"read", value.substr(0, colon)};
            if (colon != std::string::npos) w.args.push_back(value.substr(colon + 1));
            const std::string type = colon != std::string::npos ? value.substr(colon + 1) : "u8";
            const std::string at = value.substr(0, colon);
            if (!at.empty() && at.find_first_not_of("0123456789") == std::string::npos &&
                std::stoul(at) + 4 <= regmap::kMapSize) {
                w.offset = static_cast<std::uint32_t>(std::stoul(at));
                w.width = type == "u8" ? 1 : type == "u16" || type == "u16le" || type == "s16le" ? 2
                        : type == "u32" || type == "s32le" ? 4 : 0;
            }
            fields.push_back(w);
        } else if (opt == "--pid" && value.find('=') != std::string::npos) {
            processes.push_back({value.substr(0, value.find('=')), std::stoi(value.substr(value.find('=') + 1)), 0, "", 0, ""});
        } else if (opt == "--pid-field" && value.find('=') != std::string::npos) {
            processes.push_back({value.substr(0, value.find('=')), 0,
                                 static_cast<std::uint32_t>(std::stoul(value.substr(value.find('=') + 1))), "", 0, ""});
        } else if (opt == "--pid-child" && value.find('=') != std::string::npos &&
                   value.find(':') != std::string::npos) {
            const auto eq = value.find('='), colon = value.find(':');
            Process p{value.substr(0, eq), 0, 0, "", std::stoi(value.substr(eq + 1, colon - eq - 1)),
                      value.substr(colon + 1)};
            processes.push_back(p);
        } else if (opt == "--file" && value.find('=') != std::string::npos) {
            files.push_back({value.substr(0, value.find('=')), value.substr(value.find('=') + 1), ""});
        } else if (opt == "--drop-id" && value.find(':') != std::string::npos) {
            drops.push_back({static_cast<std::uint32_t>(std::stoul(value.substr(0, value.find(':')), nullptr, 16)),
                             static_cast<std::uint32_t>(std::stoul(value.substr(value.find(':') + 1), nullptr, 16))});
        } else {
            std::fprintf(stderr, "usage: sampler [--bus IF]... [--field FIELD[:TYPE]]... [--pid NAME=PID]... "
                                 "[--pid-field NAME=OFFSET]... [--pid-child NAME=PID:COMM]... [--file NAME=PATH]... "
                                 "[--drop-id MASK:VALUE]...\n");
            return 2;
        }
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::string error;
    std::uint8_t* base = nullptr;
    bool pidFields = false;
    for (const Process& p : processes) pidFields = pidFields || (p.pid == 0 && p.parent == 0);
    if (!fields.empty() || pidFields) {
        base = platform::AttachSegment(regmap::kMapKey, regmap::kMapSize, false, 0777, &error);
        if (!base) {
            std::fprintf(stderr, "sampler: no register map: %s\n", error.c_str());
            return 1;
        }
    }
    for (Bus& b : buses) {
        platform::CanOpenStep step;
        b.bus = platform::OpenCan(b.name, &step, 1000);
        if (!b.bus) {
            std::fprintf(stderr, "sampler: %s cannot be opened\n", b.name.c_str());
            return 1;
        }
    }
    auto& clock = platform::GetClock();
    const std::int64_t start = clock.MonotonicMs();
    auto say = [&](std::int64_t at, const std::string& what) {
        std::printf("%lld %s\n", static_cast<long long>(at - start), what.c_str());
        std::fflush(stdout);
    };
    // The map and the processes as seen from AT on: a change is stamped AT.
    // Processes and files first, then the map: a pass read the other way
    // round and held off between the two could show a station's act (the
    // connector unlocked, on the voltage it read in the map) beside the map
    // as it was before that act.
    std::int64_t slowReadAt = -kSlowReadMs;
    auto observe = [&](std::int64_t at) {
        // Processes and files every kSlowReadMs: each read is a file opened.
        if (at - slowReadAt >= kSlowReadMs) {
            slowReadAt = at;
            for (Process& p : processes) {
                int pid = p.pid;
                if (pid == 0 && p.parent != 0) {
                    // Found once: the child keeps its id for its life.
                    pid = p.pid = OldestChild(p.parent, p.comm);
                } else if (pid == 0) {
                    std::uint32_t v = 0;
                    std::memcpy(&v, base + p.offset, sizeof v);
                    pid = static_cast<int>(v);
                }
                const std::string state = ProcessState(pid);
                if (state != p.last) say(at, "pid " + p.name + " " + state);
                p.last = state;
            }
            for (File& f : files) {
                const std::string line = FirstLine(f.path);
                if (line != f.last) say(at, "file " + f.name + " " + line);
                f.last = line;
            }
        }
        for (Watched& w : fields) {
            if (w.width != 0) {
                std::uint8_t raw[4];
                std::memcpy(raw, base + w.offset, w.width);
                if (w.seen && std::memcmp(raw, w.raw, w.width) == 0) continue;
                std::memcpy(w.raw, raw, w.width);
                w.seen = true;
            }
            std::string out;
            if (shmtool::Execute(w.args, base, regmap::kMapSize, out) != 0) out = "?";
            if (out != w.last) say(at, "field " + w.name + " " + out);
            w.last = out;
        }
    };
    auto dropped = [&](const platform::CanFrame& f) {
        for (const Drop& d : drops)
            if ((f.can_id & platform::kCanExtendedMask & d.mask) == d.value) return true;
        return false;
    };
    say(clock.MonotonicMs(), "sampling");
    // Where its times start on the monotonic clock, for times other
    // processes give on that clock.
    say(start, "origin " + std::to_string(start));
    std::int64_t observed = -1;
    while (!g_stop) {
        // Once a millisecond at most: the stamps are whole milliseconds, and
        // a busy bus would otherwise have the map and /proc read thousands
        // of times a second for nothing new.
        if (const std::int64_t now = clock.MonotonicMs(); now != observed) {
            observe(now);
            observed = now;
        }
        // Each bus read waits at most its 1-ms time-out; a bus is read dry
        // before the map is read again. Before a frame is printed the map
        // and the processes are read again under the frame's own stamp: a
        // change that made a program send the frame came before it, and
        // must never carry a later stamp than the frame it caused (the map
        // read at the top of the pass may have just missed it).
        for (Bus& b : buses) {
            platform::CanFrame f;
            for (int n = 0; n < 64 && b.bus->Read(f); ++n) {
                const std::int64_t at = clock.MonotonicMs();
                b.lastFrame = at;
                b.silent = false;
                if (dropped(f)) continue;
                observe(at);
                const std::string line = platform::CandumpLine(0, b.name, f);
                say(at, line.substr(line.find(')') + 2));
            }
            const std::int64_t now = clock.MonotonicMs();
            if (b.lastFrame >= 0 && !b.silent && now - b.lastFrame >= kSilenceMs) {
                b.silent = true;
                say(now, "bus " + b.name + " silent " + std::to_string(b.lastFrame - start));
            }
        }
        if (buses.empty()) clock.SleepMs(2);
    }
    return 0;
}
