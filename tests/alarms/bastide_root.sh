# Sourced by Bastide's system tests: bastide_root ROOT lays out the board's
# root Bastide runs in (its folders, a blank settings flash and the helper
# that lists the stand-in senders still running).
bastide_root() {
    mkdir -p "$1"/root "$1"/Storage/Events "$1"/Storage/SystemLog "$1"/var/lock "$1"/dev
    head -c 131072 /dev/zero > "$1/dev/mtdblock4"
    cp "$(dirname "${BASH_SOURCE[0]}")/live_senders.sh" "$1/root/live_senders"
}
