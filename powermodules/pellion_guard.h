// Pellion's CCS guard: the main board's third watcher of the CCS outlet's
// power path. Scrivet and Pellion each cut the CCS outlet when its permit
// breaks; held off, stopped or killed together, neither can. The guard, a
// process of its own that Pellion starts beside itself at the power path's
// priority, checks the same permit (CcsPermit, as its Guard) every kPassMs
// and, once it breaks with the CCS relay closed, does what needs neither of
// them: the charge's energy marked lost, the CCS outlet's mailbox emptied
// and the CCS relay asked open, logged once. It is no input of the permit:
// nobody judges it, and its own stall breaks no charge.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "regmap.h"
#include "regmap_chain.h"

namespace pellion {

class CcsGuard {
public:
    // One pass this often under a CCS charge, and this often without one
    // (nothing to cut; the next charge's start is found within it).
    static constexpr std::int64_t kPassMs = 10;
    static constexpr std::int64_t kIdlePassMs = 50;

    explicit CcsGuard(regmap::RegisterMap map) : map_(map) {}
    // One pass at `nowMs`: true when it acted on a break.
    bool Pass(std::int64_t nowMs);
    // Nothing left for the guard to do for the outlet: no energy asked for
    // a CCS charge, or the CCS relay answered open.
    bool OutletSafe() const;
    // The time to the next pass.
    std::int64_t NextPassMs() const;

    regmap::CcsPermit permit{regmap::CcsPermit::Program::Guard};

private:
    regmap::RegisterMap map_;
    bool cut_ = false;   // the permit is broken with the relay closed or the mailbox the CCS outlet's
};

// Starts the guard's process beside the calling Pellion (after it entered
// the power path, before it opens the bus). The guard outlives a Pellion
// killed or gone only until the outlet is safe, and ends with Pellion's
// ordinary end (SIGTERM, SIGINT). -1 when it could not start.
pid_t StartCcsGuard(regmap::RegisterMap map);

}  // namespace pellion
