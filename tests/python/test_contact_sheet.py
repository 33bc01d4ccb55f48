"""The contact sheet (KesFile.contact_sheet and `kesp sheet`) against a sheet
built the simple way in this file: every layer decoded whole, its frames
taken with get_frame and scaled by a box filter written out here, laid out
by the documented rules. Over generated projects, odd sizes, damaged frames
and repeat modes; the PNG read back by the tests' own reader; and the peak
memory of a long layer, in a child process."""
import os
import subprocess
import sys

import numpy as np
import pytest

import Kespy
import kesp_writer as kw
from test_cli import find_kesp, read_png
from test_export import random_project

GAP, CLIP_GAP = 2, 8
BACKGROUND = (40, 40, 40, 255)
MISSING = (255, 0, 0, 255)


# ---------------------------------------------------------------- the simple way

def box_scale(frame, cw, ch):
    """Each output pixel averages its box of source pixels, the colours
    weighted by alpha; halves round up; alpha 0 gives (0, 0, 0, 0)."""
    h, w = frame.shape[:2]
    xs = [i * w // cw for i in range(cw + 1)]
    ys = [j * h // ch for j in range(ch + 1)]
    f = frame.astype(np.int64)
    out = np.zeros((ch, cw, 4), np.uint8)
    for j in range(ch):
        for i in range(cw):
            box = f[ys[j]:ys[j + 1], xs[i]:xs[i + 1]].reshape(-1, 4)
            n, a = len(box), int(box[:, 3].sum())
            alpha = (2 * a + n) // (2 * n)
            if alpha:
                out[j, i, :3] = (2 * (box[:, :3] * box[:, 3:]).sum(axis=0) + a) // (2 * a)
                out[j, i, 3] = alpha
    return out


def simple_sheet(path, width=1920, frames=None):
    """The sheet with frames that do not show as red cells, and how many
    such cells."""
    with Kespy.KesFile(path) as f:
        fw, fh = f.info.width, f.info.height
        rows = []
        for c, clip in enumerate(f):
            for layer in clip:
                if frames is not None:
                    numbers = sorted(set(frames))
                elif layer.frame_range is None:
                    numbers = []
                else:
                    numbers = list(range(layer.frame_range[0], layer.frame_range[1] + 1))
                rows.append((c, layer, numbers))
        cols = max([1] + [len(n) for _, _, n in rows])
        cw = min((width - GAP) // cols - GAP, fw)
        if cw < 1:
            raise ValueError("too narrow")
        ch = max(1, cw * fh // fw)
        ys, y = [], GAP
        for k, (c, _, _) in enumerate(rows):
            if k and c != rows[k - 1][0]:
                y += CLIP_GAP - GAP
            ys.append(y)
            y += ch + GAP
        sheet = np.empty((y, GAP + cols * (cw + GAP), 4), np.uint8)
        sheet[:] = BACKGROUND
        missing = 0
        for (_, layer, numbers), y in zip(rows, ys):
            layer.cache_layer(threads=1)
            for j, n in enumerate(numbers):
                x = GAP + j * (cw + GAP)
                try:
                    frame = layer.get_frame(n)
                except IndexError:
                    frame = None
                if frame is None:
                    sheet[y:y + ch, x:x + cw] = MISSING
                    missing += 1
                else:
                    sheet[y:y + ch, x:x + cw] = box_scale(frame, cw, ch)
            layer.release_layer()
        return sheet, missing


def run_kesp(*args):
    return subprocess.run([find_kesp(), *map(str, args)], capture_output=True, text=True, errors="replace",
                          timeout=300)


def sheet_of(path, **kw_args):
    with Kespy.KesFile(path) as f:
        return f.contact_sheet(**kw_args)


# ---------------------------------------------------------------- against the simple way

@pytest.mark.parametrize("seed", range(16))
def test_sheet_is_the_simple_sheet_on_generated_projects(write, seed):
    """Offsets, repeat modes, repeats, DBOD and SRAW, damaged frames, layers
    without frames, clips without layers; several widths, with and without
    chosen frames. Cached layers give the same sheet and stay cached."""
    path = write(random_project(seed))
    rng = np.random.default_rng(seed)
    chosen = sorted(set(int(v) for v in rng.integers(-6, 12, size=int(rng.integers(1, 8)))))
    for width, frames in ((1920, None), (int(rng.integers(30, 90)), None), (300, chosen)):
        want, missing = simple_sheet(path, width, frames)
        got = sheet_of(path, width=width, frames=frames, accept_damaged=True)
        np.testing.assert_array_equal(got, want)
        if missing:
            with pytest.raises((RuntimeError, IndexError)):
                sheet_of(path, width=width, frames=frames)
        with Kespy.KesFile(path) as f:
            layers = [layer for clip in f for layer in clip]
            for layer in layers[::2]:
                layer.cache_layer()
            np.testing.assert_array_equal(f.contact_sheet(width=width, frames=frames, accept_damaged=True), want)
            for k, layer in enumerate(layers):
                if layer.frame_range is not None and k % 2:
                    assert layer.get_frame(layer.frame_range[0]) is None


def odd(w, h, build):
    p = kw.Project(w, h)
    build(p.add_clip(name="C"), w, h)
    return p


ODD = {
    # A width that no cell count divides, and frames not divisible either.
    "7x5": lambda c, w, h: c.add_layer("A").add_dbod(kw.noise(w, h, 1)).add_dbod(kw.noise(w, h, 2)),
    "1x1": lambda c, w, h: c.add_layer("A").add_dbod(kw.canvas(1, 1, (9, 8, 7, 200))),
    "1x9": lambda c, w, h: c.add_layer("A").add_dbod(kw.noise(w, h, 3)),
    # Fully transparent frames whose pixels hold colour: no colour survives.
    "transparent": lambda c, w, h: c.add_layer("A").add_dbod(kw.canvas(w, h, (255, 0, 0, 0))),
    "no frames": lambda c, w, h: (c.add_layer("Empty"), c.add_layer("A").add_dbod(kw.noise(w, h, 4))),
}


@pytest.mark.parametrize("size,name", [((7, 5), "7x5"), ((1, 1), "1x1"), ((1, 9), "1x9"),
                                       ((16, 16), "transparent"), ((12, 6), "no frames")])
@pytest.mark.parametrize("width", [4, 5, 7, 8, 11, 29, 1920])
def test_odd_sizes(write, size, name, width):
    path = write(odd(*size, ODD[name]))
    try:
        want, _ = simple_sheet(path, width)
    except ValueError:
        with pytest.raises(ValueError, match="cannot hold"):
            sheet_of(path, width=width)
        return
    np.testing.assert_array_equal(sheet_of(path, width=width), want)
    if name == "transparent":
        cell = want[GAP:-GAP, GAP:-GAP]
        assert not cell.any()


def test_transparent_pixels_do_not_bleed():
    """White strokes on transparent black: every scaled pixel that is not
    transparent stays white (averaging straight colours would grey it)."""
    frame = kw.canvas(40, 40, (0, 0, 0, 0))
    kw.rect(frame, 0, 0, 13, 40, (255, 255, 255, 255))
    kw.rect(frame, 20, 7, 3, 5, (255, 255, 255, 128))
    scaled = box_scale(frame, 6, 6)
    assert (scaled[..., 3] > 0).sum() > 6 and (scaled[..., 3] < 255).any()
    assert (scaled[scaled[..., 3] > 0][:, :3] == 255).all()


def test_sheet_pixels_do_not_bleed(write):
    p = kw.Project(40, 40)
    frame = kw.canvas(40, 40, (0, 0, 0, 0))
    kw.rect(frame, 0, 0, 13, 40, (255, 255, 255, 255))
    p.add_clip(name="C").add_layer("A").add_dbod(frame)
    sheet = sheet_of(write(p), width=10)
    cell = sheet[GAP:GAP + 6, GAP:GAP + 6]
    np.testing.assert_array_equal(cell, box_scale(frame, 6, 6))
    assert (cell[cell[..., 3] > 0][:, :3] == 255).all() and (cell[..., 3] < 255).any()


def test_layout_two_clips_and_repeat_modes(write):
    """Rows clip after clip with the wider gap between clips; chosen frames
    shown as each layer's repeat modes show them, a column per frame."""
    p = kw.Project(8, 4)
    intro = p.add_clip(name="Intro")
    frames = [kw.canvas(8, 4, (40 * k, 0, 255 - 40 * k, 255)) for k in range(3)]
    a = intro.add_layer("A", frame_offset=2, repeat_in=3, repeat_out=1)  # HOLD before, REPEAT after
    for fr in frames:
        a.add_dbod(fr)
    intro.add_layer("B", frame_offset=0).add_dbod(frames[1])
    c = p.add_clip(name="Outro").add_layer("C", frame_offset=1, repeat_out=2)  # PINGPONG after
    c.add_dbod(frames[2]).add_dbod(frames[0])
    path = write(p)
    for frames_arg in (None, [-1, 0, 2, 3, 4, 5, 9]):
        want, missing = simple_sheet(path, 200, frames_arg)
        assert missing == 0
        got = sheet_of(path, width=200, frames=frames_arg)
        np.testing.assert_array_equal(got, want)
    # 3 rows of 4-pixel cells: 2 + 3 * (4 + 2) + 6 between the clips.
    assert got.shape[0] == 2 + 3 * 6 + 6


def test_arguments(kes):
    with pytest.raises(ValueError, match="too narrow|cannot hold"):
        kes.contact_sheet(width=5)
    for width in (0, -3, 32769):
        with pytest.raises(ValueError):
            kes.contact_sheet(width=width)
    kes.close()
    with pytest.raises(ValueError):
        kes.contact_sheet()


# ---------------------------------------------------------------- kesp sheet

def test_kesp_sheet_writes_the_same_picture(write, tmp_path):
    path = write(random_project(3))
    out = tmp_path / "s.png"
    r = run_kesp("sheet", path, "-o", out, "--width", 120, "--frames", "-2-3,7", "--accept-damaged")
    assert r.returncode == 0, r.stderr
    want = sheet_of(path, width=120, frames=[-2, -1, 0, 1, 2, 3, 7], accept_damaged=True)
    np.testing.assert_array_equal(read_png(out), want)


def test_kesp_sheet_damaged_frame(write, tmp_path):
    p = kw.Project(6, 4)
    layer = p.add_clip(name="C").add_layer("Ink")
    layer.add_dbod(kw.noise(6, 4, 1))
    layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([5, 1, 2, 3, 4]))
    layer.add_dbod(kw.noise(6, 4, 2))
    path = write(p)
    out = tmp_path / "s.png"
    r = run_kesp("sheet", path, "-o", out)
    assert r.returncode == 6 and "frame 1" in r.stderr and not out.exists(), r.stderr
    r = run_kesp("sheet", path, "-o", out, "--accept-damaged")
    assert r.returncode == 0, r.stderr
    assert "frame 1" in r.stderr and "red cell" in r.stderr
    sheet = read_png(out)
    want, missing = simple_sheet(path)
    assert missing == 1
    np.testing.assert_array_equal(sheet, want)


@pytest.mark.parametrize("args,status,message", [
    (["sheet", "{p}"], 2, "sheet needs -o FILE"),
    (["sheet", "{p}", "{p}", "-o", "{o}"], 2, "sheet takes one FILE"),
    (["sheet", "{p}", "-o", "{o}", "--width", "0"], 2, "--width takes"),
    (["sheet", "{p}", "-o", "{o}", "--width", "5"], 2, "cannot hold"),
    (["sheet", "{p}", "-o", "{o}", "--jobs", "2"], 2, "unknown option '--jobs'"),
    (["sheet", "{p}", "-o", "{o}", "--frames", "x"], 2, "--frames"),
    (["sheet", "{d}", "-o", "{o}"], 3, "takes one project file"),
    (["sheet", "{p}", "-o", "{d}/missing/s.png"], 5, ""),
])
def test_kesp_sheet_statuses(sample_path, tmp_path, args, status, message):
    args = [a.format(p=sample_path, o=tmp_path / "s.png", d=tmp_path) for a in args]
    r = run_kesp(*args)
    assert r.returncode == status, r.stderr
    assert message in r.stderr


def test_help_names_the_sheet():
    text = run_kesp("--help").stdout
    assert "  sheet -o SHEET.png [--frames SPEC] [--width PX] FILE" in text
    assert "  of sheet:" in text and "  kesp sheet scene.kesp -o sheet.png" in text


# ---------------------------------------------------------------- memory

SIZE, FRAMES = 1024, 240
FRAME_BYTES = SIZE * SIZE * 4

PEAK = """
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
sys.stderr.write(r.stderr)
print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
"""


def long_layer():
    """A drawn first frame, then frames that each take every block from the
    frame before but one, which a small square moves through."""
    p = kw.Project(SIZE, SIZE)
    layer = p.add_clip(name="Shot").add_layer("Long")
    image = kw.canvas(SIZE, SIZE, (20, 40, 60, 255))
    for i in range(8):
        kw.rect(image, 100 * i, 60 * i, 300, 200, (30 * i, 200 - 20 * i, 90, 255))
    layer.add_dbod(image)
    rects = kw.grid(SIZE, SIZE, 64)
    head = b"SRAWhead" + kw.be32(64) + kw.be32(0) + kw.be32(0)
    for k in range(1, FRAMES):
        records = [kw.be32(0) + kw.be32(1) + kw.be32(n) for n in range(len(rects))]
        stream = kw.rle_encode(np.full((64, 64, 4), k, np.uint8))
        records[k % len(rects)] = kw.be32(len(stream)) + stream
        layer.add_image_chunk(b"SRAW", head + b"".join(records))
    return p


def test_sheet_memory_follows_a_few_frames(write, tmp_path):
    """240 frames of 4 MiB: the sheet holds a few of them, not the layer and
    not the 256 MiB that reads keep by default."""
    path = write(long_layer())
    out = tmp_path / "s.png"
    r = subprocess.run([sys.executable, "-c", PEAK, find_kesp(), "sheet", path, "-o", str(out), "--width", "1920"],
                       capture_output=True, text=True, timeout=300)
    status, peak = (int(v) for v in r.stdout.split())
    assert status == 0, r.stderr
    assert peak < 10 * FRAME_BYTES, peak / FRAME_BYTES
    sheet = read_png(out)
    cell = (1920 - GAP) // FRAMES - GAP
    assert sheet.shape == (GAP + cell + GAP, GAP + FRAMES * (cell + GAP), 4)


def test_readme_picture_is_what_kesp_sheet_draws(sample_path, tmp_path):
    """docs/sample_sheet.png, shown in the README, holds the pixels kesp
    sheet draws today for the command the README gives."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    committed = os.path.join(root, "docs", "sample_sheet.png")
    out = tmp_path / "s.png"
    r = run_kesp("sheet", sample_path, "--frames", "0-11", "--width", 600, "-o", out)
    assert r.returncode == 0, r.stderr
    np.testing.assert_array_equal(read_png(out), read_png(committed))
