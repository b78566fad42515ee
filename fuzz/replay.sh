#!/bin/sh
# ctest: replays every seed, regression and corpus unit of one target through
# its replay program. Usage: fuzz/replay.sh PROGRAM NAME GENDIR   (run from
# the project root)
set -eu
program=$1
name=$2
gendir=$3
paths=$(sh fuzz/seed_paths.sh "$name" "$gendir")
if [ -d "fuzz/corpus/$name" ]; then paths="$paths fuzz/corpus/$name"; fi
# shellcheck disable=SC2086
exec "$program" $paths
