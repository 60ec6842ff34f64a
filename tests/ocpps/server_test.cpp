// Quillon's SOAP server and its main process in one test: a request is fed
// to the server as the bytes of an HTTP POST; while the server waits for its
// command, each sleep of the test clock runs the main process's pass over
// the same register map.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "command_area.h"
#include "commands.h"
#include "config_keys.h"
#include "files.h"
#include "local_list.h"
#include "quillon.h"
#include "regmap_fields.h"
#include "server.h"
#include "stepped_clock.h"
#include "store_flash.h"
#include "syslog.h"
#include "testroot.h"
#include "xml_guard.h"

namespace {

using namespace regmap;
namespace cmd = ocpps::cmd;

// A printf format: its one %s takes the operation name for the Action field, so a literal percent
// sign added here would have to be doubled. The message ID, the From address and the To address
// come back in the reply, and the reset test compares them word for word.
constexpr const char* kHeader =
    "<s:Header><cp:chargeBoxIdentity s:mustUnderstand=\"true\">CB-0001</cp:chargeBoxIdentity>"
    "<a:MessageID>urn:uuid:5c1e0b6a-0001-4a8e-9d2e-3f4a5b6c7d8e</a:MessageID>"
    "<a:From><a:Address>http://cs.example/ocpp15</a:Address></a:From>"
    "<a:ReplyTo><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>"
    "<a:To s:mustUnderstand=\"true\">http://10.0.0.7:8080/ChargeBox/OCPP15</a:To>"
    "<a:Action s:mustUnderstand=\"true\">/%s</a:Action></s:Header>";

// Wraps a body in a complete SOAP 1.2 message. The root declares the prefixes s, a and cp, so
// bodies can write cp: elements without declaring it, and the namespace bound test counts on these
// being exactly three declarations. The header buffer holds 1023 characters; snprintf cuts a
// longer one silently, so operation names must stay short.
std::string Envelope(const std::string& operation, const std::string& body) {
    char header[1024];
    std::snprintf(header, sizeof header, kHeader, operation.c_str());
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://www.w3.org/2005/08/addressing\" xmlns:cp=\"urn://Ocpp/Cp/2012/06/\">" +
           std::string(header) + "<s:Body>" + body + "</s:Body></s:Envelope>";
}

// Frames an envelope as an HTTP request. Content-Length is taken from the text handed in, so an
// envelope cut short still makes a complete HTTP message and the fault then lies in the XML; a
// body shorter than its length has to be cut from the finished string instead.
std::string Post(const std::string& operation, const std::string& envelope, const std::string& path = "/ChargeBox/OCPP15") {
    return "POST " + path + " HTTP/1.1\r\nHost: 10.0.0.7:8080\r\n"
           "Content-Type: application/soap+xml; charset=utf-8; action=\"/" + operation + "\"\r\n"
           "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

// Holds one register map that both sides work on, in a single thread. The server offers a command
// in the map and sleeps on the test clock; the sleep hook runs ServeCommands, and the server finds
// the result when the sleep returns. Tests switch the main process off with mainRuns or put a hook
// of their own in clock.onSleep.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected diagnostics file name and the log lines depend on the time zone, so it is
        // fixed before any test code formats a time.
        setenv("TZ", "UTC", 1);
        tzset();
        root.Make("/Storage/SystemLog");
        root.Make("/dev");
        // The flash device is an ordinary file of full size filled with zeros. Tests read single
        // bytes and a checksum from it, and the checksum is only predictable because everything
        // not written stays zero.
        std::ofstream(root.path() + "/dev/mtdblock4", std::ios::binary) << std::string(common::kFlashImageSize, '\0');
        // The main process gets the same map as the server; the tests read its effects straight
        // from the bytes vector behind it.
        q.map = map;
        // GetConfiguration is expected to report this 300 for HeartBeatInterval, so the two must
        // change together.
        q.heartbeatIntervalS = 300;
        q.meterIntervalS = 60;
        // The serial number turns up again in the GetConfiguration answer and in the diagnostics
        // file name.
        map.set(SHRMEM_SERIAL_NUMBER, "SN0042");
        // Stands in for the second process: each sleep of the server gives the main process one
        // pass. With mainRuns off, a sleep does nothing but let the test clock run, which is how a
        // wait reaches its time limit.
        clock.onSleep = [this] {
            // The main process's own sleeps (the lock's 5 ms) do not start another pass.
            if (!mainRuns || inMain) return;
            // Set around the pass because ServeCommands may itself sleep on this clock, and that
            // sleep calls this same hook again.
            inMain = true;
            ocpps::ServeCommands(q);
            inMain = false;
        };
    }

    // The reply to one request, HTTP head and envelope.
    std::string Call(const std::string& operation, const std::string& body) {
        // The operation name goes both into the header's Action and into the HTTP action
        // parameter; the element inside the body is written out by the caller and is what a test
        // varies to make the two disagree.
        return Raw(Post(operation, Envelope(operation, body)));
    }
    std::string Raw(const std::string& request) {
        // A new server for each request, so nothing carries over in the server object; what one
        // call leaves for the next lies in the map, in q and in the files. A test that asks the
        // server something after its reply has to build its own.
        ocpps::ChargePointServer server(map, 5000);
        return server.Serve(request);
    }
    // Reads the image again at each call, so it shows what has reached the file and not what the
    // map holds. An offset past the end of the image makes substr throw.
    std::string Flash(std::size_t offset, std::size_t len) {
        std::string image = platform::ReadTextFile(root.path() + "/dev/mtdblock4", common::kFlashImageSize);
        return image.substr(offset, len);
    }
    // Reads the raw byte past the map's typed fields, so a test can pin the layout by number. The
    // index is not checked: it must be below kMapSize.
    std::uint8_t Byte(std::uint32_t offset) { return bytes[offset]; }

    // Members are built in this order and destroyed in reverse. The clock and the runner must
    // exist before the scoped objects that refer to them, and bytes before the map that points
    // into it.
    TestRoot root;
    SteppedClock clock;
    platform::ScopedClock scoped{clock};
    platform::RecordingRunner runner;
    platform::ScopedRunner scopedRunner{runner};
    // All registers start at zero, which many tests rely on when they expect an untouched byte to
    // be 0. The vector must not be resized, since the map keeps the address of its data.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kMapSize);
    RegisterMap map{bytes.data(), kMapSize};
    ocpps::Quillon q;
    // False stops the main process's passes during sleeps; a test can still run a pass by calling
    // ServeCommands itself.
    bool mainRuns = true;
    bool inMain = false;
};

// A plain substring search over the HTTP head and envelope together. A short word such as Accepted
// matches anywhere, so checks that must hit one element pass its tags as well.
bool Has(const std::string& reply, const std::string& text) { return reply.find(text) != std::string::npos; }

TEST_F(ServerTest, ResetReplyHeaderIsBuiltFromTheRequestAndTheHardResetPends) {
    // No explicit wait is needed: Call returns after the server has slept, the hook has executed
    // the command and the server has read the outcome, so the registers below already show the
    // result.
    const std::string reply = Call("Reset", "<cp:resetRequest><cp:type>Hard</cp:type></cp:resetRequest>");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(Has(reply, "action=\"/ResetResponse\"")) << reply;
    // The request's MessageID comes back as RelatesTo, which is what ties the reply to its
    // request. The reply carries no MessageID element of its own, as checked further down.
    EXPECT_TRUE(Has(reply, "<wsa5:RelatesTo>urn:uuid:5c1e0b6a-0001-4a8e-9d2e-3f4a5b6c7d8e</wsa5:RelatesTo>")) << reply;
    EXPECT_TRUE(Has(reply, ">/ResetResponse</wsa5:Action>")) << reply;
    EXPECT_TRUE(Has(reply, ">http://10.0.0.7:8080/ChargeBox/OCPP15</wsa5:To>")) << reply;
    // The reply also names the address the request gave in its From element.
    EXPECT_TRUE(Has(reply, "<wsa5:Address>http://cs.example/ocpp15</wsa5:Address>")) << reply;
    EXPECT_FALSE(Has(reply, "MessageID")) << reply;
    EXPECT_FALSE(Has(reply, "chargeBoxIdentity")) << reply;
    EXPECT_TRUE(Has(reply, "<ns1:resetResponse>")) << reply;
    EXPECT_TRUE(Has(reply, "<ns1:status>Accepted</ns1:status>")) << reply;
    EXPECT_EQ(Byte(cmd::RESET_PENDING.offset), 1);
    // 0 stands for Hard and 1 for Soft. Since 0 is also the starting value, it is the pending byte
    // above that proves the reset was taken.
    EXPECT_EQ(Byte(cmd::RESET_TYPE.offset), 0);
    // Joining the four bytes with OR makes one check of them all: any bit other than 0x80 left set
    // in any of them changes the result, so a command bit or a hand-over mark that was not cleared
    // fails here.
    EXPECT_EQ(Byte(447) | Byte(448) | Byte(446) | Byte(449), 0x80);  // only the online bit
}

TEST_F(ServerTest, ResetWhileChargingStopsTheChargeFirst) {
    map.set(cmd::CHARGER_STATE, 1);
    Call("Reset", "<cp:resetRequest><cp:type>Soft</cp:type></cp:resetRequest>");
    // 6 in byte 410 is the same stop order an accepted RemoteStopTransaction leaves, so a running
    // charge is told to stop and not simply cut off by the reset.
    EXPECT_EQ(Byte(410), 6);
    EXPECT_EQ(Byte(cmd::RESET_TYPE.offset), 1);
}

// A command the main process does not take in time is withdrawn and
// answered with a fault, and nothing of it ever happens: not when the main
// process goes on later, not for the local list, which the server only
// prepares.
TEST_F(ServerTest, CommandNotTakenInTimeIsWithdrawnAndNeverExecuted) {
    // The list file starts with an entry of its own, so a new list that was applied although the
    // command was withdrawn would show in the file's text.
    const std::string list = root.path() + "/Storage/OCPPLocalList";
    std::ofstream(list) << "OLD:0::0\r\n";
    // Below the 9 that SendLocalList brings, so the update would be acceptable by its version and
    // only the withdrawal keeps it from being applied.
    map.set(cmd::LOCAL_LIST_VERSION, 4);
    map.set(cmd::CHARGER_STATE, 1);  // a session runs
    // Each row is a valid request that would change something visible if it ran. The SendLocalList
    // row is used again by its index 2 after the loop, so a row added before it shifts that index.
    const struct {
        const char* operation;
        std::string body;
    } cases[] = {
        {"Reset", "<cp:resetRequest><cp:type>Hard</cp:type></cp:resetRequest>"},
        {"ChangeConfiguration", "<cp:changeConfigurationRequest><cp:key>MaxOutputPower</cp:key><cp:value>7</cp:value>"
                                "</cp:changeConfigurationRequest>"},
        {"SendLocalList", "<cp:sendLocalListRequest><cp:updateType>Full</cp:updateType><cp:listVersion>9</cp:listVersion>"
                          "<cp:localAuthorisationList><cp:idTag>NEW</cp:idTag><cp:idTagInfo><cp:status>Accepted</cp:status>"
                          "</cp:idTagInfo></cp:localAuthorisationList></cp:sendLocalListRequest>"},
        {"UnlockConnector", "<cp:unlockConnectorRequest><cp:connectorId>1</cp:connectorId></cp:unlockConnectorRequest>"},
        {"ChangeAvailability", "<cp:changeAvailabilityRequest><cp:connectorId>0</cp:connectorId><cp:type>Inoperative"
                               "</cp:type></cp:changeAvailabilityRequest>"},
    };
    // Puts everything the five commands could change into one string, so one comparison covers it.
    // Before the loop it reads 0/0/0/0/4/ followed by the OLD line: reset pending, byte 443, stop
    // order, availability flag, list version and list file.
    auto station = [&] {
        return std::to_string(Byte(cmd::RESET_PENDING.offset)) + "/" + std::to_string(Byte(443)) + "/" +
               std::to_string(Byte(410)) + "/" + std::to_string(Byte(451)) + "/" +
               std::to_string(map.get(cmd::LOCAL_LIST_VERSION)) + "/" + platform::ReadTextFile(list);
    };
    // Taken once, before the first case, so a change left behind by one command fails its own row
    // and the rows after it.
    const std::string before = station();
    for (const auto& c : cases) {
        // No pass runs during the server's sleeps, so the command stays unclaimed until the time
        // limit and the server takes it back.
        mainRuns = false;
        const std::string reply = Call(c.operation, c.body);
        EXPECT_TRUE(Has(reply, "HTTP/1.1 500 ")) << c.operation << "\n" << reply;
        EXPECT_TRUE(Has(reply, "did not execute the command in time")) << c.operation << "\n" << reply;
        // A fault must not also carry the operation's response name, or a caller could take it for
        // an answer.
        EXPECT_FALSE(Has(reply, std::string("/") + c.operation + "Response")) << c.operation << "\n" << reply;
        // The command's bit must be gone when the fault is sent; were it still set, the main
        // process would find the command on its next pass and run it after the caller was told it
        // did not happen.
        EXPECT_EQ(Byte(447) | Byte(448), 0) << c.operation;
        EXPECT_EQ(Byte(cmd::HAND_OVER.offset), 0) << c.operation;
        // SendLocalList writes the new list to a file of its own before the command is taken. A
        // withdrawal has to remove that file too, or a later command could find a list that was
        // never agreed to.
        EXPECT_FALSE(std::filesystem::exists(root.path() + ocpps::kLocalListNext)) << c.operation;
        // The main process comes back late and makes one pass. It must find nothing to claim,
        // which the unchanged state on the next line shows.
        ocpps::ServeCommands(q);
        EXPECT_EQ(station(), before) << c.operation;
    }
    // The main process running again, the next request is carried out.
    mainRuns = true;
    // The request that timed out before now succeeds, so the withdrawal has left nothing that
    // blocks the next command. The Full update replaces the file, hence OLD is gone.
    EXPECT_TRUE(Has(Call("SendLocalList", cases[2].body), "<ns1:status>Accepted</ns1:status>"));
    EXPECT_EQ(platform::ReadTextFile(list), "NEW:0::0\r\n");
}

// A claim and a withdrawal that cross: exactly one of them wins, in every
// order, so the answer always tells what the main process did.
TEST_F(ServerTest, ClaimAndWithdrawalNeverBothWin) {
    using ocpps::HandOver;
    // ReserveNow serves only as an example of a command; the protocol is driven by hand here, and
    // no reservation is made.
    const auto c = ocpps::command::ReserveNow;
    // Each row: whether the main process claims first, whether it finishes
    // before the server looks, and what the server then sees.
    const struct {
        // The finished flag matters only when claimFirst is set; the loop below ignores it
        // otherwise.
        bool claimFirst;
        bool finished;
        HandOver seen;
        bool executed;
    } rows[] = {
        {false, false, HandOver::Withdrawn, false},
        {true, false, HandOver::Waiting, true},
        {true, true, HandOver::Answered, true},
    };
    // Row one: the server gives up first, gets Withdrawn, and the late claim fails. Row two: the
    // claim comes first, so giving up is refused with Waiting, and Answered follows once the work
    // is finished. Row three: claimed and finished before the server looks, so it sees Answered
    // even though its time is up.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.claimFirst) + std::to_string(r.finished));
        ocpps::RaiseCommand(map, c);
        // With false as its last argument the poll only looks; with true it also tries to take the
        // command back, which succeeds only while nobody has claimed it.
        EXPECT_EQ(ocpps::PollCommand(map, c, false), HandOver::Waiting);
        bool claimed = false;
        if (r.claimFirst) claimed = ocpps::ClaimCommand(map, c);
        if (r.claimFirst && r.finished) ocpps::FinishCommand(map, c);
        const HandOver seen = ocpps::PollCommand(map, c, true);
        EXPECT_EQ(seen, r.seen);
        // The claim that comes too late. It must return false, because the caller has already been
        // told that the command was withdrawn.
        if (!r.claimFirst) claimed = ocpps::ClaimCommand(map, c);
        EXPECT_EQ(claimed, r.executed);
        if (claimed && !r.finished) {
            ocpps::FinishCommand(map, c);
            // The server still asks with its time used up and now gets the answer: a claimed
            // command is waited for until it is finished.
            EXPECT_EQ(ocpps::PollCommand(map, c, true), HandOver::Answered);
        }
        // Whichever side won, the row must end with nothing in hand and the command's bit cleared,
        // since the next row raises the same command in the same map.
        EXPECT_FALSE(ocpps::CommandInHand(map));
        EXPECT_EQ(Byte(c.byte) & c.bit, 0);
    }
}

// The main process's pause ends when the server, a process of its own,
// offers a command, not when the pause has run its course; without an
// offer it runs its course.
TEST(OfferBell, ThePauseEndsAtTheServersOffer) {
    // Shared memory is needed because the offer comes from a real child process. In ordinary
    // memory the child would write to its own copy after the fork and the parent would never see
    // the command.
    void* shared = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    RegisterMap map(static_cast<std::uint8_t*>(shared), kMapSize);
    // Called before the fork, so that what it sets up in this process is there in the child as
    // well.
    ocpps::OpenOfferBell();
    // Real time, unlike the fixture's clock: the test measures how long a pause between two
    // processes truly lasts.
    platform::SystemClock clock;
    std::int64_t t0 = clock.MonotonicMs();
    ocpps::AwaitOffer(map, 50);
    EXPECT_GE(clock.MonotonicMs() - t0, 50) << "no offer: the whole pause";
    const pid_t server = fork();
    if (server == 0) {
        // Raising the command is all the child does; the call must itself wake the waiting parent,
        // since nothing else here signals it.
        ocpps::RaiseCommand(map, ocpps::command::ReserveNow);
        // _exit leaves without running the exit handlers and buffers inherited from the test
        // program, which would otherwise run or be written a second time in the child.
        _exit(0);
    }
    t0 = clock.MonotonicMs();
    // The child may raise its command before or after this call begins, and the pause has to end
    // in both orders. A lost offer would last the full 60 seconds and fail the 30 second limit,
    // which in turn leaves a slow machine plenty of room.
    ocpps::AwaitOffer(map, 60000);
    EXPECT_LT(clock.MonotonicMs() - t0, 30000) << "the offer ended the pause";
    EXPECT_TRUE(ocpps::CommandOffered(map));
    // Collects the child so that it does not stay behind as a zombie for the rest of the test run.
    waitpid(server, nullptr, 0);
    munmap(shared, kMapSize);
}

TEST_F(ServerTest, CommandClaimedBeforeTheTimeOutIsAnswered) {
    mainRuns = false;
    // The main process claims the command just before the wait ends and
    // finishes it after: the answer waits for it.
    int sleeps = 0;
    // Replaces the fixture's hook, so this test plays the main process itself and decides in which
    // sleep each step happens.
    clock.onSleep = [&] {
        ++sleeps;
        if (sleeps == 99) {
            // A failed ASSERT inside the lambda leaves only the lambda, not the test, so the
            // checks after the call still run.
            ASSERT_TRUE(ocpps::ClaimCommand(map, ocpps::command::RemoteStartTransaction));
        }
        if (sleeps == 120) {
            // The status is written before the command is marked finished. In the other order the
            // server could read the old value as soon as it sees the finish.
            map.set(cmd::RSTART_STATUS, 0);
            ocpps::FinishCommand(map, ocpps::command::RemoteStartTransaction);
        }
    };
    // Starts as something other than 0, so the Accepted checked below can only come from the value
    // written in sleep 120.
    map.set(cmd::RSTART_STATUS, 1);
    const std::string reply =
        Call("RemoteStartTransaction", "<cp:remoteStartTransactionRequest><cp:idTag>TAG1</cp:idTag></cp:remoteStartTransactionRequest>");
    EXPECT_TRUE(Has(reply, "<ns1:status>Accepted</ns1:status>")) << reply;
    // Exactly 120: the server went on waiting through the 21 sleeps after the claim and answered
    // at its first look after the finish.
    EXPECT_EQ(sleeps, 120);
}

// A command the main process claimed and never finished (stopped in the
// middle of it): the request is answered that its outcome is not known, and
// no other command is handed over until the main process has finished it.
TEST_F(ServerTest, CommandClaimedAndNeverFinishedIsAnsweredAsNotKnown) {
    mainRuns = false;
    bool claimed = false;
    clock.onSleep = [&] {
        // Tries again at each sleep until the claim succeeds, then never again, and nothing
        // finishes the command: a main process that stopped halfway.
        if (!claimed) claimed = ocpps::ClaimCommand(map, ocpps::command::UnlockConnector);
    };
    // Kept in a variable because Busy is asked after the reply; Call would have discarded its
    // server by then.
    ocpps::ChargePointServer server(map, 5000);
    const std::string reply = server.Serve(Post("UnlockConnector", Envelope("UnlockConnector",
        "<cp:unlockConnectorRequest><cp:connectorId>1</cp:connectorId></cp:unlockConnectorRequest>")));
    EXPECT_TRUE(claimed);
    EXPECT_TRUE(Has(reply, "HTTP/1.1 500 ")) << reply;
    // The wording differs from the time-out fault on purpose: a claimed command may have been
    // partly carried out, so the server cannot say that it did not happen.
    EXPECT_TRUE(Has(reply, "its outcome is not known")) << reply;
    // The test clock stands at twice the 5000 given to the server or beyond, so a claim earns the
    // command more time than the first limit.
    EXPECT_GE(clock.ms, 10000);
    // Still busy although the request has been answered: the registers belong to the main process
    // until it finishes, and another command written into them now would mix with the first.
    EXPECT_TRUE(server.Busy());
    ocpps::FinishCommand(map, ocpps::command::UnlockConnector);
    EXPECT_FALSE(server.Busy());
}

TEST_F(ServerTest, RequestThatFailsAnywhereChangesNothing) {
    const std::string good = Envelope("Reset", "<cp:resetRequest><cp:type>Hard</cp:type></cp:resetRequest>");
    // The cases fail at different depths: the XML, a value, a required element, the path, the HTTP
    // method and the framing. Cutting 12 characters leaves just the opening bracket of the
    // 13-character end tag, with a Content-Length that fits the cut text. The last string needs
    // its length given because it contains a zero byte.
    const std::string cases[] = {
        Post("Reset", good.substr(0, good.size() - 12)),                          // envelope end missing
        Post("Reset", Envelope("Reset", "<cp:resetRequest><cp:type>Warm</cp:type></cp:resetRequest>")),
        Post("Reset", Envelope("Reset", "<cp:resetRequest></cp:resetRequest>")),  // type missing
        Post("Reset", good, "/other"),
        "GET /ChargeBox/OCPP15 HTTP/1.1\r\nHost: x\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00", 5),
    };
    for (const std::string& request : cases) {
        const std::string reply = Raw(request);
        // Only the lack of a success is asked for, since the statuses differ between these cases;
        // the next test pins the status for those that must be 400.
        EXPECT_FALSE(Has(reply, "200 OK")) << request << "\n" << reply;
        // Zero here means that no command was offered at all, not that one was offered and taken
        // back in time: the main process is running in this test and would have executed it.
        EXPECT_EQ(Byte(448), 0) << request;
        EXPECT_EQ(Byte(cmd::RESET_PENDING.offset), 0) << request;
    }
}

TEST_F(ServerTest, EveryRequestTheRuntimeCannotTakeGetsASenderFaultWithHttp400) {
    const std::string good = Envelope("Reset", "<cp:resetRequest><cp:type>Hard</cp:type></cp:resetRequest>");
    // Swaps the XML declaration for one followed by a document type that defines an entity. The
    // Reset itself stays intact and does not use the entity, so the document type alone has to
    // cause the refusal.
    const std::string entity =
        "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"Hard\">]>" + good.substr(good.find("<s:Envelope"));
    // For the body that is short of its length, the finished request is cut by 40 bytes, so
    // Content-Length promises more than arrives. The chunked case fails in the first chunk size,
    // before there is any XML to look at.
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"not XML", Post("Reset", "hello world")},
        {"envelope cut short", Post("Reset", good.substr(0, good.size() / 2))},
        {"document type", Post("Reset", entity)},
        {"document type after a comment", Post("Reset", "<!-- c --><!DOCTYPE x>" + good)},
        {"unknown operation", Post("Reset", Envelope("Reset", "<cp:explodeRequest/>"))},
        {"element name outside ASCII", Post("Reset", Envelope("Reset", "<cp:\xff\xfe\x01Request/>"))},
        {"value outside its enumeration", Post("Reset", Envelope("Reset", "<cp:resetRequest><cp:type>Warm</cp:type></cp:resetRequest>"))},
        {"body short of its length", Post("Reset", good).substr(0, Post("Reset", good).size() - 40)},
        {"empty body", Post("Reset", "")},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00", 5)},
        {"chunk size not hexadecimal", "POST /ChargeBox/OCPP15 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    };
    for (const auto& c : cases) {
        const std::string reply = Raw(c.request);
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix: the status line itself and not some later text.
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << c.what << "\n" << reply;
        EXPECT_TRUE(Has(reply, "application/soap+xml")) << c.what << "\n" << reply;
        EXPECT_TRUE(Has(reply, "Sender</")) << c.what << "\n" << reply;
        EXPECT_TRUE(Has(reply, "http://www.w3.org/2003/05/soap-envelope")) << c.what << "\n" << reply;
        // Some requests hold bytes such as 0xFF in an element name. If the reason quotes such a
        // name, the bytes have to be escaped or dropped, or the fault would not be valid UTF-8.
        EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](char b) { return static_cast<unsigned char>(b) < 0x7F; }))
            << c.what << "\n" << reply;
        EXPECT_EQ(Byte(448) | Byte(447), 0) << c.what;
        EXPECT_EQ(Byte(cmd::RESET_PENDING.offset), 0) << c.what;
    }
    // The same server goes on serving.
    EXPECT_TRUE(Has(Raw(Post("Reset", good)), "HTTP/1.1 200 OK"));
}

// What the SOAP runtime must never see: a document type anywhere, an entity
// XML does not define, text after the envelope, and elements that would
// cost it far more than their size. Each is a Sender fault with 400, and
// the Reset inside is not carried out.
TEST_F(ServerTest, MalformedOrCostlyXmlIsRefusedBeforeTheRuntimeParsesIt) {
    const std::string reset = "<cp:resetRequest><cp:type>Hard</cp:type></cp:resetRequest>";
    const std::string good = Envelope("Reset", reset);
    // Replaces the first occurrence of a piece of the valid envelope. The piece must be present,
    // or replace throws; for mustUnderstand the first occurrence is the one on the
    // chargeBoxIdentity header.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string e = good;
        e.replace(e.find(from), from.size(), to);
        return e;
    };
    std::string attributes, namespaces, list, names;
    // 70 attribute names with only one on each element, so the limit of 32 attributes per element
    // is not touched and the limit of 64 different names in the document is passed.
    for (int i = 0; i < 70; ++i) names += "<cp:key n" + std::to_string(i) + "=\"1\">K</cp:key>";
    for (int i = 0; i < 40; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
    // Opens 70 elements one inside the other, each with a prefix of its own. Nothing closes them,
    // so this passes the nesting limit as well; the loop only asks for a refusal, and the bound
    // test further down checks each reason separately.
    for (int i = 0; i < 70; ++i) namespaces += "<x" + std::to_string(i) + ":e xmlns:x" + std::to_string(i) + "=\"urn:x\">";
    // One more than the 25000 children an element may have.
    for (int i = 0; i < 25001; ++i) list += "<cp:key>K</cp:key>";
    // Most rows keep the complete Reset next to the offending part, so a parser that skipped what
    // it did not like would carry the reset out and show in the registers.
    const struct {
        const char* what;
        std::string envelope;
    } cases[] = {
        {"document type inside the envelope", with("<s:Body>", "<!DOCTYPE x [<!ENTITY t \"Hard\">]><s:Body>")},
        {"document type inside the body", with(reset, "<!DOCTYPE x>" + reset)},
        {"document type inside a text", with(">Hard<", "><!DOCTYPE x>Hard<")},
        {"undeclared entity", with(">Hard<", ">&hard;<")},
        {"undeclared entity in an attribute", with("s:mustUnderstand=\"true\"", "s:mustUnderstand=\"&t;\"")},
        {"reference to a character XML forbids", with(">Hard<", ">Ha&#0;rd<")},
        {"ampersand alone", with(">Hard<", ">Ha & rd<")},
        {"text after the envelope", good + "Hard"},
        {"element after the envelope", good + "<s:Envelope/>"},
        {"many attributes on an element", with("<cp:resetRequest>", "<cp:resetRequest" + attributes + ">")},
        {"many namespace declarations in scope", with(reset, namespaces + reset)},
        {"many attribute names in the document",
         with(reset, "<cp:getConfigurationRequest>" + names + "</cp:getConfigurationRequest>" + reset)},
        {"a list too long", with(reset, "<cp:getConfigurationRequest>" + list + "</cp:getConfigurationRequest>" + reset)},
        {"a text too long", with(">Hard<", ">" + std::string(9000, 'H') + "<")},
    };
    for (const auto& c : cases) {
        const std::string reply = Raw(Post("Reset", c.envelope));
        // Replies are cut to 600 characters in the failure message, since some of these requests
        // are large.
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << c.what << "\n" << reply.substr(0, 600);
        EXPECT_TRUE(Has(reply, "Sender</")) << c.what << "\n" << reply.substr(0, 600);
        EXPECT_EQ(Byte(448) | Byte(447), 0) << c.what;
        EXPECT_EQ(Byte(cmd::RESET_PENDING.offset), 0) << c.what;
        EXPECT_EQ(Byte(cmd::RESET_TYPE.offset), 0) << c.what;
    }
    // What the guard lets through as it is: comments, a processing
    // instruction, CDATA, XML's own entities and character references,
    // whitespace after the envelope.
    const std::string fine = with("<cp:type>Hard</cp:type>", "<!-- c --><?pi x?><cp:type><![CDATA[So]]>&#102;t</cp:type>") + "\n\n";
    const std::string reply = Raw(Post("Reset", fine));
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply;
    // 1 is Soft. The rows above left 0, so this value can only come from the spelled-out text.
    EXPECT_EQ(Byte(cmd::RESET_TYPE.offset), 1);
    // An empty result from CheckXml means that it found nothing to refuse.
    EXPECT_EQ(ocpps::CheckXml("<a b='&lt;&amp;&gt;&quot;&apos;&#x41;'>t</a>"), "");
}

// Refusals in a burst make one line, then one line a minute with their count.
TEST_F(ServerTest, RepeatedRefusalsAreLoggedOnceAMinuteWithTheirCount) {
    setenv("TZ", "UTC", 1);
    const std::string dir = root.path() + "/Storage/SystemLog";
    // Joins all files in the log directory, so the line counts do not depend on how the logger
    // names or splits its files.
    auto lines = [&] {
        std::string all;
        for (const auto& f : std::filesystem::directory_iterator(dir)) all += platform::ReadTextFile(f.path(), 1 << 20);
        return all;
    };
    common::RepeatLog log;
    const std::string prefix = "[Quillon]ReceiveThread:request refused: ";
    // The first refusal is written at once and the other 1999 are held back. The last one gets a
    // different text to show whose wording the summary line uses.
    for (int i = 0; i < 2000; ++i) log.Record(prefix + (i == 1999 ? "the last" : "one"));
    common::FlushRepeatLogs();
    std::string text = lines();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(Has(text, "[Quillon]ReceiveThread:request refused: one")) << text;
    // One millisecond short of the period: a flush now must write nothing.
    clock.ms += common::kRepeatLogPeriodMs - 1;
    common::FlushRepeatLogs();
    EXPECT_EQ(lines(), text);
    clock.ms += 1;
    // The period is now complete. The summary shows the last text and counts the rest: 2000
    // refusals, less the one written at once and the one shown, leaves 1998.
    common::FlushRepeatLogs();
    text = lines();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_TRUE(Has(text, "request refused: the last (and 1998 more like it since the last line)")) << text;
    // A quiet minute closes the count; the next refusal is written at once.
    clock.ms += common::kRepeatLogPeriodMs;
    common::FlushRepeatLogs();
    // No flush follows, so the line must be written by Record itself.
    log.Record(prefix + "again");
    text = lines();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_TRUE(Has(text, "request refused: again")) << text;
}

// Each bound of the look over the XML holds at its value and refuses the
// request just past it, in the guard's own words: a request at the bound
// goes on to the runtime (and, where it is a valid call, is answered), one
// element, attribute, declaration or character more is a Sender fault.
TEST_F(ServerTest, EachXmlBoundTakesItsValueAndRefusesOneMore) {
    // The bounds are taken from the code's own defaults, but the refusal texts in the table spell
    // out the numbers, so changing a bound means changing its text here too.
    const ocpps::XmlBounds k;
    const std::string key = "<cp:getConfigurationRequest><cp:key>HeartBeatInterval</cp:key></cp:getConfigurationRequest>";
    // A GetConfiguration whose body is `inner` around the request.
    auto call = [&](const std::string& open, const std::string& close, const std::string& request = "") {
        // The wrappers stand around the request inside the Body; without a request of its own, a
        // valid GetConfiguration for one key is used.
        return Envelope("GetConfiguration", open + (request.empty() ? key : request) + close);
    };
    // Envelope, Body, request and key are four levels, so the loop adds depth minus 4 wrappers: 28
    // for the bound of 32, which puts the key at level 32. End tags are prepended to keep the
    // nesting in order.
    auto nested = [&](std::size_t depth) {  // the request element at this depth
        std::string open, close;
        for (std::size_t i = 4; i < depth; ++i) open += "<cp:x>", close = "</cp:x>" + close;  // Envelope, Body, request, key
        return call(open, close);
    };
    auto attributes = [&](std::size_t n, const char* name) {  // on the request element
        std::string a;
        for (std::size_t i = 0; i < n; ++i) a += " " + std::string(name) + std::to_string(i) + "=\"v\"";
        return a;
    };
    // All attributes sit on one element. Even one past the bound they are 33 names, well under the
    // 64 allowed in the document, so only the limit per element can refuse the request.
    auto withAttributes = [&](std::size_t n) {
        return call("", "", "<cp:getConfigurationRequest" + attributes(n, "a") + "><cp:key>HeartBeatInterval</cp:key>"
                            "</cp:getConfigurationRequest>");
    };
    // Numbering from 1 leaves a place for mustUnderstand: for 64 the names are n1 to n63. They are
    // spread over keys with at most 30 each, here 30, 30 and 3, so the limit of 32 per element
    // stays out of play.
    auto names = [&](std::size_t n) {  // n different names, the header's s:mustUnderstand one of them
        std::string keys;
        for (std::size_t i = 1; i < n; i += 30) {
            std::string a;
            for (std::size_t j = i; j < std::min(n, i + 30); ++j) a += " n" + std::to_string(j) + "=\"v\"";
            keys += "<cp:key" + a + ">HeartBeatInterval</cp:key>";
        }
        return call("", "", "<cp:getConfigurationRequest>" + keys + "</cp:getConfigurationRequest>");
    };
    // For 64 the request declares 30 and the key 31, which with the envelope's 3 makes 64 at the
    // key. For 65 the key declares 32. Splitting them keeps each element within 32 attributes, so
    // the number in scope is what decides.
    auto declarations = [&](std::size_t n) {  // in scope at the key: the envelope's three, the rest on the request and the key
        auto declare = [](std::size_t from, std::size_t to) {
            std::string a;
            for (std::size_t j = from; j < to; ++j) a += " xmlns:p" + std::to_string(j) + "=\"urn:p\"";
            return a;
        };
        return Envelope("GetConfiguration", "<cp:getConfigurationRequest" + declare(3, std::min<std::size_t>(n, 33)) +
                                                "><cp:key" + declare(33, n) +
                                                ">HeartBeatInterval</cp:key></cp:getConfigurationRequest>");
    };
    auto children = [&](std::size_t n) {
        std::string keys;
        for (std::size_t i = 0; i < n; ++i) keys += "<cp:key>K</cp:key>";
        return call("", "", "<cp:getConfigurationRequest>" + keys + "</cp:getConfigurationRequest>");
    };
    // Counts the start tags of an empty request by looking at what follows each opening bracket,
    // 12 of them, and then fills up to n. For 160000 that takes six full lists of 25001 elements,
    // the list element included, and a seventh with 9981 keys.
    auto elements = [&](std::size_t n) {  // the envelope's own, then keys under lists of at most 25,000
        const std::string empty = Envelope("GetConfiguration", "<cp:getConfigurationRequest></cp:getConfigurationRequest>");
        std::size_t have = 0;
        for (std::size_t at = empty.find('<'); at != std::string::npos; at = empty.find('<', at + 1)) {
            if (empty[at + 1] != '/' && empty[at + 1] != '?') ++have;
        }
        std::string lists;
        while (have < n) {
            std::string keys;
            ++have;  // the list element
            // Stops at 25000 keys so that no list breaks the limit on children before the limit on
            // elements is reached.
            for (std::size_t i = 0; i < k.children && have < n; ++i, ++have) keys += "<cp:key>K</cp:key>";
            lists += "<cp:x>" + keys + "</cp:x>";
        }
        return Envelope("GetConfiguration", "<cp:getConfigurationRequest>" + lists + "</cp:getConfigurationRequest>");
    };
    auto text = [&](std::size_t n) {
        return call("", "", "<cp:getConfigurationRequest><cp:key>" + std::string(n, 'k') + "</cp:key></cp:getConfigurationRequest>");
    };
    auto value = [&](std::size_t n) {
        return call("", "", "<cp:getConfigurationRequest v=\"" + std::string(n, 'v') +
                            "\"><cp:key>HeartBeatInterval</cp:key></cp:getConfigurationRequest>");
    };
    // Each row holds a pair of requests that differ by one unit. Where the filler is made of cp:x
    // elements, answered is false and only the guard's silence is checked at the bound, not a
    // successful answer.
    const struct {
        const char* what;
        std::string refusal;
        std::string at;
        std::string past;
        bool answered;  // the request at the bound is a call the station answers
    } cases[] = {
        {"depth", "elements nested too deep (at most 32)", nested(k.depth), nested(k.depth + 1), false},
        {"attributes of an element", "too many attributes on one element (at most 32)", withAttributes(k.attributes),
         withAttributes(k.attributes + 1), true},
        {"attribute names", "too many different attribute names (at most 64)", names(k.attributeNames),
         names(k.attributeNames + 1), true},
        {"namespace declarations in scope", "too many namespace declarations in scope (at most 64)",
         declarations(k.namespaces), declarations(k.namespaces + 1), true},
        {"children of an element", "too many child elements in one element (at most 25000)", children(k.children),
         children(k.children + 1), true},
        {"elements", "too many elements (at most 160000)", elements(k.elements), elements(k.elements + 1), false},
        {"characters of a text", "a text longer than the bound (at most 8192)", text(k.text), text(k.text + 1), true},
        {"characters of an attribute value", "an attribute value longer than the bound (at most 8192)", value(k.text),
         value(k.text + 1), true},
    };
    for (const auto& c : cases) {
        std::string reply = Raw(Post("GetConfiguration", c.at));
        // At the bound the guard's own words must not appear; a row that is not a valid call may
        // still get some other fault from the runtime.
        EXPECT_FALSE(Has(reply, c.refusal)) << c.what << " at its bound\n" << reply.substr(0, 600);
        if (c.answered) {
            EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << c.what << " at its bound\n" << reply.substr(0, 600);
        }
        reply = Raw(Post("GetConfiguration", c.past));
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << c.what << " past its bound\n" << reply.substr(0, 600);
        // The reason is compared, not just the status, because a request past one bound could
        // otherwise be refused for another reason and the check would still pass.
        EXPECT_TRUE(Has(reply, c.refusal)) << c.what << " past its bound\n" << reply.substr(0, 600);
    }
    // The body's size: 16 MB is read (and, padded with a comment, answered),
    // one byte more is refused from its length before it is read; the head
    // likewise at 16 KB.
    std::string big = call("", "", "<!--" + std::string(ocpps::kMaxRequestBody, 'x') + "-->" + key);
    // The comment was made as long as the whole limit, so the envelope is too long by its own
    // markup. Removing exactly that excess from the comment brings the body to the limit to the
    // byte.
    big.replace(big.find("<!--") + 4, big.size() - ocpps::kMaxRequestBody, "");
    ASSERT_EQ(big.size(), ocpps::kMaxRequestBody);
    EXPECT_TRUE(Has(Raw(Post("GetConfiguration", big)), "HTTP/1.1 200 OK"));
    const std::string head = "POST /ChargeBox/OCPP15 HTTP/1.1\r\n";
    // The length says 16777217 but a single character follows, so the refusal must come from the
    // header alone, without waiting for the body.
    EXPECT_TRUE(Has(Raw(head + "Content-Length: 16777217\r\n\r\n<"), "exceeds the bound of 16777216 bytes"));
    const std::string envelope = call("", "");
    // Adds header lines until the head has the wanted size. With 500 characters to go and a name
    // part of 6, the filler is 494 and the size is met exactly. A rest smaller than a name and one
    // character would overshoot, which is why the sizes are asserted before use.
    auto withHead = [&](std::size_t size) {  // the head's size up to its empty line, in lines of at most 1000
        std::string fields = "POST /ChargeBox/OCPP15 HTTP/1.1\r\nContent-Length: " + std::to_string(envelope.size());
        for (int i = 0; fields.size() < size; ++i) {
            const std::string name = "\r\nX" + std::to_string(i) + ": ";
            fields += name + std::string(std::min<std::size_t>(1000, std::max(size - fields.size(), name.size() + 1) - name.size()), 'h');
        }
        return fields + "\r\n\r\n" + envelope;
    };
    // The position of the empty line is the size of the head before it, the quantity the limit
    // applies to.
    ASSERT_EQ(withHead(ocpps::kMaxRequestHead).find("\r\n\r\n"), ocpps::kMaxRequestHead);
    ASSERT_EQ(withHead(ocpps::kMaxRequestHead + 1).find("\r\n\r\n"), ocpps::kMaxRequestHead + 1);
    EXPECT_TRUE(Has(Raw(withHead(ocpps::kMaxRequestHead)), "HTTP/1.1 200 OK"));
    EXPECT_TRUE(Has(Raw(withHead(ocpps::kMaxRequestHead + 1)), "the request head is too long"));
}

TEST_F(ServerTest, Soap11EnvelopeGetsTheVersionMismatchFaultWithTheUpgradeHeader) {
    // Written with single quotes, another prefix and another declaration before the envelope's
    // own, so the version cannot be found by comparing text with the usual spelling.
    const std::string body =
        "<?xml version=\"1.0\"?><e:Envelope xmlns:cp=\"urn://Ocpp/Cp/2012/06/\" "
        "xmlns:e='http://schemas.xmlsoap.org/soap/envelope/'><e:Body><cp:resetRequest><cp:type>Hard</cp:type>"
        "</cp:resetRequest></e:Body></e:Envelope>";
    const std::string reply = Raw(Post("Reset", body));
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
    // The caller speaks SOAP 1.1, so the fault comes in that version's envelope and content type;
    // a SOAP 1.2 fault might not be understood by it.
    EXPECT_TRUE(Has(reply, "Content-Type: text/xml")) << reply;
    EXPECT_TRUE(Has(reply, "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">")) << reply;
    EXPECT_TRUE(Has(reply, "<faultcode>env:VersionMismatch</faultcode>")) << reply;
    // Names the version that would be accepted. The qname uses the prefix ns1, which therefore has
    // to be declared on the same element.
    EXPECT_TRUE(Has(reply, "<upg:Upgrade xmlns:upg=\"http://www.w3.org/2003/05/soap-envelope\">"
                           "<upg:SupportedEnvelope qname=\"ns1:Envelope\" "
                           "xmlns:ns1=\"http://www.w3.org/2003/05/soap-envelope\"/></upg:Upgrade>")) << reply;
    EXPECT_EQ(Byte(448), 0);
    EXPECT_EQ(Byte(cmd::RESET_PENDING.offset), 0);
}

// The version is the namespace the envelope is in, as XML reads the
// declaration: however it is spelled, SOAP 1.1 gets VersionMismatch and the
// command is never stored or carried out; SOAP 1.2 spelled as oddly is
// served.
TEST_F(ServerTest, Soap11GetsVersionMismatchHoweverTheNamespaceIsSpelled) {
    // ChangeConfiguration is used because it leaves two traces: the key in CONFIG_KEY once the
    // request is stored, and 7 in byte 443 once it is carried out.
    const std::string change = "<cp:changeConfigurationRequest><cp:key>MaxOutputPower</cp:key><cp:value>7</cp:value>"
                               "</cp:changeConfigurationRequest>";
    // Takes the root's whole start tag as written and the prefix with its colon, or an empty
    // prefix for the default namespace, so each row controls the exact spelling of the
    // declaration.
    auto envelope = [&](const std::string& open, const std::string& prefix) {
        return "<?xml version=\"1.0\"?>" + open + "<" + prefix + "Body>" + change + "</" + prefix + "Body></" + prefix +
               "Envelope>";
    };
    const std::string cp = " xmlns:cp=\"urn://Ocpp/Cp/2012/06/\"";
    // After XML decoding all rows declare the same SOAP 1.1 namespace. The references 47 and
    // hexadecimal 2F are the slash, and 104, 116, 112 and 58 spell http and its colon, so a
    // comparison of the raw text would miss them.
    const struct {
        const char* what;
        std::string envelope;
    } soap11[] = {
        {"spaces around =", envelope("<s:Envelope xmlns:s = \"http://schemas.xmlsoap.org/soap/envelope/\"" + cp + ">", "s:")},
        {"a tab and a line feed around =",
         envelope("<s:Envelope" + cp + "\n\txmlns:s\t=\n'http://schemas.xmlsoap.org/soap/envelope/'>", "s:")},
        {"character references", envelope("<s:Envelope xmlns:s=\"http:&#x2F;&#47;schemas.xmlsoap.org&#x2f;soap/envelope/\"" +
                                              cp + ">", "s:")},
        {"every character a reference",
         envelope("<s:Envelope xmlns:s=\"&#104;&#116;&#116;&#112;&#58;&#47;&#47;schemas.xmlsoap.org/soap/envelope&#47;\"" + cp +
                      ">", "s:")},
        {"the default namespace", envelope("<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"" + cp + ">", "")},
        {"a long prefix", envelope("<soapenv:Envelope" + cp + " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">",
                                   "soapenv:")},
    };
    for (const auto& c : soap11) {
        const std::string reply = Raw(Post("ChangeConfiguration", c.envelope));
        EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << c.what << "\n" << reply;
        EXPECT_TRUE(Has(reply, "<faultcode>env:VersionMismatch</faultcode>")) << c.what << "\n" << reply;
        EXPECT_EQ(Byte(447) | Byte(448), 0) << c.what;
        EXPECT_EQ(Byte(443), 0) << c.what;
        // An empty key shows that the version is judged before the request's fields are stored,
        // not merely before the command is offered.
        EXPECT_EQ(map.get(cmd::CONFIG_KEY), "") << c.what;
    }
    const std::string soap12[] = {
        envelope("<s:Envelope xmlns:s = 'http:&#x2F;&#x2F;www.w3.org/2003/05/soap-envelope'" + cp + ">", "s:"),
        envelope("<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"" + cp + ">", ""),
    };
    for (const std::string& e : soap12) {
        // Puts the byte back, because the first row leaves 7 in it and the second would pass even
        // if its command were never executed.
        map.set(U8{443}, 0);
        const std::string reply = Raw(Post("ChangeConfiguration", e));
        EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << e << "\n" << reply;
        EXPECT_EQ(Byte(443), 7) << e;
    }
}

// The version from one rule: the Envelope and each of its parts in the SOAP
// 1.2 namespace, exactly; any other message is a VersionMismatch, nothing of
// it stored or carried out, and the reason says what was found.
TEST_F(ServerTest, OnlyAnEnvelopeWhollyInSoap12IsTakenAnyOtherIsAVersionMismatch) {
    const std::string change = "<cp:changeConfigurationRequest><cp:key>MaxOutputPower</cp:key><cp:value>7</cp:value>"
                               "</cp:changeConfigurationRequest>";
    const std::string s12 = "http://www.w3.org/2003/05/soap-envelope";
    const std::string s11 = "http://schemas.xmlsoap.org/soap/envelope/";
    const std::string cp = " xmlns:cp=\"urn://Ocpp/Cp/2012/06/\"";
    // Each reason is a piece of the text that Answer hands back. Only a message whose Envelope is
    // itself SOAP 1.1 gets its fault in that version; the mixed or misspelled ones are answered in
    // SOAP 1.2.
    const struct {
        const char* what;
        std::string message;
        std::string reason;
        bool soap11Reply;
    } cases[] = {
        {"a SOAP 1.1 Body in a SOAP 1.2 Envelope",
         "<s:Envelope xmlns:s=\"" + s12 + "\" xmlns:b=\"" + s11 + "\"" + cp + "><b:Body>" + change + "</b:Body></s:Envelope>",
         "a part \"Body\" of the SOAP 1.2 Envelope in the namespace \"" + std::string(s11) + "\"", false},
        {"a Body declaring SOAP 1.1 itself",
         "<s:Envelope xmlns:s=\"" + s12 + "\"" + cp + "><s:Body xmlns:s=\"" + s11 + "\">" + change + "</s:Body></s:Envelope>",
         "a part \"Body\" of the SOAP 1.2 Envelope", false},
        {"a SOAP 1.1 Header before a SOAP 1.2 Body",
         "<s:Envelope xmlns:s=\"" + s12 + "\" xmlns:h=\"" + s11 + "\"" + cp + "><h:Header/><s:Body>" + change +
             "</s:Body></s:Envelope>",
         "a part \"Header\"", false},
        {"a Body whose prefix is bound nowhere",
         "<s:Envelope xmlns:s=\"" + s12 + "\"" + cp + "><x:Body>" + change + "</x:Body></s:Envelope>",
         "a part \"Body\" of the SOAP 1.2 Envelope in the namespace \"\"", false},
        {"the namespace with a trailing space",
         "<s:Envelope xmlns:s=\"" + s12 + " \"" + cp + "><s:Body>" + change + "</s:Body></s:Envelope>",
         "an Envelope in the namespace \"http://www.w3.org/2003/05/soap-envelope \"", false},
        {"the namespace in upper case",
         "<s:Envelope xmlns:s=\"HTTP://WWW.W3.ORG/2003/05/SOAP-ENVELOPE\"" + cp + "><s:Body>" + change +
             "</s:Body></s:Envelope>",
         "an Envelope in the namespace \"HTTP://WWW.W3.ORG/2003/05/SOAP-ENVELOPE\"", false},
        {"a root that is no Envelope",
         "<s:Message xmlns:s=\"" + s12 + "\"" + cp + "><s:Body>" + change + "</s:Body></s:Message>",
         "the root element is not an Envelope", false},
        {"a SOAP 1.1 Envelope", "<s:Envelope xmlns:s=\"" + s11 + "\"" + cp + "><s:Body>" + change + "</s:Body></s:Envelope>",
         "a SOAP 1.1 Envelope", true},
    };
    for (const auto& c : cases) {
        // Reads and answers in separate steps instead of using Serve, because Answer also gives
        // the reason as text, which the reply alone need not show in the same words.
        ocpps::HttpRequestReader reader;
        const std::string raw = Post("ChangeConfiguration", "<?xml version=\"1.0\"?>" + c.message);
        // The whole request is fed in one piece, so the reader must report Done at once; only then
        // is its request complete enough to hand on.
        ASSERT_EQ(reader.Feed(raw.data(), raw.size()), ocpps::ReadState::Done) << c.what;
        ocpps::ChargePointServer server(map, 5000);
        std::string why;
        const std::string reply = server.Answer(reader.request(), &why);
        EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << c.what << "\n" << reply;
        // The two versions name the fault differently: faultcode in SOAP 1.1, a Value element in
        // SOAP 1.2.
        EXPECT_TRUE(Has(reply, c.soap11Reply ? "<faultcode>env:VersionMismatch</faultcode>"
                                             : "<env:Value>env:VersionMismatch</env:Value>"))
            << c.what << "\n" << reply;
        // The supported version is named in both kinds of fault.
        EXPECT_TRUE(Has(reply, "<upg:SupportedEnvelope qname=\"ns1:Envelope\" xmlns:ns1=\"" + s12 + "\"/>")) << c.what;
        EXPECT_TRUE(Has(why, "VersionMismatch: ") && Has(why, c.reason)) << c.what << ": " << why;
        EXPECT_EQ(Byte(447) | Byte(448), 0) << c.what;
        EXPECT_EQ(Byte(443), 0) << c.what;
        EXPECT_EQ(map.get(cmd::CONFIG_KEY), "") << c.what;
    }
}

TEST_F(ServerTest, BodyOverTheBoundIsRefusedFromItsLengthOrOnceItsChunksPassIt) {
    // Ends after a header line and without the empty line, so each use below can add its own
    // framing headers.
    const std::string head = "POST /ChargeBox/OCPP15 HTTP/1.1\r\nContent-Type: application/soap+xml\r\n";
    // Refused on the announced length, with 413 where the malformed requests get 400.
    std::string reply = Raw(head + "Content-Length: 16777217\r\n\r\n<");
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
    EXPECT_TRUE(Has(reply, "Sender</")) << reply;
    const std::string chunk(1 << 20, ' ');
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    // 100000 is hexadecimal for the 1048576 bytes of a chunk. Sixteen chunks reach the limit of
    // 16777216 exactly and the seventeenth passes it; no length is announced, so the reader has to
    // add them up as they arrive.
    for (int i = 0; i < 17; ++i) chunked += "100000\r\n" + chunk + "\r\n";
    reply = Raw(chunked + "0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply.substr(0, 300);
    // Chunks within the bound make a request like any other.
    const std::string envelope = Envelope("Reset", "<cp:resetRequest><cp:type>Soft</cp:type></cp:resetRequest>");
    char size[16];
    // Chunk sizes are written in hexadecimal, so the first is formatted that way; the second chunk
    // holds the last 10 bytes and its size is a.
    std::snprintf(size, sizeof size, "%zx", envelope.size() - 10);
    // The cut falls inside the closing Envelope tag, so the chunks must be joined before the XML
    // is read. The action is given in a SOAPAction header because this Content-Type carries none.
    reply = Raw(head + "Transfer-Encoding: chunked\r\nSOAPAction: \"/Reset\"\r\n\r\n" + size + "\r\n" +
                envelope.substr(0, envelope.size() - 10) + "\r\na\r\n" + envelope.substr(envelope.size() - 10) +
                "\r\n0\r\n\r\n");
    EXPECT_TRUE(Has(reply, "HTTP/1.1 200 OK")) << reply;
    EXPECT_EQ(Byte(cmd::RESET_TYPE.offset), 1);
}

TEST_F(ServerTest, ChangeAvailabilityFollowsTheStationStateAndPersistsTheFlag) {
    // Columns: the state and flag before the request, the requested type, the expected answer and
    // the flag afterwards. The flag is stored even when the answer is Scheduled, as in the first
    // row, while a Rejected request leaves it as it was.
    struct Case {
        std::uint8_t state, flag;
        const char* type;
        const char* status;
        std::uint8_t flagAfter;
    } cases[] = {
        {1, 0, "Inoperative", "Scheduled", 1}, {0, 0, "Inoperative", "Accepted", 1},
        {0, 1, "Operative", "Accepted", 0},    {4, 0, "Operative", "Rejected", 0},
        {16, 0, "Operative", "Scheduled", 0},  {2, 1, "Operative", "Accepted", 0},
    };
    for (const Case& c : cases) {
        map.set(cmd::CHARGER_STATE, c.state);
        // State and flag are set directly for each row, so the rows do not depend on one another.
        map.set(cmd::AVAILABILITY, c.flag);
        const std::string reply = Call("ChangeAvailability",
                                       std::string("<cp:changeAvailabilityRequest><cp:connectorId>1</cp:connectorId><cp:type>") +
                                           c.type + "</cp:type></cp:changeAvailabilityRequest>");
        EXPECT_TRUE(Has(reply, std::string("<ns1:status>") + c.status + "</ns1:status>")) << c.type << int(c.state) << reply;
        EXPECT_EQ(Byte(451), c.flagAfter);
        EXPECT_EQ(Flash(451, 1)[0], static_cast<char>(c.flagAfter));
        // The image holds a second copy 65536 bytes further on, and both copies must carry the new
        // flag.
        EXPECT_EQ(Flash(65536 + 451, 1)[0], static_cast<char>(c.flagAfter));
        // The last four bytes of the first 64 KB hold a sum with its highest byte first. The rest
        // of the image is zero, so the sum equals the flag: 1 gives 0, 0, 0, 1. Storing another
        // nonzero value in this block would change what is expected here.
        const std::string sum = Flash(65532, 4);
        EXPECT_EQ(sum, std::string({0, 0, 0, static_cast<char>(c.flagAfter)}));
    }
}

TEST_F(ServerTest, RemoteStartAndStopActOnlyInTheirStates) {
    // A remote start in state 1 is refused and must leave byte 408 untouched; the same request in
    // state 0 is accepted below.
    map.set(cmd::CHARGER_STATE, 1);
    std::string r = Call("RemoteStartTransaction",
                         "<cp:remoteStartTransactionRequest><cp:idTag>TAG1</cp:idTag></cp:remoteStartTransactionRequest>");
    EXPECT_TRUE(Has(r, "Rejected")) << r;
    EXPECT_EQ(Byte(408), 0);
    map.set(cmd::CHARGER_STATE, 0);
    r = Call("RemoteStartTransaction",
             "<cp:remoteStartTransactionRequest><cp:connectorId>2</cp:connectorId><cp:idTag>TAG1</cp:idTag>"
             "</cp:remoteStartTransactionRequest>");
    EXPECT_TRUE(Has(r, "Accepted")) << r;
    EXPECT_EQ(Byte(408), 0x27);
    EXPECT_EQ(Byte(409), 0x10);
    // The optional connectorId was given as 2 and has to be stored as given together with the tag.
    EXPECT_EQ(map.get(cmd::RSTART_CONNECTOR_ID), 2);
    EXPECT_EQ(map.get(cmd::RSTART_ID_TAG), "TAG1");

    // The running transaction's number, against which the requests below are compared.
    map.set(ocpps::slot::TRANSACTION_ID, 42);
    struct Case {
        std::uint8_t state;
        int id;
        const char* status;
    } cases[] = {{0, 42, "Rejected"}, {1, 41, "Rejected"}, {8, 42, "Rejected"}, {32, 42, "Accepted"}, {1, 0, "Accepted"}};
    for (const Case& c : cases) {
        map.set(cmd::CHARGER_STATE, c.state);
        // Cleared before each row, or the 6 left by an accepted stop would make a later rejected
        // one look as if it had acted.
        map.set(cmd::STOP_CHARGING, 0);
        r = Call("RemoteStopTransaction", "<cp:remoteStopTransactionRequest><cp:transactionId>" + std::to_string(c.id) +
                                              "</cp:transactionId></cp:remoteStopTransactionRequest>");
        EXPECT_TRUE(Has(r, c.status)) << int(c.state) << " " << c.id << r;
        EXPECT_EQ(Byte(410), std::string(c.status) == "Accepted" ? 6 : 0) << int(c.state) << " " << c.id;
    }
}

TEST_F(ServerTest, ReservationLifeThroughReserveAndCancel) {
    // The requests differ only in the reservation number, so a changed answer comes from the
    // station's state or from a reservation already held.
    auto reserve = [&](int id) {
        return Call("ReserveNow", "<cp:reserveNowRequest><cp:connectorId>1</cp:connectorId>"
                                  "<cp:expiryDate>2030-01-01T00:00:00Z</cp:expiryDate><cp:idTag>TAG7</cp:idTag>"
                                  "<cp:reservationId>" + std::to_string(id) + "</cp:reservationId></cp:reserveNowRequest>");
    };
    // 256 has a zero low byte. Code that compared one byte would see 0 both for it and for the 512
    // cancelled below.
    EXPECT_TRUE(Has(reserve(256), "<ns1:status>Accepted</ns1:status>"));
    EXPECT_EQ(Byte(cmd::RESERVED.offset), 1);
    // An accepted reservation also queues a status message of the station's own; the size is
    // asserted because reading the last element of an empty container would be undefined.
    ASSERT_EQ(q.ownStatus.size(), 1u);
    EXPECT_EQ(q.ownStatus.back().info, "Charging Point Reserved");
    EXPECT_EQ(q.ownStatus.back().status, 4);
    // Another one while it holds: Occupied, the first one's fields stay.
    EXPECT_TRUE(Has(reserve(9), "<ns1:status>Occupied</ns1:status>"));
    // Still 256 and not 9: a refused reservation must not overwrite the fields of the one that
    // holds.
    EXPECT_EQ(map.get(cmd::RSV_ID), 256);
    // A reservationId whose low byte is zero is compared whole.
    const std::string cancel0 =
        Call("CancelReservation", "<cp:cancelReservationRequest><cp:reservationId>512</cp:reservationId></cp:cancelReservationRequest>");
    EXPECT_TRUE(Has(cancel0, "Rejected")) << cancel0;
    EXPECT_EQ(Byte(cmd::RESERVED.offset), 1);
    const std::string cancel =
        Call("CancelReservation", "<cp:cancelReservationRequest><cp:reservationId>256</cp:reservationId></cp:cancelReservationRequest>");
    EXPECT_TRUE(Has(cancel, "Accepted")) << cancel;
    EXPECT_EQ(Byte(cmd::RESERVED.offset), 0);
    EXPECT_EQ(q.ownStatus.back().info, "Charging Point Reservation Canceled");

    // Makes a new reservation, so that there is one to lose when the state changes to 4.
    EXPECT_TRUE(Has(reserve(3), "Accepted"));
    map.set(cmd::CHARGER_STATE, 4);
    EXPECT_TRUE(Has(reserve(4), "<ns1:status>Faulted</ns1:status>"));
    // The refused request finds the station in state 4, and the reservation held until then is
    // dropped; its number is cleared as well and the 4 just asked for is not kept.
    EXPECT_EQ(Byte(cmd::RESERVED.offset), 0);
    EXPECT_EQ(map.get(cmd::RSV_ID), 0);
    map.set(cmd::CHARGER_STATE, 8);
    EXPECT_TRUE(Has(reserve(5), "<ns1:status>Rejected</ns1:status>"));
}

TEST_F(ServerTest, GetConfigurationAnswersTheTableOrTheKeysAsked) {
    // Each byte is shown as two upper-case hexadecimal digits, highest first, so 0x01020A1F must
    // read v01.02.0A.1F.
    map.set(SHRMEM_FW_VERSION, 0x01020A1Fu);
    map.set(SHRMEM_MAX_OUTPUT_POWER, 25);
    std::string r = Call("GetConfiguration", "<cp:getConfigurationRequest/>");
    std::size_t entries = 0;
    // Counts the opening tags; the search goes on one character after each hit, so each entry is
    // counted once.
    for (std::size_t at = r.find("<ns1:configurationKey>"); at != std::string::npos; at = r.find("<ns1:configurationKey>", at + 1)) ++entries;
    EXPECT_EQ(entries, 12u) << r;
    for (const char* key : {"SystemSN", "SystemFirmwareVersion", "HmiFirmwareVersion", "MeterValuesSampledData"}) {
        const std::size_t at = r.find(std::string("<ns1:key>") + key + "</ns1:key>");
        // The position is asserted first, since the search for the readonly element starts from
        // it.
        ASSERT_NE(at, std::string::npos) << key;
        // Looks at the first readonly element after the key, which is the same entry's as long as
        // key comes before readonly. 24 is the length of the compared text.
        EXPECT_EQ(r.compare(r.find("<ns1:readonly>", at), 24, "<ns1:readonly>true</ns1:"), 0) << key;
    }
    EXPECT_TRUE(Has(r, "<ns1:value>v01.02.0A.1F</ns1:value>")) << r;
    EXPECT_TRUE(Has(r, "<ns1:value>SN0042</ns1:value>")) << r;
    EXPECT_FALSE(Has(r, "unknownKey"));

    // More keys than the table has, one twice, one unknown.
    std::string keys;
    // The keys are asked in lower case and must be answered under the table's own spelling.
    // Fourteen is more than the table's 12 entries, and each request for the same key gets an
    // entry of its own.
    for (int i = 0; i < 14; ++i) keys += "<cp:key>heartbeatinterval</cp:key>";
    r = Call("GetConfiguration", "<cp:getConfigurationRequest>" + keys + "<cp:key>NoSuchKey</cp:key></cp:getConfigurationRequest>");
    entries = 0;
    for (std::size_t at = r.find("<ns1:key>HeartBeatInterval</ns1:key>"); at != std::string::npos;
         at = r.find("<ns1:key>HeartBeatInterval</ns1:key>", at + 1)) ++entries;
    EXPECT_EQ(entries, 14u) << r;
    EXPECT_TRUE(Has(r, "<ns1:value>300</ns1:value>")) << r;
    EXPECT_TRUE(Has(r, "<ns1:unknownKey>NoSuchKey</ns1:unknownKey>")) << r;
    // The 14 known keys and the unknown one are all counted in the register.
    EXPECT_EQ(map.get(cmd::GETCONF_KEY_COUNT), 15);
}

// While the memory for long answers is taken, an answer is made within the
// room there is: a long one is a Receiver fault that says so (nothing of it
// written), a short one is answered as ever.
TEST_F(ServerTest, AnAnswerLongerThanTheRoomThereIsNowIsAFaultAShortOneIsAnswered) {
    std::string keys;
    // The answer must outgrow the smaller bound of 65536 bytes, so 400 entries need about 164
    // bytes each on average. A shorter value or fewer keys could let the second row pass as a
    // normal answer.
    for (int i = 0; i < 400; ++i) keys += "<cp:key>MeterValuesSampledData</cp:key>";
    const std::string raw = Post("GetConfiguration", Envelope("GetConfiguration", "<cp:getConfigurationRequest>" + keys +
                                                                                      "</cp:getConfigurationRequest>"));
    // The request is read once and answered twice, so the two replies differ only through the
    // bound.
    ocpps::HttpRequestReader reader;
    ASSERT_EQ(reader.Feed(raw.data(), raw.size()), ocpps::ReadState::Done);
    const struct {
        std::size_t bound;
        const char* status;
        const char* text;
    } cases[] = {
        {ocpps::kMaxReply, "HTTP/1.1 200 ", "<ns1:key>MeterValuesSampledData</ns1:key>"},
        {64 * 1024, "HTTP/1.1 500 ", "the answer would be longer than the 65536 bytes there is room for now"},
    };
    for (const auto& c : cases) {
        ocpps::ChargePointServer server(map, 5000);
        // Set before answering; the server has to keep the whole envelope within this many bytes.
        server.SetReplyBound(c.bound);
        std::string why;
        const std::string reply = server.Answer(reader.request(), &why);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.bound << "\n" << reply.substr(0, 600);
        EXPECT_TRUE(Has(reply, c.text)) << c.bound << "\n" << reply.substr(0, 600);
        if (c.bound < ocpps::kMaxReply) {
            // Receiver and not Sender: the request was valid, and the same one may succeed when
            // there is more room.
            EXPECT_TRUE(Has(reply, "<env:Value>env:Receiver</env:Value>")) << reply;
            // The fault is short, so none of the entries already made for the long answer can be
            // in it.
            EXPECT_LT(reply.size(), 4096u);
            // A short answer within the same room.
            server.SetReplyBound(c.bound);
            EXPECT_TRUE(Has(server.Serve(Post("GetLocalListVersion", Envelope("GetLocalListVersion",
                                                                               "<cp:getLocalListVersionRequest/>"))),
                            "HTTP/1.1 200 "));
        }
    }
}

TEST_F(ServerTest, ChangeConfigurationRules) {
    // The rows run in order on one map, and later ones rely on earlier ones: the rejected 12kW
    // must leave the 20 set just before it. Offset 0 stands for a key without a byte to check.
    struct Case {
        const char* key;
        const char* value;
        const char* status;
        std::uint32_t offset;  // 0: no byte
        int byteAfter;
    } cases[] = {
        {"MaxChargingDuration", "0", "Rejected", 444, 0},     {"MaxChargingDuration", "300", "Rejected", 444, 0},
        {"MaxChargingDuration", "255", "Accepted", 444, 255}, {"MaxOutputPower", "30", "Rejected", 443, 25},
        {"MaxOutputPower", "-5", "Rejected", 443, 25},        {"MaxOutputPower", "20", "Accepted", 443, 20},
        {"MaxOutputPower", "12kW", "Rejected", 443, 20},      {"OfflineLimitPower", "26", "Rejected", 2205, 0},
        {"offlinelimitpower", "25", "Accepted", 2205, 25},    {"AuthenticationMode", "0", "Accepted", 442, 0},
        {"AuthenticationMode", "4", "Rejected", 442, 0},      {"OfflinePolicy", "4", "Accepted", 767, 4},
        {"MaxOutputCurrent", "255", "Rejected", 2204, 0},     {"MaxOutputCurrent", "254", "Accepted", 2204, 254},
        {"BlinkRepeat", "3", "NotSupported", 0, 0},           {"HeartBeatInterval", "0", "Accepted", 0, 0},
        {"HeartBeatInterval", "x", "Rejected", 0, 0},
    };
    for (const Case& c : cases) {
        const std::string r = Call("ChangeConfiguration", std::string("<cp:changeConfigurationRequest><cp:key>") + c.key +
                                                              "</cp:key><cp:value>" + c.value +
                                                              "</cp:value></cp:changeConfigurationRequest>");
        EXPECT_TRUE(Has(r, std::string("<ns1:status>") + c.status + "</ns1:status>")) << c.key << "=" << c.value << r;
        if (c.offset) {
            EXPECT_EQ(Byte(c.offset), c.byteAfter) << c.key << "=" << c.value;
            // The flash is compared after rejected requests too: they must not leave it different
            // from the map.
            EXPECT_EQ(static_cast<std::uint8_t>(Flash(c.offset, 1)[0]), c.byteAfter) << c.key << "=" << c.value;
        }
    }
    EXPECT_EQ(Byte(2048), 255);
    // The 0 was accepted, and the x that followed was rejected without changing it.
    EXPECT_EQ(q.heartbeatIntervalS, 0);
    Call("ChangeConfiguration", "<cp:changeConfigurationRequest><cp:key>MeterValueSampleInterval</cp:key>"
                                "<cp:value>15</cp:value></cp:changeConfigurationRequest>");
    EXPECT_EQ(q.meterIntervalS, 15);
    // The interval goes to a file as four bytes, lowest first, so 15 is 0F followed by three
    // zeros. The expected string is built with its length because of the zeros.
    EXPECT_EQ(platform::ReadTextFile(root.path() + "/Storage/[OCPP15S]MeterValSmplIntvl"), std::string("\x0f\0\0\0", 4));
}

TEST_F(ServerTest, DataTransferVendorsAndMessages) {
    const std::string vanto = "Vanto Electronic";
    // The vendor's identifier comes from the code, so the test keeps working if that constant
    // changes.
    const std::string dr = ocpps::kDrVendorId;
    // All three fields are put into the XML as they are, so a caller has to escape special
    // characters itself, as the ampersand further down is.
    auto call = [&](const std::string& vendor, const std::string& message, const std::string& data) {
        return Call("DataTransfer", "<cp:dataTransferRequest><cp:vendorId>" + vendor + "</cp:vendorId><cp:messageId>" +
                                        message + "</cp:messageId><cp:data>" + data + "</cp:data></cp:dataTransferRequest>");
    };
    // The temperatures are stored with 40 added: 65 must read as 25, and the 30 in the next field
    // as minus 10, written with a space after the sign.
    map.bytes(Bytes{438, 2})[0] = 65;
    map.bytes(Bytes{440, 2})[0] = 30;
    std::string r = call(vanto, "information", "");
    EXPECT_TRUE(Has(r, "Accepted")) << r;
    EXPECT_TRUE(Has(r, "inlet_temp:25,outlet_temp:- 10</ns1:data>")) << r;
    // The vendor name is matched regardless of case, so this request gets as far as the message
    // and fails there. Its data comes back with the ampersand escaped again, so the reply stays
    // valid XML.
    r = call("vanto electronic", "Other", "d&amp;1");
    EXPECT_TRUE(Has(r, "UnknownMessageId")) << r;
    EXPECT_TRUE(Has(r, "<ns1:data>d&amp;1</ns1:data>")) << r;
    r = call("Someone", "information", "abc");
    EXPECT_TRUE(Has(r, "UnknownVendorId")) << r;

    struct Case {
        const char* power;
        int byte443;
    } cases[] = {{"500", 1}, {"26000", 25}, {"12500", 12}};
    for (const Case& c : cases) {
        r = call(dr, "SetDRConfig",
                 std::string("{\"ConnectorsConfig\": [{\"ConnectorID\": 1, \"ChargePointMaxPower\": ") + c.power + "}]}");
        EXPECT_TRUE(Has(r, "<ns1:status>Accepted</ns1:status>")) << r;
        EXPECT_EQ(Byte(443), c.byte443) << c.power;
        // The answer reports what was stored and not what was asked: 12500 comes back as 12000.
        EXPECT_TRUE(Has(r, "\"ChargePointMaxPower\": " + std::to_string(c.byte443 * 1000) + ",")) << r;
        EXPECT_EQ(static_cast<std::uint8_t>(Flash(443, 1)[0]), c.byte443);
    }
    r = call(dr, "GetStatus", "{\"ConnectorsConfig\": []}");
    EXPECT_TRUE(Has(r, "<ns1:status>Rejected</ns1:status>")) << r;
    // Although rejected, the answer still describes the connector.
    EXPECT_TRUE(Has(r, "\"ConnectorID\": 1,")) << r;
    // Contains the expected names and a usable number but is not valid JSON. Code that searched
    // for the name would find 9000 and store 9; the byte must keep the 12 from the last row above.
    r = call(dr, "SetDRConfig", "\"ChargePointMaxPower\": 9000 \"ConnectorsConfig\":");  // not JSON
    EXPECT_TRUE(Has(r, "Rejected")) << r;
    EXPECT_EQ(Byte(443), 12);
}

TEST_F(ServerTest, LocalListThroughSendLocalListAndItsVersion) {
    const std::string file = root.path() + "/Storage/OCPPLocalList";
    // The list is passed as ready XML and may be empty, which makes a request with no entries at
    // all.
    auto send = [&](const char* type, int version, const std::string& list) {
        return Call("SendLocalList", std::string("<cp:sendLocalListRequest><cp:updateType>") + type +
                                         "</cp:updateType><cp:listVersion>" + std::to_string(version) +
                                         "</cp:listVersion>" + list + "</cp:sendLocalListRequest>");
    };
    // The second part is the idTagInfo element, or nothing for an entry that asks for the tag to
    // be removed.
    auto entry = [](const std::string& tag, const std::string& info) {
        return "<cp:localAuthorisationList><cp:idTag>" + tag + "</cp:idTag>" + info + "</cp:localAuthorisationList>";
    };
    std::string r = send("Full", 5,
                         entry("TAG", "<cp:idTagInfo><cp:status>Accepted</cp:status></cp:idTagInfo>") +
                             entry("TAG2", "<cp:idTagInfo><cp:status>Blocked</cp:status><cp:expiryDate>2030-01-01T00:00:00Z"
                                           "</cp:expiryDate><cp:parentIdTag>TAG</cp:parentIdTag></cp:idTagInfo>") +
                             entry("TA", "<cp:idTagInfo><cp:status>Expired</cp:status></cp:idTagInfo>"));
    EXPECT_TRUE(Has(r, "<ns1:status>Accepted</ns1:status>")) << r;
    // Each line holds tag, expiry, parent and status number, separated by colons. 2030-01-01
    // becomes 1893456000 seconds, no expiry is written as 0 and no parent as an empty field.
    // Accepted, Blocked and Expired are 0, 1 and 2.
    EXPECT_EQ(platform::ReadTextFile(file), "TAG:0::0\r\nTAG2:1893456000:TAG:1\r\nTA:0::2\r\n");
    // Replaced entries move to the end; a prefix or a parent is untouched;
    // an entry without idTagInfo goes.
    r = send("Differential", 6,
             entry("TAG", "<cp:idTagInfo><cp:status>Invalid</cp:status></cp:idTagInfo>") + entry("TA", ""));
    EXPECT_TRUE(Has(r, "Accepted")) << r;
    // TAG has moved behind TAG2 with its new status 3, and TA is gone. TAG2 keeps both its own
    // line, which starts with the same letters, and TAG as its parent.
    EXPECT_EQ(platform::ReadTextFile(file), "TAG2:1893456000:TAG:1\r\nTAG:0::3\r\n");
    // A differential update must bring a newer version than the stored one; 6 again is refused and
    // the file stays.
    r = send("Differential", 6, entry("X", "<cp:idTagInfo><cp:status>Accepted</cp:status></cp:idTagInfo>"));
    EXPECT_TRUE(Has(r, "VersionMismatch")) << r;
    EXPECT_EQ(platform::ReadTextFile(file), "TAG2:1893456000:TAG:1\r\nTAG:0::3\r\n");
    r = Call("ClearCache", "<cp:clearCacheRequest/>");
    EXPECT_TRUE(Has(r, "Accepted")) << r;
    // Clearing the cache does not touch the local list, which is kept in a file of its own.
    EXPECT_EQ(platform::ReadTextFile(file), "TAG2:1893456000:TAG:1\r\nTAG:0::3\r\n");
    // A full update may go back to a lower version, here from 6 to 2. With no entries the file is
    // removed and not left empty.
    r = send("Full", 2, "");
    EXPECT_TRUE(Has(r, "Accepted")) << r;
    EXPECT_FALSE(std::ifstream(file).good());
    r = Call("GetLocalListVersion", "<cp:getLocalListVersionRequest/>");
    EXPECT_TRUE(Has(r, "<ns1:listVersion>2</ns1:listVersion>")) << r;
    // A tag that would break the file's lines is refused whole.
    r = send("Full", 3, entry("A:B", "<cp:idTagInfo><cp:status>Accepted</cp:status></cp:idTagInfo>"));
    // The colon separates the fields of a line, so such a tag would be read back as a different
    // entry. The version stays at 2, so the refusal comes before anything is applied.
    EXPECT_TRUE(Has(r, "Fault")) << r;
    EXPECT_EQ(map.get(cmd::LOCAL_LIST_VERSION), 2);
}

TEST_F(ServerTest, LocalListWriteFailureAnswersFailedAndKeepsTheVersion) {
    // With the directory gone the new list cannot be written, which brings about the failure
    // without any hook in the code.
    std::filesystem::remove_all(root.path() + "/Storage");
    const std::string r = Call("SendLocalList", "<cp:sendLocalListRequest><cp:updateType>Full</cp:updateType>"
                                                "<cp:listVersion>8</cp:listVersion><cp:localAuthorisationList><cp:idTag>T"
                                                "</cp:idTag><cp:idTagInfo><cp:status>Accepted</cp:status></cp:idTagInfo>"
                                                "</cp:localAuthorisationList></cp:sendLocalListRequest>");
    // Failed is a status within a normal response: the request was understood and only the storing
    // went wrong.
    EXPECT_TRUE(Has(r, "<ns1:status>Failed</ns1:status>")) << r;
    // Had the version moved to 8, the caller would be told of a list that the station does not
    // have.
    EXPECT_EQ(map.get(cmd::LOCAL_LIST_VERSION), 0);
}

TEST_F(ServerTest, EditLocalListDropsATornTail) {
    // The last line lacks its line end, the sign of a write that was cut off, so it is dropped and
    // not trusted, even though its text looks complete.
    EXPECT_EQ(ocpps::EditLocalList("A:0::0\r\nB:0::0", {}), "A:0::0\r\n");
    // The only line of the old list is torn and goes, which leaves just the new entry. Its fields
    // are given as tag, whether info is present, status, expiry and parent, and are written in the
    // order of the file.
    EXPECT_EQ(ocpps::EditLocalList("A:0::0", {{"C", true, 1, 7, "A"}}), "C:7:A:1\r\n");
    // An idTag given twice in one list ends as its last entry says.
    EXPECT_EQ(ocpps::EditLocalList("A:0::0\r\nB:0::0\r\nC:0::0\r\n",
                                   {{"A", true, 1, 0, ""}, {"B", false, 0, 0, ""}, {"A", true, 2, 0, ""}, {"B", true, 4, 0, ""}}),
              "C:0::0\r\nA:0::2\r\nB:0::4\r\n");
}

TEST_F(ServerTest, UnlockGetDiagnosticsAndUpdateFirmwareStoreTheirFields) {
    // A state other than 0 and 1, in which unlocking must still put the stop order in byte 410.
    map.set(cmd::CHARGER_STATE, 16);
    std::string r = Call("UnlockConnector", "<cp:unlockConnectorRequest><cp:connectorId>1</cp:connectorId></cp:unlockConnectorRequest>");
    EXPECT_TRUE(Has(r, "<ns1:status>Accepted</ns1:status>")) << r;
    EXPECT_EQ(Byte(410), 6);
    // The output is an ordinary file under the test root; only its first character is compared, so
    // a line end after it does not matter.
    EXPECT_EQ(platform::ReadTextFile(root.path() + "/sys/class/gpio/gpio80/value").substr(0, 1), "0");

    // The test clock counts milliseconds from second 1700000000, so that start is subtracted. The
    // 64-bit constant matters: the result, 65432100000, does not fit in 32 bits.
    clock.ms = (UINT64_C(1765432100) - 1700000000) * 1000;  // 2025-12-11 05:48:20 UTC
    r = Call("GetDiagnostics", "<cp:getDiagnosticsRequest><cp:location>ftp://127.0.0.1:2121/up</cp:location>"
                               "</cp:getDiagnosticsRequest>");
    // The name is built from the clock's date, hour and minute and the serial number set in SetUp.
    EXPECT_TRUE(Has(r, "<ns1:fileName>2025.12.11-05.48_SN0042_OCPP15SDiag.zip</ns1:fileName>")) << r;
    EXPECT_EQ(map.get(cmd::DIAG_LOCATION), "127.0.0.1:2121/up");
    // No start time was given in the request, which is stored as 0.
    EXPECT_EQ(map.get(cmd::DIAG_START_TIME), 0);

    r = Call("UpdateFirmware", "<cp:updateFirmwareRequest><cp:retrieveDate>2025-12-11T00:00:00Z</cp:retrieveDate>"
                               "<cp:location>ftp://127.0.0.1:2121/d/fw.bin</cp:location><cp:retries>2</cp:retries>"
                               "</cp:updateFirmwareRequest>");
    EXPECT_TRUE(Has(r, "<ns1:updateFirmwareResponse")) << r;
    EXPECT_EQ(map.get(cmd::LOCATION_DATA), "127.0.0.1:2121/d/fw.bin");
    EXPECT_EQ(map.get(cmd::FW_RETRIES), 2);
    // 1 marks an update as requested; the next test starts from 2, an image waiting to be
    // installed.
    EXPECT_EQ(map.get(cmd::FW_STATE), 1);
    // A location that does not fit its slot is refused, not cut.
    r = Call("UpdateFirmware", "<cp:updateFirmwareRequest><cp:retrieveDate>2025-12-11T00:00:00Z</cp:retrieveDate>"
                               "<cp:location>ftp://h/" + std::string(500, 'a') + "</cp:location></cp:updateFirmwareRequest>");
    // A cut location would still look like an address but point to another file. The earlier
    // location has to remain whole, as the next line checks.
    EXPECT_TRUE(Has(r, "Fault")) << r;
    EXPECT_EQ(map.get(cmd::LOCATION_DATA), "127.0.0.1:2121/d/fw.bin");
}

TEST_F(ServerTest, UpdateFirmwareWhileAnImageWaitsToBeInstalledGetsAFault) {
    // Set directly, so no download has to be run first.
    map.set(cmd::FW_STATE, 2);
    const std::string r = Call("UpdateFirmware", "<cp:updateFirmwareRequest><cp:retrieveDate>2025-12-11T00:00:00Z</cp:retrieveDate>"
                                                 "<cp:location>ftp://h/d/fw2.bin</cp:location></cp:updateFirmwareRequest>");
    EXPECT_TRUE(Has(r, "HTTP/1.1 500")) << r;
    EXPECT_TRUE(Has(r, "waits to be installed")) << r;
    EXPECT_FALSE(Has(r, "updateFirmwareResponse")) << r;
    // The state must stay at 2: falling back to 1 would begin a new download over the image that
    // is waiting.
    EXPECT_EQ(map.get(cmd::FW_STATE), 2);
    // Only the top bit remains, so the command's own bit has been cleared although the request
    // ended in a fault.
    EXPECT_EQ(Byte(448), 0x80);
}

}  // namespace
