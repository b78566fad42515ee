#!/usr/bin/env python3
"""Runs the example host's `update` command over the update sample in DIR,
prints what it prints and checks that the update succeeded and that the
written set loads with the package's target as its set id.

    check_update.py HOST LIBRARY DIR
"""
import json
import os
import subprocess
import sys


def main():
    host, library, folder = sys.argv[1:4]
    with open(os.path.join(folder, "description.json")) as f:
        d = json.load(f)
    out_dir = os.path.join(folder, "updated")
    os.makedirs(out_dir, exist_ok=True)
    files = [os.path.join(folder, name) for name in d["files"] + [d["package"]]]
    run = subprocess.run([host, library, "update"] + files + [out_dir], stdout=subprocess.PIPE,
                         universal_newlines=True)
    sys.stdout.write(run.stdout)
    want = ["event start set 0x%08X" % d["current"], "event applied, now set 0x%08X" % d["target"],
            "update result 0", "loaded set id 0x%08X" % d["target"]]
    got = run.stdout.splitlines()
    if run.returncode != 0 or got != want:
        sys.stderr.write("the example host's update differs from the sample's description:\n")
        for line in want:
            if line not in got:
                sys.stderr.write("  expected: %s\n" % line)
        sys.exit(1)
    for name in ("find.dat", "names.dat", "repair.dat"):
        if not os.path.getsize(os.path.join(out_dir, name)):
            sys.exit("%s is empty" % name)
    print("update sample: the written set loads as set 0x%08X" % d["target"])


if __name__ == "__main__":
    main()
