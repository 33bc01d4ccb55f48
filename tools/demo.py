#!/usr/bin/env python3
"""Opens a Kestrane project, prints what it holds and writes its frames as PNG.

    tools/demo.py [project.kesp] [--out DIR] [--margin N]

Prints the project information, then every clip and every layer.  For each
layer it decodes all frames once (a `with` block over the layer) and writes
the timeline frames frame_offset .. frame_offset + frames_amount - 1 as PNG
pictures, plus `--margin` frames before and after the layer so the repeat
modes can be seen.  Pictures go to DIR/<clip>_<name>/<layer>_<name>/.
"""

import argparse
import os
import re
import struct
import sys
import zlib

import Kespy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def png_bytes(rgba) -> bytes:
    """A PNG file (8-bit RGBA, no filtering) of an (H, W, 4) uint8 array."""
    height, width = rgba.shape[0], rgba.shape[1]

    def block(tag: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    rows = rgba.reshape(height, width * 4).tobytes()
    stride = width * 4
    raw = b"".join(b"\0" + rows[y * stride:(y + 1) * stride] for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + block(b"IHDR", ihdr) + block(b"IDAT", zlib.compress(raw, 9))
            + block(b"IEND", b""))


def safe(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "_", name) or "_"


def dump_layer(layer, directory: str, margin: int) -> int:
    os.makedirs(directory, exist_ok=True)
    first = layer.frame_offset
    last = first + layer.frames_amount - 1
    written = 0
    with layer:
        for n in range(first - margin, last + margin + 1):
            frame = layer.get_frame(n)
            if frame is None:
                print(f"  frame {n}: not decoded, skipped")
                continue
            tag = "" if first <= n <= last else "_outside"
            with open(os.path.join(directory, f"frame_{n:03d}{tag}.png"), "wb") as f:
                f.write(png_bytes(frame))
            written += 1
    return written


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("project", nargs="?", default=os.path.join(ROOT, "samples", "sample.kesp"))
    ap.add_argument("--out", default=os.path.join("out", "demo"))
    ap.add_argument("--margin", type=int, default=2,
                    help="timeline frames written before and after each layer")
    args = ap.parse_args()

    with Kespy.KesFile(args.project) as kes:
        print(repr(kes))
        print(kes.info)
        total = 0
        for ci, clip in enumerate(kes.clips):
            print(clip)
            clip_dir = os.path.join(args.out, f"{ci}_{safe(clip.name)}")
            for li, layer in enumerate(clip.layers):
                print(layer)
                layer_dir = os.path.join(clip_dir, f"{li}_{safe(layer.name)}")
                count = dump_layer(layer, layer_dir, args.margin)
                print(f"  {count} frames -> {layer_dir}\n")
                total += count
    print(f"Wrote {total} PNG pictures into {os.path.abspath(args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
