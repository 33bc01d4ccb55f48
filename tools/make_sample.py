#!/usr/bin/env python3
"""Writes samples/sample.kesp, the small project bundled for the demo.

64 x 48 pixels, two clips:
  Intro  - "Background": one DBOD frame (sky, sun, grass), held before and
           after the layer.
         - "Ball": four SRAW frames of a ball rolling along (blocks that do
           not change refer to the previous frame, equal blocks to an earlier
           block of the same frame), then a loop pattern over those four
           frames; the layer repeats after its end.
  Outro  - "Blink": three SRAW frames (a lamp red, yellow, green) and a
           ping-pong pattern; ping-pong on both sides of the layer.
         - "Title": two DBOD frames split over several data pieces, then a
           plain repeat of the last one; multiply blend, half opacity.

Usage: tools/make_sample.py [output path]   (default samples/sample.kesp)
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import numpy as np  # noqa: E402

from kesp_writer import LOOP, PINGPONG, Project, canvas, disc, rect  # noqa: E402

W, H = 64, 48

# Repeat modes and blend modes as stored in the layer header.
NONE, REPEAT, PINGPONG_MODE, HOLD = 0, 1, 2, 3
MULTIPLY = 11


def background() -> np.ndarray:
    img = canvas(W, H, (0, 0, 0, 255))
    for y in range(H):
        img[y, :] = (40 + 3 * y, 90 + 2 * y, 230 - y, 255)     # sky, one colour per row
    rect(img, 0, 36, W, 12, (40, 150, 50, 255))                 # grass
    disc(img, 50, 10, 6, (255, 220, 40, 255))                   # sun
    return img


def ball(step: int) -> np.ndarray:
    img = canvas(W, H)
    disc(img, 10 + 12 * step, 28, 7, (220, 30, 30, 255))
    disc(img, 8 + 12 * step, 26, 2, (255, 255, 255, 255))       # shine
    return img


def lamp(colour) -> np.ndarray:
    img = canvas(W, H)
    rect(img, 24, 4, 16, 40, (30, 30, 30, 255))                 # housing
    disc(img, 31.5, 24, 6, colour)
    return img


def title(second_line: bool) -> np.ndarray:
    img = canvas(W, H, (255, 255, 255, 0))
    rect(img, 6, 8, 52, 8, (20, 20, 120, 255))                  # a bar for a word
    if second_line:
        rect(img, 14, 24, 36, 6, (120, 20, 20, 255))
    return img


def build_sample() -> Project:
    p = Project(W, H, info={
        "uid": "UniqueID=sample-0001",
        "fps": 24.0,
        "pix_aspect_ratio": 1.0,
        "field_order": False,
        "start_frame": 1,
        "shots": 1,
        "drawings": 12,
        "info": "Bundled sample project",
        "notes": ["made by tools/make_sample.py", "64 x 48"],
        "author": "Sample Author",
        "build": "1.0.0",
        "host": "samplehost",
        "os": "Linux",
        "date_creation": "2026-01-01 12:00:00",
        "date_lastchanged": "2026-01-02 08:30:00",
        "camera_width": W,
        "camera_height": H,
        "camera_field_order": False,
        "camera_fps": 24.0,
        "camera_pix_aspect_ratio": 1.0,
        "camera_aa": True,
        "camera_show43_border": False,
        "camera_safearea": True,
        "camera_safearea_borderout": 5.0,
        "camera_safearea_borderin": 10.5,
        "is_locked": False,
        "is_protected": True,
        "password": "hunter2",
        "save_audio_deps": True,
        "save_video_deps": False,
        "save_history": ["2026-01-01", "2026-01-02"],
        "user_workduration": 90.5,
        "user_workchange": 7,
    })

    intro = p.add_clip(name="Intro", dialog="Hello", action="Ball rolls", note="first clip",
                       dialog_size=12.0, action_size=10.0, note_size=8.5,
                       mark_in=True, mark_in_pos=0, mark_out=True, mark_out_pos=9,
                       hidden=False, color_idx=3)
    bg = intro.add_layer("Background", repeat_in=HOLD, repeat_out=HOLD, group_id=1)
    bg.add_dbod(background())

    b = intro.add_layer("Ball", frame_offset=2, repeat_in=NONE, repeat_out=REPEAT,
                        flags=0x02)
    for step in range(4):
        b.add_sraw(ball(step), block_size=16, refs="auto")
    b.add_repeat(LOOP, window=4, shows=0)          # opens a loop over the four frames
    for k in range(1, 4):
        b.add_repeat(LOOP, window=0, shows=k)      # continues it

    outro = p.add_clip(name="Outro", dialog="Bye", mark_in=False, mark_in_pos=-2,
                       mark_out=False, mark_out_pos=20, hidden=True, color_idx=5)
    blink = outro.add_layer("Blink", frame_offset=0, repeat_in=PINGPONG_MODE,
                            repeat_out=PINGPONG_MODE)
    for colour in [(230, 30, 30, 255), (240, 200, 30, 255), (30, 200, 60, 255)]:
        blink.add_sraw(lamp(colour), block_size=8, refs="auto")
    blink.add_repeat(PINGPONG, window=3, shows=1)  # shows B, A, B
    blink.add_repeat(PINGPONG, window=0, shows=0)
    blink.add_repeat(PINGPONG, window=0, shows=1)

    t = outro.add_layer("Title", name_ascii="Title", frame_offset=1, repeat_out=NONE,
                        opacity_raw=128, flags=0x10, blend=MULTIPLY)
    t.add_dbod(title(False), pieces=2)
    t.add_dbod(title(True), pieces=3, streams=2)
    t.add_repeat(LOOP, window=0)                   # plain repeat of the last frame
    return p


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "samples", "sample.kesp")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    data = build_sample().to_bytes()
    with open(out, "wb") as f:
        f.write(data)
    print(f"wrote {out} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
