#!/bin/sh
# ctest: replays every seed and regression of one target through its replay
# program. Usage: fuzz/replay.sh PROGRAM NAME GENDIR   (run from the project root)
set -eu
program=$1
name=$2
gendir=$3
paths=$(sh fuzz/seed_paths.sh "$name" "$gendir")
# shellcheck disable=SC2086
exec "$program" $paths
