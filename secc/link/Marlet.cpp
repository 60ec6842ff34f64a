// Marlet: the CCS communication controller of the CCS board.
#include "IF_Main.h"
#include "syslog.h"

int main() {
    // Log lines are written beside the loop: a storage that holds a write
    // must not hold a step of the power path.
    common::QueueLogLines();
    return plc::Marlet_Main(plc::MarletStart{});
}
