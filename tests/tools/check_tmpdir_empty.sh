#!/bin/sh
# Run after every other test: fails, naming each, when tests left files or
# folders in the TMPDIR they were given; removes them either way.
#   check_tmpdir_empty.sh FOLDER
set -eu
folder=$1
left=$(find "$folder" -mindepth 1 -maxdepth 1 2>/dev/null | sort)
if [ -z "$left" ]; then
    echo "the tests left nothing in $folder"
    exit 0
fi
echo "FAIL: the tests left $(echo "$left" | wc -l) files or folders in $folder:"
echo "$left" | while IFS= read -r path; do
    echo "  $(basename "$path") ($(du -sh "$path" | cut -f1))"
done
rm -rf "$folder"
mkdir -p "$folder"
exit 1
