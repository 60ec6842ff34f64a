// A charge's records across the end of a Tarnet run at each step of them: a
// kill (the segments outlive it, Fennick answers meanwhile), a power cut (the
// segments and the charge are gone, the store stays), a kill while the store
// takes no write; and each record file cut at each offset. The rig's
// transport is a central system that processes every call anew: its calls
// are what it counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "txn_rig.h"

using namespace ocppj;

namespace {

struct Killed {};

enum class End { Kill, PowerCut, KillReadOnly };

struct StepRig : TxnRig {
    StepRig() {
        auto& cv = app->configValues;
        cv.LocalAuthorizeOffline = 1;
        cv.AllowOfflineTxForUnknownId = 1;
        Init();
    }
    void EndAt(int step) {
        tarnet.OnStep([step](int s) {
            if (s == step) throw Killed{};
        });
    }
    void Restart(End end) {
        if (end == End::PowerCut) {
            // The segments are made again at boot; the vehicle is gone.
            std::memset(x.get(), 0, sizeof *x);
            std::memset(app->connectorRecords, 0, sizeof app->connectorRecords);
            std::memset(app->statusRing, 0, sizeof app->statusRing);
            std::memset(app->authIdTag, 0, sizeof app->authIdTag);
            app->statusRingWriteIndex = 0;
        } else {
            Transport();  // Fennick answers what was in flight meanwhile
        }
        tarnet = Tarnet();
        ASSERT_TRUE(tarnet.Init(*app, *x));
        Online();
    }
    // Takes another rig's state whole (the store, both segments, the clock
    // and what its central system counted): one charge played once serves
    // every case that starts from it.
    void TakeFrom(StepRig& other) {
        const std::string store = root.path() + "/Storage/Tarnet";
        std::filesystem::remove_all(store);
        std::filesystem::copy(other.root.path() + "/Storage/Tarnet", store, std::filesystem::copy_options::recursive);
        *app = *other.app;
        *x = *other.x;
        clock.Advance(other.clock.MonotonicMs() - clock.MonotonicMs());
        calls = other.calls;
        ids = other.ids;
        nextTxnId = other.nextTxnId;
    }
    std::size_t Count(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    // The card's charge on connector 1, in the steps of its record: the
    // authorization (1-4), the start (5-9), the card's stop (10-19).
    using Phase = std::function<void(StepRig&)>;
    static std::vector<Phase> Charge() {
        return {
            [](StepRig& r) {
                r.Offline();
                r.Ask("ABC123", 1, 0);
            },
            [](StepRig& r) {
                r.Online();
                r.Status(1, fennick::kStsPreparing);
                r.Pass();
                r.Status(1, fennick::kStsCharging);
                r.Passes(4);
            },
            [](StepRig& r) {
                r.Ask("ABC123", 1, 1);
                r.Passes(4);
            },
            [](StepRig& r) {
                r.Status(1, fennick::kStsFinishing);
                r.Status(1, fennick::kStsAvailable);
                r.Passes(4);
            },
        };
    }
    // Plays the charge; the run ends at the step and a new one takes over.
    // A power cut ends the charge too: the connector is free after it.
    void Play(End end) {
        const std::vector<Phase> phases = Charge();
        for (std::size_t p = 0; p < phases.size(); ++p) {
            try {
                phases[p](*this);
            } catch (const Killed&) {
                Restart(end);
                if (end == End::PowerCut) {
                    Status(1, fennick::kStsAvailable);
                    Passes(6);
                    return;
                }
                Passes(6);  // the station's card waits in its mailbox meanwhile
            }
        }
    }
};

const char* EndName(End e) {
    return e == End::Kill ? "kill" : e == End::PowerCut ? "power cut" : "kill, store failing";
}

TEST(TarnetRecords, AnEndAtAnyStepGivesOneStartAndOneStopNoneAskedAgain) {
    for (End end : {End::Kill, End::PowerCut, End::KillReadOnly}) {
        for (int step = 1; step <= 19; ++step) {
            SCOPED_TRACE(std::string(EndName(end)) + " at step " + std::to_string(step));
            StepRig rig;
            if (end == End::KillReadOnly) rig.StoreFails(true);
            rig.EndAt(step);
            rig.Play(end);
            if (end == End::KillReadOnly) {
                rig.StoreFails(false);
                rig.tarnet.StoreWritten();
                rig.Passes(2);
            }
            // A power cut before the station charged leaves no transaction.
            const std::size_t want = end == End::PowerCut && step <= 4 ? 0 : 1;
            ASSERT_EQ(rig.Count("Start "), want) << ::testing::PrintToString(rig.calls);
            ASSERT_EQ(rig.Count("Stop "), want) << ::testing::PrintToString(rig.calls);
            if (want == 0) continue;
            const std::string stop = *std::find_if(rig.calls.begin(), rig.calls.end(),
                                                   [](const std::string& c) { return c.rfind("Stop ", 0) == 0; });
            // The card's stop goes under the card; the station's own, once
            // the connector is free, under none.
            const bool byCard = end != End::PowerCut || step >= 10;
            EXPECT_EQ(stop.substr(0, 15), byCard ? "Stop 77 ABC123 " : "Stop 77  0 Powe") << stop;
            EXPECT_EQ(stop.substr(stop.rfind(' ') + 1), byCard ? "Local" : "PowerLoss") << stop;
            EXPECT_TRUE(rig.tarnet.Queue().Empty());
            EXPECT_EQ(rig.File("TxnMsgQueue"), "");
            EXPECT_EQ(rig.tarnet.Runtime(1).txnStartTime, 0);
        }
    }
}

// The state a file is cut in: a charge running, its start answered and gone
// from the queue; then a power cut, the segments and the charge gone too, so
// what the file held comes from the other files alone (ocppj_faults.sh cuts
// every offset with the segments kept, Tarnet alone ended).
TEST(TarnetRecords, EveryRecordFileCutAtEveryOffsetIsSetAsideAndNeverMisread) {
    const char* files[] = {"Cnntr1/TxnID",   "Cnntr1/StartTime", "Cnntr1/IdTag", "Cnntr1/PIdTag",
                           "Cnntr1/AuthTime", "Cnntr1/OffTxnID", "OffTxnID",     "TxnAnswer"};
    StepRig charged;
    const std::vector<StepRig::Phase> phases = StepRig::Charge();
    phases[0](charged);
    phases[1](charged);
    for (const char* file : files) {
        const std::string whole = charged.File(file);
        ASSERT_FALSE(whole.empty()) << file;
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE(std::string(file) + " cut to " + std::to_string(cut) + " bytes");
            StepRig rig;
            rig.TakeFrom(charged);
            ASSERT_EQ(rig.File(file), whole);
            std::filesystem::resize_file(rig.root.path() + "/Storage/Tarnet/" + file, cut);
            rig.Restart(End::PowerCut);
            const std::string name = std::string(file).substr(std::string(file).find('/') + 1);
            EXPECT_NE(rig.LogText().find(name + " damaged, set aside"), std::string::npos);
            // Written again by the restart itself, before any pass: the
            // store took it, so no alarm.
            const std::string again = rig.File(file);
            EXPECT_TRUE(again.empty() || (again.back() == '\n' && again != whole.substr(0, cut))) << again;
            EXPECT_EQ(rig.LogText().find("write failed"), std::string::npos);
            rig.Status(1, fennick::kStsAvailable);
            rig.Passes(6);
            // One start, and its stop under the id it was given.
            ASSERT_EQ(rig.Count("Start "), 1u) << ::testing::PrintToString(rig.calls);
            ASSERT_EQ(rig.Count("Stop "), 1u) << ::testing::PrintToString(rig.calls);
            EXPECT_EQ(rig.calls.back(), "Stop 77  0 PowerLoss");
            EXPECT_TRUE(std::filesystem::exists(rig.root.path() + "/Storage/Tarnet/" + file + ".bad"));
        }
    }
}

// A restart that sets a damaged record aside and cannot write its value
// (the power goes again at once) leaves it damaged in place, never missing:
// the next restart finds it damaged again, and the charge still has one
// start and one stop.
TEST(TarnetRecords, ARecordSetAsideStaysUntilItsValueIsWrittenOverIt) {
    const char* files[] = {"Cnntr1/TxnID", "Cnntr1/StartTime", "Cnntr1/IdTag", "Cnntr1/AuthTime",
                           "Cnntr1/OffTxnID", "OffTxnID", "TxnAnswer"};
    StepRig charged;
    const std::vector<StepRig::Phase> phases = StepRig::Charge();
    phases[0](charged);
    phases[1](charged);
    for (const char* file : files) {
        SCOPED_TRACE(file);
        StepRig rig;
        rig.TakeFrom(charged);
        const std::string whole = rig.File(file);
        const std::string cut = whole.substr(0, whole.size() / 2);
        ASSERT_TRUE(platform::ReplaceFile(rig.root.path() + "/Storage/Tarnet/" + file, cut));
        platform::SetWriteCutForTest(0);
        rig.Restart(End::PowerCut);
        platform::SetWriteCutForTest(-1);
        EXPECT_EQ(rig.File(file), cut);
        rig.Restart(End::PowerCut);
        const std::string name = std::string(file).substr(std::string(file).find('/') + 1);
        EXPECT_NE(rig.LogText().find(name + " damaged, set aside"), std::string::npos);
        rig.Status(1, fennick::kStsAvailable);
        rig.Passes(6);
        ASSERT_EQ(rig.Count("Start "), 1u) << ::testing::PrintToString(rig.calls);
        ASSERT_EQ(rig.Count("Stop "), 1u) << ::testing::PrintToString(rig.calls);
    }
}

// The stop of a charge closed offline, queued with LastStop beside it: a
// LastStop cut anywhere is set aside; the stop still goes, once.
TEST(TarnetRecords, ALastStopCutAtEveryOffsetIsSetAsideAndTheStopGoesOnce) {
    StepRig closed;
    closed.Offline();
    closed.Ask("ABC123", 1, 0);
    closed.Status(1, fennick::kStsCharging);
    closed.Passes(2);
    closed.Ask("ABC123", 1, 1);
    const std::string whole = closed.File("Cnntr1/LastStop");
    ASSERT_FALSE(whole.empty());
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE("LastStop cut to " + std::to_string(cut) + " bytes");
        StepRig rig;
        rig.TakeFrom(closed);
        std::filesystem::resize_file(rig.root.path() + "/Storage/Tarnet/Cnntr1/LastStop", cut);
        rig.Restart(End::PowerCut);
        EXPECT_NE(rig.LogText().find("LastStop damaged, set aside"), std::string::npos);
        rig.Passes(6);
        ASSERT_EQ(rig.calls.size(), 2u) << ::testing::PrintToString(rig.calls);
        EXPECT_EQ(rig.calls[1], "Stop 77 ABC123 0 Local");
    }
}

// A charge online, its start answered and gone from the queue, its stop
// the queue's last line when the power goes and the line is torn away: the
// start was sent, so its stop goes again from LastStop, once.
TEST(TarnetRecords, AStopTornFromTheQueueAfterItsStartWasAnsweredGoesAgain) {
    StepRig rig;
    const std::vector<StepRig::Phase> phases = StepRig::Charge();
    phases[0](rig);
    phases[1](rig);
    rig.holdAnswers = true;  // the stop in flight when the power goes
    rig.Ask("ABC123", 1, 1);
    rig.Passes(2);
    const std::string queue = rig.File("TxnMsgQueue");
    ASSERT_EQ(queue.rfind("2:1:", 0), 0u) << queue;
    ASSERT_TRUE(platform::ReplaceFile(rig.root.path() + "/Storage/Tarnet/TxnMsgQueue", std::string()));
    rig.holdAnswers = false;
    rig.Restart(End::PowerCut);
    EXPECT_NE(rig.LogText().find("connector 1: its stop, lost from the queue, queued again"), std::string::npos);
    rig.Passes(4);
    ASSERT_EQ(rig.Count("Stop "), 1u) << ::testing::PrintToString(rig.calls);
    EXPECT_EQ(rig.calls.back(), "Stop 77 ABC123 0 Local");
    EXPECT_TRUE(rig.tarnet.Queue().Empty());
    EXPECT_EQ(rig.tarnet.Runtime(1).offlineTxnId, 0);
}

// Whole files that disagree (a write the store lost): TxnID and OffTxnID
// name two transactions; the one the queue's lines carry is taken, and said.
TEST(TarnetRecords, ATxnIdThatDisagreesWithOffTxnIdAndTheQueueIsNotTaken) {
    StepRig rig;
    const std::vector<StepRig::Phase> phases = StepRig::Charge();
    phases[0](rig);
    phases[1](rig);
    ASSERT_TRUE(WriteValueFile("/Storage/Tarnet/Cnntr1/", "TxnID", "55"));
    ASSERT_TRUE(rig.tarnet.Queue().Append("3:1:77:1709288440:Sample.Periodic:x:x:x:5:x:x", true));
    rig.Restart(End::PowerCut);
    EXPECT_NE(rig.LogText().find("TxnID 55 and OffTxnID 77 disagree, 77 taken"), std::string::npos);
    EXPECT_EQ(rig.tarnet.Runtime(1).transactionId, 77);
    rig.Status(1, fennick::kStsAvailable);
    rig.Passes(6);
    EXPECT_EQ(rig.calls.back(), "Stop 77  0 PowerLoss");
    EXPECT_EQ(rig.File("Cnntr1/TxnID"), "0\n");
}

// The queue's line whose answer a restart finds: on file, with Fennick, or
// still in flight. None goes again; the one whose answer never came does,
// under its id.
TEST(TarnetRecords, ARestartTakesTheAnswerWhereverItIsAndAsksOnlyWhatWasNeverAnswered) {
    struct Case {
        const char* name;
        std::function<void(StepRig&)> meanwhile;  // while no Tarnet runs
        std::size_t starts;                      // calls of the start in all
    };
    const Case cases[] = {
        {"answered while Tarnet was down", [](StepRig& r) { r.Transport(); }, 1},
        {"answered, then Fennick started again", [](StepRig& r) {
             r.Transport();
             ClearExchange(*r.x);
         }, 1},
        {"still in flight", [](StepRig&) {}, 1},
        {"dropped unanswered (a link lost)", [](StepRig& r) { ClearBit(*r.x, kBitStartTransaction); }, 1},
        // The central system took it; its answer was lost with Fennick.
        {"answer lost before the station got it", [](StepRig& r) {
             r.Transport();
             std::memset(r.x->stopTransaction.txnAnswerBox, 0, sizeof r.x->stopTransaction.txnAnswerBox);
         }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepRig rig;
        rig.EndAt(7);  // the start sent
        rig.Offline();
        rig.Ask("ABC123", 1, 0);
        rig.Online();
        rig.Status(1, fennick::kStsCharging);
        EXPECT_THROW(rig.Passes(3), Killed);
        c.meanwhile(rig);
        rig.tarnet = Tarnet();
        ASSERT_TRUE(rig.tarnet.Init(*rig.app, *rig.x));
        rig.Online();
        rig.Passes(3);
        ASSERT_EQ(rig.Count("Start "), c.starts) << ::testing::PrintToString(rig.calls);
        EXPECT_EQ(rig.ids.front(), rig.ids.back());  // the same message, the same id
        EXPECT_TRUE(rig.tarnet.Queue().Empty());
        // The transaction the central system opened last is the one kept.
        EXPECT_EQ(rig.tarnet.Runtime(1).transactionId, static_cast<std::int32_t>(76 + c.starts));
    }
}

}  // namespace

// The store fails and the link is down: offline charges of 20-character
// cards fill the room of the records' copy, their only durable place. A
// card is refused (said, and alarmed) once one more charge would not fit;
// a restart finds every charge taken in the copy, and each goes out once
// as a start and a stop; a card is taken again once the store is back.
TEST(TarnetRecords, ACardIsRefusedOnceTheCopyHasNoRoomForItsChargeAndNoChargeTakenIsLost) {
    StepRig rig;
    rig.Offline();
    rig.StoreFails(true);
    int taken = 0;
    bool refused = false;
    for (int i = 1; i <= 14 && !refused; ++i) {
        char card[21];
        std::snprintf(card, sizeof card, "ROOM%016d", i);
        if (rig.Ask(card, 1, 0) != 2) {
            refused = true;
            break;
        }
        ++taken;
        rig.Status(1, fennick::kStsPreparing);
        rig.Pass();
        rig.Status(1, fennick::kStsCharging);
        rig.Passes(3);
        ASSERT_EQ(rig.Ask(card, 1, 1), 2) << "charge " << i;
        rig.Status(1, fennick::kStsFinishing);
        rig.Status(1, fennick::kStsAvailable);
        rig.Passes(3);
    }
    ASSERT_TRUE(refused) << "14 charges taken";
    EXPECT_GE(taken, 5);
    const std::string log = rig.LogText();
    EXPECT_NE(log.find("no room for another charge's record"), std::string::npos);
    EXPECT_EQ(log.find("do not fit their copy"), std::string::npos);

    rig.Restart(End::KillReadOnly);
    rig.Offline();
    EXPECT_NE(rig.Ask("ROOM0000000000000099", 1, 0), 2) << "taken after the restart";
    rig.Online();
    rig.StoreFails(false);
    rig.Passes(6 * taken + 10);
    EXPECT_EQ(rig.Count("Start "), static_cast<std::size_t>(taken));
    EXPECT_EQ(rig.Count("Stop "), static_cast<std::size_t>(taken));
    rig.Ask("ROOM0000000000000100", 1, 0);  // asked of the central system: answered in the next passes
    rig.Passes(2);
    EXPECT_EQ(rig.app->authResult, 2) << "no card taken once the store is back";
}
