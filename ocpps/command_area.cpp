#include "command_area.h"

#include <atomic>
#include <cstring>

#include "shared_bytes.h"

namespace ocpps {

namespace {

constexpr std::uint8_t kOnlineFlag = 0x80;  // byte 448
constexpr std::uint8_t kRaised = 0x40;     // hand-over byte: offered by the server
constexpr std::uint8_t kClaimed = 0x80;    // hand-over byte: executed by the main process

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
