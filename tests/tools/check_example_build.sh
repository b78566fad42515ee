#!/bin/sh
# What scripts/example builds: the library and the example host, nothing of
# the tests, benchmarks or fuzz targets. scripts/example runs from a copy of
# the scripts with set-up left out and a cmake that records the build it is
# asked for and stops there; the targets asked for are then looked up in this
# build's own graph.
#   check_example_build.sh SOURCE_DIR BUILD_DIR NINJA
set -eu
root=$1
build=$2
ninja=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$root/scripts/example" "$root/scripts/build" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$work/tree/scripts/setup"
cat > "$work/bin/cmake" <<EOF
#!/bin/sh
[ "\$1" = --build ] || exit 0
shift 2
echo "\$@" > "$work/asked"
exit 1
EOF
chmod +x "$work/tree/scripts/setup" "$work/bin/cmake"
PATH="$work/bin:$PATH" sh "$work/tree/scripts/example" > "$work/out" 2>&1 || true
[ -f "$work/asked" ] || { echo "FAIL: scripts/example asked for no build"; cat "$work/out"; exit 1; }
targets=$(echo $(sed -e 's/-j [0-9]*//' -e 's/--target//' "$work/asked"))
[ -n "$targets" ] || targets=all
# What every command that builds the targets writes.
products=$("$ninja" -C "$build" -t commands $targets | grep -o ' -o [^ ]*' | cut -c5- | sort -u)
failed=0
for wanted in libscancore.so examples/host/scancore_example_host; do
    echo "$products" | grep -qx "$wanted" || { echo "FAIL: scripts/example does not build $wanted"; failed=1; }
done
extra=$(echo "$products" | grep -E '^(tests|bench|fuzz)/' || true)
if [ -n "$extra" ]; then
    echo "FAIL: scripts/example builds $(echo "$extra" | wc -l) products of the tests, benchmarks or fuzz targets (asked: $targets), e.g.:"
    echo "$extra" | head -n 5
    failed=1
fi
[ "$failed" -eq 0 ] && echo "scripts/example builds $(echo "$products" | wc -l) products for: $targets"
exit "$failed"
