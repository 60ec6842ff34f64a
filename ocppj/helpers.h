// Helper commands (the clock set after a BootNotification or Heartbeat
// answer, the firmware folder's mount and unmount) run beside the loop that
// asks for them, each on a thread of its own through the command runner with
// its limit, so a helper that hangs never stops the link. At most one of a
// kind runs at a time: a request while one of its kind still runs is left
// out (the next answer asks again). What follows a helper runs in the loop's
// own thread, from Poll().
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "command.h"

namespace ocppj {

class HelperCommands {
public:
    HelperCommands() = default;
    HelperCommands(const HelperCommands&) = delete;
    HelperCommands& operator=(const HelperCommands&) = delete;
    // Waits for the helpers still running (each is bounded by its limit).
    ~HelperCommands();

    // Starts `cmd` as a helper of `kind`; `done` gets its exit status in a
    // later Poll(). False, and nothing started, while one of the kind runs.
    bool Start(const std::string& kind, platform::Command cmd, std::function<void(int)> done = {});
    // Runs the `done` of every helper that has ended.
    void Poll();
    bool Running(const std::string& kind) const;
    // Waits until no helper runs, then polls (tests and the end of a program).
    void Finish();

private:
    struct Job {
        std::thread thread;
        std::atomic<bool> ended{false};
        int result = 0;
        std::function<void(int)> done;
    };
    std::map<std::string, std::unique_ptr<Job>> jobs_;
};

}  // namespace ocppj
