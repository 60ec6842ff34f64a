# A pause taken in the shell itself (sourced): a read with a time-out on a
# pipe that nobody writes, held open both ways so that it never ends. A
# polling loop that started a `sleep` ten times a second spent a process
# start each time, which costs tens of milliseconds of a processor on a
# machine whose process starts are dear, beside the programs the loop
# watches.
#
# The pipe belongs to the shell that opened it, and to its subshells, which
# share its descriptors. It is opened at the first pause; its number is
# never taken from the environment, where it would name whatever a program
# started by this shell holds there.
# pause_s SECONDS: pauses SECONDS (a decimal fraction is fine).
[ -z "${PAUSE_FD+set}" ] || [[ ${PAUSE_FD@a} != *x* ]] || unset PAUSE_FD
pause_s() {
    [ -n "${PAUSE_FD:-}" ] || exec {PAUSE_FD}<> <(:)
    read -rt "$1" -u "$PAUSE_FD" _ || true
}
