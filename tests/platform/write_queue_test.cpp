#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "children.h"
#include "files.h"
#include "paths.h"
#include "held_write.h"
#include "testroot.h"
#include "exec_prefix.h"
#include "write_queue.h"

using namespace platform;

namespace {

// Each write appends its number to a file, as a log line does.
struct Lines {
    WriteJob Line(int n) {
        return [this, n] { AppendToFile(path, std::to_string(n) + "\n"); };
    }
    std::string Written() const { return ReadTextFile(path, 1 << 16); }
    TestRoot root;
    std::string path = root.path() + "/lines";
};

std::string Numbers(int from, int to) {
    std::string s;
    for (int n = from; n < to; ++n) s += std::to_string(n) + "\n";
    return s;
}


// The caller goes on while its writer is held, the writes are done in the
// order they were handed over, and those that found the queue full are
// counted and told once, after every write that was kept.
TEST(WriteQueue, AHeldWriterHoldsNoCallerAndAFullQueueIsCountedAndTold) {
    Lines lines;
    HeldWrite gate;
    std::vector<unsigned> told;
    std::string writtenWhenTold;
    {
        QueuedWrites on(100);
        ASSERT_TRUE(QueueWrite(gate.Hold(), 10));
        int kept = 0, dropped = 0;
        for (int n = 0; n < 20; ++n) {
            const bool queued = QueueWrite(lines.Line(n), 10, [&](unsigned count) {
                told.push_back(count);
                writtenWhenTold = lines.Written();
            });
            queued ? ++kept : ++dropped;
            if (queued) {
                EXPECT_EQ(dropped, 0) << "a write after the first dropped one was kept";
            }
        }
        EXPECT_EQ(kept, 9);
        EXPECT_EQ(dropped, 11);
        EXPECT_EQ(lines.Written(), "") << "nothing passes the held write";
        gate.Open();
        ASSERT_TRUE(DrainWrites(10000));
        EXPECT_TRUE(gate.opened) << "the caller waited for the held write";
        EXPECT_EQ(lines.Written(), Numbers(0, 9));
        EXPECT_EQ(told, std::vector<unsigned>{11});
        EXPECT_EQ(writtenWhenTold, Numbers(0, 9)) << "told behind what was kept";
        // Room again: the next write is kept, and nothing more is told.
        EXPECT_TRUE(QueueWrite(lines.Line(20), 10));
        ASSERT_TRUE(DrainWrites(10000));
        EXPECT_EQ(told.size(), 1u);
    }
    // Off again: the caller writes at once.
    EXPECT_TRUE(QueueWrite(lines.Line(21), 10));
    EXPECT_EQ(lines.Written(), Numbers(0, 9) + "20\n21\n");
}

// A write a child hands over as a record: the text after the path's end
// ('\0') appended to the path.
void AppendRecord(std::string_view r) {
    const std::size_t end = r.find('\0');
    AppendToFile(std::string(r.substr(0, end)), std::string(r.substr(end + 1)));
}
std::string Record(const std::string& path, const std::string& text) { return path + '\0' + text; }

void ToldRecord(std::string_view r, unsigned dropped) { AppendRecord(std::string(r) + std::to_string(dropped) + " dropped\n"); }

// A child of fork() (a session's CAN process) starts no writer of its own:
// its records go to its parent's writer, behind what the parent had handed
// over, and the child goes on while that writer is held; what finds no room
// is counted and told once there is room again, at the latest as the child
// ends.
TEST(WriteQueue, AChildsRecordsGoToItsParentsWriterAndWhatFindsNoRoomIsTold) {
    Lines lines;
    HeldWrite gate;
    QueuedWrites on(1000);
    ASSERT_TRUE(QueueWrite(gate.Hold(), 10));
    ASSERT_TRUE(QueueWrite(lines.Line(1), 10));
    for (int i = 0; i < 1000 && !gate.held; ++i) usleep(1000);
    ASSERT_TRUE(gate.held);
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    constexpr int kRecords = 5000;
    const pid_t child = StartChild([&] {
        const std::string text(100, 'x');
        int kept = 0;
        for (int n = 0; n < kRecords; ++n)
            kept += QueueRecord(&AppendRecord, Record(lines.path, std::to_string(n) + text + "\n"), 0,
                                &ToldRecord, Record(lines.path, ""));
        if (write(sent[1], &kept, sizeof kept) != sizeof kept) return 1;
        // Its count is told once there is room: the parent's writer, let go,
        // takes what came before it first, which on a loaded machine takes
        // longer than the second an ending program gives it.
        return DrainWrites(180000) ? 0 : 2;
    });
    ASSERT_GT(child, 0);
    int kept = -1;
    pollfd p{sent[0], POLLIN, 0};
    // The child's own work takes seconds under the emulator on a busy
    // machine; one that waits for the held writer never answers.
    ASSERT_EQ(poll(&p, 1, 180000), 1) << "the child waited for its parent's held writer";
    ASSERT_EQ(read(sent[0], &kept, sizeof kept), static_cast<ssize_t>(sizeof kept));
    EXPECT_GT(kept, 10);
    EXPECT_LT(kept, kRecords) << "the socket took every record: make them more";
    EXPECT_EQ(lines.Written(), "");
    gate.Open();
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(DrainWrites(10000));
    std::istringstream in(lines.Written());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "1") << "the parent's line first, as handed over";
    for (int n = 0; n < kept; ++n) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line.substr(0, line.find('x')), std::to_string(n));
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, std::to_string(kRecords - kept) + " dropped");
    EXPECT_FALSE(std::getline(in, line));
    close(sent[0]);
    close(sent[1]);
}

// The test binary run again as a program of its own, which ends by exit()
// as a program does: WRITE_QUEUE_PROGRAM says what it does, before any test.
//   hold       its writer held for ever in a write, 3 lines behind it, 2
//              dropped (no room), a child's 2 records behind them
//   take       writes the count its last run left to /told
//   take+hold  the same, then holds a write that stands for that count and
//              hands over 1 line behind it
void HoldForEver() {
    for (;;) pause();
}
void HeldRecord(std::string_view) { HoldForEver(); }
void NoRecord(std::string_view) {}

int ProgramBody(const std::string& what) {
    if (what == "hold") {
        SetWriteQueue(40);
        QueueWrite(&HoldForEver, 10);
        for (int n = 0; n < 5; ++n) QueueWrite([] {}, 10);
        const pid_t child = StartChild([] {
            for (int n = 0; n < 2; ++n) QueueRecord(&NoRecord, "x", 0);
            return 0;
        });
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child ? 0 : 1;
    }
    SetWriteQueue(1000);
    const unsigned left = TakeUnwritten();
    std::ofstream(SystemPath("/told")) << left << "\n";
    if (what == "take+hold") {
        QueueRecord(&HeldRecord, "x", 10, nullptr, {}, left);
        QueueWrite([] {}, 10);
    }
    return 0;
}

[[maybe_unused]] const bool g_asProgram = [] {
    if (const char* what = std::getenv("WRITE_QUEUE_PROGRAM")) std::exit(ProgramBody(what));
    return false;
}();

// Lines a program leaves unwritten as it ends are counted (its own handed
// over, the one held, those dropped, its child's behind them) and taken by
// its next start; a count told by a write that is held again goes on to the
// start after, with the lines left behind it; once taken it is told once.
TEST(WriteQueue, LinesLeftUnwrittenAtTheEndAreCountedForTheNextStart) {
    TestRoot root;
    const struct {
        const char* what;
        const char* told;  // what the run wrote to /told ("" nothing)
    } runs[] = {{"hold", ""}, {"take+hold", "8\n"}, {"take", "9\n"}, {"take", "0\n"}};
    // This test program again, started as the build starts its programs
    // (under the emulator in a cross build, where /proc/self/exe is the
    // emulator's).
    const char* buildDir = std::getenv("STATION_BUILD_DIR");
    ASSERT_NE(buildDir, nullptr);
    const BuildProgram self(std::string(buildDir) + "/tests/platform_tests", {});
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        RemoveFile(root.path() + "/told");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("WRITE_QUEUE_PROGRAM", run.what, 1);
            // The program ends, as it must, with its writer held in a write
            // and lines queued behind it: their memory goes with the
            // process, which the sanitizers' leak check would call a leak.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            self.Exec();
            _exit(127);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(ReadTextFile(root.path() + "/told"), run.told);
    }
}

}  // namespace
