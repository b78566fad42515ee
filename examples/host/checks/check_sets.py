#!/usr/bin/env python3
"""Runs the example host's `sets` command over the sample set in DIR, prints
what it prints and compares every value with the set's description.

    check_sets.py HOST LIBRARY DIR
"""
import json
import os
import subprocess
import sys


def expected_lines(d):
    lines = ["loaded yes, 1 set(s)", "set status %d" % d["set_status"]]
    for i, (kind, status) in enumerate(zip(d["file_kinds"], d["file_statuses"])):
        lines.append("file %d kind %d status %d" % (i, kind, status))
    lines.append("extra status %d kind %d file status %d" % (d["extra_status"], d["extra_kind"], d["extra_status"]))
    lines += ["info kind %d column33 %d" % tuple(row) for row in d["info_rows"]]
    lines.append("container codes %d" % d["container_codes"])
    lines.append("container NSIS class %d" % d["nsis_class"])
    lines.append("driver 0 name %s" % d["driver0_name"])
    lines.append("default 7 %d" % d["default7"])
    lines.append("md5 %s hit ids %s" % (d["md5_hit"], " ".join(str(i) for i in d["md5_hit_ids"])))
    lines.append("md5 %s miss" % d["md5_miss"])
    return lines


def main():
    host, library, folder = sys.argv[1:4]
    with open(os.path.join(folder, "description.json")) as f:
        d = json.load(f)
    files = [os.path.join(folder, name) for name in d["files"]]
    run = subprocess.run([host, library, "sets"] + files + [d["md5_hit"], d["md5_miss"]],
                         stdout=subprocess.PIPE, universal_newlines=True)
    sys.stdout.write(run.stdout)
    got = run.stdout.splitlines()
    want = expected_lines(d)
    if run.returncode != 0 or got != want:
        sys.stderr.write("the example host's answers differ from the sample set's description:\n")
        for line in want:
            if line not in got:
                sys.stderr.write("  expected: %s\n" % line)
        for line in got:
            if line not in want:
                sys.stderr.write("  printed:  %s\n" % line)
        sys.exit(1)
    print("sample set: every answer matches its description")


if __name__ == "__main__":
    main()
