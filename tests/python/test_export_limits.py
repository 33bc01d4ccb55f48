"""Memory limits narrow an export and never fail one that fits: generated
layers of every reference shape, exported by kesp under a sweep of limits
from the smallest one that works upwards, on 1, 2 and 4 threads, give the
files and bytes of an export without a limit; a limit below that smallest
one stops with status 6 and names what it needs."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import kesp_writer as kw
from test_cli import find_kesp, tree_bytes

W, H = 128, 96
FRAME = W * H * 4

PEAK = """
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
sys.stderr.write(r.stderr)
print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
"""


def drawing(k, seed=0):
    img = kw.canvas(W, H, (240, 240, 230, 255))
    rng = np.random.default_rng(seed + k)
    for _ in range(3):
        x, y = (int(v) for v in rng.integers(0, [W - 20, H - 20]))
        kw.rect(img, x, y, 20, 16, tuple(int(v) for v in rng.integers(0, 255, 3)) + (255,))
    return img


def cycles(layer, frames=60, drawings=24, bs=32):
    """A walk cycle: from the second round on, every block refers to the
    same block of the drawing one cycle back."""
    blocks = len(kw.grid(W, H, bs))
    for k in range(frames):
        refs = {n: (drawings, n) for n in range(blocks)} if k >= drawings else None
        layer.add_sraw(drawing(k % drawings), block_size=bs, refs=refs)


def chain(layer, frames=60, bs=16):
    """Held artwork: every unchanged block refers to the frame before, so the
    last frame's background is a chain as long as the layer."""
    background = drawing(0)
    for k in range(frames):
        img = background.copy()
        kw.rect(img, (5 * k) % (W - 16), 40, 16, 16, (200, 30, 30, 255))
        layer.add_sraw(img, block_size=bs)


def references_to_references(layer, frames=40, bs=16):
    """Blocks that refer to blocks of the same frame which refer back to
    earlier frames, and references to those."""
    base = drawing(1)
    for k in range(frames):
        img = base.copy()
        kw.rect(img, 0, 0, 16, 16, (k * 5 % 255, 9, 9, 255))
        layer.add_sraw(img, block_size=bs)   # auto: same-frame and previous-frame references


def into_dbod(layer, frames=40, bs=16):
    """DBOD frames every eighth frame, the frames between referring into
    them."""
    for k in range(frames):
        img = drawing(k // 8, seed=7)
        if k % 8 == 0:
            layer.add_dbod(img)
        else:
            layer.add_sraw(img, block_size=bs)


def mixed_block_sizes(layer, frames=40):
    base = drawing(2)
    for k in range(frames):
        img = base.copy()
        kw.rect(img, (7 * k) % (W - 8), 8, 8, 8, (10, 200, 10, 255))
        layer.add_sraw(img, block_size=(16, 32, 8)[(k // 5) % 3])


def cycle_refs(layer, img, back, bs):
    """Every block a reference `back` images back: to the same block, or,
    for every fifth block, to another block there that shows the same."""
    src = layer.images[-back]
    rects = kw.grid(W, H, bs)
    refs = {}
    for n, rect in enumerate(rects):
        want = kw.block_of(img, rect)
        others = [m for m in range(len(rects)) if m != n and kw.block_of(src, rects[m]).shape == want.shape
                  and np.array_equal(kw.block_of(src, rects[m]), want)] if n % 5 == 0 else []
        refs[n] = (back, others[0] if others else n)
    return refs


def dbod_cycle(layer, frames=60, drawings=12, bs=16):
    """A walk cycle whose drawings are DBOD frames: from the second round
    on every block refers one cycle back, through the frames between into
    the DBOD frames."""
    for k in range(frames):
        img = drawing(k % drawings, seed=5)
        if k < drawings:
            layer.add_dbod(img)
        else:
            layer.add_sraw(img, block_size=bs, refs=cycle_refs(layer, img, drawings, bs))


def mixed_cycle(layer, frames=60, drawings=12):
    """A walk cycle drawn in blocks of 32, referred to one cycle back in
    blocks of 24 (edge blocks narrower than the rest)."""
    for k in range(frames):
        img = drawing(k % drawings, seed=9)
        if k < drawings:
            layer.add_sraw(img, block_size=32, refs=None)
        else:
            layer.add_sraw(img, block_size=24, refs=cycle_refs(layer, img, drawings, 24))


def paintings(layer, frames=12):
    """Incompressible frames."""
    for k in range(frames):
        layer.add_dbod(kw.noise(W, H, k))


SHAPES = {f.__name__: f for f in (cycles, chain, references_to_references, into_dbod, mixed_block_sizes, dbod_cycle,
                                   mixed_cycle, paintings)}


def project(shape):
    p = kw.Project(W, H)
    SHAPES[shape](p.add_clip(name="Shot").add_layer("L"))
    return p


def dump(path, out, limit=None, jobs=1):
    os.makedirs(out)
    args = [find_kesp(), "dump", path, "-C", out, "--quiet", "--jobs", str(jobs)]
    if limit is not None:
        args += ["--memory-limit", str(limit)]
    r = subprocess.run([sys.executable, "-c", PEAK, *args], capture_output=True, text=True, timeout=120)
    status, peak = (int(v) for v in r.stdout.split())
    return status, peak, r.stderr


def limit_needed(stderr):
    """The limit a refusal names: what was needed beside what was in use."""
    m = re.search(r"needs (\d+) bytes, and (\d+) bytes are in use already", stderr)
    return int(m.group(1)) + int(m.group(2)) if m else None


@pytest.mark.parametrize("shape", SHAPES)
def test_every_limit_from_the_stated_minimum_up_exports_the_same_files(write, tmp_path, shape):
    path = write(project(shape))
    status, _, err = dump(path, tmp_path / "free")
    assert status == 0, err
    want = tree_bytes(tmp_path / "free")

    # The smallest limit that works, as the refusals state it.
    limit, runs = FRAME, 0
    while True:
        runs += 1
        status, _, err = dump(path, tmp_path / f"search{runs}", limit)
        if status == 0:
            break
        assert status == 6, err
        named = limit_needed(err)
        assert named is not None and named > limit, err
        limit = named
        assert runs < 20
    assert tree_bytes(tmp_path / f"search{runs}") == want

    status, _, err = dump(path, tmp_path / "below", limit - 1)
    assert status == 6 and limit_needed(err) is not None, err

    for step in (0, 1, 2, 3, 8, 40):
        for jobs in (1, 2, 4):
            at = limit + step * FRAME // 2
            out = tmp_path / f"at{step}-{jobs}"
            status, peak, err = dump(path, out, at, jobs)
            assert status == 0, (at, jobs, err)
            assert tree_bytes(out) == want, (at, jobs)
            assert peak < at + (64 << 20)


def stated_minimum(path, out):
    """The smallest limit that exports, as the refusals state it."""
    limit = FRAME
    for runs in range(20):
        status, _, err = dump(path, out / f"search{runs}", limit, jobs=2)
        if status == 0:
            return limit
        assert status == 6, err
        limit = limit_needed(err)
        assert limit is not None, err
    raise AssertionError("no limit found")


@pytest.mark.parametrize("shape", ["cycles", "dbod_cycle", "mixed_cycle"])
def test_what_an_export_holds_does_not_grow_with_how_far_back_blocks_refer(write, tmp_path, shape):
    """A walk cycle of 30 drawings exports within what one of 6 does: no
    frame is held from one round of the cycle to the next."""
    minimum = {}
    for drawings in (6, 30):
        p = kw.Project(W, H)
        SHAPES[shape](p.add_clip(name="Shot").add_layer("L"), frames=72, drawings=drawings)
        minimum[drawings] = stated_minimum(write(p), tmp_path / str(drawings))
    assert minimum[30] < minimum[6] + FRAME, minimum
