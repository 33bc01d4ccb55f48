"""Peak memory of `kesp dump`, in frames, on a long chained drawing layer.

The project holds one 1920x1080 drawing layer (block size 64): a ground band,
a house and a tree drawn once in the first frame, and a ball that moves. In
every later frame each block the ball did not touch is stored as a reference
to the same block of the frame before, as a drawing program may store held
artwork: the last frame's background sits at the end of a chain of
references as long as the layer. It is written once at 240 frames and once
at 480, to show that the memory an export needs does not grow with the
layer's length.

Figures (each kesp run in a child process of its own, whose peak resident
memory is read back):
  - `kesp dump --jobs 2` of each layer: peak memory in frames (8 MiB each);
  - the same with `--memory-limit` at 32 frames' worth: exit status, PNG
    files written, and peak memory.

    python bench/bench_export_memory.py [--frames 240,480] [--jobs 2]

Needs kesp installed (tools/setup.sh) and NumPy.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import kesp_writer as kw  # noqa: E402

WIDTH, HEIGHT, BLOCK = 1920, 1080, 64
FRAME_BYTES = WIDTH * HEIGHT * 4


def background():
    img = kw.canvas(WIDTH, HEIGHT)
    kw.rect(img, 0, 900, WIDTH, 180, (90, 140, 60, 255))
    kw.rect(img, 300, 600, 400, 300, (200, 180, 150, 255))
    kw.rect(img, 420, 700, 120, 200, (110, 70, 40, 255))
    kw.disc(img, 1400, 650, 160, (40, 120, 50, 255))
    kw.rect(img, 1380, 780, 40, 120, (100, 70, 40, 255))
    return img


def sraw_payload(records):
    return b"SRAWhead" + kw.be32(BLOCK) + kw.be32(0) + kw.be32(0) + b"".join(records)


def chained_project(frames):
    """The project and its bytes; frames are built one at a time, so only
    the current and the previous image are held."""
    project = kw.Project(WIDTH, HEIGHT, info={"fps": 24.0})
    layer = project.add_clip(name="Shot").add_layer("Drawing")
    rects = kw.grid(WIDTH, HEIGHT, BLOCK)
    ground = background()
    previous = None
    for k in range(frames):
        img = ground.copy()
        kw.disc(img, 100 + (k * 7) % (WIDTH - 200), 300 + 80 * np.sin(k / 9.0), 40, (220, 40, 40, 255))
        records = []
        for n, rect in enumerate(rects):
            block = kw.block_of(img, rect)
            if previous is not None and np.array_equal(kw.block_of(previous, rect), block):
                records.append(kw.be32(0) + kw.be32(1) + kw.be32(n))
            else:
                stream = kw.rle_encode(block)
                records.append(kw.be32(len(stream)) + stream)
        layer.add_image_chunk(b"SRAW", sraw_payload(records))
        previous = img
    return project.to_bytes()


PEAK = """
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
sys.stderr.write(r.stderr)
print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
"""


def dump(project, out, jobs, limit=None):
    """Exit status, PNG files written and peak resident bytes of one run."""
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    cmd = ["kesp", "dump", project, "-C", out, "--quiet", "--jobs", str(jobs)]
    if limit is not None:
        cmd += ["--memory-limit", str(limit)]
    r = subprocess.run([sys.executable, "-c", PEAK] + cmd, capture_output=True, text=True, check=True)
    status, peak = (int(v) for v in r.stdout.split())
    files = sum(len(names) for _, _, names in os.walk(out))
    return status, files, peak, r.stderr.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", default="240,480")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kespy_bench_memory_")
    try:
        for frames in (int(f) for f in args.frames.split(",")):
            project = os.path.join(work, f"chain{frames}.kesp")
            with open(project, "wb") as f:
                f.write(chained_project(frames))
            out = os.path.join(work, "out")
            size = os.path.getsize(project)
            print(f"{frames}-frame chained 1920x1080 drawing layer ({size / 2**20:.2f} MiB file):")
            status, files, peak, err = dump(project, out, args.jobs)
            print(f"  kesp dump --jobs {args.jobs}:                    exit {status}, {files} PNG files, "
                  f"peak {peak / FRAME_BYTES:5.1f} frames ({peak / 2**20:.0f} MiB)")
            limit = 32 * FRAME_BYTES
            status, files, peak, err = dump(project, out, args.jobs, limit)
            print(f"  kesp dump --jobs {args.jobs} --memory-limit {limit}: exit {status}, {files} PNG files, "
                  f"peak {peak / FRAME_BYTES:5.1f} frames ({peak / 2**20:.0f} MiB)" + (f"  [{err}]" if err else ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
