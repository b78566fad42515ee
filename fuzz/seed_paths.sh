#!/bin/sh
# Prints the seed paths of one fuzz target, one a line: its committed seeds,
# the paths its .seeds list names (those that exist), the seeds its .gen
# script writes into GENDIR/<name>, and its regressions.
# Usage: fuzz/seed_paths.sh NAME GENDIR   (run from the project root)
set -eu
name=$1
gendir=$2
[ -d "fuzz/seeds/$name" ] && echo "fuzz/seeds/$name"
if [ -f "fuzz/targets/$name.seeds" ]; then
    sed -e 's/#.*//' -e 's/[[:space:]]*$//' "fuzz/targets/$name.seeds" | while read -r path; do
        [ -n "$path" ] && [ -e "$path" ] && echo "$path"
    done
fi
if [ -x "fuzz/targets/$name.gen" ]; then
    rm -rf "$gendir/$name"
    mkdir -p "$gendir/$name"
    "fuzz/targets/$name.gen" "$gendir/$name" >&2
    echo "$gendir/$name"
fi
[ -d "fuzz/regressions/$name" ] && echo "fuzz/regressions/$name"
exit 0
