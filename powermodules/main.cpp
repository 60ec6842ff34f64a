// Pellion: the power-module manager of the main board.
#include "pellion.h"
#include "syslog.h"

int main() {
    // Log lines are written beside the loop: a storage that holds a write
    // must not hold a step of the power path.
    common::QueueLogLines();
    return pellion::PellionMain();
}
