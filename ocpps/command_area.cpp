#include "command_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "serial.h"
#include "shared_bytes.h"

namespace ocpps {

namespace {

constexpr std::uint8_t kOnlineFlag = 0x80;  // byte 448
constexpr std::uint8_t kRaised = 0x40;     // hand-over byte: offered by the server
constexpr std::uint8_t kClaimed = 0x80;    // hand-over byte: executed by the main process
// Without the bell, the main process's pause looks for an offer this often.
constexpr std::int64_t kOfferLookMs = 5;
// The bell's pipe: read by the main process, written by the server.
int g_bell[2] = {-1, -1};

std::atomic_ref<std::uint8_t> At(regmap::RegisterMap map, std::uint32_t offset) {
    return std::atomic_ref<std::uint8_t>(common::MapByte(map, offset));
}

// The command's number in the hand-over byte: its bit's place, 0-7 for byte
// 447 and 8-15 for byte 448.
std::uint8_t Number(Command c) {
    return static_cast<std::uint8_t>((c.byte == 447 ? 0 : 8) + __builtin_ctz(c.bit));
}

}  // namespace

void RaiseCommand(regmap::RegisterMap map, Command c) {
    At(map, cmd::HAND_OVER.offset).store(static_cast<std::uint8_t>(kRaised | Number(c)));
    At(map, c.byte).fetch_or(c.bit);
    // After the offer: a main process that found none before the byte came
    // wakes for it. A full pipe already holds a wake-up.
    if (g_bell[1] >= 0) {
        const std::uint8_t ring = 1;
        ssize_t n;
        do n = write(g_bell[1], &ring, 1);
        while (n < 0 && errno == EINTR);
    }
}

void OpenOfferBell() {
    if (g_bell[0] < 0 && pipe2(g_bell, O_CLOEXEC | O_NONBLOCK) != 0) g_bell[0] = g_bell[1] = -1;
}

void AwaitOffer(regmap::RegisterMap map, std::int64_t ms) {
    platform::Clock& clock = platform::GetClock();
    const std::int64_t end = clock.MonotonicMs() + ms;
    for (std::int64_t left = ms; left > 0 && !CommandOffered(map); left = end - clock.MonotonicMs()) {
        std::uint8_t rings[64];
        if (g_bell[0] < 0 || platform::ReadWithTimeout(g_bell[0], rings, sizeof rings, static_cast<int>(left)) < 0)
            clock.SleepMs(std::min<std::int64_t>(left, kOfferLookMs));
    }
}

HandOver PollCommand(regmap::RegisterMap map, Command c, bool withdraw) {
    auto hand = At(map, cmd::HAND_OVER.offset);
    std::uint8_t raised = static_cast<std::uint8_t>(kRaised | Number(c));
    if (withdraw && hand.compare_exchange_strong(raised, 0)) {
        At(map, c.byte).fetch_and(static_cast<std::uint8_t>(~c.bit));
        return HandOver::Withdrawn;
    }
    const std::uint8_t now = hand.load();
    if (now == static_cast<std::uint8_t>(kRaised | Number(c)) || now == static_cast<std::uint8_t>(kClaimed | Number(c))) {
        return HandOver::Waiting;
    }
    return HandOver::Answered;
}

bool CommandInHand(regmap::RegisterMap map) { return At(map, cmd::HAND_OVER.offset).load() != 0; }

bool CommandOffered(regmap::RegisterMap map) { return (At(map, cmd::HAND_OVER.offset).load() & kRaised) != 0; }

bool ClaimCommand(regmap::RegisterMap map, Command c) {
    if ((At(map, c.byte).load() & c.bit) == 0) return false;
    std::uint8_t raised = static_cast<std::uint8_t>(kRaised | Number(c));
    return At(map, cmd::HAND_OVER.offset).compare_exchange_strong(raised, static_cast<std::uint8_t>(kClaimed | Number(c)));
}

void FinishCommand(regmap::RegisterMap map, Command c) {
    At(map, c.byte).fetch_and(static_cast<std::uint8_t>(~c.bit));
    At(map, cmd::HAND_OVER.offset).store(0);
    At(map, 448).fetch_or(kOnlineFlag);
}

void ClearHandOver(regmap::RegisterMap map) { At(map, cmd::HAND_OVER.offset).store(0); }

void WithdrawOffered(regmap::RegisterMap map) {
    std::uint8_t v = At(map, cmd::HAND_OVER.offset).load();
    if ((v & kRaised) == 0 || !At(map, cmd::HAND_OVER.offset).compare_exchange_strong(v, 0)) return;
    const unsigned number = v & 0x0F;
    At(map, number < 8 ? 447 : 448).fetch_and(static_cast<std::uint8_t>(~(1u << (number % 8))));
}

void PutText(regmap::RegisterMap map, regmap::Text slot, const std::string& text) {
    std::uint8_t* p = map.bytes(regmap::Bytes{slot.offset, slot.size});
    std::memset(p, 0, slot.size);
    std::memcpy(p, text.data(), text.size() < slot.size ? text.size() : slot.size);
}

std::string GetText(regmap::RegisterMap map, regmap::Text slot) { return map.get(slot); }

}  // namespace ocpps
