#!/bin/sh
# scripts/setup's 32-bit probe and emulator registration, run for real in a
# private mount namespace whose binfmt_misc folder is a plain folder of files:
# whatever set-up writes to the registration lands there to be read, while
# the machine's own registration goes on serving every other run. Set-up must
# say what the kernel does (told here by a plain 32-bit program in a user
# namespace with a binfmt_misc of its own, where no registration can claim
# it), and write to the registration only to make, mend or remove it.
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
    42) verdict="natively" ;;
    1) verdict="under user-mode emulation" ;;
    *) echo "skip: no binfmt_misc of a user namespace's own to tell what the kernel runs"; exit 77 ;;
esac

ours="interpreter /usr/local/libexec/scancore-i386-run
flags: 
offset 0
magic 7f454c4601010100000000000000000002000300
mask fffffffffffefe00fffffffffffffffffeffffff"
registration=':scancore-i386:M::\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/local/libexec/scancore-i386-run:'
failed=0
# Rows: our registration enabled, switched off (by a set-up stopped halfway,
# say) or absent.
for state in enabled disabled absent; do
    fake="$work/binfmt"
    rm -rf "$fake"
    mkdir "$fake"
    : > "$fake/register"
    echo enabled > "$fake/status"
    [ "$state" = absent ] || printf '%s\n%s\n' "$state" "$ours" > "$fake/scancore-i386"
    # Older than anything the script could write, so that a write shows.
    touch -d '2000-01-01' "$fake"/*
    out=$(unshare -m sh -c 'mount --bind "$1" "$2" && "$3/scripts/setup"' sh "$fake" "$binfmt" "$root" 2>&1) || {
        echo "FAIL $state: scripts/setup failed"; echo "$out"; failed=1; continue; }
    case "$out" in
        *"32-bit programs run $verdict"*) ;;
        *) echo "FAIL $state: the kernel's verdict is '32-bit programs run $verdict', set-up said:"; echo "$out"; failed=1 ;;
    esac
    # The files written, each with what it holds afterwards.
    written=$(cd "$fake" && find . -type f -newermt '2001-01-01' -printf '%f\n' | sort |
              while read -r f; do printf '%s=%s\n' "$f" "$(cat "$f")"; done)
    # Where the kernel runs 32-bit programs, a registration left is removed;
    # where it does not, ours is made or switched back on, else untouched.
    case "$verdict:$state" in
        natively:absent) want="" ;;
        natively:*) want="scancore-i386=-1" ;;
        *:enabled) want="" ;;
        *:disabled) want="scancore-i386=1" ;;
        *:absent) want="register=$registration" ;;
    esac
    if [ "$written" != "$want" ]; then
        echo "FAIL $state: set-up wrote"; echo "${written:-(nothing)}"; echo "where it should write"; echo "${want:-(nothing)}"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "scripts/setup: 32-bit programs run $verdict, the registration left as it should be in 3 rows"
exit "$failed"
