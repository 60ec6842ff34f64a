// cansend: puts frames on a bus of the station's CAN hub from outside, in
// the text form candump writes and can-utils' cansend takes ("1B401000#",
// "109#0102030405060708"): a test's stand-in for a device that lies. The
// words "down" and "up" take the bus down and up as "ip link set" does,
// so that it carries nothing while the members' writes still succeed;
// "sleep:MS" waits MS milliseconds, so that one process times a bus that
// comes and goes ("down sleep:800 up sleep:200 ...").
//
// Usage: cansend IF FRAME|down|up|sleep:MS...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "can.h"
#include "clock.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cansend IF FRAME...\n");
        return 2;
    }
    auto bus = platform::OpenCan(argv[1], nullptr);
    if (!bus) {
        std::fprintf(stderr, "cansend: %s cannot be opened\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("sleep:", 0) == 0) {
            platform::GetClock().SleepMs(std::atoll(word.c_str() + 6));
            continue;
        }
        if (word == "down" || word == "up") {
            if (word == "down") platform::CanLinkDown(argv[1]);
            else platform::CanLinkUp(argv[1], 500000, 100);
            continue;
        }
        platform::CanFrame f{};
        if (!platform::ParseCanFrameText(argv[i], f)) {
            std::fprintf(stderr, "cansend: not a frame: %s\n", argv[i]);
            return 2;
        }
        if (!bus->Write(f)) {
            std::fprintf(stderr, "cansend: %s not sent\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
