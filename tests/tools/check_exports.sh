#!/bin/sh
# Checks the export surface of the built library: an ELF32 i386 shared object
# (ELF64 x86-64 in the development build)
# with no text relocations whose only defined dynamic symbol is func_table.
set -eu
lib="$1"
fail=0
header=$(readelf -h "$lib")
# The native development build makes an ELF64 x86-64 object of the same surface.
if echo "$header" | grep -q "Class:.*ELF64"; then
    kind="ELF64 x86-64 (development build)"
    echo "$header" | grep -q "Machine:.*X86-64" || { echo "not x86-64"; fail=1; }
else
    kind="ELF32 i386"
    echo "$header" | grep -q "Class:.*ELF32" || { echo "not ELF32"; fail=1; }
    echo "$header" | grep -q "Machine:.*80386" || { echo "not i386"; fail=1; }
fi
echo "$header" | grep -q "Type:.*DYN" || { echo "not a shared object"; fail=1; }
if readelf -d "$lib" | grep -q -E "TEXTREL"; then
    echo "text relocations present"; fail=1
fi
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
if [ "$exports" != "func_table" ]; then
    echo "unexpected exports:"; echo "$exports"; fail=1
fi
if [ "$fail" -ne 0 ]; then exit 1; fi
echo "exports: func_table only; $kind; no TEXTREL"
