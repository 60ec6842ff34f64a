#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "children.h"
#include "files.h"
#include "held_write.h"
#include "testroot.h"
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

// A child of fork() (a session's CAN process, a driver process) writes its
// own lines through a writer of its own, even while the parent's writer is
// held at the fork, and never writes the parent's queued lines again; a
// child that ends gives its lines their time first.
TEST(WriteQueue, AChildWritesItsOwnLinesAndNoneOfItsParents) {
    Lines lines;
    HeldWrite gate;
    QueuedWrites on(1000);
    ASSERT_TRUE(QueueWrite(gate.Hold(), 10));
    ASSERT_TRUE(QueueWrite(lines.Line(1), 10));
    for (int i = 0; i < 1000 && !gate.held; ++i) usleep(1000);
    ASSERT_TRUE(gate.held);
    const pid_t child = StartChild([&] {
        for (int n = 100; n < 103; ++n) QueueWrite(lines.Line(n), 10);
        return 0;
    });
    ASSERT_GT(child, 0);
    // A child stuck on its parent's queue never ends: it is given 10 s.
    int status = -1;
    pid_t ended = 0;
    for (int i = 0; i < 10000 && ended == 0; ++i) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) usleep(1000);
    }
    if (ended == 0) EndChild(child);
    ASSERT_EQ(ended, child) << "the child did not end";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines.Written(), Numbers(100, 103)) << "the child's lines, not held by its parent's writer";
    gate.Open();
    ASSERT_TRUE(DrainWrites(10000));
    EXPECT_EQ(lines.Written(), Numbers(100, 103) + "1\n");
}

}  // namespace
