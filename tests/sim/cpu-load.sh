#!/usr/bin/env bash
# A CPU load at normal priority beside a real-time test: twice as many busy
# processes as processors and two that churn memory, for SECONDS, as any
# other work on the board would be. It runs in a session of its own, so at
# the ordinary weight where the scheduler groups by session (autogroup): in
# the test's own group, whose weight run-tests raises, it would also hold
# off the kernel's own workers (which carry the serial line's bytes) as no
# ordinary load does. Start it in the background and end it by its pid
# ($!: this script becomes stress-ng).
#
# Usage: cpu-load.sh SECONDS
set -euo pipefail
command -v stress-ng > /dev/null || { echo "cpu-load.sh: no stress-ng" >&2; exit 1; }
exec setsid stress-ng --cpu $(( $(nproc) * 2 )) --vm 2 --vm-bytes 64M --timeout "${1:?seconds}s"
