// The traps of alarm changes, sent one at a time beside the alarm loop: a
// change queues its trap with its own OID and value, and each pass looks at
// the one sender that may be running, ends it at its limit and starts the
// next. The loop never waits for a sender, so a slow or hung one delays traps,
// never event lines; a trap whose sender was ended is sent again, so a hung
// sender makes traps late, not lost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "children.h"
#include "command.h"
#include "syslog.h"

namespace alarms {

// One sender gets this long to run; one that has not ended by then is ended
// (the time a busy machine held it off not counted: platform::PastLimit).
inline constexpr int kTrapLimitMs = 5000;
// A trap whose sender was ended is sent this many times in all.
inline constexpr int kTrapTries = 2;
// Traps waiting beyond this many (a storm of changes with a slow sender):
// the oldest goes, and every one that goes is counted in the log.
inline constexpr std::size_t kTrapQueueLimit = 1024;
// At most this many senders are started in one look at the queue.
inline constexpr int kTrapStartsPerPump = 8;
// A sender that runs this long is told in the log while it runs.
inline constexpr int kTrapWaitNoticeMs = 1000;

// How a sender is run: started, then asked whether it has ended.
class TrapSender {
public:
    virtual ~TrapSender() = default;
    // False when no sender could be started.
    virtual bool Start(const platform::Command& cmd) = 0;
    // The exit status once the sender has ended; nothing while it runs.
    virtual std::optional<int> Poll() = 0;
    // Ends the running sender and waits for it.
    virtual void End() = 0;
    // How long a busy machine has held the running sender off (ms).
    virtual std::int64_t HeldOffMs() { return 0; }
};

// The station's sender: the program as a child process of its own, followed
// by its process id.
class ProgramTrapSender final : public TrapSender {
public:
    bool Start(const platform::Command& cmd) override;
    std::optional<int> Poll() override;
    void End() override;
    std::int64_t HeldOffMs() override;

private:
    pid_t pid_ = -1;
    platform::HeldOff heldOff_;
};

// The command runner's sender (tests with a recording runner): each trap is
// run to its end when it is started.
class RunnerTrapSender final : public TrapSender {
public:
    bool Start(const platform::Command& cmd) override;
    std::optional<int> Poll() override { return result_; }
    void End() override { result_.reset(); }

private:
    std::optional<int> result_;
};

class TrapQueue {
public:
    // nullptr: the command runner's sender.
    void SetSender(TrapSender* sender) { sender_ = sender; }
    // Queues a trap and starts it at once when no sender runs.
    void Post(platform::Command cmd);
    // Follows the running sender: reaps it once it has ended, ends it at its
    // limit, and starts the next trap. Never waits.
    void Pump();
    bool Idle() const { return !running_ && queue_.empty(); }
    std::size_t Waiting() const { return queue_.size(); }

private:
    struct Pending {
        platform::Command cmd;
        int tries = 0;
    };
    TrapSender& Sender();
    void Finished(bool ended);

    TrapSender* sender_ = nullptr;
    RunnerTrapSender runnerSender_;
    std::deque<Pending> queue_;  // the front is the running one while running_
    bool running_ = false;
    bool told_ = false;
    std::int64_t startedMs_ = 0;
    // One count per kind of wait, end and drop: each kind's count reaches
    // the log within a minute of its last (common::FlushRepeatLogs).
    common::RepeatLog waitLog_;
    common::RepeatLog endedLog_;
    common::RepeatLog overflowLog_;    // dropped at the queue's bound
    common::RepeatLog givenUpLog_;     // dropped after its sender was ended kTrapTries times
    common::RepeatLog notStartedLog_;  // dropped: no sender could be started
};

}  // namespace alarms
