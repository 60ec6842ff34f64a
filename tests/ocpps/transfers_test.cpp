// The firmware update of Quillon's main process on the test clock, with a
// stand-in for curl in PATH that answers as a working or a dead FTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "command_area.h"
#include "files.h"
#include "quillon.h"
#include "testroot.h"
#include "transfers.h"

namespace {

// Polls of 10 ms for a download or an upload child to end: two minutes.
constexpr int kChildWaits = 12000;

using namespace regmap;
namespace cmd = ocpps::cmd;

// Tests drive the update by hand: Request fills the registers, Step runs the passes, and Notified
// takes the result from the register bytes. Time and host commands are replaced, but child
// processes are real, so Step has to wait for them in real time while the test clock stands still.
class TransfersTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = root.Make("/test-bin");
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        // The test folder goes first so that a lookup of curl finds the script before an installed
        // one. The old PATH stays behind it because the scripts and the archive check still need
        // ordinary tools such as cp and unzip.
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
        q.map = map;
    }
    void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }

    // A curl that notes each call and then writes its -o file, or fails as
    // curl does when the server does not answer (exit 7).
    void Curl(bool serverUp) {
        // A test may call this again midway; the next child that starts then runs the new script.
        // In the working script, the arguments are shifted until the first is -o, which leaves the
        // output path in $2.
        const std::string script = bin + "/curl";
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << root.path() << "/curl.calls\n"
                              << (serverUp ? "while [ \"$1\" != -o ]; do shift; done\necho IMAGE > \"$2\"\nexit 0\n"
                                           : "exit 7\n");
        ::chmod(script.c_str(), 0755);
    }
    // Each run of the script appends one line, so the newlines are the number of calls. The count
    // runs on through a test unless the test deletes the file.
    int Calls() {
        const std::string text = platform::ReadTextFile(root.path() + "/curl.calls", 1 << 16);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // A pass of the main loop; a running download is waited for in real time
    // until it ends (the bound only says when to give up: under the boards'
    // emulator on a busy machine a child's start alone takes seconds).
    void Step() {
        // The first call starts whatever is due; the calls in the loop let the update see its
        // child end and clear fwPid. The test clock does not move meanwhile, so a slow child uses
        // up none of a retry interval.
        ocpps::FwUpdateMgmt(q);
        for (int i = 0; i < kChildWaits && q.fwPid > 0; ++i) {
            ::usleep(10000);
            ocpps::FwUpdateMgmt(q);
        }
    }
    // Quillon sends the FirmwareStatusNotification and clears its bit.
    std::uint8_t Notified() {
        // Bit 0x80 of byte 445 marks a firmware status waiting to be sent. Clearing it here means
        // a second call fails unless a new status was raised in between. The check is an EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        EXPECT_NE(bytes[445] & 0x80, 0);
        bytes[445] &= 0x7F;
        return bytes[cmd::FW_STATUS.offset];
    }
    // An UpdateFirmware as the server stores it and the main process takes it.
    bool Take(const std::string& location, int retries, int interval, int retrieveIn = 0) {
        // The registers have to be filled before TakeFirmwareRequest looks at them. They are
        // overwritten even when the request is then refused. retrieveIn is in seconds from the
        // test clock's present time, so 0 means due now.
        ocpps::PutText(map, cmd::LOCATION_DATA, location);
        map.set(cmd::FW_RETRIES, retries);
        map.set(cmd::FW_RETRY_INTERVAL, interval);
        map.set(cmd::FW_RETRIEVE_DATE, static_cast<std::int32_t>(clock.WallSeconds() + retrieveIn));
        return ocpps::TakeFirmwareRequest(q);
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so later failures in
    // the same test may merely follow from this one.
    void Request(const std::string& location, int retries, int interval, int retrieveIn = 0) {
        ASSERT_TRUE(Take(location, retries, interval, retrieveIn));
        ASSERT_EQ(map.get(cmd::FW_STATE), 1);
    }

    // Members are built in this order and destroyed in reverse: the clock and the runner must
    // exist before the scopes that install them, and bytes before the map that points into it.
    // Resizing bytes would leave that map dangling.
    TestRoot root;
    std::string bin, oldPath;
    platform::TestClock clock;
    platform::ScopedClock scoped{clock};
    platform::RecordingRunner runner;
    platform::ScopedRunner scopedRunner{runner};
    // The vector starts zeroed, so each test begins with every register at 0 and no notification
    // pending.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kMapSize);
    RegisterMap map{bytes.data(), kMapSize};
    ocpps::Quillon q;
};

TEST_F(TransfersTest, DownloadThenNoInstallationWithinTwoHoursIsInstallationFailed) {
    Curl(true);
    Request("127.0.0.1:2121/d/fw.bin", 0, 0);
    Step();
    ASSERT_EQ(Calls(), 1);
    EXPECT_EQ(platform::ReadTextFile(root.path() + "/UsbFlash/fw.bin"), "IMAGE\n");
    EXPECT_EQ(Notified(), 0);  // Downloaded
    EXPECT_EQ(map.get(cmd::FW_STATE), 2);
    const std::string calls = platform::ReadTextFile(root.path() + "/curl.calls");
    EXPECT_NE(calls.find("-- ftp://127.0.0.1:2121/d/fw.bin"), std::string::npos) << calls;
    // 7199999 ms is one millisecond short of two hours (2 * 3600 * 1000 = 7200000), so the next
    // Advance(1) lands exactly on the limit.
    clock.Advance(7199999);
    Step();
    EXPECT_EQ(bytes[445], 0);
    clock.Advance(1);
    Step();
    EXPECT_EQ(Notified(), 2);  // InstallationFailed
    // The closing state 5, the emptied location and the unmount are checked one pass after the
    // notification has been taken.
    Step();
    EXPECT_EQ(map.get(cmd::FW_STATE), 5);
    EXPECT_EQ(map.get(cmd::LOCATION_DATA), "");
    EXPECT_EQ(runner.Texts().back(), "umount /UsbFlash");
}

TEST_F(TransfersTest, InstalledByTheStationIsReported) {
    Curl(true);
    Request("h/fw.bin", 0, 0);
    Step();
    EXPECT_EQ(Notified(), 0);
    // The test plays the station's part here by writing state 3 into the shared register; the next
    // pass turns it into status 3.
    map.set(cmd::FW_STATE, 3);
    Step();
    EXPECT_EQ(Notified(), 3);
}

TEST_F(TransfersTest, DeadServerIsTriedRetriesPlusOneTimesAtTheInterval) {
    Curl(false);
    // Two retries make three attempts, at 0, 60 and 120 s. The notification bit stays clear after
    // the second and is set only with the third; the later 600 s show that no fourth follows.
    Request("127.0.0.1:2121/d/fw.bin", 2, 60);
    Step();
    EXPECT_EQ(Calls(), 1);
    clock.Advance(59999);
    Step();
    EXPECT_EQ(Calls(), 1);
    clock.Advance(1);
    Step();
    EXPECT_EQ(Calls(), 2);
    EXPECT_EQ(bytes[445], 0);
    clock.Advance(60000);
    Step();
    EXPECT_EQ(Calls(), 3);
    EXPECT_EQ(Notified(), 1);  // DownloadFailed
    EXPECT_EQ(map.get(cmd::FW_STATE), 0);
    clock.Advance(600000);
    Step();
    EXPECT_EQ(Calls(), 3);
}

TEST_F(TransfersTest, WaitsForTheRetrieveDateAndAnIdleStation) {
    Curl(true);
    Request("h/fw.bin", 0, 0, 10);
    Step();
    EXPECT_EQ(Calls(), 0);
    clock.Advance(10000);
    // The date has now been reached, so only the charger state can hold the download back: 1 does,
    // 8 does not. The other tests leave the register at 0, which lets it start too.
    map.set(cmd::CHARGER_STATE, 1);
    Step();
    EXPECT_EQ(Calls(), 0);
    map.set(cmd::CHARGER_STATE, 8);
    Step();
    EXPECT_EQ(Calls(), 1);
}

TEST_F(TransfersTest, RetryKeepsItsLocationAndANewRequestTakesOverAtOnce) {
    Curl(false);
    Request("h/d/late.bin", 3, 60);
    Step();
    ASSERT_EQ(Calls(), 1);
    // A DataTransfer passes through the same slot while the retry waits.
    ocpps::PutText(map, cmd::LOCATION_DATA, "{\"ConnectorsConfig\": []}");
    clock.Advance(60000);
    Step();
    ASSERT_EQ(Calls(), 2);
    const std::string calls = platform::ReadTextFile(root.path() + "/curl.calls");
    const std::string line = "-- ftp://h/d/late.bin\n";
    // The first and the last match differ only if the line occurs twice. The newline in it makes
    // sure the location ends there.
    EXPECT_NE(calls.find(line), calls.rfind(line)) << calls;  // both attempts, the same location
    EXPECT_EQ(bytes[445], 0);
    // A new UpdateFirmware replaces the waiting one: fetched now, reported.
    Curl(true);
    Request("h/d/new.bin", 0, 0);
    // The clock has not moved since the failed second attempt, so a fetch here shows that the old
    // request's 60 s wait does not hold up the new one.
    Step();
    ASSERT_EQ(Calls(), 3);
    EXPECT_EQ(Notified(), 0);  // Downloaded
    EXPECT_EQ(map.get(cmd::FW_STATE), 2);
    EXPECT_EQ(platform::ReadTextFile(root.path() + "/UsbFlash/new.bin"), "IMAGE\n");
}

TEST_F(TransfersTest, RequestWhileAnImageWaitsToBeInstalledIsRefusedAndTheImageReported) {
    Curl(true);
    Request("h/fw.bin", 0, 0);
    Step();
    EXPECT_EQ(Notified(), 0);
    // State 2 means an image is waiting, so the request is refused. Its values have still replaced
    // those in the registers, yet the first image must go on to be reported.
    EXPECT_FALSE(Take("h/fw2.bin", 5, 5));
    EXPECT_EQ(map.get(cmd::FW_STATE), 2);
    map.set(cmd::FW_STATE, 3);
    Step();
    EXPECT_EQ(Notified(), 3);  // Installed
    Step();
    EXPECT_EQ(map.get(cmd::FW_STATE), 5);
    // State 5 counts as finished, so a new request is accepted from it without a reset.
    Request("h/fw2.bin", 0, 0);
    Step();
    EXPECT_EQ(Calls(), 2);
    EXPECT_EQ(Notified(), 0);
    EXPECT_EQ(platform::ReadTextFile(root.path() + "/UsbFlash/fw2.bin"), "IMAGE\n");
}

// Quillon restarted during an update: what it takes up is its own record of
// the request, whatever a DataTransfer has left in the shared slot since.
TEST_F(TransfersTest, RestartTakesTheUpdateFromItsOwnRecordNotFromTheSharedSlot) {
    Curl(true);
    root.Make("/Storage");
    for (const bool downloaded : {false, true}) {
        SCOPED_TRACE(downloaded ? "restarted while the image waits to be installed" : "restarted before the download");
        Request("h/d/fw.bin", 1, 30);
        if (downloaded) {
            Step();
            ASSERT_EQ(Notified(), 0);
            ASSERT_EQ(map.get(cmd::FW_STATE), 2);
        }
        // The registers now disagree with the record in both location and retries (0 against 1),
        // so the checks below show which of the two was read.
        ocpps::PutText(map, cmd::LOCATION_DATA, "127.0.0.1:2121/d/evil.bin");
        map.set(cmd::FW_RETRIES, 0);
        ::unlink((root.path() + "/curl.calls").c_str());
        // A new object loses all that was held in memory, while the register bytes and the record
        // file outlive it, as in a restart. The map has to be attached again before
        // ResumeFirmwareRequest uses it.
        q = ocpps::Quillon{};
        q.map = map;
        bytes[445] = 0;
        ocpps::ResumeFirmwareRequest(q);
        EXPECT_EQ(q.fw.location, "h/d/fw.bin");
        EXPECT_EQ(q.fw.retries, 1);
        EXPECT_EQ(q.fw.retryInterval, 30);
        Step();
        const std::string calls = platform::ReadTextFile(root.path() + "/curl.calls");
        EXPECT_EQ(calls.find("evil"), std::string::npos) << calls;
        if (downloaded) {
            // Only the installation is left: nothing is fetched again.
            EXPECT_EQ(Calls(), 0);
            EXPECT_EQ(bytes[445], 0);
            map.set(cmd::FW_STATE, 3);
            Step();
            EXPECT_EQ(Notified(), 3);  // Installed
        } else {
            EXPECT_EQ(Calls(), 1);
            EXPECT_EQ(Notified(), 0);  // Downloaded
            // State 4 is the station's failed installation and comes out as status 2, while state
            // 3 in the other branch comes out as status 3.
            map.set(cmd::FW_STATE, 4);
            Step();
            EXPECT_EQ(Notified(), 2);
        }
        Step();
        EXPECT_EQ(map.get(cmd::FW_STATE), 5);
        EXPECT_FALSE(std::filesystem::exists(root.path() + ocpps::kFirmwareRecordFile));
        // Both rounds share one fixture, so the state goes back to 0 for the next request.
        map.set(cmd::FW_STATE, 0);
    }
}

// A record that is missing or not whole is no request: the update ends
// reported as failed, and nothing is fetched from the shared slot.
TEST_F(TransfersTest, RestartWithoutAWholeRecordEndsTheUpdate) {
    Curl(true);
    root.Make("/Storage");
    const std::string file = root.path() + ocpps::kFirmwareRecordFile;
    // In the cut record only the missing final newline tells that it is incomplete, since
    // "h/d/fw.b" would pass for a location.
    const struct {
        const char* name;
        const char* text;  // nullptr: no file
    } cases[] = {
        {"no record", nullptr},
        {"empty", ""},
        {"cut inside the location", "retrieveDate=0\nretries=0\nretryInterval=0\nlocation=h/d/fw.b"},
        {"a number that is none", "retrieveDate=0\nretries=x\nretryInterval=0\nlocation=h/d/fw.bin\n"},
        {"out of order", "retries=0\nretrieveDate=0\nretryInterval=0\nlocation=h/d/fw.bin\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ocpps::PutText(map, cmd::LOCATION_DATA, "127.0.0.1:2121/d/evil.bin");
        // State 1 is written directly, without Take, so that no valid record is made for the
        // request.
        map.set(cmd::FW_STATE, 1);
        std::filesystem::remove(file);
        if (c.text != nullptr) {
            ASSERT_TRUE(platform::ReplaceFile(file, std::string(c.text)));
        }
        q = ocpps::Quillon{};
        q.map = map;
        bytes[445] = 0;
        ocpps::ResumeFirmwareRequest(q);
        Step();
        EXPECT_EQ(Calls(), 0);
        EXPECT_EQ(Notified(), 1);  // DownloadFailed
        EXPECT_EQ(map.get(cmd::FW_STATE), 0);
    }
    ocpps::FirmwareRequest fw;
    // A negative date and a blank inside the location are both valid in a record.
    EXPECT_TRUE(ocpps::ParseFirmwareRecord("retrieveDate=-5\nretries=2\nretryInterval=60\nlocation=h/a b\n", &fw));
    EXPECT_EQ(fw.location, "h/a b");
    EXPECT_EQ(fw.retrieveDate, -5);
}

TEST_F(TransfersTest, LocationWithoutAPlainFileNameFailsWithoutADownload) {
    Curl(true);
    // Three retries are allowed, yet the failure is reported on the first pass: a location that
    // names no file is not tried again.
    Request("h/d/", 3, 0);
    Step();
    EXPECT_EQ(Calls(), 0);
    EXPECT_EQ(Notified(), 1);
    struct Case {
        const char* location;
        const char* name;
    } cases[] = {{"h/d/fw.bin", "fw.bin"}, {"fw.bin", "fw.bin"}, {"h/..", ""}, {"h/.", ""}, {"h/a\nb", ""}, {"", ""}};
    // The name is what follows the last slash, or the whole text without one. It comes out empty
    // for ".", ".." and a name with a newline in it.
    for (const Case& c : cases) EXPECT_EQ(ocpps::FirmwareFileName(c.location), c.name) << c.location;
}

// A curl that puts the -T file into the test's FTP folder, or fails.
class DiagnosticsTest : public TransfersTest {
protected:
    void Upload(bool serverUp) {
        const std::string script = bin + "/curl";
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << root.path() << "/curl.calls\n"
                              << (serverUp ? "while [ \"$1\" != -T ]; do shift; done\ncp \"$2\" " + root.path() + "/ftp/\n"
                                           : std::string("exit 7\n"));
        ::chmod(script.c_str(), 0755);
        // The folder must be there before the script runs, since cp fails on a target that ends in
        // a slash and does not exist.
        root.Make("/ftp");
    }
    void Secret(const char* text, mode_t mode) {
        const std::string path = root.Make("/Storage") + "/[OCPP15S]DiagSecret";
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }
    // This hides the firmware helper of the same name, as do Step and Notified below. Nothing has
    // to take the request: GetDiagMgmt finds it in the registers, due at once.
    void Request(const std::string& location) {
        map.set(cmd::DIAG_LOCATION, location);
        map.set(cmd::DIAG_FILE_NAME, "2025.12.11-05.48_SN1_OCPP15SDiag.zip");
        map.set(cmd::DIAG_START_TIME, static_cast<std::int32_t>(clock.WallSeconds()));
    }
    void Step() {
        ocpps::GetDiagMgmt(q);
        for (int i = 0; i < kChildWaits && q.diagPid > 0; ++i) {
            ::usleep(10000);
            ocpps::GetDiagMgmt(q);
        }
    }
    std::uint8_t Notified() {
        EXPECT_NE(bytes[445] & 0x40, 0);
        // ~0x40 is an int with its high bits set; the cast brings it back to the byte 0xBF, which
        // clears only the diagnostics bit.
        bytes[445] &= static_cast<std::uint8_t>(~0x40);
        return bytes[cmd::DIAG_STATUS.offset];
    }
};

TEST_F(DiagnosticsTest, LogsArePackedEncryptedAndUploaded) {
    Upload(true);
    // The file ends in a newline but the password given to unzip below has none, so the line end
    // must not become part of the secret.
    Secret("s3cret-of-the-station\n", 0600);
    std::ofstream(root.Make("/Storage/SystemLog") + "/[2025.12]SystemLog") << "line one\n";
    std::ofstream(root.Make("/Storage/Events") + "/[2025.12]SN1_Events.csv") << "event\n";
    std::ofstream(root.path() + "/Storage/DownloadConfiguration") << "conf\n";
    Request("127.0.0.1:2121/up");
    Step();
    EXPECT_EQ(Notified(), 0);  // Uploaded
    const std::string calls = platform::ReadTextFile(root.path() + "/curl.calls");
    // The location was given without a final slash and gets one, which makes curl keep the local
    // file's name on the server.
    EXPECT_NE(calls.find("-- ftp://127.0.0.1:2121/up/"), std::string::npos) << calls;
    EXPECT_EQ(map.get(cmd::DIAG_LOCATION), "");
    EXPECT_EQ(map.get(cmd::DIAG_FILE_NAME), "");
    EXPECT_FALSE(std::ifstream(root.path() + "/mnt/2025.12.11-05.48_SN1_OCPP15SDiag.zip").good());
    // Debian's unzip opens it with the secret and not without.
    const std::string archive = root.path() + "/ftp/2025.12.11-05.48_SN1_OCPP15SDiag.zip";
    const std::string out = root.path() + "/out";
    // The wrong password unpacks into a folder of its own, so nothing it leaves behind can satisfy
    // the content checks below.
    EXPECT_NE(std::system(("unzip -qq -P wrong -d " + out + "-bad '" + archive + "' 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("unzip -qq -P s3cret-of-the-station -d " + out + " '" + archive + "'").c_str()), 0);
    EXPECT_EQ(platform::ReadTextFile(out + "/Storage/SystemLog/[2025.12]SystemLog"), "line one\n");
    EXPECT_EQ(platform::ReadTextFile(out + "/Storage/Events/[2025.12]SN1_Events.csv"), "event\n");
    EXPECT_EQ(platform::ReadTextFile(out + "/Storage/DownloadConfiguration"), "conf\n");
}

TEST_F(DiagnosticsTest, FailuresAreReportedUploadFailed) {
    // A dead server costs one curl call. A secret file that others can read (0644) or an empty
    // secret ends the request before curl is started, even with the server up.
    struct Case {
        bool serverUp;
        const char* secret;
        mode_t mode;
        int curlCalls;
    } cases[] = {{false, "s", 0600, 1}, {true, "s", 0644, 0}, {true, "", 0600, 0}};
    for (const Case& c : cases) {
        std::filesystem::remove(root.path() + "/curl.calls");
        Upload(c.serverUp);
        Secret(c.secret, c.mode);
        Request("h/up/");
        Step();
        EXPECT_EQ(Notified(), 1) << c.secret << " " << c.mode;
        EXPECT_EQ(Calls(), c.curlCalls) << c.secret << " " << c.mode;
        // A failed request is cleared as well, so it is not taken up again on the next pass.
        EXPECT_EQ(map.get(cmd::DIAG_LOCATION), "");
    }
}

TEST_F(DiagnosticsTest, WaitsForTheStartTime) {
    Upload(true);
    Secret("s", 0600);
    Request("h/up");
    // This replaces the start time that Request has just set to now; 5 s ahead matches the 5000 ms
    // advanced below.
    map.set(cmd::DIAG_START_TIME, static_cast<std::int32_t>(clock.WallSeconds() + 5));
    Step();
    EXPECT_EQ(Calls(), 0);
    clock.Advance(5000);
    Step();
    EXPECT_EQ(Calls(), 1);
}

}  // namespace
