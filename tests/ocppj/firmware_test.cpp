#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "exchange.h"
#include "fake_transfer.h"
#include "firmware.h"
#include "messages.h"
#include "ocpp_time.h"
#include "testroot.h"

namespace {

using namespace ocppj;

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::strcpy(app->fwDownloadDir, "/mnt/fw/");
        std::strcpy(app->caCertPath, "/Storage/ca.pem");
    }
    std::unique_ptr<FirmwareUpdate> Make() {
        return std::make_unique<FirmwareUpdate>(
            *app, *x, [this](const std::string& t) { log.push_back(t); }, [this] { return busy; },
            [this](const std::vector<std::string>& argv) -> std::unique_ptr<Transfer> {
                argvs.push_back(argv);
                if (!startOk) return nullptr;
                downloads.push_back(std::make_shared<FakeDownload>());
                downloads.back()->state = outcome;
                return std::make_unique<FakeTransfer>(downloads.back());
            });
    }
    void Request(const char* location, std::int32_t retries, std::int32_t interval, std::int64_t retrieveAt) {
        UpdateFirmwareSlot& s = FirmwareSlot(*x);
        std::memset(&s, 0, sizeof s);
        std::strcpy(s.location, location);
        s.retries = retries;
        s.retryInterval = interval;
        std::strcpy(s.retrieveDate, EpochToUTC(retrieveAt).c_str());
        fw->UpdateFirmwareConf();
    }
    // One second of Tarnet; the notification is taken by Fennick at once.
    void Second() {
        fw->Helpers().Finish();  // a second is long enough for the folder's mount
        fw->FwUpdateMgmt();
        if (TestBit(*x, kBitFirmwareStatus)) {
            sent.push_back({FieldText(x->firmwareStatus.status), clock.MonotonicMs()});
            ClearBit(*x, kBitFirmwareStatus);
        }
        clock.Advance(1000);
    }
    std::vector<std::string> Statuses() const {
        std::vector<std::string> s;
        for (const auto& e : sent) s.push_back(e.first);
        return s;
    }

    TestRoot root;
    platform::TestClock clock{1800000000};
    platform::ScopedClock useClock{clock};
    platform::RecordingRunner runner;
    platform::ScopedRunner useRunner{runner};
    std::unique_ptr<fennick::FennickApp> app = std::make_unique<fennick::FennickApp>();
    std::unique_ptr<Exchange> x = std::make_unique<Exchange>();
    std::vector<std::string> log;
    std::vector<std::vector<std::string>> argvs;
    std::vector<std::shared_ptr<FakeDownload>> downloads;
    std::vector<std::pair<std::string, std::int64_t>> sent;
    Transfer::State outcome = Transfer::State::Succeeded;
    bool startOk = true;
    bool busy = false;
    std::unique_ptr<FirmwareUpdate> fw = Make();
};

TEST_F(FirmwareTest, EachStageIsReportedOnceInOrderAndTheUpdateEnds) {
    Request("https://fw.example/images/station-2.1.bin", 0, 30, 0);
    for (int s = 0; s < 5; ++s) Second();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Downloading", "Downloaded", "Installing"}));
    EXPECT_EQ(app->fwInstallState, 1);
    app->fwInstallState = 2;  // the station side installed it
    for (int s = 0; s < 5; ++s) Second();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Downloading", "Downloaded", "Installing", "Installed"}));
    EXPECT_FALSE(fw->Pending());
    EXPECT_EQ(app->fwInstallState, 0) << "the end of an update leaves no connector Unavailable";
    ASSERT_EQ(argvs.size(), 1u);
    const std::vector<std::string> want = {
        "curl", "-s", "-S", "-f", "--proto", "=http,https,ftp,ftps", "-o", root.path() + "/mnt/fw/station-2.1.bin",
        "--cacert", root.path() + "/Storage/ca.pem", "--", "https://fw.example/images/station-2.1.bin"};
    EXPECT_EQ(argvs[0], want);
    const std::vector<std::string> cmds = runner.Texts();
    EXPECT_EQ(cmds, (std::vector<std::string>{"mount -t tmpfs tmpfs /mnt/fw/", "umount /mnt/fw/"}));
}

TEST_F(FirmwareTest, FailedDownloadsAreRetriedRetryIntervalApart) {
    outcome = Transfer::State::Failed;
    Request("ftp://u:secret@fw.example/x.bin", 2, 30, 0);
    for (int s = 0; s < 120; ++s) Second();
    std::vector<std::int64_t> failedAt;
    for (const auto& [status, at] : sent)
        if (status == "DownloadFailed") failedAt.push_back(at);
    ASSERT_EQ(failedAt.size(), 3u);
    EXPECT_GE(failedAt[1] - failedAt[0], 30000);
    EXPECT_LE(failedAt[1] - failedAt[0], 32000);
    EXPECT_GE(failedAt[2] - failedAt[1], 30000);
    EXPECT_EQ(argvs.size(), 3u);
    EXPECT_FALSE(fw->Pending());
    const std::vector<std::string> statuses = Statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string("Installing")), 0);
    for (const std::string& line : log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(FirmwareTest, FutureRetrieveDateAndRunningTransactionWait) {
    Request("http://fw.example/a.bin", 0, 0, clock.WallSeconds() + 100);
    for (int s = 0; s < 99; ++s) Second();
    EXPECT_TRUE(sent.empty());
    busy = true;
    for (int s = 0; s < 50; ++s) Second();
    EXPECT_TRUE(sent.empty()) << "a running transaction holds it";
    busy = false;
    Second();
    EXPECT_EQ(Statuses(), std::vector<std::string>{"Downloading"});
}

TEST_F(FirmwareTest, StalledDownloadIsStoppedAfterSixtySecondsWithoutGrowth) {
    outcome = Transfer::State::Running;
    Request("http://fw.example/a.bin", 0, 0, 0);
    Second();
    std::filesystem::create_directories(root.path() + "/mnt/fw");
    std::ofstream(root.path() + "/mnt/fw/a.bin") << "12345";
    for (int s = 0; s < 59; ++s) Second();
    EXPECT_EQ(Statuses(), std::vector<std::string>{"Downloading"});
    EXPECT_FALSE(downloads[0]->stopped);
    for (int s = 0; s < 3; ++s) Second();
    EXPECT_TRUE(downloads[0]->stopped);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Downloading", "DownloadFailed"}));
}

// A mount of the download folder that hangs holds the download, not the pass.
TEST_F(FirmwareTest, AHangingMountHoldsTheDownloadNotThePass) {
    HangingRunner hanging;
    {
        platform::ScopedRunner scoped(hanging);
        Request("http://fw.example/a.bin", 0, 0, 0);
        for (int s = 0; s < 5; ++s) {
            fw->FwUpdateMgmt();  // returns: the mount runs beside it
            ClearBit(*x, kBitFirmwareStatus);
            clock.Advance(1000);
        }
        for (int i = 0; i < 1000 && hanging.Count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(hanging.Count(), 1u);
        EXPECT_TRUE(argvs.empty()) << "no download before the folder is mounted";
        hanging.Release();
        fw->Helpers().Finish();
    }
    Second();
    EXPECT_EQ(argvs.size(), 1u);
}

TEST_F(FirmwareTest, NoAnswerFromTheStationGivesInstallationFailed) {
    Request("http://fw.example/a.bin", 0, 0, 0);
    for (int s = 0; s < 4; ++s) Second();  // mount, download, downloaded, installing
    ASSERT_EQ(app->fwInstallState, 1);
    for (int s = 0; s < 7198; ++s) Second();
    EXPECT_EQ(Statuses().back(), "Installing");
    for (int s = 0; s < 3; ++s) Second();
    EXPECT_EQ(Statuses().back(), "InstallationFailed");
    for (int s = 0; s < 2; ++s) Second();
    EXPECT_EQ(app->fwInstallState, 0);
    EXPECT_FALSE(fw->Pending());
}

TEST(FirmwareNames, ImageNameAndMaskedLocation) {
    struct Case { const char* location; const char* name; };
    for (const Case c : {Case{"https://h/p/fw-1.2_b.bin", "fw-1.2_b.bin"}, Case{"https://h/p/", "firmware.bin"},
                         Case{"https://h/p/..", "firmware.bin"}, Case{"https://h/p/.", "firmware.bin"},
                         Case{"https://h/a$(reboot);x.bin?tok=1", "arebootx.bin"}, Case{"ftp://h/x y`.img", "xy.img"}}) {
        EXPECT_EQ(ImageNameFromLocation(c.location), c.name) << c.location;
    }
    EXPECT_EQ(MaskLocation("ftp://user:pa:ss@host/dir/f"), "ftp://user:****@host/dir/f");
    EXPECT_EQ(MaskLocation("https://host:8443/a@b"), "https://host:8443/a@b");
    EXPECT_EQ(MaskLocation("ftp://user@host/f"), "ftp://user@host/f");
}

TEST(FirmwareCommand, UpdateFirmwareIsCheckedIntoItsSlot) {
    auto x = std::make_unique<Exchange>();
    using nlohmann::json;
    struct Case { const char* payload; const char* error; };
    for (const Case c : {Case{R"({"location":"https://h/f.bin","retrieveDate":"2027-01-01T00:00:00Z","retries":2,"retryInterval":30})", ""},
                         Case{R"({"location":"https://h/f.bin"})", "OccurenceConstraintViolation"},
                         Case{R"({"location":5,"retrieveDate":"2027-01-01T00:00:00Z"})", "TypeConstraintViolation"},
                         Case{R"({"location":"https://h/f.bin","retrieveDate":"2027-01-01T00:00:00Z","retries":-1})", "PropertyConstraintViolation"},
                         Case{R"({"location":"https://h/f.bin","retrieveDate":"2027-01-01T00:00:00Z","retries":"2"})", "TypeConstraintViolation"}}) {
        const CommandCheck r = StoreCommand("UpdateFirmware", json::parse(c.payload), *x);
        EXPECT_EQ(r.errorCode, c.error) << c.payload;
    }
    StoreCommand("UpdateFirmware", json::parse(R"({"location":"https://h/f.bin","retrieveDate":"2027-01-01T00:00:00Z","retries":2,"retryInterval":30})"), *x);
    EXPECT_STREQ(FirmwareSlot(*x).location, "https://h/f.bin");
    EXPECT_EQ(FirmwareSlot(*x).retries, 2);
    EXPECT_EQ(FirmwareSlot(*x).retryInterval, 30);
    EXPECT_STREQ(FirmwareSlot(*x).retrieveDate, "2027-01-01T00:00:00Z");
}

}  // namespace
