# A pause taken in the shell itself (sourced): a read with a time-out on a
# pipe that nobody writes, held open both ways so that it never ends. A
# polling loop that started a `sleep` ten times a second spent a process
# start each time, which costs tens of milliseconds of a processor on a
# machine whose process starts are dear, beside the programs the loop
# watches.
# pause_s SECONDS: pauses SECONDS (a decimal fraction is fine).
if [ -z "${PAUSE_FD:-}" ] || ! { true >&"$PAUSE_FD"; } 2> /dev/null; then
    exec {PAUSE_FD}<> <(:)
fi
pause_s() {
    read -rt "$1" -u "$PAUSE_FD" _ || true
}
