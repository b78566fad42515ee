#!/bin/sh
# Prints the seed paths of one fuzz target, one a line: its committed seeds,
# the paths its .seeds list names (those that exist), the seeds its .gen
# script writes into GENDIR/<name>, and its regressions.
# Usage: fuzz/seed_paths.sh NAME GENDIR   (run from the project root)
set -eu
name=$1
gendir=$2
if [ -d "fuzz/seeds/$name" ]; then echo "fuzz/seeds/$name"; fi
if [ -f "fuzz/targets/$name.seeds" ]; then
    sed -e 's/#.*//' -e 's/[[:space:]]*$//' "fuzz/targets/$name.seeds" | while read -r path; do
        if [ -n "$path" ] && [ -e "$path" ]; then echo "$path"; fi
    done
fi
if [ -x "fuzz/targets/$name.gen" ]; then
    rm -rf "$gendir/$name"
    mkdir -p "$gendir/$name"
    "fuzz/targets/$name.gen" "$gendir/$name" >&2
    echo "$gendir/$name"
fi
if [ -d "fuzz/regressions/$name" ]; then echo "fuzz/regressions/$name"; fi
