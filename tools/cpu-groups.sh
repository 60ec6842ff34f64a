# The caller's own group of one controller: cgroup v1's hierarchy of
# CONTROLLER, or cgroup2's single tree. Sets group_dir (its folder) and
# group_v (1 or 2); fails where there is none the caller may write.
group_dir="" group_v=""
group_home() {
    local root line
    if [ -w "/sys/fs/cgroup/$1/cgroup.procs" ]; then
        group_v=1 root=/sys/fs/cgroup/$1
        line=$(grep -E "^[0-9]+:([^:]*,)?$1(,[^:]*)?:" /proc/self/cgroup) || return 1
    elif [ -w /sys/fs/cgroup/cgroup.procs ] && [ -e /sys/fs/cgroup/cgroup.controllers ]; then
        group_v=2 root=/sys/fs/cgroup
        line=$(grep -E '^0::' /proc/self/cgroup) || return 1
    else
        return 1
    fi
    group_dir=$root${line##*:}
    group_dir=${group_dir%/}
}

# Processor time as the kernel counts it (sourced): a control group of the
# caller's own (cgroup v1's cpuacct, or cgroup2's cpu.stat), and groups
# within it by name. A group counts every process started in it, those
# nobody waits for too (a program a test started in the background and
# ended by its pid, a daemon, a central system), which `times`, counting
# only the processes a shell waited for, misses. Root only: where no group
# can be made, acct stays empty and the caller counts otherwise.
#
#   acct_setup PREFIX   the caller's group, PREFIX-PID, beside the group
#                       it is in; sets acct (its folder, or empty)
#   acct_enter NAME     this shell and what it starts from now on count in NAME
#   acct_run NAME CMD.. CMD counted in NAME
#   acct_seconds [NAME] processor seconds of NAME, or of the whole group
#   acct_user_seconds [NAME]
#                       of those, the seconds spent in the programs' own code
#                       (user mode), which load beside moves less than the
#                       kernel's share
#   acct_remove         every group removed, the caller back where it was
acct="" acct_v="" acct_home=""
acct_setup() {
    acct=""
    group_home cpuacct || return 0
    acct_v=$group_v acct_home=$group_dir
    acct=$acct_home/$1-$$
    if ! mkdir "$acct" 2> /dev/null || ! echo $$ > "$acct/cgroup.procs" 2> /dev/null; then
        rmdir "$acct" 2> /dev/null || true
        acct=""
    fi
}
acct_enter() {
    [ -n "$acct" ] || return 0
    mkdir -p "$acct/$1" 2> /dev/null || true
    echo "$BASHPID" > "$acct/$1/cgroup.procs" 2> /dev/null || true
}
acct_run() {
    acct_enter "$1"
    shift
    exec "$@"
}
acct_usage() {   # acct_usage V1-FILE V2-KEY [NAME]: seconds of the run's group, or of NAME in it
    local dir=$acct${3:+/$3} ns
    if [ "$acct_v" = 1 ]; then
        read -r ns < "$dir/$1" || ns=0
        echo $((ns / 1000000000))
    else
        awk -v key="$2" '$1 == key { printf "%d\n", $2 / 1000000 }' "$dir/cpu.stat"
    fi
}
acct_seconds() { acct_usage cpuacct.usage usage_usec "${1:-}"; }
# Of those, the seconds in the programs' own code.
acct_user_seconds() { acct_usage cpuacct.usage_user user_usec "${1:-}"; }
acct_remove() {
    [ -n "$acct" ] || return 0
    echo $$ > "$acct_home/cgroup.procs" 2> /dev/null || true
    local d
    for d in "$acct"/*/*/ "$acct"/*/; do [ ! -d "$d" ] || rmdir "$d" 2> /dev/null || true; done
    rmdir "$acct" 2> /dev/null || true
}
export -f acct_enter acct_run acct_seconds

# Work that may wait (sourced with the rest): a group of the cpu controller
# marked idle (cpu.idle), whose processes the kernel runs only on a
# processor that nothing else wants; a program of any other group that wakes
# takes the processor from them at once. A compiler there fills what tests
# that mostly wait leave, without making their programs late. Root only,
# where the controller offers it; elsewhere idle_enter does nothing and the
# work keeps its ordinary weight.
#
# Work there gets nothing while other work keeps the processors busy: the
# caller releases it (idle_release) before it waits on that work alone.
#
#   idle_setup PREFIX   the group PREFIX-PID beside the caller's; sets idle_group
#   idle_enter          this shell and what it starts from now on run there
#   idle_release        what runs there back to the ordinary weight
#   idle_remove         the group removed, anything left in it moved out
idle_group="" idle_home=""
idle_setup() {
    group_home cpu || return 0
    idle_home=$group_dir
    idle_group=$idle_home/$1-$$
    if ! mkdir "$idle_group" 2> /dev/null || ! echo 1 > "$idle_group/cpu.idle" 2> /dev/null; then
        rmdir "$idle_group" 2> /dev/null || true
        idle_group=""
    fi
}
idle_enter() {
    [ -z "$idle_group" ] || echo "$BASHPID" > "$idle_group/cgroup.procs" 2> /dev/null || true
}
idle_release() {
    [ -n "$idle_group" ] && [ -d "$idle_group" ] || return 0
    local pid round
    # A process that forks while the list is read may leave a child behind:
    # the list is read again.
    for round in 1 2 3; do
        while read -r pid; do echo "$pid" > "$idle_home/cgroup.procs" 2> /dev/null || true; done < "$idle_group/cgroup.procs"
    done
}
idle_remove() {
    idle_release
    [ -z "$idle_group" ] || rmdir "$idle_group" 2> /dev/null || true
}
export -f idle_enter
