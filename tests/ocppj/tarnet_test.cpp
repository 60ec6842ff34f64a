/*
 * Runs a Tarnet against a simulated station and checks what it leaves in the two areas it shares
 * with the rest of the program, the app image and the segment `x`. A test first prepares files and
 * fields, then calls Init, which restores connectors from the files and starts the transport.
 * After that it either steps whole passes with Run or calls one handler directly to see its effect
 * alone. Answers, request flags and bits are read back from the same shared fields.
 */
#include "tarnet.h"

#include <gtest/gtest.h>

#include "instance_lock.h"
#include "ocppj_rig.h"
#include "reset.h"

using namespace ocppj;

namespace {

struct TarnetRig : OcppjRig {
    void Init() { ASSERT_TRUE(tarnet.Init(*app, *x)); }
    void Run(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            // The clock moves before the pass, so Run(n) makes its last pass exactly n seconds
            // after the call.
            clock.Advance(1000);
            tarnet.Pass();
        }
    }
    Tarnet tarnet;
};

}  // namespace

// What the station has not taken yet stays across a restart: the answer to
// its card (a run killed right after giving it left it unread) and each
// connector's requests.
TEST(Tarnet, StartClearsItsRunAreaButWhatTheStationHasNotTakenAndRestoresConnectorsFromFiles) {
    TarnetRig rig;
    // Fills everything from ctrlVersion to the end of the image with a nonzero pattern, so a
    // cleared field can be told from one left alone. The individual values are set after it
    // because the fill would overwrite those in its range.
    std::memset(rig.app->ctrlVersion, 0x5A, sizeof(fennick::FennickApp) - offsetof(fennick::FennickApp, ctrlVersion));
    rig.app->authResult = 2;
    fennick::ConnectorRec(*rig.app, 2).stopChargingReq = 1;
    fennick::ConnectorRec(*rig.app, 2).remoteStartFlag = 1;
    fennick::ConnectorRec(*rig.app, 2).unlockReq = 1;
    rig.app->statusRingWriteIndex = 17;
    WriteValueFile("/Storage/Tarnet/Cnntr2/", "StartTime", "1709288400");
    WriteValueFile("/Storage/Tarnet/Cnntr2/", "IdTag", "ABC123");
    WriteValueFile("/Storage/Tarnet/Cnntr2/", "PIdTag", "PARENT1");
    WriteValueFile("/Storage/Tarnet/Cnntr2/", "StsAvail", "1");
    // The ids a close cut short left behind belong to no transaction.
    WriteValueFile("/Storage/Tarnet/Cnntr1/", "StartTime", "0");
    WriteValueFile("/Storage/Tarnet/Cnntr1/", "IdTag", "OLD1");
    rig.Init();
    EXPECT_STREQ(rig.app->ctrlVersion, "02.09.00.09");
    EXPECT_EQ(rig.app->backendOnline, 0);
    EXPECT_EQ(rig.app->hardResetReq, 0);
    EXPECT_EQ(rig.app->statusRingWriteIndex, 17);  // below the run area: kept
    for (int c = 1; c <= 2; ++c) {
        EXPECT_EQ(fennick::ConnectorRec(*rig.app, c).currentLimitA, -1.0f);
        EXPECT_EQ(fennick::ConnectorRec(*rig.app, c).powerLimitW, -1.0f);
        // Holds for connector 2 as well: its StartTime was restored, but Init alone does not mark
        // it as running.
        EXPECT_EQ(fennick::ConnectorRec(*rig.app, c).txnRunning, 0);
    }
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 1).idTag[0], '\0');
    EXPECT_STREQ(fennick::ConnectorRec(*rig.app, 2).idTag, "ABC123");
    EXPECT_STREQ(fennick::ConnectorRec(*rig.app, 2).parentIdTag, "PARENT1");
    // The file's "1" comes back as unavailable, despite the name StsAvail.
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 2).unavailable, 1);
    // The fill would read as a huge float and an initialised limit as -1, so 0 shows a record that
    // was cleared and then given no defaults.
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 3).currentLimitA, 0.0f);  // beyond NumberOfConnectors
    EXPECT_EQ(rig.app->authResult, 2);
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 2).stopChargingReq, 1);
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 2).remoteStartFlag, 1);
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 2).unlockReq, 1);
    // Still the fill byte: the request is carried over as it was, not rebuilt as 0 or 1.
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 1).stopChargingReq, 0x5A);
    EXPECT_EQ(rig.app->clockSetFlag, 0);
    EXPECT_EQ(fennick::ConnectorRec(*rig.app, 1).status, 0);
}

TEST(Tarnet, AcceptedBootSetsTheHeartbeatIntervalAndPacesTheHeartbeat) {
    TarnetRig rig;
    rig.app->configValues.HeartbeatInterval = 60;
    rig.Init();
    SetBit(*rig.x, kBitHeartbeat);
    rig.Run(100);  // not accepted yet: the bit is Fennick's, nothing is paced
    // Lowered by hand so that the bit seen later can only come from Tarnet's own pacing.
    ClearBit(*rig.x, kBitHeartbeat);
    std::strcpy(rig.x->boot.status, "Accepted");
    rig.x->boot.interval = 300;
    rig.x->bootAccepted = 1;
    rig.Run(1);
    EXPECT_EQ(rig.x->bootAccepted, 0);
    EXPECT_EQ(rig.tarnet.Config().Value("HeartbeatInterval"), "300");
    EXPECT_EQ(rig.app->configValues.HeartbeatInterval, 300);
    EXPECT_EQ(rig.app->configChangedFlag, 1);
    // The interval counts from the pass that took the acceptance: 299 passes later nothing is due,
    // and the 300th raises the bit.
    rig.Run(299);
    EXPECT_FALSE(TestBit(*rig.x, kBitHeartbeat));
    rig.Run(1);
    EXPECT_TRUE(TestBit(*rig.x, kBitHeartbeat));
    rig.Run(400);  // the bit still up: no second request, the timer waits
    ClearBit(*rig.x, kBitHeartbeat);
    // The interval ran out while the bit was up, so one pass is enough; no new 300 seconds begin
    // when it is cleared.
    rig.Run(1);
    EXPECT_TRUE(TestBit(*rig.x, kBitHeartbeat));
}

TEST(Tarnet, ConfigurationCommandsAreAnsweredOneBitPerByteAndSynced) {
    TarnetRig rig;
    rig.Init();
    std::strcpy(rig.x->changeConfiguration.key, "HeartbeatInterval");
    std::strcpy(rig.x->changeConfiguration.value, "45");
    // Same key as the change, so the "45" read back proves the change was served first.
    std::strcpy(rig.x->getConfiguration.key[0], "HeartbeatInterval");
    SetBit(*rig.x, CommandBit(kCmdChangeConfiguration));
    SetBit(*rig.x, CommandBit(kCmdGetConfiguration));
    SetBit(*rig.x, kBitHeartbeat);  // byte 3 request bits are not commands
    rig.tarnet.ConfCommandHandling();
    EXPECT_STREQ(rig.x->changeConfiguration.status, "Accepted");
    EXPECT_EQ(rig.app->configValues.HeartbeatInterval, 45);
    EXPECT_EQ(rig.app->configChangedFlag, 1);
    EXPECT_TRUE(TestBit(*rig.x, CommandBit(kCmdGetConfiguration)));  // same byte: next pass
    rig.tarnet.ConfCommandHandling();
    EXPECT_FALSE(TestBit(*rig.x, CommandBit(kCmdGetConfiguration)));
    EXPECT_STREQ(rig.x->getConfiguration.configurationKey[0].value, "45");
    EXPECT_TRUE(TestBit(*rig.x, kBitHeartbeat));
}

TEST(Tarnet, AcceptedResetWaitsForTransactionsThenRaisesItsRequest) {
    TarnetRig rig;
    // A nonzero StartTime gives connector 1 an open transaction, which holds the reset back.
    WriteValueFile("/Storage/Tarnet/Cnntr1/", "StartTime", "1709288000");
    rig.Init();
    char* base = reinterpret_cast<char*>(rig.x.get());
    std::strcpy(base + 44312, "Hard");
    std::strcpy(base + 44320, "Accepted");
    // Called without the transaction handling that would close the charge, so the request must
    // stay down.
    rig.tarnet.ResetMgmt();
    EXPECT_EQ(rig.app->hardResetReq, 0);

    TarnetRig idle;
    idle.Init();
    base = reinterpret_cast<char*>(idle.x.get());
    std::strcpy(base + 44312, "Soft");
    std::strcpy(base + 44320, "Accepted");
    idle.tarnet.ResetMgmt();
    // The value is 1 when no transaction had to be stopped; a reset that closes one raises 2, as
    // tarnet_txn_test.cpp checks.
    EXPECT_EQ(idle.app->softResetReq, 1);
    EXPECT_EQ(idle.app->hardResetReq, 0);
    // The type is emptied once the request is raised, so a later pass does not find the same reset
    // again.
    EXPECT_EQ(base[44312], '\0');
}

TEST(Tarnet, ResetIsAcceptedForItsTwoTypesOnlyAndThenRequested) {
    struct Case {
        const char* type;
        const char* status;
        std::uint8_t hard, soft;
    } cases[] = {
        {"Hard", "Accepted", 1, 0},
        {"Soft", "Accepted", 0, 1},
        {"hard", "Rejected", 0, 0},
        {"", "Rejected", 0, 0},
    };
    // The match is case-sensitive: "hard" is rejected just like an empty type. Each case gets its
    // own rig, so a request raised by one cannot show up in the next.
    for (const Case& c : cases) {
        TarnetRig rig;
        rig.Init();
        std::strcpy(ResetSlotOf(*rig.x).type, c.type);
        SetBit(*rig.x, CommandBit(kCmdReset));
        // With no transaction open, a single pass both answers the command and raises the request.
        rig.Run(1);
        EXPECT_FALSE(TestBit(*rig.x, CommandBit(kCmdReset))) << c.type;
        EXPECT_STREQ(ResetSlotOf(*rig.x).status, c.status) << c.type;
        EXPECT_EQ(rig.app->hardResetReq, c.hard) << c.type;
        EXPECT_EQ(rig.app->softResetReq, c.soft) << c.type;
    }
}

TEST(Tarnet, TransportIsStartedAtOnceAndCheckedAgainEverySixtySeconds) {
    TarnetRig rig;
    rig.Init();
    // Init itself issues the first start, before any pass. The assertion also guards the
    // commands[0] access that follows.
    ASSERT_EQ(rig.runner.Texts(), std::vector<std::string>{"/root/Fennick &"});
    EXPECT_TRUE(rig.runner.commands[0].background);
    rig.Run(59);
    EXPECT_EQ(rig.runner.commands.size(), 1u);
    rig.Run(1);
    EXPECT_EQ(rig.runner.commands.size(), 2u);  // not running here: started again
    // While the transport holds its lock it is left alone.
    ASSERT_TRUE(platform::HoldInstanceLock("Fennick"));
    // Long enough to cross the next sixty-second check, which must now find the lock held and
    // start nothing.
    rig.Run(61);
    EXPECT_EQ(rig.runner.commands.size(), 2u);
}
