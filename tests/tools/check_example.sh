#!/bin/sh
# Runs the example host's tour against the built library: it must succeed and
# print the build tag, both version numbers and every class.
set -eu
out=$("$1" "$2" tour)
echo "$out"
for expected in "/C:VC6.0 /VT:0 /RELEASE /CDECL" "version: 5301" "revision: 4018" \
        "class id 7," "class id 79," "class id 68," "class id 92," "class id 6," \
        "class id 106," "class id 42," "class id 105," "live blocks after release: 0"; do
    echo "$out" | grep -qF "$expected" || { echo "missing: $expected"; exit 1; }
done
