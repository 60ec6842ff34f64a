// A CHAdeMO session's start, vehicle-frame wait and final end on the test
// clock, with the CAN I/O process a real child that the session must end.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "chademo_rig.h"
#include "children.h"
#include "idle_child.h"
#include "command.h"
#include "fake_lines.h"
#include "regmap_fields.h"
#include "session.h"

namespace {

using namespace regmap;
using chademo::Path;

// True once the child has been waited for by someone else: waitpid then fails with ECHILD. A
// running child gives 0 and an unreaped dead one gives its pid, so both count as not reaped.
bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The input lines are functions of the rig's state and clock, so the plug goes out by itself as
// the test clock passes unplugAt. A test may change unplugAt or permission at any time before the
// next reading.
struct SessionRig : ChademoRig {
    SessionRig() {
        // Plugged in until the test unplugs; j and the lock read inactive.
        lines.inputs[chademo::kGpioProximity] = [this] {
            return std::optional<char>(clock.MonotonicMs() < unplugAt ? '0' : '1');
        };
        lines.inputs[chademo::kGpioJ] = [this] { return std::optional<char>(permission ? '0' : '1'); };
        lines.inputs[chademo::kGpioLockDetect] = [] { return std::optional<char>('1'); };
    }
    chademo::Session Make() {
        // The starter keeps the child's pid in canIo, which lets a test check later that the
        // session ended that process. It captures the rig, so the rig must outlive the session.
        return chademo::Session({map, log, signals, bus, runner, [this] { return canIo = StartIdleChild(); }});
    }
    // Does the CAN I/O process's part by hand: without it the frame wait finds no vehicle and ends
    // in Path::None.
    void FramesSeen(std::uint8_t protocol, std::uint8_t status = 0) {
        map.set(StartRecv, 7);
        map.set(EV102_PROTOCOL, protocol);
        map.set(EV102_STATUS, status);
    }
    FakeLines lines;
    // Built from lines, so it must stay declared after it.
    ScopedLines scoped{lines};
    chademo::VehicleSignals signals;
    platform::RecordingRunner runner;
    // Ten seconds is longer than the 6.2 s frame wait, so the final end still finds the vehicle
    // plugged in and has to wait.
    std::int64_t unplugAt = clock.MonotonicMs() + 10000;
    bool permission = false;
    pid_t canIo = 0;
};

TEST(ChademoSession, NoVehicleFramesEndTheSessionAfterTheFrameWait) {
    SessionRig r;
    chademo::Session s = r.Make();
    const std::int64_t start = r.clock.MonotonicMs();
    s.Startup();
    ASSERT_TRUE(s.StartCanIo());
    s.PlugIn();
    EXPECT_EQ(r.map.get(U8{21521}), 1);
    EXPECT_EQ(r.lines.out[chademo::kGpioD1], '1');
    EXPECT_EQ(s.AwaitVehicleFrames(), Path::None);
    // Measured from before Startup, so the 6200 ms include the start and plug-in steps as well as
    // the wait itself.
    EXPECT_NEAR(r.clock.MonotonicMs() - start, 6200, 5);
    EXPECT_TRUE(r.map.get(ALARM_CHADEMO_COMM));
    EXPECT_TRUE(r.map.get(Bits{21518, 0x01}));
    EXPECT_TRUE(r.map.get(ChargerFlag) & kStopping);
    EXPECT_EQ(r.lines.out[chademo::kGpioD1], '0');
    EXPECT_NE(r.Log().find("[02805]"), std::string::npos) << r.Log();

    // A live set-point, so the zero checked below can only come from the final end.
    r.map.set(SHRMEM_SET_V1, 4000);
    s.FinalEnd();
    EXPECT_GE(r.clock.MonotonicMs(), r.unplugAt);   // waited for the plug to go
    EXPECT_TRUE(Reaped(r.canIo));
    EXPECT_EQ(r.map.get(U8{21521}), 0);
    EXPECT_EQ(r.map.get(SHRMEM_SET_V1), 0);
    EXPECT_EQ(r.map.get(SHRMEM_SET_I1), chademo::kEndCurrentSetPoint);
    EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255);
    EXPECT_EQ(r.lines.out[chademo::kGpioLock], '0');
    // The link goes down first because the kernel refuses a new bit rate while it is up. The fifth
    // command takes the link down again.
    const std::vector<std::string> ip = {"/sbin/ip link set can1 down",
                                         "/sbin/ip link set can1 type can bitrate 500000 restart-ms 100",
                                         "/sbin/ip link set can1 txqueuelen 128",
                                         "/sbin/ip link set can1 up", "/sbin/ip link set can1 down"};
    EXPECT_EQ(r.runner.Texts(), ip);
    // Texts are joined words; ten arguments show that each word is passed on its own.
    EXPECT_EQ(r.runner.commands[1].argv.size(), 10u);
}

TEST(ChademoSession, TheProtocolNumberChoosesThePath) {
    struct Case { std::uint8_t protocol; Path path; };
    // The border lies between 1 and 2, and a number as high as 200 still takes the 1.x path.
    for (const Case c : {Case{0, Path::V09}, Case{1, Path::V09}, Case{2, Path::V1x}, Case{3, Path::V1x},
                         Case{200, Path::V1x}}) {
        SessionRig r;
        chademo::Session s = r.Make();
        s.Startup();
        r.FramesSeen(c.protocol, 0x01);
        s.PlugIn();
        EXPECT_EQ(s.AwaitVehicleFrames(), c.path) << int(c.protocol);
        EXPECT_FALSE(r.map.get(ChargerFlag) & kStopping);
    }
}

TEST(ChademoSession, AVehicleStoppingBeforeThePathChoiceIsLoggedAsNoPermission) {
    struct Case { std::uint8_t status, faults; bool noPermission; };
    // All three cases end without a path and with d1 off, but only status 0x10 sets the alarm bit
    // and writes the line; 0x02 or a fault byte must do neither.
    for (const Case c : {Case{0x10, 0, true}, Case{0x02, 0, false}, Case{0, 0x01, false}}) {
        SessionRig r;
        chademo::Session s = r.Make();
        s.Startup();
        r.FramesSeen(2, c.status);
        r.map.set(EV102_FAULTS, c.faults);
        s.PlugIn();
        EXPECT_EQ(s.AwaitVehicleFrames(), Path::None);
        EXPECT_EQ(r.map.get(Bits{340, 0x20}), c.noPermission);
        EXPECT_EQ(r.Log().find("[02811]") != std::string::npos, c.noPermission) << r.Log();
        EXPECT_EQ(r.lines.out[chademo::kGpioD1], '0');
    }
}

TEST(ChademoSession, ACanIoProcessThatCannotStartIsASessionFailure) {
    SessionRig r;
    chademo::Session s({r.map, r.log, r.signals, r.bus, r.runner, [] { return pid_t{-1}; }});
    // Already unplugged, so the final end has no plug to wait for.
    r.unplugAt = r.clock.MonotonicMs();
    EXPECT_EQ(s.Run(), Path::None);
    EXPECT_TRUE(r.map.get(ALARM_CHADEMO_COMM));
    EXPECT_EQ(r.map.get(SHRMEM_SET_PENDING), 255);   // the final end ran
}

TEST(ProcessChildren, EndingAChildLeavesOthersAndChildrenDieWithTheirParent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child works on a copy of this process's memory, so the grandchild's pid can come back
    // only through the pipe, which must exist before the fork.
    const pid_t parent = platform::StartChild([&] {
        pid_t grandchild = platform::StartChild([] {
            // pause returns after a handled signal, hence the loop.
            for (;;) pause();
            return 0;
        });
        (void)!write(fds[1], &grandchild, sizeof grandchild);
        for (;;) pause();
        return 0;
    });
    const pid_t other = platform::StartChild([] {
        for (;;) pause();
        return 0;
    });
    ASSERT_GT(parent, 0);
    pid_t grandchild = 0;
    // Blocks until the grandchild exists, so its parent is not ended too early.
    ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    EXPECT_TRUE(platform::EndChild(parent));
    EXPECT_TRUE(Reaped(parent));
    // Signal 0 delivers nothing and only checks that the pid still exists.
    EXPECT_EQ(kill(other, 0), 0);
    // The grandchild gets its parent's death as a kill; give the kernel a moment.
    bool gone = false;
    // Real time, not the test clock: at most 3000 tries of 5 ms, about 15 s. The grandchild is not
    // this process's child, so waitpid cannot be used and /proc is read instead.
    for (int i = 0; i < 3000 && !gone; ++i) {
        std::string stat;
        FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
        if (!f) {
            gone = true;
            break;
        }
        char buf[256] = {};
        (void)!std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        stat = buf;
        // The process name stands in parentheses and may itself hold spaces or a ')', so the
        // search starts from the end. The state letter is two characters on; Z is a dead process
        // not yet reaped, which counts as gone.
        const auto close = stat.rfind(')');
        gone = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (!gone) usleep(5000);
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(platform::EndChild(other));
    // A second end of the same child finds nothing to end and reports false.
    EXPECT_FALSE(platform::EndChild(other));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
