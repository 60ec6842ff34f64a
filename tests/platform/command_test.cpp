#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "command.h"
#include "files.h"
#include "paths.h"
#include "priority.h"
#include "program.h"
#include "testroot.h"

using namespace platform;

TEST(SystemRunner, UnderASandboxRootHostCommandsAreLoggedNotRun) {
    TestRoot root;
    SystemRunner runner;
    const struct {
        const char* text;
        std::vector<std::string> argv;
    } cases[] = {
        {"reboot", {"reboot"}},
        {"date -s \"1970.01.01-00:00:00\"", {"date", "-s", "1970.01.01-00:00:00"}},
        {"mount -t tmpfs none /mnt", {"/bin/mount", "-t", "tmpfs", "none", "/mnt"}},
    };
    for (const auto& c : cases) {
        Command cmd{c.text, c.argv, "", "", false};
        EXPECT_EQ(runner.Run(cmd), 127) << c.text;
    }
    EXPECT_EQ(ReadTextFile(root.path() + "/commands.log"),
              "reboot\ndate -s \"1970.01.01-00:00:00\"\nmount -t tmpfs none /mnt\n");
}

TEST(SystemRunner, RunsProgramsInsideTheRootWithArgumentsRedirectAndCwd) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/root");
    // A program inside the root: a copy of /bin/echo.
    std::filesystem::copy_file("/bin/echo", root.path() + "/root/echo");
    SystemRunner runner;
    Command cmd{"/root/echo 'a b' ; rm -rf /", {"/root/echo", "a b", ";", "rm"}, "/mnt/out", "/root", false};
    std::filesystem::create_directories(root.path() + "/mnt");
    EXPECT_EQ(runner.Run(cmd), 0);
    // Arguments arrive as they are: no shell ever sees them.
    EXPECT_EQ(ReadTextFile(root.path() + "/mnt/out"), "a b ; rm\n");
}

TEST(SystemRunner, BackgroundCommandsAreNotWaitedFor) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/bin");
    std::filesystem::copy_file("/bin/cat", root.path() + "/bin/cat");
    // The child blocks opening a FIFO until the test opens its other end, so
    // it cannot have ended when Run returns, however loaded the machine.
    const std::string fifo = root.path() + "/hold";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::mutex m;
    std::condition_variable cv;
    bool returned = false, gaveUp = false;
    // Should Run wait for the child after all, the child is let go after a
    // minute: the test fails instead of hanging.
    std::thread release([&] {
        {
            std::unique_lock lock(m);
            gaveUp = !cv.wait_for(lock, std::chrono::seconds(60), [&] { return returned; });
        }
        // The writer's end opens once the child has opened its own.
        int fd = -1;
        for (int i = 0; i < 6000 && fd < 0; ++i) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) usleep(10000);
        }
        EXPECT_GE(fd, 0) << "the background child never opened the FIFO";
        if (fd >= 0) close(fd);
    });
    SystemRunner runner;
    Command cmd{"cat /hold &", {"cat", fifo}, "", "", true};
    EXPECT_EQ(runner.Run(cmd), 0);
    {
        std::lock_guard lock(m);
        returned = true;
    }
    cv.notify_one();
    release.join();
    EXPECT_FALSE(gaveUp) << "Run waited for its background child";
}

TEST(RecordingRunner, RecordsInOrderAndRunsNothing) {
    RecordingRunner rec;
    ScopedRunner scope(rec);
    RunCommand("reboot", {"reboot"});
    RunCommand("sync", {"sync"});
    EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"reboot", "sync"}));
}

TEST(SystemRunner, ChildrenInheritNoDescriptorsButTheStandardThree) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/bin");
    std::filesystem::create_directories(root.path() + "/mnt");
    std::filesystem::copy_file("/bin/ls", root.path() + "/bin/ls");
    // A descriptor opened the way a device or line might be: no close-on-exec.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(dup2(leaked, 57), 57);
    close(leaked);
    SystemRunner runner;
    for (bool background : {false, true}) {
        Command cmd{"ls /proc/self/fd", {"ls", "/proc/self/fd"}, "/mnt/fds", "", background};
        ASSERT_EQ(runner.Run(cmd), 0);
        std::string fds;
        // A background child writes a moment later: on a loaded machine,
        // seconds later.
        for (int i = 0; i < 3000 && fds.empty(); ++i) {
            fds = ReadTextFile(root.path() + "/mnt/fds");
            if (fds.empty()) usleep(10000);
        }
        EXPECT_EQ(fds.find("57"), std::string::npos) << (background ? "background: " : "") << fds;
        EXPECT_NE(fds.find("1\n"), std::string::npos) << "standard output stays";
        std::filesystem::remove(root.path() + "/mnt/fds");
    }
    close(57);
}

namespace {

std::vector<std::string> g_notices;
void KeepNotice(const std::string& key, const std::string& text) { g_notices.push_back(key + ": " + text); }

// "gone", "zombie" or "running" for a pid, from /proc.
std::string ProcessState(const std::string& pidText) {
    std::string status = ReadTextFile("/proc/" + pidText + "/status", 4096);
    if (status.empty()) return "gone";
    return status.find("\nState:\tZ") != std::string::npos ? "zombie" : "running";
}

// Whether a process ignores TERM, from the SigIgn mask of /proc/PID/status.
bool IgnoresTerm(pid_t pid) {
    const std::string status = ReadTextFile("/proc/" + std::to_string(pid) + "/status", 4096);
    const auto at = status.find("\nSigIgn:\t");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
}

}  // namespace

// A command that does not end is ended at its limit by its process id, with
// the children it started, TERM first and KILL for one that ignores TERM; it
// is reaped, the caller goes on, and the wait was told while it lasted.
TEST(SystemRunner, CommandPastItsLimitIsEndedWithItsChildrenAndReaped) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/root");
    std::filesystem::create_directories(root.path() + "/mnt");
    WaitNotice prev = SetWaitNotice(&KeepNotice);
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm ? "ignores TERM" : "plain");
        const std::string script = root.path() + "/root/hang";
        std::filesystem::remove(script);
        ASSERT_TRUE(ReplaceFile(script,
                                std::string("#!/bin/sh\n") + (ignoresTerm ? "trap '' TERM\n" : "") +
                                    "sleep 300 &\necho $! > child\necho $$ > self\nwhile :; do wait; done\n",
                                0755));
        g_notices.clear();
        Command cmd{"/root/hang", {"/root/hang"}, "", "/mnt", false};
        cmd.limitMs = 1500;
        EXPECT_EQ(SystemRunner().Run(cmd), kCommandTimedOut);
        std::string self = ReadTextFile(root.path() + "/mnt/self");
        std::string child = ReadTextFile(root.path() + "/mnt/child");
        while (!self.empty() && self.back() == '\n') self.pop_back();
        while (!child.empty() && child.back() == '\n') child.pop_back();
        ASSERT_FALSE(self.empty());
        ASSERT_FALSE(child.empty());
        EXPECT_EQ(ProcessState(self), "gone") << "ended and reaped, no zombie left";
        std::string state;
        for (int i = 0; i < 1000 && (state = ProcessState(child)) == "running"; ++i) usleep(10000);
        EXPECT_NE(state, "running") << "the script's own child goes with it";
        ASSERT_EQ(g_notices.size(), 2u);
        EXPECT_EQ(g_notices[0], "/root/hang waiting: waiting for \"/root/hang\" (limit 1 s)");
        EXPECT_EQ(g_notices[1], "/root/hang ended: \"/root/hang\" ended after its limit of 1 s");
    }
    SetWaitNotice(prev);
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child of ours is left";
}

// A transfer program is followed by its own pid and exit status.
TEST(ProgramTest, ExitStatusComesFromTheChild) {
    struct Case { std::vector<std::string> argv; int want; };
    for (const Case& c : {Case{{"true"}, 0}, Case{{"false"}, 1},
                          Case{{"no-such-program-here"}, 127}}) {
        const pid_t pid = platform::StartProgram(c.argv);
        ASSERT_GT(pid, 0);
        int code = -2;
        while (platform::PollProgram(pid, &code) == platform::ProgramState::Running) usleep(1000);
        EXPECT_EQ(code, c.want) << c.argv[0];
    }
    const pid_t pid = platform::StartProgram({"sleep", "30"});
    int code = -2;
    EXPECT_EQ(platform::PollProgram(pid, &code), platform::ProgramState::Running);
    platform::StopProgram(pid);
    EXPECT_EQ(platform::PollProgram(pid, &code), platform::ProgramState::Exited);
    EXPECT_EQ(code, -1) << "already reaped";

    // One that ignores TERM is killed: stopping it never waits for ever.
    const pid_t deaf = platform::StartProgram({"sh", "-c", "trap '' TERM; exec sleep 300"});
    ASSERT_GT(deaf, 0);
    // Stopped only once it ignores TERM: a TERM before the trap would end it
    // without the KILL this case is about.
    for (int i = 0; i < 3000 && !IgnoresTerm(deaf); ++i) usleep(10000);
    ASSERT_TRUE(IgnoresTerm(deaf)) << "the shell did not set its trap within 30 s";
    platform::StopProgram(deaf);
    EXPECT_EQ(platform::PollProgram(deaf, &code), platform::ProgramState::Exited);
    EXPECT_EQ(code, -1) << "ended and reaped";
}

namespace {

// Fields of /proc/<pid>/stat by their number (1-based), after the name.
std::string StatField(const std::string& stat, int field) {
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string value;
    for (int f = 3; f <= field && in >> value; ++f) {
    }
    return value;
}

// The autogroup's line without its number: "nice N".
std::string AutogroupNice(const std::string& line) { return line.substr(line.find(" nice ") + 1); }

// Whether a process here may raise its priority (root with CAP_SYS_NICE):
// a child tries.
bool MayRaisePriority() {
    const pid_t probe = fork();
    if (probe == 0) _exit(SetOwnNiceness(-1) ? 0 : 1);
    int status = -1;
    return probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

namespace {

// A command a daemon in the power path starts, as the command (cat) sees
// itself: its /proc/self/stat and /proc/self/autogroup.
struct CommandKind {
    const char* name;
    bool background;
    bool powerPath;
};
struct SeenByCommand {
    std::string stat, group;
};

// Runs each kind of command from a daemon (a session leader, at nice 0)
// that entered the power path, which raised its session's autogroup to
// nice -10. Returns the daemon's pid and autogroup, and what each command
// saw, by name; a background command writes a moment later.
pid_t RunFromPowerPathDaemon(const std::vector<CommandKind>& kinds, std::string& daemonGroup,
                             std::map<std::string, SeenByCommand>& seen) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/bin");
    std::filesystem::create_directories(root.path() + "/mnt");
    std::filesystem::copy_file("/bin/cat", root.path() + "/bin/cat");
    const pid_t daemon = fork();
    if (daemon < 0) return -1;
    if (daemon == 0) {
        if (setsid() < 0 || !SetOwnNiceness(0)) _exit(2);
        if (!EnterPowerPath()) _exit(3);
        std::ofstream(root.path() + "/mnt/daemon.autogroup") << ReadTextFile("/proc/self/autogroup");
        SystemRunner runner;
        for (const CommandKind& kind : kinds) {
            for (const char* file : {"stat", "autogroup"}) {
                Command cmd{"cat", {"cat", std::string("/proc/self/") + file},
                            "/mnt/" + std::string(kind.name) + "." + file, "", kind.background};
                cmd.powerPath = kind.powerPath;
                if (runner.Run(cmd) != 0) _exit(5);
            }
        }
        _exit(0);
    }
    int status = -1;
    if (waitpid(daemon, &status, 0) != daemon || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the daemon: " << status << " (2: no session, 3: no power path, 5: cat)";
        return -1;
    }
    daemonGroup = ReadTextFile(root.path() + "/mnt/daemon.autogroup");
    for (const CommandKind& kind : kinds) {
        SeenByCommand& s = seen[kind.name];
        const std::string base = root.path() + "/mnt/" + kind.name + ".";
        for (int i = 0; i < 3000 && (s.stat.empty() || s.group.empty()); ++i) {
            if (i > 0) usleep(10000);
            s.stat = ReadTextFile(base + "stat");
            s.group = ReadTextFile(base + "autogroup");
        }
    }
    return daemon;
}

}  // namespace

// A daemon (a session leader) that entered the power path raised its
// session's autogroup with its own niceness: a command it starts runs at
// the niceness, the policy and in an autogroup of the weight it would have
// had without the power path.
TEST(SystemRunner, ACommandOfAPowerPathProgramLeavesItsPriorityAndItsAutogroup) {
    if (ReadTextFile("/proc/sys/kernel/sched_autogroup_enabled") != "1\n") GTEST_SKIP() << "no autogroups here";
    // Run beside real-time tests, the test runner takes the right away.
    if (!MayRaisePriority()) GTEST_SKIP() << "not permitted to raise a priority here";
    std::string daemonGroup;
    std::map<std::string, SeenByCommand> seen;
    ASSERT_GT(RunFromPowerPathDaemon({{"foreground", false, false}, {"background", true, false}}, daemonGroup, seen), 0);
    ASSERT_EQ(AutogroupNice(daemonGroup), "nice -10\n");
    for (const auto& [name, s] : seen) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StatField(s.stat, 19), "0") << "nice: " << s.stat;
        EXPECT_EQ(StatField(s.stat, 41), "0") << "policy SCHED_OTHER: " << s.stat;
        EXPECT_EQ(AutogroupNice(s.group), "nice 0\n") << s.group;
        EXPECT_NE(s.group, daemonGroup) << "out of the daemon's autogroup";
    }
}

// A program of the power path that a power-path program starts in the
// background (Halvard starts Marlet) stays in its starter's session, so in
// its autogroup, at its priority, out of its process group; any other
// background program is detached into a session of its own.
TEST(SystemRunner, APowerPathProgramStartedInTheBackgroundSharesItsStartersSession) {
    if (ReadTextFile("/proc/sys/kernel/sched_autogroup_enabled") != "1\n") GTEST_SKIP() << "no autogroups here";
    if (!MayRaisePriority()) GTEST_SKIP() << "not permitted to raise a priority here";
    std::string daemonGroup;
    std::map<std::string, SeenByCommand> seen;
    const pid_t daemon = RunFromPowerPathDaemon({{"power", true, true}, {"other", true, false}}, daemonGroup, seen);
    ASSERT_GT(daemon, 0);
    const std::string starter = std::to_string(daemon);
    for (const auto& [name, s] : seen) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(s.stat.empty());
        EXPECT_NE(StatField(s.stat, 4), starter) << "detached: " << s.stat;
        EXPECT_NE(StatField(s.stat, 5), starter) << "out of the starter's process group: " << s.stat;
        if (name == "power") {
            EXPECT_EQ(StatField(s.stat, 6), starter) << "the starter's session: " << s.stat;
            EXPECT_EQ(StatField(s.stat, 19), "-10") << "the starter's niceness: " << s.stat;
            EXPECT_EQ(s.group, daemonGroup);
        } else {
            EXPECT_EQ(StatField(s.stat, 6), StatField(s.stat, 5)) << "a session of its own: " << s.stat;
            EXPECT_NE(StatField(s.stat, 6), starter) << "a session of its own: " << s.stat;
            EXPECT_EQ(StatField(s.stat, 19), "0") << "the ordinary niceness: " << s.stat;
            EXPECT_EQ(AutogroupNice(s.group), "nice 0\n") << s.group;
        }
    }
}

// The fault tables' spinner holds itself after its bound: a test held off
// past the moment it meant to hold it never leaves it on the processor.
TEST(PowerPath, ATestSpinnerHoldsItselfAfterItsBound) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("STATION_TEST_SPIN", "1", 1);
        EnterPowerPath();
        SetOwnNiceness(19);   // the bound is the point, not the processor
        raise(TestSpinSignal());
        _exit(4);
    }
    const auto from = std::chrono::steady_clock::now();
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(child, &status, WNOHANG | WUNTRACED)) == 0 &&
           std::chrono::steady_clock::now() - from < std::chrono::seconds(60))
        usleep(20000);
    const auto took = std::chrono::steady_clock::now() - from;
    kill(child, SIGKILL);
    if (got == 0 || WIFSTOPPED(status)) waitpid(child, nullptr, 0);
    ASSERT_EQ(got, child) << "still spinning after 60 s";
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_GE(took, std::chrono::milliseconds(9900));
}

// A power-path program raises its session's autogroup only where the
// session is its own. Started detached as the runner starts a background
// program (a launcher makes the session, starts it and ends), it is raised:
// otherwise the scheduler shares the processors between sessions first,
// and the program's own niceness weighs nothing against a busy session
// beside it. Where another program's process shares its session, the
// weight would be that program's too: it is left as it is.
TEST(PowerPath, RaisesTheAutogroupOnlyOfASessionOfItsOwn) {
    if (ReadTextFile("/proc/sys/kernel/sched_autogroup_enabled") != "1\n") GTEST_SKIP() << "no autogroups here";
    if (!MayRaisePriority()) GTEST_SKIP() << "not permitted to raise a priority here";
    struct Case {
        const char* name;
        bool launcherStays;  // the launcher waits for the program
        bool otherProgram;   // the launcher starts another program first
        const char* nice;
    };
    const Case cases[] = {
        {"launcher ended", false, false, "nice -10\n"},
        {"launcher still there", true, false, "nice -10\n"},
        {"another program in the session", true, true, "nice 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t launcher = fork();
        ASSERT_GE(launcher, 0);
        if (launcher == 0) {
            close(report[0]);
            if (setsid() < 0 || !SetOwnNiceness(0)) _exit(2);
            pid_t other = -1;
            if (c.otherProgram && (other = fork()) == 0) {
                close(report[1]);
                for (;;) pause();
            }
            const pid_t program = fork();
            if (program == 0) {
                // Started once its launcher is gone, where it goes.
                for (int i = 0; !c.launcherStays && getppid() == getsid(0) && i < 5000; ++i) usleep(1000);
                EnterPowerPath();
                const std::string group = AutogroupNice(ReadTextFile("/proc/self/autogroup"));
                _exit(write(report[1], group.data(), group.size()) == static_cast<ssize_t>(group.size()) ? 0 : 3);
            }
            close(report[1]);
            int status = 0;
            if (c.launcherStays && program > 0) waitpid(program, &status, 0);
            if (other > 0) kill(other, SIGKILL), waitpid(other, nullptr, 0);
            _exit(program > 0 ? 0 : 4);
        }
        close(report[1]);
        std::string group;
        char buf[64];
        for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) group.append(buf, static_cast<std::size_t>(n));
        close(report[0]);
        int status = -1;
        ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(group, c.nice);
    }
}
