/*
 * Checks the transaction queue in three layers: the text of one queue line, the store's files
 * under power cuts, and the queue object while its store fails and returns. The line tests format
 * and parse without touching disk. The others build a QueueRig, which puts a queue in a fresh
 * folder tree and compares what the queue reports with the bytes of its file. A queue line is its
 * own identity, so the tests append, settle and compare plain strings, and the order of lines
 * matters throughout. Lines that the store refuses live in memory behind those of the file until
 * Flush writes them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <functional>

#include "auth_cache.h"
#include "files.h"
#include "tarnet.h"
#include "testroot.h"
#include "txn_queue.h"

using namespace ocppj;

namespace {

// A start record, kind 1, that the other tests alter as they need. The timestamp 4000000000 lies
// above 2147483647, so it survives the round trip only if it is held and parsed as an unsigned
// 32-bit number.
QueueRecord Start(const char* idTag) {
    QueueRecord r;
    r.kind = 1;
    r.connectorId = 2;
    r.idTag = idTag;
    r.meter = 1234;
    r.reservationId = 5;
    r.timestamp = 4000000000u;
    return r;
}

// Each row goes both ways: the record must give the exact line, and the parsed line must give the
// same text again. Comparing text the second time also covers the fields that have no check of
// their own, such as the six meter values.
TEST(TxnQueueLine, EachKindIsWrittenInItsExactLine) {
    QueueRecord stop = Start("ABC123");
    stop.kind = 2;
    stop.meter = -7;
    stop.timestamp = 1709288430;
    stop.transactionId = 77;
    stop.reason = 10;
    // A meter record carries no idTag. The 0 in the third place of its line comes from a field
    // left at its default here, and an x stands in the line just as it stands in the values.
    QueueRecord meter;
    meter.kind = 3;
    meter.connectorId = 2;
    meter.timestamp = 1709288430;
    meter.context = "Sample.Periodic";
    meter.values = {"x", "x", "x", "1234", "55", "x"};
    const struct {
        QueueRecord r;
        const char* line;
    } cases[] = {
        {Start("ABC123"), "1:2:\"ABC123\":1234:5:4000000000"},
        {stop, "2:2:\"ABC123\":-7:1709288430:77:10"},
        {meter, "3:2:0:1709288430:Sample.Periodic:x:x:x:1234:55:x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatQueueLine(c.r), c.line);
        std::string error;
        auto back = ParseQueueLine(c.line, &error);
        ASSERT_TRUE(back) << c.line << " " << error;
        EXPECT_EQ(FormatQueueLine(*back), c.line);
    }
}

// Quotes and colons inside the tag are written unescaped, so the reader must not stop at the first
// quote that looks like the end. The tag a":1 gives 1:2:"a":1":1234:5:4000000000, where such a
// reader would return a and then misplace the numbers. The tag of 20 digits is the longest
// accepted; the next test refuses 21.
TEST(TxnQueueLine, AnyIdTagWithoutALineFeedComesBack) {
    for (const char* tag : {"", "a\":1", "\"", ":::", "\"x\":1:2:3", "12345678901234567890", "a|b c"}) {
        const std::string line = FormatQueueLine(Start(tag));
        ASSERT_FALSE(line.empty()) << tag;
        auto back = ParseQueueLine(line, nullptr);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->idTag, tag);
        EXPECT_EQ(back->meter, 1234);
        EXPECT_EQ(back->reservationId, 5);
        EXPECT_EQ(back->timestamp, 4000000000u);
    }
    // A line feed ends a line in the file, so this record would read back as two broken lines. The
    // formatter refuses it with an empty string, which a caller must not append.
    EXPECT_EQ(FormatQueueLine(Start("two\nlines")), "");
}

// The number rows sit one step past the limits: 2147483648 for a signed 32-bit meter, 4294967296
// for an unsigned 32-bit timestamp, and reason 11 where the line test accepts 10. In
// 1:1:"A":1:0:5:6 the last three fields are 0, 5 and 6, which leaves "A":1 as the tag; that does
// not end in a quote, so the error names the quotes and not the field count.
TEST(TxnQueueLine, ALineThatDoesNotReadSaysWhichField) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"", "kind"},
        {"4:1:2", "kind"},
        {"1", "kind"},
        {"1:", "connector"},
        {"1:x:\"A\":1:0:5", "connector"},
        {"1:1:A:1:0:5", "idTag quotes"},
        {"1:1:\"A\":1:0", "fields after the idTag"},
        {"1:1:\"A\":1:0:5:6", "idTag quotes"},
        {"1:1:\"123456789012345678901\":1:0:5", "idTag length"},
        {"1:1:\"A\":1.5:0:5", "meterStart"},
        {"1:1:\"A\":1:0:-5", "timestamp"},
        {"1:1:\"A\":1:0:4294967296", "timestamp"},
        {"1:1:\"A\":2147483648:0:5", "meterStart"},
        {"2:1:\"A\":1:5:77:11", "reason"},
        {"2:1:\"A\":1:5:x:3", "transactionId"},
        {"3:1:0:5:Sample.Periodic:x:x:x:1:2", "number of fields"},
        {"3:1:0:5:Sample.Periodic:x:x:x:1:2:x:x", "number of fields"},
        {"3:1:0:5:Sampled:x:x:x:1:2:x", "context"},
        {"3:1:0:5:Trigger:1e5:x:x:1:2:x", "Voltage"},
        {"3:1:0:5:Trigger:x:x:x::2:x", "Energy.Active.Import.Register"},
        {"3:1:0:5:Trigger:x:x:x:1:2:x\n", "line feed inside the line"},
    };
    for (const auto& c : cases) {
        // Declared anew for each row, so a message left by the row before cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(ParseQueueLine(c.line, &error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}

// The folder must exist before Init. The queue gets the path as the station sees it, while the
// test reaches the same folder through root.path().
struct QueueRig {
    QueueRig() {
        std::filesystem::create_directories(root.path() + "/Storage/Tarnet");
        q.Init("/Storage/Tarnet/");
    }
    std::string Content() { return platform::ReadTextFile(q.Path(), 1 << 20); }
    // The store fails outright (a file where its folder was), or is back.
    void Gone(bool gone) {
        // The folder is moved aside with its files intact and a plain file takes its name, so
        // opening a path below it fails. On the way back the plain file has to go first, because a
        // folder cannot be renamed onto a file.
        const std::string store = root.path() + "/Storage/Tarnet";
        if (gone) {
            std::filesystem::rename(store, store + ".away");
            ASSERT_TRUE(platform::ReplaceFile(store, std::string("not a folder")));
        } else {
            std::filesystem::remove(store);
            std::filesystem::rename(store + ".away", store);
        }
    }
    // Declared before the queue, so the root is set up first and outlives the queue that works
    // inside it.
    TestRoot root;
    TxnQueue q;
};

// Every writer of Tarnet's files, cut at each of its writes in turn: the file
// is the old one or the new one, never a mix, and the next write after the
// power is back works.
TEST(TarnetFiles, APowerCutAtAnyWriteLeavesTheOldFileOrTheNewOne) {
    // The functions of a case work on one rig: setUp brings the file to before, write makes the
    // change under test and returns true only when it is complete, and read returns the content to
    // compare with before and after.
    struct Case {
        const char* name;
        std::function<void(QueueRig&)> setUp;
        std::function<bool(QueueRig&)> write;
        std::function<std::string(QueueRig&)> read;
        std::string before, after;
    };
    // Gives a new AuthCache for each use, so nothing held in memory before the cut can help the
    // retry.
    auto cache = [](QueueRig&) {
        AuthCache c;
        c.Init("/Storage/Tarnet/");
        return c;
    };
    auto cacheFile = [](QueueRig& r) {
        return platform::ReadTextFile(r.root.path() + "/Storage/Tarnet/[Fennick]OCPP_Cache", 1 << 20);
    };
    const Case cases[] = {
        {"queue append", [](QueueRig& r) { r.q.Append("1:1:\"A\":0:0:1", false); },
         [](QueueRig& r) { return r.q.Append("2:1:\"A\":5:2:0:3", false); }, [](QueueRig& r) { return r.Content(); },
         "1:1:\"A\":0:0:1\n", "1:1:\"A\":0:0:1\n2:1:\"A\":5:2:0:3\n"},
        {"queue drop",
         [](QueueRig& r) { r.q.Append("1:1:\"A\":0:0:1", false), r.q.Append("2:1:\"A\":5:2:0:3", false); },
         [](QueueRig& r) { return r.q.Settle("1:1:\"A\":0:0:1") == TxnQueue::Settled::Removed; },
         [](QueueRig& r) { return r.Content(); },
         "1:1:\"A\":0:0:1\n2:1:\"A\":5:2:0:3\n", "2:1:\"A\":5:2:0:3\n"},
        {"cache update", [&](QueueRig& r) { cache(r).Update("OLD1", "", "", 1); },
         [&](QueueRig& r) { return cache(r).Update("NEW1", "", "P1", 0) == 0; }, cacheFile, "OLD1| | |1\r\n",
         "OLD1| | |1\r\nNEW1| | P1|0\r\n"},
        {"value file", [](QueueRig&) { WriteValueFile("/Storage/Tarnet/Cnntr1/", "TxnID", "77"); },
         [](QueueRig&) { return WriteValueFile("/Storage/Tarnet/Cnntr1/", "TxnID", "0"); },
         [](QueueRig&) { return ReadValueFile("/Storage/Tarnet/Cnntr1/", "TxnID") + "\n"; }, "77\n", "0\n"},
    };
    for (const Case& c : cases) {
        // The loop has no end of its own. Each step moves the cut one write further, until it lies
        // beyond the last write and the change reports success.
        for (int step = 0;; ++step) {
            SCOPED_TRACE(std::string(c.name) + " cut at write " + std::to_string(step));
            // A new rig per step, so a file left by one cut is not the starting point of the next.
            QueueRig rig;
            c.setUp(rig);
            ASSERT_EQ(c.read(rig), c.before);
            platform::SetWriteCutForTest(step);
            const bool done = c.write(rig);
            // The cut is lifted before the file is read, since the retry below stands for the
            // first write after the power is back.
            platform::SetWriteCutForTest(-1);
            const std::string got = c.read(rig);
            EXPECT_TRUE(got == c.before || got == c.after) << got;
            if (done) {
                EXPECT_EQ(got, c.after);
                break;
            }
            // The same change is made again from whatever the cut left. This is strict for the
            // queue: if a failed append had already left its line in the file, a plain repeat
            // would add it twice and miss the expected content.
            EXPECT_TRUE(c.write(rig));
            EXPECT_EQ(c.read(rig), c.after);
            // Stops a writer that never reports success from looping forever.
            ASSERT_LT(step, 20);
        }
    }
}

// A second line arrives while the first waits for its answer, and settling the first must leave it
// alone. SetAsideFirst then moves the remaining line to BadTxnMsgQueue instead of dropping it.
TEST(TxnQueue, TheAnsweredLineGoesAndLinesAddedMeanwhileStay) {
    QueueRig rig;
    EXPECT_TRUE(rig.q.Empty());
    EXPECT_FALSE(rig.q.First());
    ASSERT_TRUE(rig.q.Append("1:1:\"A\":0:0:1", false));
    EXPECT_EQ(*rig.q.First(), "1:1:\"A\":0:0:1");
    ASSERT_TRUE(rig.q.Append("2:1:\"A\":5:2:0:3", false));
    ASSERT_EQ(rig.q.Settle("1:1:\"A\":0:0:1"), TxnQueue::Settled::Removed);
    EXPECT_EQ(rig.Content(), "2:1:\"A\":5:2:0:3\n");
    ASSERT_TRUE(rig.q.SetAsideFirst());
    EXPECT_TRUE(rig.q.Empty());
    EXPECT_EQ(platform::ReadTextFile(rig.root.path() + "/Storage/Tarnet/BadTxnMsgQueue"), "2:1:\"A\":5:2:0:3\n");
}

// The answered line leaves the queue by its text, wherever the store's
// failures put it: in the file or in memory, the file readable or not. Every
// other line stays, in its order, and the file holds just them once the
// store is back.
TEST(TxnQueue, AnAnsweredLineLeavesWhereverItStandsAndEveryOtherStaysInOrder) {
    using S = TxnQueue::Settled;
    using Lines = std::vector<std::string>;
    const std::string a = "1:1:\"A\":0:0:1", b = "2:1:\"A\":5:2:0:3", c = "1:1:\"C\":5:0:4", d = "2:1:\"C\":9:5:0:3";
    struct Case {
        const char* name;
        Lines file;     // written while the store takes writes
        bool gone;      // then the store fails outright
        Lines kept;     // lines that come while it fails
        std::string answered;
        S result;
        Lines after;    // the queue, before the store is back and after
    };
    // In the row "a file line, the file unreadable", a and b are in the file and c is kept.
    // Settling a cannot rewrite the file, so the result is Pending, yet Lines already gives b, c.
    // Once the store is back, Flush makes the file b, c as well.
    const Case cases[] = {
        {"the file's first", {a, b}, false, {}, a, S::Removed, {b}},
        {"a file line that is not the first", {a, b}, false, {}, b, S::Removed, {a}},
        {"the first of two equal lines", {a, a, b}, false, {}, a, S::Removed, {a, b}},
        {"a kept line, the file unreadable", {a, b}, true, {c, d}, c, S::Removed, {a, b, d}},
        {"a kept line after the file's, unreadable", {a}, true, {c}, c, S::Removed, {a}},
        {"a file line, the file unreadable", {a, b}, true, {c}, a, S::Pending, {b, c}},
        {"a file line behind another, unreadable", {a, b}, true, {c}, b, S::Pending, {a, c}},
        {"a line no longer queued", {a}, false, {}, b, S::Absent, {a}},
        {"a line no longer queued, unreadable", {a}, true, {c}, d, S::Absent, {a, c}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QueueRig rig;
        for (const std::string& l : k.file) ASSERT_TRUE(rig.q.Append(l, false));
        if (k.gone) rig.Gone(true);
        for (const std::string& l : k.kept) {
            // A failed Append does not hold on to the line; the caller has to pass it to Keep, or
            // it is lost.
            ASSERT_FALSE(rig.q.Append(l, false));
            rig.q.Keep(l);
        }
        // The file's lines go first, though it cannot be read now.
        ASSERT_EQ(rig.q.First(), (k.file.empty() ? k.kept : k.file).front());
        EXPECT_EQ(rig.q.Settle(k.answered), k.result);
        EXPECT_EQ(rig.q.Lines(), k.after);
        if (k.gone) rig.Gone(false);
        // Checked before Flush: the file still holds the pending line at this point, and it must
        // not reappear just because the file can be read again.
        EXPECT_EQ(rig.q.Lines(), k.after) << "the store back";
        ASSERT_TRUE(rig.q.Flush());
        std::string want;
        for (const std::string& l : k.after) want += l + "\n";
        EXPECT_EQ(rig.Content(), want);
        EXPECT_EQ(rig.q.KeptLines(), 0u);
        // Answered once, it goes once: the same answer again removes nothing.
        if (k.result != S::Absent && std::count(k.after.begin(), k.after.end(), k.answered) == 0) {
            // The row with two equal lines is left out by the condition, because there a second
            // answer would rightly remove the second a.
            EXPECT_EQ(rig.q.Settle(k.answered), S::Absent);
        }
    }
}

// A process that never read the file while it cannot be read sends nothing:
// a kept line would overtake the lines the file holds. A line it settled
// meanwhile (its answer on record) stays settled through a restart that
// takes the hashes back from the segment's copy.
TEST(TxnQueue, AFileNeverSeenHoldsTheSendOutAndSettledLinesOutliveARestart) {
    const std::string a = "1:1:\"A\":0:0:1", b = "2:1:\"A\":5:2:0:3", c = "1:1:\"C\":5:0:4";
    QueueRig rig;
    ASSERT_TRUE(rig.q.Append(a, false));
    ASSERT_TRUE(rig.q.Append(b, false));
    rig.Gone(true);
    // This queue has seen the file, so it knows the line is there and can note it as settled. The
    // note is a hash, which is what the restart below gets back.
    EXPECT_EQ(rig.q.Settle(a), TxnQueue::Settled::Pending);
    const std::vector<std::uint64_t> settled = rig.q.SettledHashes();
    ASSERT_EQ(settled.size(), 1u);

    TxnQueue restarted;
    restarted.Init("/Storage/Tarnet/");
    restarted.RestoreSettled(settled);
    restarted.RestoreKept({c});
    // First gives nothing while Empty is false: lines are waiting, but none may be sent yet. A
    // caller must not take a missing first line for an empty queue.
    EXPECT_FALSE(restarted.First()) << "a kept line went before the file's";
    EXPECT_FALSE(restarted.Empty());
    rig.Gone(false);
    EXPECT_EQ(restarted.Lines(), (std::vector<std::string>{b, c}));
    EXPECT_EQ(restarted.First(), b);
    ASSERT_TRUE(restarted.Flush());
    EXPECT_EQ(rig.Content(), b + "\n" + c + "\n");
}

TEST(TxnQueue, PastItsLimitMeterLinesAreRefusedButStartsAndStopsGoIn) {
    QueueRig rig;
    const std::string big(kQueueMeterLimit, '#');
    // Fills the file to the limit exactly: one byte less than the limit in # signs, then the line
    // feed.
    ASSERT_TRUE(platform::ReplaceFile(rig.q.Path(), big.substr(0, kQueueMeterLimit - 1) + "\n"));
    EXPECT_FALSE(rig.q.Append("3:1:0:9:Trigger:x:x:x:7:x:x", true));
    EXPECT_EQ(rig.q.Size(), kQueueMeterLimit);
    EXPECT_TRUE(rig.q.Append("2:1:\"A\":5:2:0:3", false));
    // The stop line has 15 characters and its line feed makes 16.
    EXPECT_EQ(rig.q.Size(), kQueueMeterLimit + 16);
}

}  // namespace
