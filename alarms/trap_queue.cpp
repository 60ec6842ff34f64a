#include "trap_queue.h"

#include "children.h"
#include "clock.h"
#include "paths.h"
#include "program.h"

namespace alarms {

bool ProgramTrapSender::Start(const platform::Command& cmd) {
    if (cmd.argv.empty()) return false;
    std::vector<std::string> argv = cmd.argv;
    argv[0] = platform::SystemPath(argv[0]);
    pid_ = platform::StartProgram(argv);
    heldOff_ = {};
    return pid_ > 0;
}

std::optional<int> ProgramTrapSender::Poll() {
    if (pid_ <= 0) return -1;
    int code = 0;
    if (platform::PollProgram(pid_, &code) == platform::ProgramState::Running) return std::nullopt;
    pid_ = -1;
    return code;
}

void ProgramTrapSender::End() {
    if (pid_ > 0) platform::StopProgram(pid_);
    pid_ = -1;
}

// The real monotonic clock, as the scheduler's counts of the sender are.
std::int64_t ProgramTrapSender::HeldOffMs() { return heldOff_.Ms(pid_, platform::SystemClock().MonotonicMs()); }

bool RunnerTrapSender::Start(const platform::Command& cmd) {
    result_ = platform::Runner().Run(cmd);
    return true;
}

TrapSender& TrapQueue::Sender() { return sender_ != nullptr ? *sender_ : runnerSender_; }

void TrapQueue::Post(platform::Command cmd) {
    cmd.limitMs = kTrapLimitMs;
    queue_.push_back(Pending{std::move(cmd), 0});
    if (queue_.size() > kTrapQueueLimit) {
        // The running trap stays at the front; the oldest waiting one goes.
        queue_.erase(queue_.begin() + (running_ ? 1 : 0));
        overflowLog_.Record("[Bastide] SNMP traps waiting too long: the oldest is dropped");
    }
    Pump();
}

void TrapQueue::Finished(bool ended) {
    running_ = false;
    Pending& front = queue_.front();
    if (ended) {
        endedLog_.Record("[Bastide] \"" + front.cmd.text + "\" ended after its limit of " +
                         std::to_string(kTrapLimitMs / 1000) + " s");
        if (++front.tries < kTrapTries) return;  // sent again, still first in line
        givenUpLog_.Record("[Bastide] SNMP trap dropped after its sender was ended " + std::to_string(kTrapTries) +
                           " times: \"" + front.cmd.text + "\"");
    }
    queue_.pop_front();
}

void TrapQueue::Pump() {
    TrapSender& sender = Sender();
    // Senders that end at once (one that cannot run) are followed by the
    // next, but only so many in one call: the pass goes on.
    int starts = 0;
    for (;;) {
        const std::int64_t now = platform::GetClock().MonotonicMs();
        if (running_) {
            if (const auto status = sender.Poll()) {
                // A runner that ended the sender itself says so by its status.
                Finished(*status == platform::kCommandTimedOut);
                continue;
            }
            if (!told_ && now - startedMs_ >= kTrapWaitNoticeMs) {
                told_ = true;
                waitLog_.Record("[Bastide] waiting for \"" + queue_.front().cmd.text + "\" (limit " +
                                std::to_string(kTrapLimitMs / 1000) + " s)");
            }
            // Asked at every look: a wait in progress counts from the first
            // look that saw it.
            const std::int64_t ran = now - startedMs_, held = sender.HeldOffMs();
            if (ran < kTrapLimitMs || !platform::PastLimit(ran, held, kTrapLimitMs)) return;
            sender.End();
            Finished(true);
            continue;
        }
        if (queue_.empty() || starts == kTrapStartsPerPump) return;
        ++starts;
        if (!sender.Start(queue_.front().cmd)) {
            notStartedLog_.Record("[Bastide] SNMP trap sender could not be started: \"" + queue_.front().cmd.text + "\"");
            queue_.pop_front();
            continue;
        }
        running_ = true;
        told_ = false;
        startedMs_ = now;
    }
}

}  // namespace alarms
