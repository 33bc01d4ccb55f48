"""Frames made by the decoding plan against decoding a layer one frame after
another: kesp dump of whole layers and of chosen frames on 1, 2 and 3
threads, and read_frame in order and at random, give the frames that
cache_layer(threads=1) gives, on layers of every reference shape (walk
cycles, chains as long as the layer, references to references, references
into DBOD frames, mixed block sizes, incompressible frames) and a cycle
that reaches back further than a farm export keeps frames."""
import random
import re
import subprocess

import numpy as np
import pytest

import Kespy
import kesp_writer as kw
from test_cli import find_kesp, read_png
from test_export_limits import SHAPES, W, H, drawing, project


def long_cycle(layer, frames=90, drawings=40, bs=16):
    """Forty drawings, repeated: every block of the second round on refers
    forty frames back, past any window of frames an export holds."""
    blocks = len(kw.grid(W, H, bs))
    for k in range(frames):
        refs = {n: (drawings, n) for n in range(blocks)} if k >= drawings else None
        layer.add_sraw(drawing(k % drawings, seed=3), block_size=bs, refs=refs)


def build(shape):
    if shape == "long_cycle":
        p = kw.Project(W, H)
        long_cycle(p.add_clip(name="Shot").add_layer("L"))
        return p
    return project(shape)


ALL_SHAPES = [*SHAPES, "long_cycle"]


def serial_frames(path):
    """{timeline frame: RGBA} of the layer cached on one thread."""
    f = Kespy.KesFile(path)
    layer = f[0][0]
    layer.cache_layer(threads=1)
    return {n: layer.get_frame(n) for n in range(layer.frame_offset, layer.frame_offset + layer.frames_amount)}


def dumped_frames(path, out, jobs, frames=None):
    args = [find_kesp(), "dump", path, "-C", str(out), "--quiet", "--jobs", str(jobs)]
    if frames is not None:
        args += ["--frames", ",".join(str(n) for n in frames)]
    out.mkdir()
    r = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    got = {}
    for png in out.rglob("*.png"):
        got[int(re.search(r"_(-?\d+)\.png$", png.name).group(1))] = read_png(png)
    return got


@pytest.mark.parametrize("shape", ALL_SHAPES)
def test_planned_frames_equal_decoding_one_after_another(write, tmp_path, shape):
    path = write(build(shape))
    want = serial_frames(path)
    rng = random.Random(shape)
    chosen = sorted(rng.sample(sorted(want), 7))
    for jobs in (1, 2, 3):
        got = dumped_frames(path, tmp_path / f"all{jobs}", jobs)
        assert sorted(got) == sorted(want)
        for n in want:
            assert np.array_equal(got[n], want[n]), (jobs, n)
        got = dumped_frames(path, tmp_path / f"some{jobs}", jobs, chosen)
        assert sorted(got) == chosen
        for n in chosen:
            assert np.array_equal(got[n], want[n]), (jobs, "chosen", n)

    f = Kespy.KesFile(path)
    layer = f[0][0]
    order = sorted(want) + rng.sample(sorted(want), len(want))
    for n in order:
        assert np.array_equal(layer.read_frame(n), want[n]), ("read_frame", n)


def damaged(layer):
    """Frames that decode to nothing, each printing why, one of them shown
    again by a repeat (which decodes it again, printing it again), between
    drawings that refer back past them."""
    layer.add_dbod(drawing(0))
    layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([3, 1, 2, 3, 4]))
    layer.add_repeat(window=0)
    layer.add_sraw(drawing(1), block_size=16)
    layer.add_image_chunk(b"SRAW", b"SRAWhead" + bytes(5))
    layer.add_sraw(drawing(1), block_size=16)
    layer.add_sraw(drawing(2), block_size=8)


def cached_with_lines(path, threads, capfd):
    f = Kespy.KesFile(path)
    layer = f[0][0]
    capfd.readouterr()
    layer.cache_layer(threads=threads)
    out = capfd.readouterr()
    frames = [layer.get_frame(n) for n in range(layer.frame_offset, layer.frame_offset + layer.frames_amount)]
    return frames, out


@pytest.mark.parametrize("shape", [*ALL_SHAPES, "damaged"])
def test_cache_layer_on_more_threads_equals_one_thread(write, capfd, shape):
    """The frames and the printed lines, in order, of cache_layer on 2 and 3
    threads are those of 1 thread (which the C++ table compares with
    decoding the list one entry after another)."""
    if shape == "damaged":
        p = kw.Project(W, H)
        damaged(p.add_clip(name="Shot").add_layer("L"))
    else:
        p = build(shape)
    path = write(p)
    want, want_out = cached_with_lines(path, 1, capfd)
    if shape == "damaged":
        assert want[1] is None and want[2] is None and want[4] is None
        assert want_out.out.count("\n") + want_out.err.count("\n") >= 3
    for threads in (2, 3):
        got, got_out = cached_with_lines(path, threads, capfd)
        assert (got_out.out, got_out.err) == (want_out.out, want_out.err), threads
        for n, (a, b) in enumerate(zip(got, want)):
            assert (a is None) == (b is None), (threads, n)
            if a is not None:
                assert np.array_equal(a, b), (threads, n)
