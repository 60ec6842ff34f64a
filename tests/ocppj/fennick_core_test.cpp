#include "fennick_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "ocppj_rig.h"

using namespace ocppj;
using nlohmann::json;

namespace {

struct FakeLink : LinkPort {
    bool Send(const std::string& text) override {
        if (!up) return false;
        sent.push_back(text);
        return true;
    }
    void Drop() override { ++drops; }
    bool Ping() override {
        ++pings;
        return up;
    }
    json Last() const { return json::parse(sent.back()); }
    bool up = true;
    int drops = 0;
    int pings = 0;
    std::vector<std::string> sent;
};

struct CoreRig : OcppjRig {
    CoreRig() : core(*app, *x, link) {
        std::memcpy(app->bootIdentity.chargePointVendor, "Vanto Electronics", 17);
        std::memcpy(app->bootIdentity.chargePointSerialNumber, "SN0123456789012345678901X", 25);
        core.Start();
    }
    // Advances the clock in 100 ms ticks.
    void Run(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 100) {
            clock.Advance(100);
            core.Tick();
        }
    }
    void Answer(const std::string& payload) {
        core.OnText("[3,\"" + link.Last()[1].get<std::string>() + "\"," + payload + "]");
    }
    void Boot(const std::string& answer = R"({"status":"Accepted","currentTime":"2024-03-01T10:20:30Z","interval":300})") {
        core.OnConnected();
        core.Tick();
        Answer(answer);
        core.Tick();
    }
    // The start and stop slots filled, as Tarnet fills them.
    void FillTxnSlots() {
        x->startTransaction.connectorId = 1;
        PutText(x->startTransaction.idTag, "ABC123");
        PutText(x->startTransaction.timestamp, "2024-03-01T10:20:30Z");
        PutText(x->stopTransaction.idTag, "ABC123");
        PutText(x->stopTransaction.timestamp, "2024-03-01T11:00:00Z");
        x->stopTransaction.transactionId = 7;
    }
    // Runs `ms` more, the central system's side answering each test of the
    // link at once.
    void RunAnsweringTests(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 100) {
            Run(100);
            for (; pongs < link.pings; ++pongs) core.OnPong();
        }
    }
    FakeLink link;
    FennickCore core;
    int pongs = 0;
};

}  // namespace

// The answers to transaction messages (5037-5348) and Tarnet's copy of its
// records (5349-8156) outlive a start of Fennick: the rest is zero.
TEST(FennickCore, StartLeavesTheSegmentZeroButTheTwoIdleTextsAndTheRoomThatOutlivesIt) {
    OcppjRig rig;
    std::memset(rig.x.get(), 0xA5, sizeof *rig.x);
    FakeLink link;
    FennickCore core(*rig.app, *rig.x, link);
    core.Start();
    const auto* b = reinterpret_cast<const std::uint8_t*>(rig.x.get());
    for (std::size_t i = 0; i < kExchangeSize; ++i) {
        if (i >= 1222 && i < 1227) continue;
        if (i >= 1238 && i < 1243) continue;
        if (i >= 5037 && i < 8157) {
            ASSERT_EQ(b[i], 0xA5) << "byte " << i;
            continue;
        }
        ASSERT_EQ(b[i], 0) << "byte " << i;
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 1222), "Idle");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 1238), "Idle");
}

TEST(FennickCore, BootAcceptedHandsTheIntervalToTarnetAndOpensTheOtherRequests) {
    CoreRig rig;
    rig.core.OnConnected();
    SetBit(*rig.x, kBitHeartbeat);
    SetBit(*rig.x, kBitStatusNotification);
    rig.core.Tick();
    ASSERT_EQ(rig.link.sent.size(), 1u);  // nothing goes before the BootNotification is accepted
    json call = rig.link.Last();
    EXPECT_EQ(call[2], "BootNotification");
    EXPECT_EQ(call[3]["chargePointVendor"], "Vanto Electronics");
    EXPECT_EQ(call[3]["chargePointSerialNumber"], "SN0123456789012345678901X");  // all 25 characters
    rig.Answer(R"({"status":"Accepted","currentTime":"2024-03-01T10:20:30Z","interval":300})");
    EXPECT_EQ(rig.x->bootAccepted, 1);
    EXPECT_EQ(rig.x->boot.interval, 300);
    EXPECT_FALSE(TestBit(*rig.x, kBitBootNotification));
    EXPECT_NE(rig.LogText().find("[Info][Fennick] BootNotification.ResponseStatus=Accepted"), std::string::npos);
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last()[2], "StatusNotification");
    rig.Answer("{}");
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last()[2], "Heartbeat");
}

TEST(FennickCore, PendingAndRejectedBootWaitTheirIntervalBeforeTheNextTry) {
    struct Case {
        const char* answer;
        std::int64_t waitMs;
        bool linkDropped;
    } cases[] = {
        {R"({"status":"Pending","currentTime":"2024-03-01T10:20:30Z","interval":0})", 120000, false},
        {R"({"status":"Pending","currentTime":"2024-03-01T10:20:30Z","interval":30})", 30000, false},
        {R"({"status":"Rejected","currentTime":"2024-03-01T10:20:30Z","interval":300})", 300000, true},
        {R"({"status":"Weird","currentTime":"2024-03-01T10:20:30Z","interval":5})", 120000, false},
    };
    for (const Case& c : cases) {
        CoreRig rig;
        rig.Boot(c.answer);
        ASSERT_EQ(rig.link.sent.size(), 1u) << c.answer;
        EXPECT_EQ(rig.link.drops, c.linkDropped ? 1 : 0) << c.answer;
        EXPECT_EQ(rig.core.Wanted(), !c.linkDropped) << c.answer;
        rig.Run(c.waitMs - 200);
        EXPECT_EQ(rig.link.sent.size(), 1u) << c.answer;
        rig.Run(300);
        EXPECT_TRUE(rig.core.Wanted());
        ASSERT_EQ(rig.link.sent.size(), 2u) << c.answer;
        EXPECT_EQ(rig.link.Last()[2], "BootNotification");
    }
}

// A request outside transactions goes once on a link and ends unanswered
// after 60 s; the link is dropped and opened again.
TEST(FennickCore, AnUnansweredRequestGoesOnceAndEndsAfterSixtySeconds) {
    CoreRig rig;
    rig.Boot();
    SetBit(*rig.x, kBitHeartbeat);
    rig.core.Tick();
    ASSERT_EQ(rig.link.sent.size(), 2u);
    rig.Run(59900);
    EXPECT_EQ(rig.link.sent.size(), 2u);  // never sent again on the same link
    EXPECT_TRUE(TestBit(*rig.x, kBitHeartbeat));
    rig.Run(100);
    EXPECT_FALSE(TestBit(*rig.x, kBitHeartbeat));
    EXPECT_EQ(rig.x->backendReachable, 0);
    EXPECT_EQ(rig.x->lastCallResult, 0);
    EXPECT_EQ(CallAnswer(*rig.x, Request::Heartbeat).load(), 0);  // no answer came
    EXPECT_EQ(rig.link.drops, 1);
    EXPECT_EQ(rig.link.sent.size(), 2u);
    EXPECT_NE(rig.LogText().find("[Info][Fennick] HeartbeatReq NG"), std::string::npos);
}

// A central system slower than 30 s, or than 60 s, on a link that holds: the
// transaction message is sent once, the link is tested every 30 s, and the
// answer whenever it comes is the answer. Sent again on the same link, a
// central system that processes every call anew would count it twice.
TEST(FennickCore, ATransactionMessageWaitsForItsLateAnswerWhileTheLinkHolds) {
    struct Case {
        Request r;
        std::int64_t lateMs;
        const char* answer;
    } cases[] = {
        {Request::StartTransaction, 35000, R"({"transactionId":7,"idTagInfo":{"status":"Accepted"}})"},
        {Request::StartTransaction, 70000, R"({"transactionId":7,"idTagInfo":{"status":"Accepted"}})"},
        {Request::StopTransaction, 35000, R"({"idTagInfo":{"status":"Accepted"}})"},
        {Request::StopTransaction, 70000, R"({"idTagInfo":{"status":"Accepted"}})"},
    };
    for (const Case& c : cases) {
        CoreRig rig;
        rig.Boot();
        const Request r = c.r;
        const FlagBit bit = RequestBit(r);
        rig.FillTxnSlots();
        SetBit(*rig.x, bit);
        rig.core.Tick();
        const json call = rig.link.Last();
        const std::size_t sent = rig.link.sent.size();
        rig.RunAnsweringTests(c.lateMs);
        EXPECT_EQ(rig.link.sent.size(), sent) << c.lateMs << ": sent again on the link that holds";
        EXPECT_EQ(rig.link.pings, static_cast<int>(c.lateMs / FennickCore::kTryMs)) << c.lateMs;
        EXPECT_TRUE(TestBit(*rig.x, bit)) << c.lateMs;
        rig.core.OnText("[3,\"" + call[1].get<std::string>() + "\"," + c.answer + "]");
        EXPECT_FALSE(TestBit(*rig.x, bit)) << c.lateMs;
        EXPECT_EQ(CallAnswer(*rig.x, r).load(), kAnswered) << c.lateMs;
        if (r == Request::StartTransaction) {
            EXPECT_EQ(rig.x->startTransaction.transactionId, 7);
        }
        const std::optional<TxnAnswerBox> box = TxnAnswerOf(*rig.x, static_cast<int>(r));
        ASSERT_TRUE(box) << c.lateMs;
        EXPECT_EQ(box->id, call[1].get<std::string>());
        EXPECT_EQ(rig.link.drops, 0) << c.lateMs;
        EXPECT_EQ(rig.x->backendReachable, 1);
    }
}

// A link test without its pong is the link's loss: the message ends
// unanswered, the link is dropped, and the message goes again on the next
// link under its id.
TEST(FennickCore, ATransactionMessageWhoseLinkTestGoesUnansweredGoesAgainOnlyOnTheNextLink) {
    CoreRig rig;
    rig.Boot();
    rig.x->startTransaction.connectorId = 1;
    PutText(rig.x->startTransaction.idTag, "ABC123");
    PutText(rig.x->startTransaction.timestamp, "2024-03-01T10:20:30Z");
    SetBit(*rig.x, kBitStartTransaction);
    rig.core.Tick();
    const json call = rig.link.Last();
    const std::size_t sent = rig.link.sent.size();
    rig.Run(FennickCore::kTryMs);
    EXPECT_EQ(rig.link.pings, 1);
    rig.Run(FennickCore::kLinkTestMs - 100);
    EXPECT_TRUE(TestBit(*rig.x, kBitStartTransaction));
    EXPECT_EQ(rig.link.drops, 0);
    rig.Run(100);
    EXPECT_FALSE(TestBit(*rig.x, kBitStartTransaction));
    EXPECT_EQ(CallAnswer(*rig.x, Request::StartTransaction).load(), 0);
    EXPECT_EQ(rig.link.drops, 1);
    EXPECT_EQ(rig.x->backendReachable, 0);
    EXPECT_EQ(rig.link.sent.size(), sent);
    rig.core.OnClosed();
    rig.core.OnConnected();
    SetBit(*rig.x, kBitStartTransaction);  // Tarnet's queue sends it again
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last(), call);
}

// A central system that keeps the link and answers its tests but never
// answers a transaction message: the wait is marked overdue (Tarnet decides
// cards offline and alarms), and at the bound the link is taken as lost, the
// message going again on the next link under its id; the answer there
// clears the mark. The bound is the setting's, its default when 0, never
// below its floor.
TEST(FennickCore, ATransactionMessageNeverAnsweredIsMarkedOverdueAndEndsAtItsBound) {
    struct Case {
        Request r;
        std::uint16_t setting;
        std::int64_t boundMs;
    } cases[] = {
        {Request::StartTransaction, 0, 180000},
        {Request::StartTransaction, 60, 60000},
        {Request::StopTransaction, 90, 90000},
        {Request::StopTransaction, 5, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(RequestName(c.r)) + " bound " + std::to_string(c.setting));
        CoreRig rig;
        rig.app->txnAnswerBoundS = c.setting;
        rig.Boot();
        const FlagBit bit = RequestBit(c.r);
        rig.FillTxnSlots();
        SetBit(*rig.x, bit);
        rig.core.Tick();
        const json call = rig.link.Last();
        const std::size_t sent = rig.link.sent.size();
        // Runs to `until` ms after the send.
        std::int64_t at = 0;
        auto runTo = [&](std::int64_t until) {
            rig.RunAnsweringTests(until - at);
            at = until;
        };
        runTo(FennickCore::kAnswerOverdueMs - 100);
        EXPECT_EQ(rig.x->stopTransaction.answerOverdue, 0);
        runTo(FennickCore::kAnswerOverdueMs);
        EXPECT_EQ(rig.x->stopTransaction.answerOverdue, 1);
        EXPECT_NE(rig.LogText().find("[Error][IsTxCmdOK] no answer to " + std::string(RequestName(c.r)) + " " +
                                     call[1].get<std::string>() + " for 15 s on a link that holds"),
                  std::string::npos)
            << rig.LogText();
        runTo(c.boundMs - 100);
        EXPECT_TRUE(TestBit(*rig.x, bit));
        EXPECT_EQ(rig.link.drops, 0);
        EXPECT_EQ(rig.link.sent.size(), sent);
        runTo(c.boundMs);
        EXPECT_FALSE(TestBit(*rig.x, bit));
        EXPECT_EQ(CallAnswer(*rig.x, c.r).load(), 0);
        EXPECT_EQ(rig.link.drops, 1);
        EXPECT_EQ(rig.x->backendReachable, 0);
        EXPECT_NE(rig.LogText().find("link taken as lost"), std::string::npos) << rig.LogText();
        // The mark stands until the central system answers.
        rig.core.OnClosed();
        rig.Run(1000);
        EXPECT_EQ(rig.x->stopTransaction.answerOverdue, 1);
        rig.core.OnConnected();
        SetBit(*rig.x, bit);  // Tarnet's queue sends it again
        rig.core.Tick();
        EXPECT_EQ(rig.link.Last(), call);
        rig.core.OnText("[3,\"" + call[1].get<std::string>() + "\",{\"transactionId\":7,\"idTagInfo\":{\"status\":\"Accepted\"}}]");
        EXPECT_FALSE(TestBit(*rig.x, bit));
        EXPECT_EQ(CallAnswer(*rig.x, c.r).load(), kAnswered);
        EXPECT_EQ(rig.x->stopTransaction.answerOverdue, 0);
    }
}

// An answer within the bound, however late, clears the mark on the link
// that held; a request outside transactions is never marked.
TEST(FennickCore, ALateAnswerClearsTheOverdueMarkAndOtherRequestsNeverSetIt) {
    CoreRig rig;
    rig.Boot();
    rig.FillTxnSlots();
    SetBit(*rig.x, kBitStopTransaction);
    rig.core.Tick();
    const json call = rig.link.Last();
    rig.RunAnsweringTests(40000);
    EXPECT_EQ(rig.x->stopTransaction.answerOverdue, 1);
    rig.core.OnText("[3,\"" + call[1].get<std::string>() + "\",{}]");
    EXPECT_EQ(rig.x->stopTransaction.answerOverdue, 0);
    EXPECT_EQ(rig.link.drops, 0);
    EXPECT_NE(rig.LogText().find("the central system answers again"), std::string::npos);
    SetBit(*rig.x, kBitHeartbeat);
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last()[2], "Heartbeat");
    rig.Run(FennickCore::kGiveUpMs - 100);
    EXPECT_EQ(rig.x->stopTransaction.answerOverdue, 0);
}

// The id of a transaction message follows from the message: sent again after
// a cut or by another run of the transport, the central system knows it.
TEST(FennickCore, ATransactionMessageKeepsItsIdAcrossACut) {
    CoreRig rig;
    rig.Boot();
    auto& s = rig.x->stopTransaction;
    PutText(s.idTag, "ABC123");
    s.meterStop = 1234;
    PutText(s.timestamp, "2024-03-01T11:00:00Z");
    s.transactionId = 7;
    SetBit(*rig.x, kBitStopTransaction);
    rig.core.Tick();
    const json first = rig.link.Last();
    rig.core.OnClosed();
    rig.Run(1000);
    rig.core.OnConnected();
    SetBit(*rig.x, kBitStopTransaction);
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last(), first);
    s.meterStop = 1235;  // another message: another id
    rig.core.OnText("[3,\"" + first[1].get<std::string>() + "\",{}]");
    SetBit(*rig.x, kBitStopTransaction);
    rig.core.Tick();
    EXPECT_NE(rig.link.Last()[1], first[1]);
    // Requests outside transactions keep ids of their own.
    SetBit(*rig.x, kBitHeartbeat);
    rig.core.OnText("[3,\"" + rig.link.Last()[1].get<std::string>() + "\",{}]");
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last()[2], "Heartbeat");
}

TEST(FennickCore, CallErrorsSetTheResultCodeAndEndTheRequest) {
    struct Case {
        const char* code;
        int result;
    } cases[] = {{"NotImplemented", 1}, {"GenericError", 10}, {"OccurrenceConstraintViolation", 8}, {"Other", 11}};
    for (const Case& c : cases) {
        CoreRig rig;
        rig.Boot();
        std::strcpy(rig.x->authorize.idTag, "ABC");
        SetBit(*rig.x, kBitAuthorize);
        rig.core.Tick();
        rig.core.OnText("[4,\"" + rig.link.Last()[1].get<std::string>() + "\",\"" + c.code + "\",\"\",{}]");
        EXPECT_EQ(rig.x->lastCallResult, c.result) << c.code;
        EXPECT_FALSE(TestBit(*rig.x, kBitAuthorize));
        EXPECT_EQ(rig.x->backendReachable, 1);
        // The next CALL clears lastCallResult; the Authorize keeps its own answer.
        SetBit(*rig.x, kBitHeartbeat);
        rig.core.Tick();
        EXPECT_EQ(rig.x->lastCallResult, 0);
        rig.core.OnText("[3,\"" + rig.link.Last()[1].get<std::string>() + "\",{\"currentTime\":\"2024-03-01T10:20:30Z\"}]");
        EXPECT_EQ(CallAnswer(*rig.x, Request::Authorize).load(), kAnswered | c.result) << c.code;
        EXPECT_EQ(CallAnswer(*rig.x, Request::Heartbeat).load(), kAnswered) << c.code;
    }
}

// Only the start of a message too long for the link is kept: a CALL among
// them is refused under its id, anything else is dropped.
TEST(FennickCore, ACallTooLongIsAnsweredWithItsId) {
    CoreRig rig;
    rig.Boot();
    const std::size_t before = rig.link.sent.size();
    rig.core.OnTooLong(R"([2,"big1","DataTransfer",{"vendorId":"V","data":"xxxxxxxxxxxx)");
    ASSERT_EQ(rig.link.sent.size(), before + 1);
    EXPECT_EQ(rig.link.Last()[0], 4);
    EXPECT_EQ(rig.link.Last()[1], "big1");
    EXPECT_EQ(rig.link.Last()[2], "FormationViolation");
    rig.core.OnTooLong(R"([3,"r1",{"data":"xxxxxxxxxxxx)");
    EXPECT_EQ(rig.link.sent.size(), before + 1);
    EXPECT_NE(rig.LogText().find("longer than 64 KiB dropped"), std::string::npos);
}

TEST(FennickCore, MeterValuesGoBeforeStopTransaction) {
    CoreRig rig;
    rig.Boot();
    SetBit(*rig.x, kBitStopTransaction);
    SetBit(*rig.x, kBitMeterValues);
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last()[2], "MeterValues");
    rig.Answer("{}");
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last()[2], "StopTransaction");
}

TEST(FennickCore, CommandWaitsForTarnetWhileTheLinkGoesOn) {
    CoreRig rig;
    rig.Boot();
    rig.core.OnText(R"([2,"cs1","ChangeConfiguration",{"key":"HeartbeatInterval","value":"60"}])");
    EXPECT_TRUE(TestBit(*rig.x, CommandBit(kCmdChangeConfiguration)));
    EXPECT_STREQ(rig.x->changeConfiguration.value, "60");
    // A second CALL while the first is served is answered, not dropped.
    rig.core.OnText(R"([2,"cs2","GetConfiguration",{}])");
    EXPECT_EQ(rig.link.Last(), json::parse(R"([4,"cs2","GenericError","Another command is being served",{}])"));
    // An action the station does not serve has its own answer meanwhile,
    // and leaves the command in hand as it was.
    rig.core.OnText(R"([2,"cs3","FlyToTheMoon",{}])");
    EXPECT_EQ(rig.link.Last()[0], 4);
    EXPECT_EQ(rig.link.Last()[2], "NotImplemented");
    EXPECT_STREQ(rig.x->changeConfiguration.value, "60");
    // Requests still go and are answered while Tarnet works.
    SetBit(*rig.x, kBitHeartbeat);
    rig.Run(5000);
    EXPECT_EQ(rig.link.Last()[2], "Heartbeat");
    rig.Answer(R"({"currentTime":"2024-03-01T10:20:35Z"})");
    EXPECT_FALSE(TestBit(*rig.x, kBitHeartbeat));
    // Tarnet answers: the CALLRESULT carries its status.
    std::strcpy(rig.x->changeConfiguration.status, "Accepted");
    ClearBit(*rig.x, CommandBit(kCmdChangeConfiguration));
    rig.core.Tick();
    EXPECT_EQ(rig.link.Last(), json::parse(R"([3,"cs1",{"status":"Accepted"}])"));
    // No answer from Tarnet within 25 s: InternalError, and the next CALL is taken.
    rig.core.OnText(R"([2,"cs3","GetConfiguration",{}])");
    rig.Run(24900);
    EXPECT_TRUE(TestBit(*rig.x, CommandBit(kCmdGetConfiguration)));
    rig.Run(100);
    EXPECT_FALSE(TestBit(*rig.x, CommandBit(kCmdGetConfiguration)));
    EXPECT_EQ(rig.link.Last()[0], 4);
    EXPECT_EQ(rig.link.Last()[2], "InternalError");
    rig.core.OnText(R"([2,"cs4","GetConfiguration",{}])");
    EXPECT_TRUE(TestBit(*rig.x, CommandBit(kCmdGetConfiguration)));
}

TEST(FennickCore, EveryCallIsAnswered) {
    struct Case {
        const char* text;
        const char* reply;
    } cases[] = {
        {R"([2,"u1","FlyToTheMoon",{}])", "NotImplemented"},
        {R"([2,"u3","ChangeConfiguration",{"key":"HeartbeatInterval",)", "FormationViolation"},
        {R"([2,"u4","ChangeConfiguration",{"key":"HeartbeatInterval","value":-5}])", "TypeConstraintViolation"},
    };
    for (const Case& c : cases) {
        CoreRig rig;
        rig.Boot();
        rig.core.OnText(c.text);
        json last = rig.link.Last();
        EXPECT_EQ(last[0], 4) << c.text;
        EXPECT_EQ(last[1], std::string("u") + c.text[5]) << c.text;
        EXPECT_EQ(last[2], c.reply) << c.text;
        EXPECT_EQ(rig.x->cmdFlags[0] | rig.x->cmdFlags[1] | rig.x->cmdFlags[2], 0);
    }
}

TEST(FennickCore, ClockFollowsTheCentralSystemOnlyWhileNoConnectorIsBusy) {
    struct Case {
        std::uint8_t status2;
        const char* answer;
        bool set;
    } cases[] = {
        {fennick::kStsAvailable, R"({"currentTime":"2024-03-01T12:20:30+02:00"})", true},
        {fennick::kStsCharging, R"({"currentTime":"2024-03-01T10:20:30Z"})", false},
        {fennick::kStsSuspendedEV, R"({"currentTime":"2024-03-01T10:20:30Z"})", false},
        {fennick::kStsFinishing, R"({"currentTime":"2024-03-01T10:20:30Z"})", true},
        {fennick::kStsAvailable, R"({})", false},
        {fennick::kStsAvailable, R"({"currentTime":"yesterday"})", false},
    };
    for (const Case& c : cases) {
        CoreRig rig;
        rig.Boot(R"({"status":"Accepted","interval":300})");  // no currentTime: clock alone
        EXPECT_TRUE(rig.runner.commands.empty());
        fennick::ConnectorRec(*rig.app, 2).status = c.status2;
        SetBit(*rig.x, kBitHeartbeat);
        rig.core.Tick();
        rig.Answer(c.answer);
        rig.core.Helpers().Finish();
        EXPECT_EQ(rig.app->clockSetFlag, c.set ? 1 : 0) << c.answer;
        ASSERT_EQ(rig.runner.commands.size(), c.set ? 1u : 0u) << c.answer;
        if (c.set) {
            EXPECT_EQ(rig.runner.commands[0].argv, (std::vector<std::string>{"date", "-u", "-s", "@1709288430"}));
        }
    }
}

// A clock set that does not return: the link goes on (the next request goes
// out and is answered), no second one starts beside it, and once it ends the
// flag follows.
TEST(FennickCore, AHangingClockSetNeitherStopsTheLinkNorRunsTwice) {
    HangingRunner hanging;
    CoreRig rig;
    platform::ScopedRunner scoped(hanging);
    rig.Boot(R"({"status":"Accepted","interval":300,"currentTime":"2024-03-01T10:20:30Z"})");
    for (int i = 0; i < 3; ++i) {
        SetBit(*rig.x, kBitHeartbeat);
        rig.core.Tick();
        rig.Answer(R"({"currentTime":"2024-03-01T10:20:31Z"})");
        EXPECT_FALSE(TestBit(*rig.x, kBitHeartbeat)) << "heartbeat " << i << " answered while the clock set hangs";
    }
    for (int i = 0; i < 1000 && hanging.Count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(hanging.Count(), 1u);
    EXPECT_EQ(rig.app->clockSetFlag, 0);
    EXPECT_NE(rig.LogText().find("clock set still running"), std::string::npos);
    hanging.Release();
    rig.core.Helpers().Finish();
    EXPECT_EQ(rig.app->clockSetFlag, 1);
    EXPECT_EQ(hanging.Count(), 1u);
}

TEST(FennickCore, LinkLossDropsEveryBitAndTheStartUpBootGoesAgain) {
    CoreRig rig;
    rig.core.OnConnected();
    rig.core.Tick();  // BootNotification in flight
    SetBit(*rig.x, kBitAuthorize);
    rig.x->cmdFlags[2] = 0x02;
    rig.core.OnClosed();
    EXPECT_EQ(rig.x->reqFlags | rig.x->cmdFlags[0] | rig.x->cmdFlags[1] | rig.x->cmdFlags[2], 0);
    EXPECT_EQ(rig.x->wsConnected, 0);
    rig.core.OnConnected();
    rig.Run(119000);
    EXPECT_EQ(rig.link.sent.size(), 1u);
    rig.Run(1100);
    EXPECT_EQ(rig.link.Last()[2], "BootNotification");
}

// Once the boot is accepted, a link that comes back is a central system
// reached: the transaction queue goes on at once, not after a heartbeat.
TEST(FennickCore, ALinkBackAfterTheBootIsReachedAtOnce) {
    CoreRig rig;
    rig.Boot();
    rig.core.OnClosed();
    EXPECT_EQ(rig.x->backendReachable, 0);
    rig.core.OnConnected();
    EXPECT_EQ(rig.x->backendReachable, 1);
    EXPECT_EQ(FieldText(rig.x->boot.status), "Accepted");
}
