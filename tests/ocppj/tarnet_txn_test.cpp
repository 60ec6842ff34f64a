#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "txn_rig.h"

using namespace ocppj;

namespace {

using Calls = std::vector<std::string>;

TEST(TarnetTxn, AChargeStartsOnlineAndTheStartingCardStopsItWithoutAsking) {
    TxnRig rig;
    rig.Init();
    fennick::MeterBlock(*rig.app, 1).energyImportRegister = 1234;
    const std::string t0 = EpochToUTC(rig.clock.WallSeconds() + 3);
    rig.Begin(1);
    EXPECT_EQ(rig.calls, (Calls{"Start 1 ABC123 1234 " + t0}));
    EXPECT_EQ(rig.File("Cnntr1/TxnID"), "77\n");
    EXPECT_EQ(rig.File("Cnntr1/StartTime"), std::to_string(*UtcToEpoch(t0)) + "\n");
    EXPECT_EQ(rig.File("Cnntr1/IdTag"), "ABC123\n");
    EXPECT_TRUE(rig.Exists("Cnntr1/PIdTag"));
    rig.Pass();
    EXPECT_EQ(rig.Rec(1).txnRunning, 1);
    EXPECT_EQ(rig.Rec(2).txnRunning, 0);

    // The same card, in other letters: accepted without an Authorize.
    fennick::MeterBlock(*rig.app, 1).energyImportRegister = 5678;
    EXPECT_EQ(rig.Ask("abc123", 1, 1, 1), 2);
    EXPECT_EQ(rig.calls, (Calls{"Start 1 ABC123 1234 " + t0, "Stop 77 abc123 5678 EVDisconnected"}));
    EXPECT_EQ(rig.File("Cnntr1/TxnID"), "0\n");
    EXPECT_EQ(rig.File("Cnntr1/StartTime"), "0\n");
    EXPECT_FALSE(rig.Exists("Cnntr1/IdTag"));
    EXPECT_FALSE(rig.Exists("Cnntr1/PIdTag"));
    EXPECT_STREQ(rig.Rec(1).idTag, "");
    EXPECT_EQ(rig.Rec(1).stopChargingReq, 0);
    EXPECT_EQ(rig.Rec(1).unlockReq, 1);
    EXPECT_EQ(rig.Rec(1).txnRunning, 0);
    EXPECT_EQ(rig.tarnet.Runtime(1).txnStartTime, 0);
}

TEST(TarnetTxn, EveryStopConditionClosesWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(TxnRig&)> cause;
        const char* reason;
        std::uint8_t stopChargingReq, unlockReq;
    };
    auto putAt = [](TxnRig& r, std::size_t off, const char* text) {
        std::strcpy(reinterpret_cast<char*>(r.x.get()) + off, text);
    };
    const Case cases[] = {
        {"remote stop", [](TxnRig& r) { r.tarnet.Runtime(1).remoteStopReq = 1; }, "Remote", 1, 1},
        {"hard reset",
         [&](TxnRig& r) { putAt(r, 44312, "Hard"), putAt(r, 44320, "Accepted"); }, "HardReset", 1, 1},
        {"soft reset",
         [&](TxnRig& r) { putAt(r, 44312, "Soft"), putAt(r, 44320, "Accepted"); }, "SoftReset", 1, 1},
        {"unlock of this connector",
         [&](TxnRig& r) {
             const std::int32_t one = 1;
             std::memcpy(reinterpret_cast<char*>(r.x.get()) + 53432, &one, 4);
             putAt(r, 53436, "Unlocked");
         },
         "UnlockCommand", 1, 1},
        {"charging to available", [](TxnRig& r) { r.Status(1, fennick::kStsAvailable), r.Pass(); }, "PowerLoss", 0, 1},
        {"charging to preparing", [](TxnRig& r) { r.Status(1, fennick::kStsPreparing), r.Pass(); }, "PowerLoss", 0, 1},
        // The whole ring is taken in one pass: an end followed at once by
        // another status still ends the transaction.
        {"available then charging in one pass",
         [](TxnRig& r) { r.Status(1, fennick::kStsAvailable), r.Status(1, fennick::kStsCharging), r.Pass(); },
         "PowerLoss", 0, 1},
        {"finishing then charging",
         [](TxnRig& r) { r.Status(1, fennick::kStsFinishing), r.Status(2, fennick::kStsCharging); }, "Other", 1, 1},
        {"finishing then suspended by the station",
         [](TxnRig& r) {
             r.Status(1, fennick::kStsFinishing), r.Status(1, fennick::kStsSuspendedEVSE);
             r.Status(2, fennick::kStsCharging);
         },
         "Other", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxnRig rig;
        rig.Init();
        rig.Begin(1);
        rig.Pass();
        ASSERT_EQ(rig.Rec(1).txnRunning, 1);
        c.cause(rig);
        rig.Pass();
        ASSERT_EQ(rig.calls.size(), 2u);
        EXPECT_EQ(rig.calls[1].substr(rig.calls[1].rfind(' ') + 1), c.reason);
        EXPECT_EQ(rig.calls[1].substr(0, 8), "Stop 77 ");
        EXPECT_EQ(rig.Rec(1).stopChargingReq, c.stopChargingReq);
        EXPECT_EQ(rig.Rec(1).unlockReq, c.unlockReq);
        EXPECT_EQ(rig.tarnet.Runtime(1).txnStartTime, 0);
        // The cause is taken once: nothing more closes or starts.
        rig.Passes(3);
        EXPECT_EQ(rig.calls.size(), 2u);
    }
}

TEST(TarnetTxn, AResetMarksItsRequestAsStoppingTransactions) {
    TxnRig rig;
    rig.Init();
    rig.Begin(1);
    std::strcpy(reinterpret_cast<char*>(rig.x.get()) + 44312, "Hard");
    std::strcpy(reinterpret_cast<char*>(rig.x.get()) + 44320, "Accepted");
    rig.Pass();
    EXPECT_EQ(rig.app->hardResetReq, 2);
    EXPECT_EQ(rig.app->softResetReq, 0);
}

TEST(TarnetTxn, AnInvalidIdEndsTheTransactionDeAuthorizedWithoutUnlock) {
    TxnRig rig;
    rig.startStatus = "Invalid";
    rig.Init();
    rig.Begin(1, "BAD1");
    // The transaction is open with the id given, and the next pass closes it.
    EXPECT_EQ(rig.tarnet.Runtime(1).transactionId, 77);
    rig.Pass();
    ASSERT_EQ(rig.calls.size(), 2u);
    EXPECT_EQ(rig.calls[1], "Stop 77 BAD1 0 DeAuthorized");
    EXPECT_EQ(rig.Rec(1).unlockReq, 0);
    EXPECT_EQ(rig.Rec(1).stopChargingReq, 1);
    EXPECT_EQ(rig.tarnet.Cache().Check("BAD1", nullptr), kCacheRefused);
}

TEST(TarnetTxn, TheEndOfChargePatternIsReadAcrossTheRingsWrap) {
    struct Case {
        std::uint8_t s254, s255, s0;
        bool stops;
    };
    const Case cases[] = {
        {fennick::kStsFinishing, fennick::kStsSuspendedEVSE, fennick::kStsCharging, true},
        {fennick::kStsCharging, fennick::kStsFinishing, fennick::kStsCharging, true},
        {fennick::kStsCharging, fennick::kStsSuspendedEVSE, fennick::kStsFinishing, false},
        {fennick::kStsFinishing, fennick::kStsCharging, fennick::kStsSuspendedEVSE, false},
    };
    for (const Case& c : cases) {
        TxnRig rig;
        rig.Init();
        rig.Begin(1);
        ASSERT_EQ(rig.calls.size(), 1u);
        rig.app->statusRing[254].status = c.s254;
        rig.app->statusRing[255].status = c.s255;
        rig.app->statusRing[0].status = c.s0;
        rig.app->statusRing[1].status = fennick::kStsFinishing;  // slot W itself is not looked at
        fennick::PublishRingWriteIndex(*rig.app, 1);
        rig.tarnet.TransactionMgmt();
        rig.tarnet.TxnMsgQueueBufMgmt();
        rig.Transport();
        EXPECT_EQ(rig.calls.size(), c.stops ? 2u : 1u) << int(c.s254) << int(c.s255) << int(c.s0);
    }
}

TEST(TarnetTxn, ARestartResumesTheStartedTransaction) {
    TxnRig rig;
    rig.Init();
    PutText(rig.Rec(1).parentIdTag, "PARENT1");
    rig.Begin(1);
    const std::int32_t started = rig.tarnet.Runtime(1).txnStartTime;

    // A new Tarnet on a fresh segment image: the files give the transaction back.
    std::memset(rig.app->connectorRecords, 0, sizeof rig.app->connectorRecords);
    Tarnet again;
    ASSERT_TRUE(again.Init(*rig.app, *rig.x));
    EXPECT_EQ(again.Runtime(1).transactionId, 77);
    EXPECT_EQ(again.Runtime(1).txnStartTime, started);
    EXPECT_STREQ(rig.Rec(1).idTag, "ABC123");
    EXPECT_STREQ(rig.Rec(1).parentIdTag, "PARENT1");
    // The ring still holds the Preparing from before the charge: only the
    // latest record, Charging, counts, and nothing closes.
    EXPECT_EQ(rig.Rec(1).status, fennick::kStsCharging);
    rig.Online();
    for (int i = 0; i < 3; ++i) {
        rig.clock.Advance(1000);
        again.CheckBackendCnnt();
        again.TransactionMgmt();
        again.StatusNotifMgmt();
        ClearBit(*rig.x, kBitStatusNotification);
        again.TxnMsgQueueBufMgmt();
        rig.Transport();
    }
    EXPECT_EQ(rig.Rec(1).txnRunning, 1);
    EXPECT_EQ(rig.calls.size(), 1u);
    EXPECT_EQ(rig.File("TxnMsgQueue"), "");
}

TEST(TarnetTxn, OfflineStartsAndStopsGoToTheQueueInTheirLines) {
    TxnRig rig;
    rig.Init();
    rig.Offline();
    fennick::MeterBlock(*rig.app, 2).energyImportRegister = 1234;
    rig.Begin(2);
    const std::string started = std::to_string(rig.tarnet.Runtime(2).txnStartTime);
    fennick::MeterBlock(*rig.app, 2).energyImportRegister = 1300;
    EXPECT_EQ(rig.Ask("ABC123", 2, 1, 3), 2);
    const std::string stopped = rig.Epoch();
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(rig.File("TxnMsgQueue"), "1:2:\"ABC123\":1234:0:" + started + "\n2:2:\"ABC123\":1300:" + stopped +
                                           ":0:3\n");

    // Back online with the queue not empty: a new start still queues, behind.
    rig.withReplay = false;
    rig.Online();
    rig.Begin(1, "NEXT");
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(rig.File("TxnMsgQueue").substr(rig.File("TxnMsgQueue").rfind("1:1:")), "1:1:\"NEXT\":0:0:" +
                                                                                        std::to_string(rig.tarnet.Runtime(1).txnStartTime) + "\n");
}

// Energy that flows between the card's acceptance and the pass that sees
// the charging (a slow pass) belongs to the transaction: it starts at the
// register of the authorization, which went to the store before the station
// was told to energise.
TEST(TarnetTxn, AStartCountsTheEnergyFromTheCardsAcceptance) {
    TxnRig rig;
    rig.app->configValues.LocalAuthorizeOffline = 1;
    rig.app->configValues.AllowOfflineTxForUnknownId = 1;
    rig.Init();
    rig.Offline();
    fennick::MeterBlock(*rig.app, 2).energyImportRegister = 1000;
    ASSERT_EQ(rig.Ask("ABC123", 2, 0), 2);
    EXPECT_EQ(rig.File("Cnntr2/AuthTime"), rig.Epoch() + ":1000\n");
    fennick::MeterBlock(*rig.app, 2).energyImportRegister = 1040;
    rig.Status(2, fennick::kStsCharging);
    rig.Passes(2);
    EXPECT_EQ(rig.File("TxnMsgQueue"),
              "1:2:\"ABC123\":1000:0:" + std::to_string(rig.tarnet.Runtime(2).txnStartTime) + "\n");
}

// The ring is read once a pass, so a card can be accepted in the pass that
// takes the Available of the charge before it: the last driver unplugged as
// this one plugged in. That record is history to the card; an Available
// written after the card (the driver left without charging) ends it.
// Online the card is granted a pass later, once the central system has
// answered: an Available written meanwhile (the driver left while it
// decided) is after the card and ends the grant.
TEST(TarnetTxn, AnAvailableEndsOnlyAnAuthorizationGivenBeforeIt) {
    for (const bool online : {false, true})
    for (const bool afterCard : {false, true}) {
        SCOPED_TRACE(std::string(online ? "online, " : "offline, ") +
                     (afterCard ? "Available after the card" : "Available before the card, taken with it"));
        TxnRig rig;
        rig.app->configValues.LocalAuthorizeOffline = 1;
        rig.app->configValues.AllowOfflineTxForUnknownId = 1;
        rig.Init();
        if (!online) rig.Offline();
        rig.Status(2, fennick::kStsFinishing);
        rig.Pass();
        rig.Status(2, fennick::kStsAvailable);
        if (!afterCard) rig.Status(2, fennick::kStsPreparing);
        ASSERT_EQ(rig.Ask("ABC123", 2, 0), online ? 1 : 2);
        if (afterCard) rig.Status(2, fennick::kStsAvailable);
        if (afterCard || online) rig.Pass();
        EXPECT_EQ(rig.app->authResult, 2);
        EXPECT_STREQ(rig.Rec(2).idTag, afterCard ? "" : "ABC123");
        EXPECT_EQ(rig.Exists("Cnntr2/AuthTime"), !afterCard);
        rig.Status(2, fennick::kStsSuspendedEV);
        rig.Passes(2);
        EXPECT_EQ(rig.tarnet.Runtime(2).txnStartTime != 0, !afterCard);
        if (!online) {
            EXPECT_EQ(rig.File("TxnMsgQueue"),
                      afterCard ? "" : "1:2:\"ABC123\":0:0:" + std::to_string(rig.tarnet.Runtime(2).txnStartTime) + "\n");
        }
    }
}

TEST(TarnetTxn, AStartRefusedByAnErrorOrALostLinkIsQueuedNotLost) {
    for (const bool lost : {false, true}) {
        TxnRig rig;
        rig.Init();
        if (lost) rig.dropLink = true;
        else rig.callError = 3;
        rig.Begin(1);
        EXPECT_NE(rig.LogText().find(lost ? "[Info][CheckUploadResult] Backend disconnect"
                                          : "[Info][CheckUploadResult] Comm Error:3"),
                  std::string::npos);
        EXPECT_EQ(rig.File("TxnMsgQueue"), "1:1:\"ABC123\":0:0:" + std::to_string(rig.tarnet.Runtime(1).txnStartTime) + "\n");
        EXPECT_FALSE(TestBit(*rig.x, kBitStartTransaction));
        EXPECT_EQ(rig.tarnet.Runtime(1).transactionId, 0);
    }
}

TEST(TarnetTxn, AStartForAnyConnectorClearsEveryConnectorAtTheClose) {
    TxnRig rig;
    rig.app->configValues.LocalAuthorizeOffline = 1;
    rig.app->configValues.OfflinePolicy = 1;
    rig.Init();
    rig.Offline();
    EXPECT_EQ(rig.Ask("ANY1", 0, 0), 2);
    EXPECT_STREQ(rig.Rec(1).idTag, "ANY1");
    EXPECT_STREQ(rig.Rec(2).idTag, "ANY1");
    rig.Status(1, fennick::kStsCharging);
    rig.Passes(2);
    ASSERT_NE(rig.tarnet.Runtime(1).txnStartTime, 0);
    EXPECT_EQ(rig.Ask("ANY1", 1, 1), 2);
    EXPECT_STREQ(rig.Rec(1).idTag, "");
    EXPECT_STREQ(rig.Rec(2).idTag, "");
}

// A store that takes no write: the charge's messages go out all the same,
// once each and in order, from memory; the failure is one log line and the
// charge point's alarm, and the line that says the store works again counts
// the writes that failed.
TEST(TarnetTxn, AFailedStoreStillSendsEveryMessageOnceAndSaysItOnce) {
    TxnRig rig;
    rig.Init();
    rig.StoreFails(true);
    bool alarmed = false;
    auto pass = [&] {
        rig.Pass();
        const fennick::CpStatus& s = rig.x->statusNotification;
        if (s.connectorId == 0 && s.errorCode == fennick::kErrOtherError &&
            std::string(s.info) == kStoreAlarmInfo)
            alarmed = true;
    };
    ocppj::PutText(rig.Rec(1).idTag, "ABC123");
    rig.Status(1, fennick::kStsCharging);
    for (int i = 0; i < 4; ++i) pass();
    EXPECT_EQ(rig.Ask("ABC123", 1, 1, 3), 2);
    for (int i = 0; i < 4; ++i) pass();
    ASSERT_EQ(rig.calls.size(), 2u);
    EXPECT_EQ(rig.calls[0].rfind("Start 1 ABC123", 0), 0u) << rig.calls[0];
    EXPECT_EQ(rig.calls[1].rfind("Stop 77 ", 0), 0u) << rig.calls[1];
    EXPECT_TRUE(alarmed);
    const std::string log = rig.LogText();
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[PushTxnMsg2QueueBuf] write failed"), 1u) << log;
    EXPECT_TRUE(rig.tarnet.Queue().Empty());

    // The store back: the next charge's start is written, the alarm cleared.
    rig.StoreFails(false);
    rig.calls.clear();
    rig.Begin(2);
    EXPECT_EQ(rig.calls.size(), 1u);
    EXPECT_NE(rig.LogText().find("[PushTxnMsg2QueueBuf] store written again, "),
              std::string::npos)
        << rig.LogText();
    rig.Pass();
    EXPECT_EQ(rig.x->statusNotification.errorCode, fennick::kErrNoError);
}

// `n` passes; `last` follows the charge point's status (connector 0) as the
// central system last had it: its alarm's info, "no error" or "none".
// `sent`, when given, gets each such status as it goes.
void PassesWatchingAlarm(TxnRig& rig, int n, std::string* last, std::vector<std::string>* sent = nullptr) {
    for (int i = 0; i < n; ++i) {
        if (sent) rig.x->statusNotification.timestamp[0] = '\0';  // a status sent in this pass is a new one
        rig.Pass();
        const fennick::CpStatus& s = rig.x->statusNotification;
        if (s.connectorId != 0 || s.timestamp[0] == '\0') continue;
        *last = s.errorCode == fennick::kErrOtherError ? std::string(s.info) : "no error";
        if (sent) sent->push_back(*last);
    }
}

// The alarm of a store that failed outlives the run that raised it: a
// restart while the store still fails keeps it, one after the store came
// back writes what was left and clears it at once.
TEST(TarnetTxn, AStoreAlarmIsClearedByTheRestartThatWritesWhatWasLeft) {
    TxnRig rig;
    rig.Init();
    rig.StoreFails(true);
    std::string last = "none";
    auto passes = [&](int n) { PassesWatchingAlarm(rig, n, &last); };
    auto restart = [&] {
        rig.tarnet = ocppj::Tarnet();
        ASSERT_TRUE(rig.tarnet.Init(*rig.app, *rig.x));
        passes(4);
    };
    rig.Begin(1);
    passes(4);
    ASSERT_EQ(last, kStoreAlarmInfo);
    restart();
    EXPECT_EQ(last, kStoreAlarmInfo);
    rig.StoreFails(false);
    restart();
    EXPECT_EQ(last, "no error");
    EXPECT_NE(rig.LogText().find("[PushTxnMsg2QueueBuf] store written again, "), std::string::npos) << rig.LogText();
    EXPECT_NE(rig.File("Cnntr1/StartTime"), "");
}

// A central system that holds the answer to a start on a link that holds
// (Fennick's overdue mark): the charge point's alarm says so while it lasts;
// a card asked before the mark (its Authorize waiting behind the start) and
// one asked after it are decided at once by the offline rules, no Authorize
// left waiting; the store's alarm ending meanwhile leaves the answer's
// standing; the answer clears it.
TEST(TarnetTxn, AnOverdueAnswerIsAlarmedAndCardsAreDecidedAsOffline) {
    struct Case {
        const char* name;
        std::uint8_t unknownOk;
        const char* card;
        int result;
    } cases[] = {
        {"unknown card allowed offline", 1, "NOBODY", 2},
        {"unknown card refused offline", 0, "NOBODY", 3},
        {"cached card", 0, "GOOD", 2},
        {"blocked card", 1, "BLOCKED", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxnRig rig;
        rig.app->configValues.LocalAuthorizeOffline = 1;
        rig.app->configValues.AllowOfflineTxForUnknownId = c.unknownOk;
        rig.Init();
        rig.tarnet.Cache().Update("GOOD", "", "", 0);
        rig.tarnet.Cache().Update("BLOCKED", "", "", 1);
        std::string last = "none";
        auto passes = [&](int n) { PassesWatchingAlarm(rig, n, &last); };
        rig.holdAnswers = true;
        rig.Begin(1);
        ASSERT_TRUE(ocppj::TestBit(*rig.x, ocppj::kBitStartTransaction));
        ocppj::PutText(rig.app->authIdTag, c.card);
        rig.app->authConnectorId = 2;
        rig.app->authKind = 0;
        passes(3);
        EXPECT_EQ(rig.app->authResult, 1);
        EXPECT_TRUE(ocppj::TestBit(*rig.x, ocppj::kBitAuthorize));

        rig.x->stopTransaction.answerOverdue = 1;  // as Fennick marks the wait
        passes(1);
        EXPECT_EQ(rig.app->authIdTag[0], '\0');
        EXPECT_EQ(rig.app->authResult, c.result);
        EXPECT_FALSE(ocppj::TestBit(*rig.x, ocppj::kBitAuthorize));
        EXPECT_EQ(last, kAnswerAlarmInfo);
        EXPECT_NE(rig.LogText().find("[Error][Tarnet] the central system holds the answer to a transaction message"),
                  std::string::npos)
            << rig.LogText();
        EXPECT_NE(rig.LogText().find("[Info][Authorize] the central system holds an answer: card decided offline"),
                  std::string::npos);
        EXPECT_EQ(rig.Ask(c.card, 2, 0), c.result);
        EXPECT_EQ(rig.app->authIdTag[0], '\0');
        EXPECT_FALSE(ocppj::TestBit(*rig.x, ocppj::kBitAuthorize));

        // A store alarm raised and ended meanwhile.
        rig.StoreFails(true);
        rig.Status(1, fennick::kStsAvailable);  // the charge ends: its stop is written
        passes(2);
        EXPECT_EQ(last, kStoreAlarmInfo);
        rig.StoreFails(false);
        rig.tarnet.StoreWritten();
        passes(2);
        EXPECT_EQ(last, kAnswerAlarmInfo);

        rig.x->stopTransaction.answerOverdue = 0;  // the central system answers
        rig.holdAnswers = false;
        passes(3);
        EXPECT_EQ(last, "no error");
        EXPECT_NE(rig.LogText().find("[Info][Tarnet] the central system answers again: alarm cleared"),
                  std::string::npos);
        ASSERT_EQ(rig.calls.size(), 2u);
        EXPECT_EQ(rig.calls[0].rfind("Start 1 ABC123", 0), 0u) << rig.calls[0];
        EXPECT_EQ(rig.calls[1].rfind("Stop 77 ", 0), 0u) << rig.calls[1];
    }
}

// The link taken as lost at the bound while the alarm's record waits to go,
// and the answer to the message sent again coming first on the next link:
// the alarm still reaches the central system, then its end.
TEST(TarnetTxn, TheAlarmOfAnOverdueAnswerGoesOutBeforeItsEnd) {
    TxnRig rig;
    rig.Init();
    std::string last = "none";
    std::vector<std::string> sent;
    rig.holdAnswers = true;
    rig.Begin(1);
    rig.x->stopTransaction.answerOverdue = 1;
    rig.Offline();  // the bound: the link taken as lost
    PassesWatchingAlarm(rig, 3, &last, &sent);
    EXPECT_TRUE(sent.empty());
    rig.Online();
    rig.x->stopTransaction.answerOverdue = 0;  // the start sent again is answered at once
    rig.holdAnswers = false;
    PassesWatchingAlarm(rig, 8, &last, &sent);
    const std::vector<std::string> expected = {kAnswerAlarmInfo, "no error"};
    EXPECT_EQ(sent, expected);
}

// A stop whose start never had an answer (set aside after its attempts) is
// never sent with id 0: the central system knows no such transaction.
TEST(TarnetTxn, AStopOfAStartTheCentralSystemNeverAnsweredIsSetAside) {
    TxnRig rig;
    rig.Init();
    rig.callError = 3;
    rig.Begin(1);
    EXPECT_EQ(rig.Ask("ABC123", 1, 1, 3), 2);
    rig.Passes(200);
    EXPECT_EQ(rig.calls.size(), 3u);  // the start's three attempts
    for (const std::string& c : rig.calls) EXPECT_EQ(c.rfind("Start ", 0), 0u) << c;
    EXPECT_TRUE(rig.tarnet.Queue().Empty());
    EXPECT_NE(rig.File("BadTxnMsgQueue").find("2:1:\"ABC123\""), std::string::npos) << rig.File("BadTxnMsgQueue");
}

}  // namespace
