#!/bin/sh
# Runs the example host's repair command with the shipped tail program over a
# file with an appended marked tail and over one without the mark: OUT must
# be the file without its tail (or the file as it was) and FILE unchanged.
# Usage: check_repair.sh HOST LIBRARY SOURCE_DIR
set -eu
host=$1
library=$2
program=$3/examples/host/samples/tail_program.bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c 3000 /dev/urandom > "$dir/host.bin"
cp "$dir/host.bin" "$dir/infected.bin"
printf 'SCANCORE-TAIL appended after the host\n' >> "$dir/infected.bin"
head -c 700 /dev/urandom >> "$dir/infected.bin"
# The random host bytes must not hold the mark themselves.
grep -q 'SCANCORE-TAIL' "$dir/host.bin" && { echo "random bytes hold the mark; run again"; exit 1; }
cp "$dir/infected.bin" "$dir/infected.orig"

out=$("$host" "$library" repair "$dir/infected.bin" "$program" "$dir/repaired.bin")
echo "$out"
echo "$out" | grep -qx "RunResult: 0" || { echo "infected file: not repaired"; exit 1; }
echo "$out" | grep -qx "RepairOutcome: 0" || { echo "infected file: unexpected outcome"; exit 1; }
echo "$out" | grep -qx "RunStatus: 0" || { echo "infected file: unexpected status"; exit 1; }
echo "$out" | grep -qx "note: 0x7A11" || { echo "infected file: no note"; exit 1; }
echo "$out" | grep -q "live blocks" && { echo "infected file: blocks left"; exit 1; }
cmp "$dir/host.bin" "$dir/repaired.bin" || { echo "infected file: OUT is not the file without its tail"; exit 1; }
cmp "$dir/infected.orig" "$dir/infected.bin" || { echo "infected file: FILE was changed"; exit 1; }

out=$("$host" "$library" repair "$dir/host.bin" "$program" "$dir/clean.bin")
echo "$out"
echo "$out" | grep -qx "RunResult: 1" || { echo "clean file: unexpected result"; exit 1; }
echo "$out" | grep -q "^note:" && { echo "clean file: unexpected note"; exit 1; }
cmp "$dir/host.bin" "$dir/clean.bin" || { echo "clean file: OUT differs"; exit 1; }

# OUT may not be FILE: an error, status 2.
status=0
"$host" "$library" repair "$dir/infected.bin" "$program" "$dir/infected.bin" || status=$?
[ "$status" -eq 2 ] || { echo "FILE as OUT: status $status, not 2"; exit 1; }
cmp "$dir/infected.orig" "$dir/infected.bin" || { echo "FILE was changed through OUT"; exit 1; }
exit 0
