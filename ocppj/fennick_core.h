// Fennick's logic, apart from the websocket library: the start-up
// BootNotification policy, the request procedure (one send per link: a
// transaction message waits for its answer while the link holds, any other
// request 60 s), the central-system commands handed to Tarnet and answered,
// and the link bytes of the exchange segment. The websocket glue feeds it
// link events and received texts and calls Tick() at least every 100 ms; the
// link is serviced all the while, also while a command waits for Tarnet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "exchange.h"
#include "fennick_app.h"
#include "helpers.h"
#include "messages.h"

namespace ocppj {

// What the core needs of the link.
class LinkPort {
public:
    virtual ~LinkPort() = default;
    // Queues one text frame; false when there is no link.
    virtual bool Send(const std::string& text) = 0;
    // Drops the link (the glue reconnects while Wanted() holds).
    virtual void Drop() = 0;
    // Sends a websocket ping; its pong comes back as OnPong(). False when
    // there is no link.
    virtual bool Ping() = 0;
};

class FennickCore {
public:
    static constexpr std::int64_t kTryMs = 30000;          // a wait for an answer before the link is tested
    static constexpr std::int64_t kGiveUpMs = 60000;       // a request outside transactions ends unanswered
    static constexpr std::int64_t kLinkTestMs = 10000;     // the pong to the link's test
    static constexpr std::int64_t kCommandWaitMs = 25000;  // Tarnet's time to answer a command
    static constexpr std::int64_t kBootRetryMs = 120000;
    // A transaction message's answer this late holds up what waits behind
    // it (a card's Authorize cannot go): the wait is said, alarmed and
    // cards are decided as offline until the central system answers.
    static constexpr std::int64_t kAnswerOverdueMs = 15000;

    FennickCore(fennick::FennickApp& app, Exchange& x, LinkPort& link);

    // Zeroes the exchange segment and writes the two "Idle" texts. The first
    // link copies the boot identity and raises the start-up BootNotification.
    void Start();
    void OnConnected();
    void OnClosed();
    void OnText(const std::string& text);
    // A pong: the link still holds.
    void OnPong();
    // A message longer than the link takes: `head` is its start. A CALL is
    // still answered, so the central system is not left waiting.
    void OnTooLong(const std::string& head);
    void Tick();

    // True while the link should be up (not held, not in a Rejected pause).
    bool Wanted() const;
    bool BootDone() const { return bootDone_; }
    HelperCommands& Helpers() { return helpers_; }

private:
    struct Pending {
        Request request;
        std::string id;
        std::string text;
        std::int64_t sentMs = 0;
        // A transaction message waits for its answer as long as the link
        // holds: sent again on the same link, a central system that
        // processes every call anew would count it twice.
        bool untilLinkLost = false;
        std::int64_t heardMs = 0;   // the link last showed it holds
        std::int64_t testMs = -1;   // a link test (ping) waits for its pong since then
    };
    struct Serving {
        std::string id;
        int command = -1;
        std::int64_t raisedMs = 0;
    };

    void Log(const std::string& text);
    std::int64_t Now() const;
    std::optional<Request> NextRequest();
    void SendRequest(Request r);
    void WaitTick(std::int64_t now);
    // The bound and the overdue mark of a transaction message's wait.
    bool AnswerWaitBounded(std::int64_t now);
    void AnswerCame(Request r);
    void LinkHolds();
    void FinishRequest(bool ok);
    void OnAnswer(const Frame& f);
    void OnCall(const Frame& f);
    void ServeCommandTick();
    void BootAnswered();
    void SetClockFrom(const std::string& currentTime);

    fennick::FennickApp& app_;
    Exchange& x_;
    LinkPort& link_;
    UniqueIds ids_;
    std::optional<Pending> pending_;
    std::optional<Serving> serving_;
    bool bootStarted_ = false;
    bool bootDone_ = false;
    std::int64_t bootRetryAtMs_ = -1;  // when to raise the boot bit again
    std::int64_t holdUntilMs_ = -1;    // Rejected: link down until then
    HelperCommands helpers_;           // the clock set runs beside the link
};

// How long a transaction message's answer is awaited on a link that holds:
// `txnAnswerBoundS` of FennickApp, 180 s when 0, never less than 30 s.
// Past it the link is taken as lost and the message goes again on the next
// link under its id.
inline constexpr std::int64_t kTxnAnswerBoundDefaultS = 180;
inline constexpr std::int64_t kTxnAnswerBoundMinS = 30;
std::int64_t TxnAnswerBoundMs(const fennick::FennickApp& app);

// The BootNotification identity copied from FennickApp into its slot.
void CopyBootIdentity(const fennick::FennickApp& app, Exchange& x);

}  // namespace ocppj
