// mapsample: one process that samples fields of a board's register map every
// few milliseconds and prints each change with the monotonic clock's time,
// so a test times a reaction from its cause without starting a process per
// look.
//
//   mapsample [--every-ms MS] [--last FILE] [--live PATH] OFFSET[:u16|:age] ...
//   mapsample --now
//
// It attaches the map of its IPC namespace (key 5438), waiting up to 30 s
// for the board's program to create it, prints
// "mapsample: running" once it has the first sample, then one line
// "T V1 V2 ..." (T in ms, the values in the order given, u16 read high byte
// first) at the start and whenever any value changed, until SIGTERM.
// OFFSET:age reads a program's progress stamp (a u32 of the monotonic
// clock's milliseconds, as the programs stamp it) and gives its age: 0 while
// it is under 100 ms, then in steps of 10 ms up to 1000 (a second or more),
// so a link or a loop that keeps its pace adds no line and a late one shows
// how late it came.
// --last keeps the latest line alone in FILE as well (replaced whole at each
// change), so a test that waits for a state reads one line, not the record.
// --now prints the monotonic clock's milliseconds once, the time base of
// its lines, so a test stamps a cause on the same clock. --live PATH adds
// a last value: 1 while the file at PATH begins with "live" (a module bank's
// plant: energy can reach the outlet), else 0.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "regmap.h"
#include "shm.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

enum class Kind { Byte, U16, Age };

struct Field {
    std::uint32_t offset;
    Kind kind;
};

std::uint32_t Width(Kind k) { return k == Kind::Byte ? 1 : k == Kind::U16 ? 2 : 4; }

unsigned Sample(const std::uint8_t* base, const Field& f, std::int64_t nowMs) {
    const std::uint8_t* p = base + f.offset;
    switch (f.kind) {
    case Kind::Byte: return p[0];
    case Kind::U16: return static_cast<unsigned>(p[0] << 8 | p[1]);
    case Kind::Age: break;
    }
    std::uint32_t stamp;
    std::memcpy(&stamp, p, sizeof stamp);
    if (stamp == 0) return 0;  // not stamped yet
    const std::uint32_t age = static_cast<std::uint32_t>(nowMs) - stamp;
    if (age < 100 || age > 0x7FFFFFFF) return 0;
    return age >= 1000 ? 1000 : age / 10 * 10;
}

bool ParseField(const std::string& text, Field* f) {
    std::string number = text;
    f->kind = Kind::Byte;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const std::string kind = text.substr(colon + 1);
        if (kind == "u16") {
            f->kind = Kind::U16;
        } else if (kind == "age") {
            f->kind = Kind::Age;
        } else {
            return false;
        }
        number = text.substr(0, colon);
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(number.c_str(), &end, 0);
    if (number.empty() || *end != '\0' || v + Width(f->kind) > regmap::kMapSize) return false;
    f->offset = static_cast<std::uint32_t>(v);
    return true;
}

// The line alone in `path`, replaced whole: a reader never sees half of it.
void KeepLast(const std::string& path, const std::string& line) {
    const std::string next = path + ".next";
    if (FILE* f = std::fopen(next.c_str(), "w")) {
        std::fprintf(f, "%s\n", line.c_str());
        if (std::fclose(f) == 0) std::rename(next.c_str(), path.c_str());
    }
}

constexpr const char* kUsage = "usage: mapsample [--every-ms MS] [--last FILE] [--live PATH] OFFSET[:u16|:age] ...\n";

// 1 while the file begins with "live".
unsigned Live(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n == 4 && std::string(buf, 4) == "live" ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--now") {
        std::printf("%lld\n", static_cast<long long>(platform::GetClock().MonotonicMs()));
        return 0;
    }
    long everyMs = 5;
    std::string lastPath, livePath;
    std::vector<Field> fields;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        Field f{};
        if (a == "--every-ms" && i + 1 < argc) {
            everyMs = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--last" && i + 1 < argc) {
            lastPath = argv[++i];
        } else if (a == "--live" && i + 1 < argc) {
            livePath = argv[++i];
        } else if (ParseField(a, &f)) {
            fields.push_back(f);
        } else {
            std::fputs(kUsage, stderr);
            return EXIT_FAILURE;
        }
    }
    if (fields.empty() || everyMs < 1) {
        std::fputs(kUsage, stderr);
        return EXIT_FAILURE;
    }
    std::string error;
    platform::Clock& clock = platform::GetClock();
    const std::int64_t giveUpAt = clock.MonotonicMs() + 30000;
    const std::uint8_t* base = nullptr;
    while ((base = platform::AttachSegment(regmap::kMapKey, regmap::kMapSize, false, 0777, &error)) == nullptr &&
           clock.MonotonicMs() < giveUpAt) {
        clock.SleepMs(20);
    }
    if (base == nullptr) {
        std::fprintf(stderr, "mapsample: no register map: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    const std::size_t columns = fields.size() + (livePath.empty() ? 0 : 1);
    std::vector<unsigned> last(columns), now(columns);
    bool first = true;
    while (!g_stop) {
        const std::int64_t nowMs = clock.MonotonicMs();
        for (std::size_t k = 0; k < fields.size(); ++k) now[k] = Sample(base, fields[k], nowMs);
        if (!livePath.empty()) now.back() = Live(livePath);
        if (first || now != last) {
            std::string line = std::to_string(nowMs);
            for (unsigned v : now) line += " " + std::to_string(v);
            if (first) std::printf("mapsample: running\n");
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            if (!lastPath.empty()) KeepLast(lastPath, line);
            last = now;
            first = false;
        }
        clock.SleepMs(everyMs);
    }
    return 0;
}
