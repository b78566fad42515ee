#!/usr/bin/env python3
"""Writes the example's sample DAT set into DIR and its description
(description.json): a signature set of type 2 (find, names and repair files,
signed wrappers, stored bodies), an extra file with three drivers, detection
records carrying MD5 digests, and defaults that list the example host's
product id, so that the MD5 database stays in memory.

    sample_set.py DIR
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "tools"))
import dat_model as m  # noqa: E402

PRODUCT_ID = 77
SET_TYPE = 2


def digest(seed):
    return bytes((seed + i) & 0xFF for i in range(16))


def detection_record(seeds):
    """A driver item, then a run of MD5 digest tokens: one detection id."""
    out = bytes([0x81, 7, 5]) + struct.pack("<HI", 0, 0) + b"\x20"
    for seed in seeds:
        out += bytes([0xFF, 0x13, 0x8C, 0x11, 0]) + digest(seed)
    return out + b"\x07\x00"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    defaults = [(8, [(7, 0), (8, 5)]), (9, [(9, b"txt"), (23, b"12, %d" % PRODUCT_ID)])]
    config = m.config_area([(11, m.defaults_record(defaults))])
    common = dict(set_id=0x5A3B1E01, w54=9, l73=0x1F00D, l77=0x2A, l249=0x31, set_type=SET_TYPE)
    find_sections = [{"raw": m.pattern(40, 5, 1)}, {"raw": m.quick_lut(3, 2)}, {"chunks": []}, {"chunks": []},
                     {"chunks": [(3, 0x44, detection_record([0x10, 0x20]))]}] + [{"raw": b""}] * 4 + [{"raw": config}]
    images = [dict(common, kind=0, sections=find_sections),
              dict(common, kind=1, sections=[{"raw": b"Name.One\0"}]),
              dict(common, kind=2, sections=[{"raw": m.pattern(24, 11, 4)}])]
    signer = m.Signer("toy")
    names = ["find.dat", "names.dat", "repair.dat"]
    for img, name in zip(images, names):
        image = m.build_image(img, signer)
        with open(os.path.join(out, name), "wb") as f:
            f.write(m.dat_for_image(image, True, True, signer, config))
    drivers = [(m.extra_item(5, b"Alpha", narrow=2), 200, 50), (m.extra_item(6, b"Bravo"), 256, 50),
               (m.extra_item(7, b"Charlie"), 256, 50)]
    with open(os.path.join(out, "extra.dat"), "wb") as f:
        f.write(m.extra_file(drivers))

    description = {
        "files": names + ["extra.dat"],
        "set_status": 0,
        "file_statuses": [0, 0, 0],
        "file_kinds": [0, 1, 2],
        "extra_status": 0,
        "extra_kind": 3,
        # Table 0: kind and column 33 (word 54 of each header; the extra row has none).
        "info_rows": [[0, 9], [2, 9], [1, 9], [3, 0]],
        # The library's own container-code table.
        "container_codes": 59,
        "nsis_class": 106,
        # A name of up to 24 bytes is marked as an extra driver's.
        "driver0_name": "Alpha (ED)",
        "default7": 0,
        "md5_hit": digest(0x20).hex(),
        "md5_hit_ids": [1],
        "md5_miss": digest(0x21).hex(),
    }
    with open(os.path.join(out, "description.json"), "w") as f:
        json.dump(description, f, indent=1)


if __name__ == "__main__":
    main()
