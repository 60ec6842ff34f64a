#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <thread>
#include <vector>

#include "adc.h"
#include "children.h"
#include "clock.h"
#include "files.h"
#include "gpio.h"
#include "instance_lock.h"
#include "paths.h"
#include "serial.h"
#include "shm.h"
#include "testroot.h"

using namespace platform;

TEST(Paths, AbsolutePathsResolveUnderTheRoot) {
    {
        TestRoot root;
        EXPECT_TRUE(IsSandboxRoot());
        EXPECT_EQ(SystemPath("/dev/ttyS2"), root.path() + "/dev/ttyS2");
        EXPECT_EQ(SystemPath("relative"), "relative");
    }
    const std::string saved = StationRoot();
    setenv("STATION_ROOT", "/", 1);
    EXPECT_EQ(SystemPath("/dev/ttyS2"), "/dev/ttyS2");
    EXPECT_FALSE(IsSandboxRoot());
    setenv("STATION_ROOT", saved.c_str(), 1);
}

TEST(Paths, RootIsJudgedByItsResolvedPath) {
    TestRoot sandbox;
    const std::string link = sandbox.path() + "/to-host-root";
    ASSERT_EQ(symlink("/", link.c_str()), 0);
    const std::string inner = sandbox.Make("/inner");
    const std::string saved = getenv("STATION_ROOT");
    struct Case {
        std::string root;
        bool sandboxed;
        std::string ttyS2;
    } cases[] = {
        {"/", false, "/dev/ttyS2"},
        {"/.", false, "/dev/ttyS2"},
        {"/tmp/../", false, "/dev/ttyS2"},
        {"//", false, "/dev/ttyS2"},
        {link, false, "/dev/ttyS2"},
        {link + "/", false, "/dev/ttyS2"},
        {inner + "/../inner/", true, inner + "/dev/ttyS2"},
    };
    for (const Case& c : cases) {
        setenv("STATION_ROOT", c.root.c_str(), 1);
        EXPECT_EQ(IsSandboxRoot(), c.sandboxed) << c.root;
        EXPECT_EQ(SystemPath("/dev/ttyS2"), c.ttyS2) << c.root;
        EXPECT_TRUE(CheckStationRoot()) << c.root;
    }

    // A root that is not there is an error, stays a sandbox, and is not made.
    const std::string missing = sandbox.path() + "/missing";
    setenv("STATION_ROOT", missing.c_str(), 1);
    std::string error;
    EXPECT_FALSE(CheckStationRoot(&error));
    EXPECT_NE(error.find(missing), std::string::npos);
    EXPECT_TRUE(IsSandboxRoot());
    EXPECT_EQ(SystemPath("/dev/ttyS2"), missing + "/dev/ttyS2");
    EXPECT_FALSE(std::filesystem::exists(missing));
    setenv("STATION_ROOT", saved.c_str(), 1);
}

// The root is resolved when first used, not for every path: a link that
// moves under a running program does not move its files; another root given
// to it is resolved in turn.
TEST(Paths, ARootIsResolvedOnceForAsLongAsItIsGiven) {
    TestRoot holder;
    const std::string a = holder.Make("/a"), b = holder.Make("/b"), link = holder.path() + "/root";
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    setenv("STATION_ROOT", link.c_str(), 1);
    EXPECT_EQ(SystemPath("/dev/ttyS2"), a + "/dev/ttyS2");
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(b.c_str(), link.c_str()), 0);
    EXPECT_EQ(SystemPath("/dev/ttyS2"), a + "/dev/ttyS2");
    setenv("STATION_ROOT", b.c_str(), 1);
    EXPECT_EQ(SystemPath("/dev/ttyS2"), b + "/dev/ttyS2");
    setenv("STATION_ROOT", (link + "/.").c_str(), 1);
    EXPECT_EQ(SystemPath("/dev/ttyS2"), b + "/dev/ttyS2");
    setenv("STATION_ROOT", holder.path().c_str(), 1);
}

TEST(TestClockTest, SleepAdvancesBothClocksWithoutWaiting) {
    TestClock clock(1000);
    ScopedClock scope(clock);
    auto m0 = GetClock().MonotonicMs();
    GetClock().SleepMs(60000);
    EXPECT_EQ(GetClock().MonotonicMs() - m0, 60000);
    EXPECT_EQ(GetClock().WallSeconds(), 1060);
    clock.SetWallSeconds(5);  // setting the calendar does not move durations
    EXPECT_EQ(GetClock().MonotonicMs() - m0, 60000);
}

namespace {

std::int64_t KernelClockMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The system clock's wall time is the kernel's moved by `offsetMs`, and its
// monotonic time the kernel's own: each read bracketed by the kernel's, so a
// slow machine cannot make it fail.
bool WallMovedBy(std::int64_t offsetMs) {
    SystemClock clock;
    const std::int64_t m0 = KernelClockMs(CLOCK_MONOTONIC);
    const std::int64_t r0 = KernelClockMs(CLOCK_REALTIME);
    const std::int64_t wall = clock.WallMs();
    const std::int64_t mono = clock.MonotonicMs();
    const std::int64_t r1 = KernelClockMs(CLOCK_REALTIME);
    const std::int64_t m1 = KernelClockMs(CLOCK_MONOTONIC);
    EXPECT_TRUE(m0 <= mono && mono <= m1) << "the monotonic clock moved with the wall clock's offset";
    return r0 + offsetMs <= wall && wall <= r1 + offsetMs;
}

// Until the system clock shows `offsetMs` (the file is read again now and
// then), within 10 s of the monotonic clock.
bool WallComesToOffset(std::int64_t offsetMs) {
    const std::int64_t until = KernelClockMs(CLOCK_MONOTONIC) + 10000;
    while (!WallMovedBy(offsetMs)) {
        if (KernelClockMs(CLOCK_MONOTONIC) > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace

// A sandbox's wall clock is stepped by the seconds of its root's
// "clock-offset": the station's programs there see a time-sync step, the
// monotonic clock never moves, and anything in the file but a plain number
// within a century, or no file, is no step at all.
TEST(SystemClockTest, SandboxWallClockTakesTheRootsOffsetAndAnythingElseIsNone) {
    TestRoot root;
    const std::string file = root.path() + "/clock-offset";
    EXPECT_TRUE(WallComesToOffset(0)) << "no file";
    struct Case {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"120\n", 120},          {"-120", -120},       {" +7 \n", 7},           {"0", 0},
        {"3155760000", 3155760000}, {"", 0},           {"abc", 0},              {"12abc", 0},
        {"1.5", 0},               {"+-5", 0},           {"--5", 0},              {"3162240001", 0},
        {"-99999999999999999999", 0},                   {"                                 1", 0},
    };
    for (const Case& c : cases) {
        // From a known step first, so a case of none is seen to be read.
        WriteText(file, "3600");
        ASSERT_TRUE(WallComesToOffset(3600000));
        WriteText(file, c.text);
        EXPECT_TRUE(WallComesToOffset(c.seconds * 1000)) << '"' << c.text << '"';
    }
    WriteText(file, "3600");
    ASSERT_TRUE(WallComesToOffset(3600000));
    std::filesystem::remove(file);
    EXPECT_TRUE(WallComesToOffset(0)) << "file removed";

    // Read again at most every 100 ms: a change within 100 ms of the read
    // that saw the last one is not seen yet. Checked on a round that kept
    // within the 100 ms (a loaded machine may take longer between calls).
    bool checked = false;
    for (int round = 0; round < 200 && !checked; ++round) {
        const std::int64_t seconds = 1000 + round;
        WriteText(file, std::to_string(seconds));
        std::int64_t readFrom = 0;
        const std::int64_t until = KernelClockMs(CLOCK_MONOTONIC) + 10000;
        for (;;) {
            readFrom = KernelClockMs(CLOCK_MONOTONIC);
            if (WallMovedBy(seconds * 1000)) break;
            ASSERT_LT(readFrom, until) << "offset " << seconds << " never read";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        WriteText(file, "-5000");
        const bool old = WallMovedBy(seconds * 1000);
        if (KernelClockMs(CLOCK_MONOTONIC) - readFrom >= 100) continue;
        EXPECT_TRUE(old) << "the file was read again within 100 ms";
        checked = true;
    }
    EXPECT_TRUE(WallComesToOffset(-5000000));

    // The host's own root takes no step, nor does another root without a
    // file, from the first read on: an offset belongs to its root.
    const std::string saved = getenv("STATION_ROOT");
    setenv("STATION_ROOT", "/", 1);
    EXPECT_TRUE(WallMovedBy(0)) << "the host's root";
    {
        TestRoot other;
        EXPECT_TRUE(WallMovedBy(0)) << "another root";
    }
    setenv("STATION_ROOT", saved.c_str(), 1);
    EXPECT_TRUE(WallComesToOffset(-5000000));
}

TEST(SysfsGpioTest, SandboxExportCreatesTheLineAndValuesRoundTrip) {
    TestRoot root;
    root.Make("/sys/class/gpio");
    SysfsGpio gpio;
    ASSERT_TRUE(gpio.Output(87, 1));
    EXPECT_EQ(ReadTextFile(root.path() + "/sys/class/gpio/gpio87/direction"), "out\n");
    EXPECT_EQ(gpio.ReadChar(87), '1');
    ASSERT_TRUE(gpio.Write(87, 0));
    EXPECT_EQ(gpio.ReadChar(87), '0');
    EXPECT_FALSE(gpio.ReadChar(5).has_value()) << "a line never exported reads nothing";
}

// A line read again and again reads what its file says at each reading,
// however the file changed: written over, replaced by a new file renamed
// over it, removed (nothing), made again.
TEST(SysfsGpioTest, EachReadingReadsTheValueAsItIsNow) {
    TestRoot root;
    const std::string dir = root.Make("/sys/class/gpio/gpio46"), value = dir + "/value";
    ASSERT_TRUE(ReplaceFile(value, std::string("1\n")));
    SysfsGpio gpio;
    EXPECT_EQ(gpio.ReadChar(46), '1');
    ASSERT_TRUE(ReplaceFile(value, std::string("0\n")));
    EXPECT_EQ(gpio.ReadChar(46), '0') << "replaced";
    std::ofstream(value, std::ios::trunc) << "1\n";
    EXPECT_EQ(gpio.ReadChar(46), '1') << "written over";
    ASSERT_EQ(unlink(value.c_str()), 0);
    EXPECT_FALSE(gpio.ReadChar(46).has_value()) << "removed";
    ASSERT_TRUE(ReplaceFile(value, std::string("0\n")));
    EXPECT_EQ(gpio.ReadChar(46), '0') << "made again";
}

// A line's value file is found once: a root that moves under a running
// program (its link pointed elsewhere) is not looked up again for that line,
// while a program given another root finds the line there.
TEST(SysfsGpioTest, ALinesPathIsResolvedOncePerRoot) {
    TestRoot holder;
    const std::string a = holder.Make("/a"), b = holder.Make("/b"), link = holder.path() + "/root";
    for (const std::string& dir : {a, b}) {
        std::filesystem::create_directories(dir + "/sys/class/gpio/gpio78");
        ASSERT_TRUE(ReplaceFile(dir + "/sys/class/gpio/gpio78/value", std::string(dir == a ? "1\n" : "0\n")));
    }
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    setenv("STATION_ROOT", link.c_str(), 1);
    SysfsGpio gpio;
    EXPECT_EQ(gpio.ReadChar(78), '1');
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(b.c_str(), link.c_str()), 0);
    EXPECT_EQ(gpio.ReadChar(78), '1') << "the line's file was resolved when first read";
    ASSERT_TRUE(gpio.Write(78, 0));
    EXPECT_EQ(ReadTextFile(a + "/sys/class/gpio/gpio78/value"), "0\n");
    setenv("STATION_ROOT", b.c_str(), 1);
    ASSERT_TRUE(gpio.Write(78, 1));
    EXPECT_EQ(ReadTextFile(b + "/sys/class/gpio/gpio78/value"), "1\n");
    EXPECT_EQ(gpio.ReadChar(78), '1');
    setenv("STATION_ROOT", holder.path().c_str(), 1);
}

TEST(DeviceAdcTest, SandboxFileStandsInForTheDevice) {
    TestRoot root;
    root.Make("/dev");
    std::string dev = SystemPath("/dev/adc5");
    ASSERT_TRUE(AppendToFile(dev, "1389\n"));
    DeviceAdc adc;
    ASSERT_TRUE(adc.Open(dev));
    const std::uint32_t words[] = {1, 0, 2500, 0, 0, 1000000, 0};
    EXPECT_TRUE(adc.Configure(0x40104102, words, 7));
    EXPECT_EQ(adc.Read(), 1389);
    DeviceAdc missing;
    EXPECT_FALSE(missing.Open(SystemPath("/dev/adc9")));
    EXPECT_FALSE(missing.Read().has_value());
}

TEST(Files, AppendAndReadLimits) {
    TestRoot root;
    std::string f = root.path() + "/log";
    ASSERT_TRUE(AppendToFile(f, "one\n"));
    ASSERT_TRUE(AppendToFile(f, "two\n"));
    EXPECT_EQ(ReadTextFile(f), "one\ntwo\n");
    std::uint8_t buf[4];
    EXPECT_EQ(ReadFileBytes(f, buf, sizeof buf), 4);
    EXPECT_EQ(ReadFileBytes(root.path() + "/missing", buf, sizeof buf), -1);
    EXPECT_FALSE(AppendToFile(root.path() + "/no/such/dir/file", "x"));
}

// A line is never glued to what the file ends with: a cut fragment, or a
// file written without a final line feed, keeps its own line.
TEST(Files, AppendNeverGluesALineToAnUnendedOne) {
    TestRoot root;
    const std::string f = root.path() + "/events";
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {nullptr, "2026.12.11 10:12:35 - 107001\n"},
        {"", "2026.12.11 10:12:35 - 107001\n"},
        {"2026.12.11 10:12:34 - 007001\n", "2026.12.11 10:12:34 - 007001\n2026.12.11 10:12:35 - 107001\n"},
        {"2026.12.11 10", "2026.12.11 10\n2026.12.11 10:12:35 - 107001\n"},
        {"\n", "\n2026.12.11 10:12:35 - 107001\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(f);
        if (c.before != nullptr) {
            ASSERT_TRUE(ReplaceFile(f, std::string(c.before)));
        }
        ASSERT_TRUE(AppendToFile(f, "2026.12.11 10:12:35 - 107001\n"));
        EXPECT_EQ(ReadTextFile(f), c.after) << (c.before ? c.before : "(no file)");
    }

    // A write cut half-way by a power cut is a failure and leaves a
    // fragment; the next line starts on a line of its own.
    std::filesystem::remove(f);
    ASSERT_TRUE(AppendToFile(f, "2026.12.11 10:12:34 - 007001\n"));
    SetWriteCutForTest(1);
    EXPECT_FALSE(AppendToFile(f, "2026.12.11 10:12:35 - 107001\n"));
    SetWriteCutForTest(-1);
    ASSERT_TRUE(AppendToFile(f, "2026.12.11 10:12:36 - 007001\n"));
    EXPECT_EQ(ReadTextFile(f), "2026.12.11 10:12:34 - 007001\n2026.12.11 10:\n2026.12.11 10:12:36 - 007001\n");
}

// A disk that takes only part of a line (full, or the file at its size
// limit: the kernel writes what fits and refuses the rest) leaves the file
// as it was, whatever room was left: a line is whole or not there.
TEST(Files, AppendOnAFullDiskLeavesTheLineWholeOrNotThere) {
    TestRoot root;
    const std::string f = root.path() + "/events";
    const std::string line = "2026.12.11 10:12:35 - 107001\n";
    const std::string before = "2026.12.11 10:12:34 - 007001\n";
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    for (const bool ended : {true, false}) {
        const std::string start = ended ? before : before.substr(0, 13);
        for (std::size_t room = 0; room <= line.size() + 1; ++room) {
            SCOPED_TRACE((ended ? "after a whole line, room " : "after a fragment, room ") + std::to_string(room));
            ASSERT_TRUE(ReplaceFile(f, start));
            rlimit cut = limit;
            cut.rlim_cur = start.size() + room;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
            const bool written = AppendToFile(f, line);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            const std::string want = ended ? start + line : start + "\n" + line;
            EXPECT_EQ(written, room >= want.size() - start.size());
            EXPECT_EQ(ReadTextFile(f), written ? want : start);
        }
    }
    sigaction(SIGXFSZ, &old, nullptr);
}

// A read up to a limit of megabytes takes what the file holds, and only
// room for that: kernel files that tell a size of 0 are read to their end.
TEST(Files, ReadAtMostTakesTheFileUpToTheLimitWithRoomForTheFile) {
    TestRoot root;
    const std::string f = root.path() + "/file";
    const std::string big(10000, 'b');
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"abc", 64 << 20, "abc"}, {"abcdef", 3, "abc"}, {"", 64 << 20, ""}, {"abc", 0, ""},
        {big, 64 << 20, big},     {big, 10000, big},    {big, 9999, big.substr(0, 9999)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ReplaceFile(f, c.text));
        std::string got = "stale";
        ASSERT_TRUE(ReadFileAtMost(f, c.max, &got)) << c.text.size() << " " << c.max;
        EXPECT_EQ(got, c.want) << c.text.size() << " " << c.max;
        EXPECT_LE(got.capacity(), c.text.size() + 4096) << "room for the limit, not the file";
    }
    std::string got = "stale";
    EXPECT_FALSE(ReadFileAtMost(root.path() + "/missing", 100, &got));
    EXPECT_EQ(got, "");
    ASSERT_TRUE(ReadFileAtMost("/proc/self/status", 64 << 20, &got));
    EXPECT_EQ(got.rfind("Name:", 0), 0u);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(ReadTextFile("/proc/self/status", 5), "Name:");
}

TEST(Serial, RawPtyPassesEveryByteAndReadFullGathersSplitWrites) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(SetRawLine(slave));
    ASSERT_TRUE(SetRawLine(master));
    const std::uint8_t frame[] = {0x55, 0x03, 0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xAA};
    std::thread writer([&] {
        WriteAll(master, frame, 3);
        usleep(30000);
        WriteAll(master, frame + 3, 5);
    });
    std::uint8_t got[8] = {};
    EXPECT_EQ(ReadFull(slave, got, sizeof got, 1000), 8);
    writer.join();
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 8), std::vector<std::uint8_t>(frame, frame + 8));
    EXPECT_EQ(ReadWithTimeout(slave, got, 1, 10), 0) << "time-out reads nothing";
    close(master);
    close(slave);
}

TEST(Shm, CreateThenAttachWithoutCreate) {
    const int key = 0x5A000000 | (getpid() & 0xFFFF);
    std::string err;
    EXPECT_EQ(AttachSegment(key, 4096, false, 0777, &err), nullptr);
    EXPECT_FALSE(err.empty());
    std::uint8_t* a = AttachSegment(key, 4096, true, 0777, &err);
    ASSERT_NE(a, nullptr) << err;
    a[10] = 42;
    std::uint8_t* b = AttachSegment(key, 4096, false, 0777, &err);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[10], 42);
    shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
    shmdt(a);
    shmdt(b);
}

TEST(Serial, OpenSerialGivesABlockingRawLineThatChildrenDoNotInherit) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    int fd = OpenSerial(name);
    ASSERT_GE(fd, 0);
    // Opened without waiting for carrier, then back to blocking reads.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_EQ(OpenSerial(std::string(name) + "-missing"), -1);
    close(fd);
    close(master);
    close(slave);
}

TEST(Files, ReplaceFileSwapsTheWholeFileOrLeavesTheOldOne) {
    TestRoot root;
    const std::string path = root.Make("/Storage") + "/Value";
    ASSERT_TRUE(ReplaceFile(path, std::string("a much longer first text\n")));
    ASSERT_TRUE(ReplaceFile(path, std::string("short"), 0600));
    EXPECT_EQ(ReadTextFile(path), "short");  // no tail of the longer text
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_FALSE(ReplaceFile(root.path() + "/missing/folder/Value", std::string("x")));
    EXPECT_EQ(ReadTextFile(path), "short");
}

TEST(InstanceLock, OneHolderPerNameUntilItEnds) {
    TestRoot root;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes the lock, says so, and holds it until killed.
        char ok = HoldInstanceLock("Tool") ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    std::string err;
    EXPECT_FALSE(HoldInstanceLock("Tool", &err));
    EXPECT_NE(err.find("already running"), std::string::npos) << err;
    EXPECT_EQ(InstanceHolderPid("Tool"), child) << "a refused second start leaves the holder's id";
    EXPECT_TRUE(HoldInstanceLock("OtherTool"));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(InstanceHolderPid("Tool"), 0) << "a dead holder's id is not given";
    EXPECT_EQ(InstanceHolderPid("NeverStarted"), 0);
    EXPECT_TRUE(HoldInstanceLock("Tool", &err)) << err;  // a killed holder frees it
    EXPECT_FALSE(HoldInstanceLock("Tool"));              // and now this process holds it
    EXPECT_EQ(InstanceHolderPid("Tool"), getpid());
    close(ready[0]);
    close(ready[1]);
}

// A killed program leaves the process list (its memory is released first)
// a moment before its files, and so its lock, are released; under load the
// moment is long. A successor started as soon as the list is empty must
// still come up: it waits for a holder that is on its way out.
TEST(InstanceLock, ASuccessorStartsWhileTheKilledHolderIsStillExiting) {
    TestRoot root;
    for (int round = 0; round < 3; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            char ok = HoldInstanceLock("Exiting") ? 1 : 0;
            // Much memory to release makes the exit slow, as a loaded
            // machine or an emulator does.
            constexpr std::size_t kBytes = std::size_t{192} << 20;
            auto* big = static_cast<volatile char*>(std::malloc(kBytes));
            for (std::size_t i = 0; big && i < kBytes; i += 4096) big[i] = 1;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 1);
        const std::string cmdline = "/proc/" + std::to_string(holder) + "/cmdline";
        kill(holder, SIGKILL);
        // Gone from the list as pgrep -f sees it: no command line any more.
        for (;;) {
            std::ifstream f(cmdline);
            std::string text;
            if (!f || !std::getline(f, text) || text.empty()) break;
        }
        std::string err;
        EXPECT_TRUE(HoldInstanceLock("Exiting", &err)) << err;
        waitpid(holder, nullptr, 0);
        // Held by this process now: for the next round a fresh name's lock.
        std::filesystem::remove(SystemPath("/var/lock/Exiting.lock"));
        close(ready[0]);
        close(ready[1]);
    }
}

// A child started OnItsOwn (a watcher with a last act to do) outlives its
// parent killed, sees it gone, holds none of its instance locks meanwhile
// (a restarted parent takes its lock at once) and ends when its act is
// done; the parent's ordinary end (SIGTERM, SIGINT) kills it and waits for
// it, so the child is gone, not even a zombie, by the time the parent's
// end can be seen.
TEST(Children, AChildOnItsOwnOutlivesAKilledParentAndEndsWithItsOrdinaryEnd) {
    TestRoot root;
    for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
        int ready[2], gone[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(gone), 0);
        ASSERT_EQ(pipe(release), 0);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            if (!HoldInstanceLock("Watched")) _exit(1);
            const pid_t self = getpid();
            const pid_t child = platform::StartChild(
                [&] {
                    platform::LeaveInstanceLocks();
                    while (!platform::ParentGone(self)) usleep(1000);
                    char c = 'g';
                    if (write(gone[1], &c, 1) != 1) return 1;
                    // Its last act, as long as the test holds it.
                    return read(release[0], &c, 1) == 1 ? 0 : 1;
                },
                platform::ChildEnd::OnItsOwn);
            platform::EndChildWithParent(child);
            if (write(ready[1], &child, sizeof child) != sizeof child) _exit(1);
            for (;;) pause();
        }
        pid_t child = 0;
        ASSERT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child)) << sig;
        ASSERT_GT(child, 0) << sig;
        kill(parent, sig);
        int status = 0;
        ASSERT_EQ(waitpid(parent, &status, 0), parent) << sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
        if (sig == SIGKILL) {
            char c = 0;
            ASSERT_EQ(read(gone[0], &c, 1), 1) << "the child saw its parent gone";
            EXPECT_NE(platform::ProcessRunState(child), platform::RunState::Gone);
            std::string err;
            EXPECT_TRUE(HoldInstanceLock("Watched", &err)) << err;
            std::filesystem::remove(SystemPath("/var/lock/Watched.lock"));
            ASSERT_EQ(write(release[1], &c, 1), 1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (platform::ProcessRunState(child) != platform::RunState::Gone &&
                   std::chrono::steady_clock::now() < until)
                usleep(1000);
        }
        EXPECT_EQ(platform::ProcessRunState(child), platform::RunState::Gone) << sig;
        if (platform::ProcessRunState(child) != platform::RunState::Gone) kill(child, SIGKILL);
        for (int fd : {ready[0], ready[1], gone[0], gone[1], release[0], release[1]}) close(fd);
    }
}

// The scheduler's view of real processes, which the one hang verdict reads:
// a process spinning on the processor shows its run time grow and one that
// sleeps does not; a stopped one is stopped; one reaped is gone; each is
// known by its start time, the calling process by its own.
TEST(ProcessView, RunStateStartAndTimesOfRealProcesses) {
    const platform::ProcessView self = platform::ViewProcess(getpid());
    EXPECT_EQ(self.state, platform::RunState::Runnable);
    EXPECT_EQ(self.start, platform::OwnStartTime());
    EXPECT_NE(self.start, 0u);
    {
        // A watcher sees this process start when the process says it did.
        int seen[2];
        ASSERT_EQ(pipe(seen), 0);
        const pid_t watcher = fork();
        if (watcher == 0) {
            const std::uint32_t start = platform::ViewProcess(getppid()).start;
            _exit(write(seen[1], &start, sizeof start) == sizeof start ? 0 : 1);
        }
        std::uint32_t start = 0;
        EXPECT_EQ(read(seen[0], &start, sizeof start), static_cast<ssize_t>(sizeof start));
        EXPECT_EQ(start, platform::OwnStartTime());
        waitpid(watcher, nullptr, 0);
        close(seen[0]);
        close(seen[1]);
    }
    {
        // A child of fork() that the parent's id and start, read before the
        // fork, followed would stamp its progress under the parent's name.
        ASSERT_EQ(platform::OwnPid(), getpid());
        int told[2];
        ASSERT_EQ(pipe(told), 0);
        const pid_t child = fork();
        if (child == 0) {
            const std::uint32_t own[2] = {static_cast<std::uint32_t>(platform::OwnPid() == getpid()),
                                          platform::OwnStartTime()};
            _exit(write(told[1], own, sizeof own) == sizeof own ? 0 : 1);
        }
        std::uint32_t own[2] = {};
        EXPECT_EQ(read(told[0], own, sizeof own), static_cast<ssize_t>(sizeof own));
        EXPECT_EQ(own[0], 1u);
        EXPECT_EQ(own[1], platform::ViewProcess(child).start);
        waitpid(child, nullptr, 0);
        close(told[0]);
        close(told[1]);
    }
    const pid_t spinner = fork();
    if (spinner == 0) {
        volatile unsigned n = 0;
        for (;;) n = static_cast<unsigned>(n) + 1;
    }
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        for (;;) pause();
    }
    ASSERT_GT(spinner, 0);
    ASSERT_GT(sleeper, 0);
    // The sleeper is counted from its first wait: until then it is still
    // starting, which on a loaded machine (or under an emulator, which
    // translates its code first) takes a share of a processor of its own.
    platform::ProcessView sleep0 = platform::ViewProcess(sleeper);
    for (int i = 0; i < 2500 && sleep0.state != platform::RunState::Waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sleep0 = platform::ViewProcess(sleeper);
    }
    const platform::ProcessView spin0 = platform::ViewProcess(spinner);
    // Running 300 ms of processor time takes a spinner at most a few
    // seconds even on a loaded machine: the wait is for that, not a fixed time.
    platform::ProcessView spin = spin0;
    for (int i = 0; i < 500 && spin.ranMs - spin0.ranMs < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        spin = platform::ViewProcess(spinner);
    }
    const platform::ProcessView sleep = platform::ViewProcess(sleeper);
    EXPECT_GE(spin.ranMs - spin0.ranMs, 300);
    EXPECT_EQ(spin.start, spin0.start);
    // A waiting process runs only for what wakes it (none here but the
    // scheduler's own, which an emulator's threads make more of): a small
    // part of what the spinner ran meanwhile.
    EXPECT_LE(sleep.ranMs - sleep0.ranMs, std::max<long long>(5, (spin.ranMs - spin0.ranMs) / 5));
    EXPECT_EQ(sleep.state, platform::RunState::Waiting);
    kill(spinner, SIGSTOP);
    platform::ProcessView stopped = platform::ViewProcess(spinner);
    for (int i = 0; i < 250 && stopped.state != platform::RunState::Stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stopped = platform::ViewProcess(spinner);
    }
    EXPECT_EQ(stopped.state, platform::RunState::Stopped);
    for (const pid_t p : {spinner, sleeper}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        EXPECT_EQ(platform::ViewProcess(p).state, platform::RunState::Gone);
    }
}

// A program run with a limit is judged on the time it had to run: what a
// busy machine held it off does not count, up to a bound.
TEST(PastLimit, TheLimitCountsTheTimeTheProgramHadToRun) {
    struct Case {
        std::int64_t elapsedMs, heldOffMs;
        bool past;
    } const cases[] = {
        {4999, 0, false},   // running, never held off
        {5000, 0, true},    // its limit reached
        {9000, 4500, false}, // held off for most of it: 4.5 s its own
        {9500, 4500, true},  // 5 s its own
        {29999, 29000, false},
        {30000, 30000, true},  // held off without end: ended at six times the limit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::PastLimit(c.elapsedMs, c.heldOffMs, 5000), c.past) << c.elapsedMs << " " << c.heldOffMs;
    }
}

// The time a process waited for a processor, its live children's included
// (a script waits for the program it started): a child spinning beside a
// hog on one processor is held off, its sleeping parent with it; a
// sleeping process is not.
TEST(ProcessView, HeldOffCountsTheProcessAndItsChildren) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &own)) ++cpu;
    auto spin_on_cpu = [cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        volatile unsigned n = 0;
        for (;;) n = static_cast<unsigned>(n) + 1;
    };
    const pid_t hog = fork();
    if (hog == 0) spin_on_cpu();
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t parent = fork();
    if (parent == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) spin_on_cpu();
        if (write(told[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(1);
        waitpid(grandchild, nullptr, 0);
        _exit(0);
    }
    pid_t grandchild = -1;
    ASSERT_EQ(read(told[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    close(told[0]);
    close(told[1]);
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        for (;;) pause();
    }
    ASSERT_GT(hog, 0);
    ASSERT_GT(parent, 0);
    ASSERT_GT(sleeper, 0);
    for (int i = 0; i < 2500 && platform::ViewProcess(sleeper).state != platform::RunState::Waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    platform::HeldOff heldOff, sleeperHeldOff, noneHeldOff;
    const std::int64_t sleeper0 = sleeperHeldOff.Ms(sleeper, 0);
    // Two spinners on one processor: each waits about half the time.
    std::int64_t grandchildHeld = 0;
    for (int i = 0; i < 500 && (grandchildHeld = platform::ViewProcess(grandchild).waitedMs) < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(grandchildHeld, 300);
    // Its parent's own wait (however long a busy machine held it off at
    // its start) and its grandchild's, each read before: both counted.
    const std::int64_t parentHeld = platform::ViewProcess(parent).waitedMs;
    EXPECT_GE(heldOff.Ms(parent, 0), parentHeld + grandchildHeld);
    EXPECT_EQ(sleeperHeldOff.Ms(sleeper, 0), sleeper0);
    EXPECT_EQ(noneHeldOff.Ms(-1, 0), 0);
    // The grandchild first, by its id while its parent still waits for it.
    kill(grandchild, SIGKILL);
    for (const pid_t p : {hog, sleeper, parent}) kill(p, SIGKILL);
    for (const pid_t p : {hog, sleeper, parent}) waitpid(p, nullptr, 0);
}

// The kernel counts a wait for a processor only as it ends: a process kept
// waiting shows none of it meanwhile. Looked at again and again, one ready
// to run that neither ran nor had a wait added since an earlier look has
// waited since that look, and never less than a look before showed.
TEST(WaitCount, AWaitInProgressCountsFromTheLookThatSawItBegin) {
    using S = RunState;
    struct Look {
        pid_t pid;
        std::uint32_t start;
        S state;
        long long ranMs, waitedMs;
        std::int64_t atMs;
        long long counted;
    };
    const struct {
        const char* what;
        std::vector<Look> looks;
    } cases[] = {
        {"kept waiting, then given a processor: the kernel's count takes over",
         {{7, 1, S::Runnable, 10, 50, 0, 50}, {7, 1, S::Runnable, 10, 50, 300, 350},
          {7, 1, S::Runnable, 10, 50, 600, 650}, {7, 1, S::Runnable, 12, 700, 700, 700}}},
        {"running: its time on a processor grows at every look",
         {{7, 1, S::Runnable, 10, 50, 0, 50}, {7, 1, S::Runnable, 40, 50, 30, 50}, {7, 1, S::Runnable, 70, 50, 60, 50}}},
        {"asleep: no wait", {{7, 1, S::Waiting, 10, 50, 0, 50}, {7, 1, S::Waiting, 10, 50, 500, 50}}},
        {"stopped: no wait", {{7, 1, S::Stopped, 10, 50, 0, 50}, {7, 1, S::Stopped, 10, 50, 500, 50}}},
        {"woken and kept waiting from a look on",
         {{7, 1, S::Waiting, 10, 50, 0, 50}, {7, 1, S::Runnable, 10, 50, 100, 50}, {7, 1, S::Runnable, 10, 50, 400, 350}}},
        {"moved to another processor's queue: the kernel ends the wait in part, the count does not drop",
         {{7, 1, S::Runnable, 10, 50, 0, 50}, {7, 1, S::Runnable, 10, 50, 300, 350},
          {7, 1, S::Runnable, 10, 200, 310, 350}, {7, 1, S::Runnable, 10, 200, 500, 390}}},
        {"a later process under the id starts anew",
         {{7, 1, S::Runnable, 10, 50, 0, 50}, {7, 1, S::Runnable, 10, 50, 300, 350}, {7, 2, S::Runnable, 10, 50, 310, 50}}},
        {"no times: none", {{7, 1, S::Runnable, -1, -1, 0, -1}, {7, 1, S::Runnable, -1, -1, 300, -1}}},
    };
    for (const auto& c : cases) {
        WaitCount count;
        for (const Look& l : c.looks) {
            ProcessView v;
            v.state = l.state, v.start = l.start, v.ranMs = l.ranMs, v.waitedMs = l.waitedMs;
            EXPECT_EQ(count.Waited(l.pid, v, l.atMs), l.counted) << c.what << " at " << l.atMs;
        }
    }
}

// What the table above plays, as the kernel does it: a spinner beside a
// hog of far greater weight on one processor waits nearly all the time,
// and the waits held off counts grow with it while the kernel's own count
// stands still.
TEST(HeldOff, AProcessKeptWaitingIsHeldOffWhileItWaits) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    if (CPU_COUNT(&own) < 2) GTEST_SKIP() << "one processor: the test would wait with the process it watches";
    int cpu = 0;
    while (!CPU_ISSET(cpu, &own)) ++cpu;
    auto spin_on_cpu = [cpu](int niceness) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        if (setpriority(PRIO_PROCESS, 0, niceness) != 0) _exit(3);
        volatile unsigned n = 0;
        for (;;) n = static_cast<unsigned>(n) + 1;
    };
    // This test looks from the other processors.
    cpu_set_t others = own;
    CPU_CLR(cpu, &others);
    ASSERT_EQ(sched_setaffinity(0, sizeof others, &others), 0);
    const pid_t waiter = fork();
    if (waiter == 0) spin_on_cpu(19);
    const pid_t hog = fork();
    if (hog == 0) spin_on_cpu(-20);
    ASSERT_GT(waiter, 0);
    ASSERT_GT(hog, 0);
    SystemClock real;
    HeldOff heldOff;
    // Until the hog has its niceness, or has ended for want of the right.
    int status = 0;
    for (int i = 0; i < 500 && getpriority(PRIO_PROCESS, hog) != -20 && waitpid(hog, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool raised = getpriority(PRIO_PROCESS, hog) == -20;
    std::int64_t firstAt = 0, first = 0, kernelFirst = 0, lastAt = 0, last = 0, kernelLast = 0;
    if (raised) {
        firstAt = real.MonotonicMs();
        first = heldOff.Ms(waiter, firstAt);
        kernelFirst = ViewProcess(waiter).waitedMs;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lastAt = real.MonotonicMs();
            last = heldOff.Ms(waiter, lastAt);
            kernelLast = ViewProcess(waiter).waitedMs;
        } while (lastAt - firstAt < 600);
    }
    for (const pid_t p : {hog, waiter}) kill(p, SIGKILL);
    for (const pid_t p : {hog, waiter}) waitpid(p, nullptr, 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
    if (!raised) GTEST_SKIP() << "no right to raise a priority";
    // All but a slice or two of the 600 ms, whatever the kernel showed.
    EXPECT_GE(last - first, lastAt - firstAt - 100) << "the kernel's count moved " << kernelLast - kernelFirst << " ms";
}
