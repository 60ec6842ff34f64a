// Any bytes as a request to Quillon's SOAP server: HTTP head, envelope,
// every operation's body, the command executed by the main process over the
// same register map and the reply written.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "clock.h"
#include "command.h"
#include "commands.h"
#include "quillon.h"
#include "server.h"
#include "stepped_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool rooted = [] {
        // The local list and the interval file land here; the folder goes
        // with the fuzzer's end.
        static char root[] = "/tmp/fuzz-ocpp15-server-XXXXXX";
        if (!mkdtemp(root)) std::abort();
        setenv("STATION_ROOT", root, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return true;
    }();
    (void)rooted;
    static SteppedClock clock;
    static platform::ScopedClock scopedClock(clock);
    static platform::RecordingRunner runner;
    static platform::ScopedRunner scopedRunner(runner);
    static std::vector<std::uint8_t> mem(regmap::kMapSize);
    static ocpps::Quillon q;
    static bool inMain = false;
    q.map = regmap::RegisterMap(mem.data(), mem.size());
    clock.onSleep = [] {
        if (inMain) return;
        inMain = true;
        ocpps::ServeCommands(q);
        inMain = false;
    };
    mem[263] = size > 0 ? data[0] % 40 : 0;  // the station state, now and then none of the known ones
    ocpps::ChargePointServer server(q.map, 1000);
    // Now and then the answer has only the room a loaded server has left.
    if (size > 1 && (data[size - 1] & 1) != 0) server.SetReplyBound(512 + std::size_t{data[size - 1]} * 256);
    server.Serve(std::string(reinterpret_cast<const char*>(data), size));
    runner.commands.clear();
    q.ownStatus.clear();
    return 0;
}
