// An old frame played back on the board link: the relay keeps the last
// status frames the CCS board sent in a charge (pilot C or D, the session in
// CableCheck to CurrentDemand, a set-point armed) and, when told,
// answers the master's next status requests with them in the CCS board's
// place (the board's own answer to each is taken off the line), as a line
// or a device in it that plays back what it carried would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

class StatusReplay {
public:
    // Bytes from the master on their way to the CCS board; a status request
    // while a replay is due queues a recorded frame (TakeReplayed).
    void FromMaster(const std::uint8_t* b, std::size_t n);
    // Bytes from the CCS board on their way to the master: what goes on
    // (its answer to a request already answered by a replay is dropped).
    std::vector<std::uint8_t> FromSlave(const std::uint8_t* b, std::size_t n);
    // The next `count` status requests are answered with the last `count`
    // armed frames recorded, oldest first; false when fewer were recorded.
    bool Start(std::size_t count);
    // A replayed frame to put on the line to the master now (empty: none).
    std::vector<std::uint8_t> TakeReplayed();
    std::size_t recorded() const { return recorded_.size(); }

private:
    std::vector<std::uint8_t> fromMaster_;  // the last command's bytes
    std::vector<std::uint8_t> fromSlave_;   // the last status frame's bytes
    std::deque<std::vector<std::uint8_t>> recorded_;
    std::deque<std::vector<std::uint8_t>> due_;    // to answer the next requests with
    std::deque<std::vector<std::uint8_t>> ready_;  // answered, not yet on the line
    std::size_t swallow_ = 0;  // bytes of the board's own answer still to drop
};

}  // namespace sim
