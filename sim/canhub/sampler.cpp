// sampler: one process that watches a board for a timed test: every few ms it
// reads the named register-map fields, the state of named processes and
// every frame on the named buses of the CAN hub (as candump does), and
// prints each change with its time on the monotonic clock, so that a test
// times a reaction from the moment its cause became visible.
//
// Usage: sampler [--bus IF]... [--field FIELD[:TYPE]]... [--pid NAME=PID]...
// Lines: "<ms> field FIELD VALUE", "<ms> pid NAME stopped|running|gone",
// "<ms> IF ID#DATA", and "<ms> sampling" once everything is open. FIELD and
// TYPE as shmtool takes them. Ends on SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "can.h"
#include "clock.h"
#include "regmap.h"
#include "shm.h"
#include "shmtool.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

struct Watched {
    std::vector<std::string> args;  // the shmtool read command
    std::string name, last;
};
struct Process {
    std::string name;
    int pid;
    std::string last;
};
struct Bus {
    std::string name;
    std::unique_ptr<platform::CanBus> bus;
};

// "stopped" for a process stopped by a signal or a tracer, "gone" when it
// no longer exists (or is a zombie), else "running".
std::string ProcessState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return "gone";
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return "gone";
    const char state = text[close + 2];
    if (state == 'T' || state == 't') return "stopped";
    if (state == 'Z' || state == 'X') return "gone";
    return "running";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Watched> fields;
    std::vector<Process> processes;
    std::vector<Bus> buses;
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
            fields.push_back(w);
        } else if (opt == "--pid" && value.find('=') != std::string::npos) {
            processes.push_back({value.substr(0, value.find('=')), std::stoi(value.substr(value.find('=') + 1)), ""});
        } else {
            std::fprintf(stderr, "usage: sampler [--bus IF]... [--field FIELD[:TYPE]]... [--pid NAME=PID]...\n");
            return 2;
        }
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::string error;
    std::uint8_t* base = nullptr;
    if (!fields.empty()) {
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
    auto observe = [&](std::int64_t at) {
        for (Watched& w : fields) {
            std::string out;
            if (shmtool::Execute(w.args, base, regmap::kMapSize, out) != 0) out = "?";
            if (out != w.last) say(at, "field " + w.name + " " + out);
            w.last = out;
        }
        for (Process& p : processes) {
            const std::string state = ProcessState(p.pid);
            if (state != p.last) say(at, "pid " + p.name + " " + state);
            p.last = state;
        }
    };
    say(clock.MonotonicMs(), "sampling");
    while (!g_stop) {
        observe(clock.MonotonicMs());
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
                observe(at);
                const std::string line = platform::CandumpLine(0, b.name, f);
                say(at, line.substr(line.find(')') + 2));
            }
        }
        if (buses.empty()) clock.SleepMs(2);
    }
    return 0;
}
