#!/usr/bin/env bash
# A board's storage that can hold its writes, as a flash that stalls does:
# the folder (a board root's /Storage) becomes a small ext4 file system of
# its own, an image on a loop device, keeping what the folder held; frozen
# (fsfreeze), every write to it waits in the kernel until it is thawed,
# while reads go on. Root only.
#
# Usage: storage-hold.sh mount DIR        DIR on a file system of its own (the image beside it, .DIR.img)
#        storage-hold.sh freeze DIR       writes to DIR wait from now on
#        storage-hold.sh thaw DIR         they go on
#        storage-hold.sh hold DIR MS      frozen for MS ms, then thawed (thawed too when ended early)
#        storage-hold.sh unmount DIR      thawed, unmounted (lazily: a program may still hold a file
#                                         of it open) and its image removed
# A script that mounts calls unmount before it removes the root, after it
# has ended whatever froze it.
set -euo pipefail
what=${1:-} dir=${2:-}
[ -n "$what" ] && [ -n "$dir" ] || { sed -n '8,13p' "$0" >&2; exit 2; }
image="$(dirname "$dir")/.$(basename "$dir").img"

case $what in
mount)
    # What the folder holds goes into the image; 16 MB hold a row's logs
    # many times over (a file on a RAM file system takes only what is written).
    truncate -s 16M "$image"
    mkfs.ext4 -q -F -d "$dir" "$image"
    mount -o loop "$image" "$dir"
    ;;
freeze) fsfreeze -f "$dir" ;;
thaw) fsfreeze -u "$dir" ;;
hold)
    ms=${3:?MS}
    fsfreeze -f "$dir"
    # A frozen file system left behind would hold every later write on it
    # for ever: thawed whichever way this ends.
    sleeper=""
    thaw() { [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true; fsfreeze -u "$dir"; }
    trap 'thaw; trap - EXIT; exit 0' EXIT TERM INT
    sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))" &
    sleeper=$!
    wait "$sleeper" || true
    ;;
unmount)
    fsfreeze -u "$dir" 2>/dev/null || true
    if mountpoint -q "$dir"; then umount -l "$dir"; fi
    rm -f "$image"
    ;;
*)
    echo "storage-hold: no such command: $what" >&2
    exit 2
    ;;
esac
