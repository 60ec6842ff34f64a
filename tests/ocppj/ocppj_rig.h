// Fresh FennickApp and exchange segment images for one test, a station root
// of their own for the log and value files, and the test clock.
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "exchange.h"
#include "fennick_app.h"
#include "files.h"
#include "testroot.h"

// A clock whose sleeps let the transport act while Tarnet waits in place.
class WaitClock : public platform::Clock {
public:
    explicit WaitClock(platform::TestClock& inner) : inner_(inner) {}
    std::int64_t MonotonicMs() override { return inner_.MonotonicMs(); }
    std::int64_t WallMs() override { return inner_.WallMs(); }
    void SleepMs(std::int64_t ms) override {
        inner_.Advance(ms);
        if (onSleep) onSleep();
    }
    std::function<void()> onSleep;

private:
    platform::TestClock& inner_;
};

// A command runner whose commands hang until released (a helper that never
// returns); it counts the commands started.
struct HangingRunner : platform::CommandRunner {
    int Run(const platform::Command& cmd) override {
        std::unique_lock<std::mutex> lock(m);
        texts.push_back(cmd.text);
        cv.wait(lock, [this] { return released; });
        return 0;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return texts.size();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;
    bool released = false;
};

struct OcppjRig {
    OcppjRig() : app(std::make_unique<fennick::FennickApp>()), x(std::make_unique<ocppj::Exchange>()) {
        std::memset(app.get(), 0, sizeof *app);
        std::memset(x.get(), 0, sizeof *x);
        std::strcpy(app->ocppLogDir, "/Storage/OCPP/");
        std::strcpy(app->storagePath, "/Storage/Tarnet/");
        app->configValues.NumberOfConnectors = 2;
    }
    // The OCPP log so far.
    std::string LogText() const {
        std::string all;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(root.path() + "/Storage/OCPP", ec))
            all += platform::ReadTextFile(e.path().string(), 1 << 20);
        return all;
    }

    TestRoot root;
    platform::TestClock clock{1709288430};  // 2024-03-01T10:20:30Z
    platform::ScopedClock scopedClock{clock};
    platform::RecordingRunner runner;
    platform::ScopedRunner scopedRunner{runner};
    std::unique_ptr<fennick::FennickApp> app;
    std::unique_ptr<ocppj::Exchange> x;
};
