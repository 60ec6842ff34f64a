/*
 * Runs commands on threads of their own and brings the results back to the calling thread. Start
 * files a job under its kind, the worker stores its result and then sets ended, and Poll joins the
 * thread, removes the job and calls done. The workers do not touch the job map, so it needs no
 * lock while one thread makes the calls.
 */
#include "helpers.h"

namespace ocppj {

HelperCommands::~HelperCommands() {
    for (auto& [kind, job] : jobs_)
        if (job->thread.joinable()) job->thread.join();
}

bool HelperCommands::Start(const std::string& kind, platform::Command cmd, std::function<void(int)> done) {
    // A finished job of this kind would still count as running, so it is collected first; done
    // callbacks can therefore run from inside Start.
    Poll();
    if (jobs_.count(kind) != 0) return false;
    auto job = std::make_unique<Job>();
    job->done = std::move(done);
    Job* j = job.get();
    j->thread = std::thread([j, cmd = std::move(cmd)] {
        j->result = platform::Runner().Run(cmd);
        // Release here pairs with the acquire in Poll, which makes result visible before it is
        // read.
        j->ended.store(true, std::memory_order_release);
    });
    jobs_.emplace(kind, std::move(job));
    return true;
}

void HelperCommands::Poll() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& j = *it->second;
        if (!j.ended.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        if (j.thread.joinable()) j.thread.join();
        std::function<void(int)> done = std::move(j.done);
        const int result = j.result;
        it = jobs_.erase(it);
        if (done) done(result);
    }
}

bool HelperCommands::Running(const std::string& kind) const { return jobs_.count(kind) != 0; }

void HelperCommands::Finish() {
    for (auto& [kind, job] : jobs_)
        if (job->thread.joinable()) job->thread.join();
    Poll();
}

}  // namespace ocppj
