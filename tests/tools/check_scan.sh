#!/bin/sh
# Runs the example host's run command with the shipped marker program over
# a file that starts with the marker and one that does not.
# Usage: check_scan.sh HOST LIBRARY SOURCE_DIR
set -eu
host=$1
library=$2
program=$3/examples/host/samples/marker_program.bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'SCANCORE-MARKER and then some text\n' > "$dir/matching.txt"
printf 'no marker at the start: SCANCORE-MARKER\n' > "$dir/other.txt"
# Status 1: the program detected something.
status=0
out=$("$host" "$library" run "$dir/matching.txt" "$program") || status=$?
echo "$out"
[ "$status" = 1 ] || { echo "matching file: status $status, want 1"; exit 1; }
echo "$out" | grep -qx "RunResult: 2" || { echo "matching file: no detection"; exit 1; }
echo "$out" | grep -qx "record: id 0x5301 kind 4 name Example.Marker" || { echo "matching file: no record"; exit 1; }
echo "$out" | grep -q "live blocks" && { echo "matching file: blocks left"; exit 1; }
out=$("$host" "$library" run "$dir/other.txt" "$program")
echo "$out"
echo "$out" | grep -qx "RunResult: 0" || { echo "other file: unexpected result"; exit 1; }
echo "$out" | grep -q "^record:" && { echo "other file: unexpected record"; exit 1; }
echo "$out" | grep -q "live blocks" && { echo "other file: blocks left"; exit 1; }
exit 0
