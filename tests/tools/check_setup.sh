#!/bin/sh
# scripts/setup's 32-bit probe and emulator registration, run for real in a
# private mount namespace whose binfmt_misc folder is a plain folder of files:
# whatever the script writes to the registration lands there to be read, while
# the machine's own registration goes on serving every other run. Rows: our
# registration present, present but switched off, absent. The script must say
# what the kernel does (told by a plain 32-bit program in a user namespace
# with a binfmt_misc of its own, where no registration can claim it) and,
# where the kernel cannot run the program, leave a present registration on.
#   check_setup.sh SOURCE_DIR
# Needs root and namespaces; skips (77) without them.
set -eu
root=$1
binfmt=/proc/sys/fs/binfmt_misc
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
unshare -m true 2>/dev/null || { echo "skip: no mount namespaces"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'int main(void) { return 42; }\n' > "$work/plain.c"
gcc -m32 -static -o "$work/plain" "$work/plain.c"
truth=0
unshare -U -r -m sh -c 'mount -t binfmt_misc none /proc/sys/fs/binfmt_misc 2>/dev/null || exit 3
    python3 -c "import os, sys; os.execv(sys.argv[1], sys.argv[1:])" "$1" 2>/dev/null' sh "$work/plain" || truth=$?
case "$truth" in
    42) verdict="run natively" ;;
    1) verdict="run under user-mode emulation" ;;
    *) echo "skip: no binfmt_misc of a user namespace's own to tell what the kernel runs"; exit 77 ;;
esac

ours="interpreter /usr/local/libexec/scancore-i386-run
flags: 
offset 0
magic 7f454c4601010100000000000000000002000300
mask fffffffffffefe00fffffffffffffffffeffffff"
failed=0
# row: name, registration state (absent, enabled, disabled), then what the
# files hold afterwards where the kernel needs the emulator.
for row in "present:enabled" "switched off:disabled" "absent:absent"; do
    name=${row%%:*}
    state=${row#*:}
    fake="$work/binfmt"
    rm -rf "$fake"
    mkdir "$fake"
    : > "$fake/register"
    echo enabled > "$fake/status"
    [ "$state" = absent ] || printf '%s\n%s\n' "$state" "$ours" > "$fake/scancore-i386"
    # Older than anything the script could write, so that a write shows.
    touch -d '2000-01-01' "$fake"/*
    before=$(cd "$fake" && for f in *; do echo "== $f"; cat "$f"; done)
    out=$(unshare -m sh -c 'mount --bind "$1" "$2" && "$3/scripts/setup"' sh "$fake" "$binfmt" "$root" 2>&1) || {
        echo "FAIL $name: scripts/setup failed"; echo "$out"; failed=1; continue; }
    after=$(cd "$fake" && for f in *; do echo "== $f"; cat "$f"; done)
    written=$(find "$fake" -type f -newermt '2001-01-01' -printf '%f ')
    case "$out" in
        *"32-bit programs $verdict"*) ;;
        *) echo "FAIL $name: the kernel's verdict is '32-bit programs $verdict', set-up said:"; echo "$out"; failed=1 ;;
    esac
    if [ "$verdict" = "run natively" ]; then
        # No emulator is needed: a registration left is removed.
        if [ "$state" != absent ] && [ "$(cat "$fake/scancore-i386")" != -1 ]; then
            echo "FAIL $name: the registration is not removed on a kernel that runs 32-bit programs"; failed=1
        fi
        continue
    fi
    case "$state" in
        enabled) want_written="" ;;
        disabled) want_written="scancore-i386 " ;;
        absent) want_written="register " ;;
    esac
    if [ "$written" != "$want_written" ]; then
        echo "FAIL $name: set-up wrote to '${written}', expected '${want_written}'"
        echo "before:"; echo "$before"; echo "after:"; echo "$after"
        failed=1
    fi
    case "$state" in
        disabled) want="1" ;;
        absent) want=":scancore-i386:M::\\x7f\\x45\\x4c\\x46\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:/usr/local/libexec/scancore-i386-run:" ;;
        *) want="" ;;
    esac
    if [ -n "$want" ]; then
        file=scancore-i386
        [ "$state" = absent ] && file=register
        if [ "$(cat "$fake/$file")" != "$want" ]; then
            echo "FAIL $name: $file holds '$(cat "$fake/$file")', expected '$want'"; failed=1
        fi
    fi
done
[ "$failed" -eq 0 ] && echo "scripts/setup: the probe judged the kernel ($verdict) and left the registration as it should in 3 rows"
exit "$failed"
