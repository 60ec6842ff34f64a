// canrefuse: a library preloaded into one program of a simulated board that
// makes its writes to one CAN bus fail as a bus-off or a full transmit queue
// does (EAGAIN, once the socket's send time-out has passed), or its writes
// to one serial line fail as a line hung up does (EIO), from the moment a
// file exists, while everything else of the program (its reads of that bus
// or line among them) goes on. A fault table's row arms it from outside and
// times the reaction from the first write refused.
//
//   LD_PRELOAD=.../libcanrefuse.so CANREFUSE_BUS=can0 CANREFUSE_WHEN=PATH
//       CANREFUSE_STAMP=PATH PROGRAM ...
//   LD_PRELOAD=.../libcanrefuse.so CANREFUSE_LINE=PATH CANREFUSE_WHEN=PATH
//       CANREFUSE_STAMP=PATH PROGRAM ...
//
// CANREFUSE_BUS: the bus (the hub socket ".../run/can/<bus>" the program is
// connected to). CANREFUSE_LINE: the serial line's device (a relative PATH
// in the station root, as below; a link to the line's pty is followed).
// CANREFUSE_WHEN: while a file is at PATH, every frame sent on
// that socket is refused (the hub's control words, the simulation's "ip
// link", still go), and every write to that line. CANREFUSE_STAMP: the
// monotonic clock's ms of the first frame refused (the samplers' clock) is written to PATH, whole and once, by
// whichever process refused first. A relative PATH is in the program's
// station root (STATION_ROOT), so a row names it before the root exists.
// CANREFUSE_BURSTS=EVERY_MS: the queue full for a moment, not for good:
// while the file is there, the writes of the first 1 to 10 ms of every
// EVERY_MS ms (1 ms in the first period, 2 in the next, ... 10, then 1
// again) are refused at once with ENOBUFS, as a full SocketCAN queue
// refuses them, and the rest go.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// One frame record (struct can_frame); anything else on a hub socket is a
// control word.
constexpr std::size_t kFrameBytes = 16;

using SendFn = ssize_t (*)(int, const void*, size_t, int);
using WriteFn = ssize_t (*)(int, const void*, size_t);

SendFn RealSend() {
    static SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    return real;
}
WriteFn RealWrite() {
    static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    return real;
}

// The socket is the program's member socket of the refused bus.
bool OnRefusedBus(int fd, const char* bus) {
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sun_family != AF_UNIX) return false;
    const std::size_t n = strnlen(peer.sun_path, sizeof peer.sun_path);
    char tail[64];
    const int t = std::snprintf(tail, sizeof tail, "/run/can/%s", bus);
    return t > 0 && static_cast<std::size_t>(t) <= n && std::memcmp(peer.sun_path + n - t, tail, t) == 0;
}

// The path named by the variable, a relative one in the station root; empty
// when it is not set.
bool PathOf(const char* variable, char* out, std::size_t size) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == 0) return false;
    const char* root = std::getenv("STATION_ROOT");
    const int n = path[0] == '/' || root == nullptr ? std::snprintf(out, size, "%s", path)
                                                    : std::snprintf(out, size, "%s/%s", root, path);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// The descriptor is the refused line: the device it was opened as is the
// one CANREFUSE_LINE names.
bool OnRefusedLine(int fd) {
    char line[4096], want[4096], have[4096], link[64];
    if (!PathOf("CANREFUSE_LINE", line, sizeof line) || realpath(line, want) == nullptr) return false;
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, have, sizeof have - 1);
    if (n <= 0) return false;
    have[n] = 0;
    return std::strcmp(have, want) == 0;
}

// Writes are refused now: the file CANREFUSE_WHEN names is there.
bool Refusing() {
    char when[4096];
    return PathOf("CANREFUSE_WHEN", when, sizeof when) && access(when, F_OK) == 0;
}

std::int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The first refusal's time, written under a name of this process's own and
// linked into place: the first process to link it wins, and a reader never
// sees half of it.
void StampFirst(std::int64_t ms) {
    static bool stamped = false;
    char path[4096];
    if (stamped || !PathOf("CANREFUSE_STAMP", path, sizeof path)) return;
    stamped = true;
    char temp[4200];
    std::snprintf(temp, sizeof temp, "%s.%d", path, static_cast<int>(getpid()));
    const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(ms));
    const bool whole = RealWrite()(fd, line, static_cast<std::size_t>(n)) == n;
    close(fd);
    if (whole) link(temp, path);
    unlink(temp);
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    const char* bus = std::getenv("CANREFUSE_BUS");
    if (len != kFrameBytes || bus == nullptr || !Refusing() || !OnRefusedBus(fd, bus))
        return RealSend()(fd, buf, len, flags);
    const std::int64_t at = MonotonicMs();
    const char* bursts = std::getenv("CANREFUSE_BURSTS");
    const long every = bursts != nullptr ? std::atol(bursts) : 0;
    if (every > 0) {
        const std::int64_t period = at / every;
        if (at - period * every >= 1 + period % 10) return RealSend()(fd, buf, len, flags);
        StampFirst(at);
        errno = ENOBUFS;
        return -1;
    }
    StampFirst(at);
    // A full queue holds the write for the socket's send time-out first.
    timeval tv{};
    socklen_t tl = sizeof tv;
    if (!(flags & MSG_DONTWAIT) && getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tl) == 0 &&
        (tv.tv_sec > 0 || tv.tv_usec > 0)) {
        timespec wait{tv.tv_sec, static_cast<long>(tv.tv_usec) * 1000};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    errno = EAGAIN;
    return -1;
}

// A line hung up: every write to it fails with EIO at once.
extern "C" ssize_t write(int fd, const void* buf, size_t len) {
    if (std::getenv("CANREFUSE_LINE") == nullptr || !Refusing() || !OnRefusedLine(fd)) return RealWrite()(fd, buf, len);
    StampFirst(MonotonicMs());
    errno = EIO;
    return -1;
}
