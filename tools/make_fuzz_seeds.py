#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/seeds/) with the fixture
writer: small projects covering every frame kind (DBOD, SRAW with pixel and
reference records, repeat chunks opening loop, ping-pong and random
patterns), every repeat mode on both sides of a layer, several clips, data
split over several pieces and streams, and odd but valid layouts (an empty
layer, a pattern opened before any frame, a reference reaching before the
first frame). Every project is written twice: with compressed data pieces
and with stored (uncompressed) deflate blocks, so that mutated pixel bytes
still inflate and reach the run-length and block decoders.

It also writes the hostile projects of tests/python/hostile_projects.py
into tests/fuzz_regressions/, which CTest runs through both fuzz targets,
and the fuzzing dictionary (fuzz/kesp.dict): the chunk tags,
the block marker, the continuation piece tag, and every header record key
as the big-endian UTF-16 text it is stored as.

Usage: tools/make_fuzz_seeds.py
       (writes fuzz/seeds/, fuzz/kesp.dict and tests/fuzz_regressions/)
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import hostile_projects  # noqa: E402
import kesp_writer  # noqa: E402
from kesp_writer import LOOP, PINGPONG, RANDOM, Project, canvas, noise, rect  # noqa: E402

NONE, REPEAT, PINGPONG_MODE, HOLD = 0, 1, 2, 3
W, H = 8, 6


def frame(k: int):
    img = canvas(W, H, (10 * k, 20, 30, 255))
    rect(img, k % W, 1, 3, 2, (200, 40 * k % 256, 7, 128))
    return img


def modes():
    p = Project(W, H)
    clip = p.add_clip(name="Modes", mark_in=True, mark_in_pos=-4, mark_out=True, mark_out_pos=9)
    for i, (rin, rout) in enumerate([(NONE, REPEAT), (PINGPONG_MODE, HOLD), (REPEAT, PINGPONG_MODE),
                                     (HOLD, NONE)]):
        layer = clip.add_layer(f"L{i}", frame_offset=i - 1, repeat_in=rin, repeat_out=rout)
        for k in range(i + 1):
            layer.add_dbod(frame(k))
    return p


def sraw_refs():
    p = Project(W, H)
    layer = p.add_clip(name="Refs").add_layer("S", repeat_out=REPEAT)
    layer.add_sraw(frame(0), block_size=4, refs="auto")
    layer.add_sraw(frame(0), block_size=4, refs="auto")          # all references back
    layer.add_sraw(frame(1), block_size=4, refs="auto")
    layer.add_sraw(noise(W, H, 1), block_size=3, refs={})
    return p


def patterns():
    p = Project(W, H)
    clip = p.add_clip(name="Pat")
    for kind, name in [(LOOP, "loop"), (PINGPONG, "pp"), (RANDOM, "rnd")]:
        layer = clip.add_layer(name, repeat_in=PINGPONG_MODE, repeat_out=REPEAT)
        for k in range(3):
            layer.add_sraw(frame(k), block_size=4, refs="auto")
        layer.add_repeat(kind, window=3)
        layer.add_repeat(kind, window=0)
        layer.add_repeat(kind, window=0)
        layer.add_dbod(frame(5))
        layer.add_repeat(LOOP, window=0)                          # plain repeat
    return p


def clips_and_pieces():
    p = Project(5, 3)
    a = p.add_clip(name="A", mark_in=True, mark_in_pos=0, mark_out=True, mark_out_pos=2)
    la = a.add_layer("pieces")
    img = noise(5, 3, 2)
    la.add_dbod(img, pieces=3, streams=2)
    la.add_sraw(img, block_size=2, refs="auto", pieces=2, streams=2, variable=b"VARIABLE")
    b = p.add_clip(name="B")
    b.add_layer("empty", repeat_in=REPEAT, repeat_out=PINGPONG_MODE)   # no frames at all
    lb = b.add_layer("early", repeat_out=HOLD)
    lb.add_repeat(LOOP, window=2)                                  # a pattern before any frame
    lb.add_dbod(noise(5, 3, 3))
    return p


def odd_references():
    p = Project(W, H)
    layer = p.add_clip(name="Odd").add_layer("before")
    layer.add_sraw(frame(0), block_size=4, refs={0: (1, 0)}, check=False)  # before the first frame
    layer.add_sraw(frame(1), block_size=4, refs={1: (0, 3), 2: (0, 99)}, check=False)
    layer.add_sraw(frame(2), block_size=4, max_records=2)
    return p


SEEDS = {
    "modes": modes,
    "sraw_refs": sraw_refs,
    "patterns": patterns,
    "clips_pieces": clips_and_pieces,
    "odd_refs": odd_references,
}


TAGS = [b"ZCHK", b"SRAW", b"DBOD", b"czmp", b"LNAM", b"LNAW", b"LRHD", b"LEXT", b"UDAT", b"STCK",
        b"XSRC", b"FCFG", b"XS24", kesp_writer.MARKER, b"piece\0\0\0",
        b"\x00\x00\x00\x0c", b"\x00\x00\x00\x01", b"\x00\x00\x00\x64"]
THUMB_AND_SHOT_KEYS = ["Width", "Height", "Type", "Name", "Drawings", "UniqueID"]


def dict_entry(data: bytes) -> str:
    return '"' + "".join(f"\\x{b:02x}" for b in data) + '"'


def write_dictionary(path: str) -> None:
    keys = sorted(set(kesp_writer.INFO_KEYS.values()) | set(kesp_writer.CLIP_KEYS.values())
                  | set(THUMB_AND_SHOT_KEYS))
    lines = ["# Kestrane project files: chunk tags, the block marker, repeat chunk",
             "# marks, and header record keys (big-endian UTF-16, separator after).",
             "# Written by tools/make_fuzz_seeds.py."]
    lines += [dict_entry(t) for t in TAGS]
    lines += [dict_entry(k.encode("utf-16-be") + b"\0\1") for k in keys]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# fuzz_read_frame: a setup byte, then one byte per frame read (see
# fuzz/fuzz_read_frame.cpp): frames inside and around the layer, one twice,
# the first and last timeline frames.
READS = bytes([0b00100, 9, 3, 0xFF, 9, 0xFE, 1])
READS_TIGHT = bytes([0b10011, 12, 11, 10, 13, 2, 14])


def range_tail(text: str, setup: int) -> bytes:
    """fuzz_chosen_frames: a setup byte, the range text as its characters'
    places in "0123456789-x, ", and the text's length."""
    chars = "0123456789-x, "
    return bytes([setup]) + bytes(chars.index(c) for c in text) + bytes([len(text)])


TAILS = {
    "reads": READS,
    "reads_tight": READS_TIGHT,
    "frames": range_tail("-3-6", 0b110),
    "frames_steps": range_tail("8-0x3, 1 2", 0b001),
}


def main() -> None:
    out = os.path.join(ROOT, "fuzz", "seeds")
    write_dictionary(os.path.join(ROOT, "fuzz", "kesp.dict"))
    os.makedirs(out, exist_ok=True)
    for level, suffix in [(-1, "zlib"), (0, "stored")]:
        kesp_writer.ZLIB_LEVEL = level
        for name, build in SEEDS.items():
            data = build().to_bytes()
            with open(os.path.join(out, f"{name}_{suffix}.kesp"), "wb") as f:
                f.write(data)
    kesp_writer.ZLIB_LEVEL = -1
    written = 2 * len(SEEDS)
    # The same projects with the choices the frame-reading targets take from
    # the input's end: frames to read on demand (fuzz_read_frame) and a
    # --frames range text (fuzz_chosen_frames). Other targets read them as
    # projects with a few bytes after the last chunk.
    for name, build in SEEDS.items():
        data = build().to_bytes()
        for tail_name, tail in TAILS.items():
            with open(os.path.join(out, f"{name}_{tail_name}.kesp"), "wb") as f:
                f.write(data + tail)
            written += 1
    print(f"wrote {written} seeds to {out}")
    regressions = os.path.join(ROOT, "tests", "fuzz_regressions")
    os.makedirs(regressions, exist_ok=True)
    for name, build in hostile_projects.REGRESSIONS.items():
        with open(os.path.join(regressions, f"hostile_{name}.kesp"), "wb") as f:
            f.write(build().to_bytes())


if __name__ == "__main__":
    main()
