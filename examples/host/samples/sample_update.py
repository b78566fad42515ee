#!/usr/bin/env python3
"""Writes the example's update sample into DIR: a current DAT set of type 2
whose images carry their own signatures (the signing key in the find image's
configuration area), the next set's images, an increment package of byte
differences from one to the other, and its description (description.json).

    sample_update.py DIR
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "tools"))
import dat_model as m  # noqa: E402

PRODUCT_ID = 77
SET_TYPE = 2
CURRENT = 0x5A3B1E01
TARGET = 0x5A3B1E02


def images(set_id, repair, signer):
    defaults = [(8, [(7, 0), (8, 5)]), (9, [(9, b"txt"), (23, b"12, %d" % PRODUCT_ID)])]
    config = m.config_area([(11, m.defaults_record(defaults)), (9, m.signature_block(signer, bytes(20)))])
    common = dict(set_id=set_id, w54=9, set_type=SET_TYPE, signed=True)
    find_sections = [{"raw": m.pattern(40, 5, 1)}, {"raw": m.quick_lut(3, 2)}] + [{"raw": b""}] * 7 + \
        [{"raw": config}]
    return [m.build_image(dict(common, kind=0, sections=find_sections), signer),
            m.build_image(dict(common, kind=1, sections=[{"raw": b"Name.One\0"}]), signer),
            m.build_image(dict(common, kind=2, sections=[{"raw": repair}]), signer)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    signer = m.Signer("toy")
    current = images(CURRENT, m.pattern(24, 11, 4), signer)
    target = images(TARGET, m.pattern(24, 11, 4) + b"one more repair record", signer)
    names = ["find.dat", "names.dat", "repair.dat"]
    for image, name in zip(current, names):
        with open(os.path.join(out, name), "wb") as f:
            f.write(m.dat_for_image(image, True, False, signer))
    payload, offsets = m.kind2_payload(current, target)
    with open(os.path.join(out, "update.pkg"), "wb") as f:
        f.write(m.package_file(2, 0, SET_TYPE, CURRENT, TARGET, payload, offsets))
    with open(os.path.join(out, "description.json"), "w") as f:
        json.dump({"files": names, "package": "update.pkg", "current": CURRENT, "target": TARGET}, f, indent=1)


if __name__ == "__main__":
    main()
