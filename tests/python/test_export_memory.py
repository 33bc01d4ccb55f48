"""What kesp dump holds in memory, measured in a child process: a long
chained layer exported under a memory limit far below the layer's size,
alone and as several files at once, stays inside the limit and writes every
frame; a limit below one frame and the frame it draws from fails as before."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kesp_writer as kw
from test_cli import find_kesp

SIZE, BLOCK, FRAMES = 1024, 64, 60
FRAME_BYTES = SIZE * SIZE * 4

PEAK = """
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
sys.stderr.write(r.stderr)
print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
"""


@pytest.fixture(scope="module")
def chained_project():
    """Frame 0 drawn; every later frame a reference to the frame before for
    each block but the one a small square moves through."""
    p = kw.Project(SIZE, SIZE)
    layer = p.add_clip(name="Shot").add_layer("Chain")
    rects = kw.grid(SIZE, SIZE, BLOCK)
    first = kw.canvas(SIZE, SIZE, (20, 40, 60, 255))
    for i in range(8):
        kw.rect(first, 100 * i, 60 * i, 300, 200, (30 * i, 200 - 20 * i, 90, 255))
    head = b"SRAWhead" + kw.be32(BLOCK) + kw.be32(0) + kw.be32(0)
    records = []
    for rect in rects:
        stream = kw.rle_encode(kw.block_of(first, rect))
        records.append(kw.be32(len(stream)) + stream)
    layer.add_image_chunk(b"SRAW", head + b"".join(records))
    for k in range(1, FRAMES):
        moved = k % len(rects)
        block = np.full((BLOCK, BLOCK, 4), k, np.uint8)
        records = [kw.be32(0) + kw.be32(1) + kw.be32(n) for n in range(len(rects))]
        stream = kw.rle_encode(block)
        records[moved] = kw.be32(len(stream)) + stream
        layer.add_image_chunk(b"SRAW", head + b"".join(records))
    return p.to_bytes()


def dump_peak(args):
    r = subprocess.run([sys.executable, "-c", PEAK, find_kesp(), "dump", *map(str, args)],
                       capture_output=True, text=True, timeout=300)
    status, peak = (int(v) for v in r.stdout.split())
    return status, peak, r.stderr


def pngs(path):
    return sorted(os.path.relpath(os.path.join(b, n), path) for b, _, names in os.walk(path) for n in names
                  if n.endswith(".png"))


def test_long_chain_inside_a_small_limit(chained_project, write, tmp_path):
    path = write(chained_project)
    full = tmp_path / "full"
    full.mkdir()
    status, _, err = dump_peak([path, "-C", full, "--jobs", "2", "--quiet"])
    assert status == 0, err
    assert len(pngs(full)) == FRAMES

    limit = 16 * FRAME_BYTES  # the layer holds 60 frames
    limited = tmp_path / "limited"
    limited.mkdir()
    status, peak, err = dump_peak([path, "-C", limited, "--jobs", "2", "--quiet", "--memory-limit", limit])
    assert status == 0, err
    assert pngs(limited) == pngs(full)
    for rel in pngs(full):
        assert (limited / rel).read_bytes() == (full / rel).read_bytes()
    # The process itself (code, libraries, the file's bytes read) takes a few MiB
    # beside what the limit counts.
    assert peak < limit + (48 << 20), peak / FRAME_BYTES

    # Each frame is drawn from the pixel records its blocks show, so four
    # frames' worth is enough however long the chain; two are not (a frame
    # and its encoding), and the export stops naming what it needs.
    four = tmp_path / "four"
    four.mkdir()
    status, _, err = dump_peak([path, "-C", four, "--quiet", "--memory-limit", 4 * FRAME_BYTES])
    assert status == 0, err
    assert all((four / rel).read_bytes() == (full / rel).read_bytes() for rel in pngs(full))
    small = tmp_path / "small"
    small.mkdir()
    status, _, err = dump_peak([path, "-C", small, "--quiet", "--memory-limit", 2 * FRAME_BYTES])
    assert status == 6 and "Memory limit of" in err, err


def test_several_files_wait_for_memory_the_others_hold(chained_project, write, tmp_path):
    paths = [write(chained_project, name=f"f{i}.kesp") for i in range(3)]
    out = tmp_path / "out"
    out.mkdir()
    # Room for the minimum of one file at a time, not of three.
    limit = 12 * FRAME_BYTES
    status, peak, err = dump_peak([*paths, "-C", out, "--jobs", "3", "--quiet", "--memory-limit", limit])
    assert status == 0, err
    assert len(pngs(out)) == 3 * FRAMES
    assert peak < limit + (64 << 20), peak / FRAME_BYTES
