#!/bin/sh
# Checks that the native fuzzing build's bounds fire: scripts/fuzz runs the
# planted targets (fuzz/planted/) and must report each as a finding of its
# kind, with the reproducer left in findings/NAME:
#   planted_slow    an input that never ends     -> timeout      (--timeout 2)
#   planted_rss     384 MiB held in 16 MiB blocks -> rss-limit   (--rss-limit-mb 192)
#   planted_malloc  one block of 1 GiB           -> malloc-limit (--malloc-limit-mb 64)
# Prints one line a target with the seconds it took. ctest runs it as
# fuzz_limits in the fuzzing configuration.
# Usage: fuzz/check_limits.sh [BUILD_DIR]   (run from the project root;
# BUILD_DIR defaults to build/fuzz-native, the only one scripts/fuzz uses
# natively)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
dir=${1:-$here/build/fuzz-native}
if [ "$(cd "$dir" 2>/dev/null && pwd)" != "$here/build/fuzz-native" ]; then
    echo "check_limits: scripts/fuzz runs natively in build/fuzz-native only" >&2
    exit 2
fi
status=0
check() {
    name=$1
    kind=$2
    shift 2
    rm -rf "$dir/findings/$name" "$dir/corpus/$name"
    started=$(date +%s)
    if scripts/fuzz "$name" --runs 100 --jobs 1 "$@" >"$dir/check-$name.log" 2>&1; then
        echo "FAIL $name: scripts/fuzz reported no finding"
        status=1
        return
    fi
    took=$(($(date +%s) - started))
    artifact=$(ls "$dir/findings/$name" 2>/dev/null | head -n 1)
    if ! grep -q "fuzz: $name FAILED ($kind); reproducer: .*$artifact" "$dir/check-$name.log" || [ -z "$artifact" ]; then
        echo "FAIL $name: expected a $kind finding with its reproducer (see $dir/check-$name.log)"
        status=1
        return
    fi
    echo "ok   $name: $kind finding in $took s, reproducer findings/$name/$artifact ($(wc -c <"$dir/findings/$name/$artifact") bytes)"
}
check planted_slow timeout --timeout 2
check planted_rss rss-limit --rss-limit-mb 192 --malloc-limit-mb 64 --timeout 60
check planted_malloc malloc-limit --malloc-limit-mb 64
exit $status
