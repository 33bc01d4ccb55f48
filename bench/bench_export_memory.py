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
    files written, and peak memory;
  - a cycle of 24 drawings (from the second round on every block refers to
    the drawing one cycle back), the same with DBOD drawings, and the same
    drawn in blocks of 64 and referred to in blocks of 32, at 240 and 480
    frames: peak memory, against 8 frames plus the stored data in flight;
  - for the chain, the three cycles and six incompressible 1080p paintings: the
    smallest limit that exports (found from what the refusals name), in
    frames and against 4 frames plus the largest stored frame, and a sweep
    from it upwards in steps of half a frame at --jobs 1, 2 and 4 (every
    run must exit 0 with the bytes of a run without a limit).

    python bench/bench_export_memory.py [--frames 240,480] [--jobs 2] [--sweep 6]

Needs kesp installed (tools/setup.sh) and NumPy.
"""
import argparse
import os
import re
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


def cycle_project(frames, drawings=24):
    """A walk cycle: `drawings` drawings, then every block of every later
    frame a reference to the same block one cycle back."""
    project = kw.Project(WIDTH, HEIGHT, info={"fps": 24.0})
    layer = project.add_clip(name="Shot").add_layer("Cycle")
    rects = kw.grid(WIDTH, HEIGHT, BLOCK)
    ground = background()
    refs = sraw_payload([kw.be32(0) + kw.be32(drawings) + kw.be32(n) for n in range(len(rects))])
    for k in range(frames):
        if k >= drawings:
            layer.add_image_chunk(b"SRAW", refs)
            continue
        img = ground.copy()
        kw.disc(img, 200 + 60 * k, 500 + int(40 * np.sin(k)), 90, (40, 40, 200, 255))
        layer.add_image_chunk(b"SRAW", sraw_payload(
            [kw.be32(len(st)) + st for st in (kw.rle_encode(kw.block_of(img, r)) for r in rects)]))
    return project.to_bytes()


def cycle_drawing(k):
    img = background()
    kw.disc(img, 200 + 60 * k, 500 + int(40 * np.sin(k)), 90, (40, 40, 200, 255))
    return img


def dbod_cycle_project(frames, drawings=24):
    """A walk cycle whose drawings are DBOD frames: from the second round on
    every block refers to the same block one cycle back, through the frames
    between into the DBOD frames."""
    project = kw.Project(WIDTH, HEIGHT, info={"fps": 24.0})
    layer = project.add_clip(name="Shot").add_layer("Cycle")
    rects = kw.grid(WIDTH, HEIGHT, BLOCK)
    refs = sraw_payload([kw.be32(0) + kw.be32(drawings) + kw.be32(n) for n in range(len(rects))])
    for k in range(frames):
        if k < drawings:
            layer.add_dbod(cycle_drawing(k))
        else:
            layer.add_image_chunk(b"SRAW", refs)
    return project.to_bytes()


def mixed_cycle_project(frames, drawings=24):
    """A walk cycle drawn in blocks of 64 and referred to one cycle back in
    blocks of 32."""
    project = kw.Project(WIDTH, HEIGHT, info={"fps": 24.0})
    layer = project.add_clip(name="Shot").add_layer("Cycle")
    rects = kw.grid(WIDTH, HEIGHT, BLOCK)
    small = len(kw.grid(WIDTH, HEIGHT, BLOCK // 2))
    refs = (b"SRAWhead" + kw.be32(BLOCK // 2) + kw.be32(0) + kw.be32(0)
            + b"".join(kw.be32(0) + kw.be32(drawings) + kw.be32(n) for n in range(small)))
    for k in range(frames):
        if k < drawings:
            img = cycle_drawing(k)
            layer.add_image_chunk(b"SRAW", sraw_payload(
                [kw.be32(len(st)) + st for st in (kw.rle_encode(kw.block_of(img, r)) for r in rects)]))
        else:
            layer.add_image_chunk(b"SRAW", refs)
    return project.to_bytes()


def painting_project(frames=6):
    project = kw.Project(WIDTH, HEIGHT, info={"fps": 24.0})
    layer = project.add_clip(name="Shot").add_layer("Paint")
    for k in range(frames):
        layer.add_dbod(kw.noise(WIDTH, HEIGHT, k))
    return project.to_bytes()


def largest_stored(data):
    """The largest stored frame of a project file: the largest ZCHK chunk
    (tag, BE32 length of its body)."""
    largest, at = 0, 0
    while (at := data.find(b"ZCHK", at)) >= 0:
        largest = max(largest, int.from_bytes(data[at + 4:at + 8], "big"))
        at += 8
    return largest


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


def tree_bytes(path):
    out = {}
    for base, _, names in os.walk(path):
        for name in names:
            with open(os.path.join(base, name), "rb") as f:
                out[os.path.relpath(os.path.join(base, name), path)] = zlib.crc32(f.read())
    return out


def minimum_limit(project, out, jobs):
    """The smallest limit that exports, followed from what the refusals name."""
    limit = FRAME_BYTES
    for _ in range(30):
        status, files, peak, err = dump(project, out, jobs, limit)
        if status == 0:
            return limit
        m = re.search(r"needs (\d+) bytes, and (\d+) bytes are in use already", err)
        if status != 6 or not m:
            raise SystemExit(f"unexpected refusal at {limit}: {err}")
        limit = int(m.group(1)) + int(m.group(2))
    raise SystemExit("no limit found")


def limits(name, data, project, out, steps):
    stored = largest_stored(data)
    status, files, peak, err = dump(project, out, 2)
    want = tree_bytes(out)
    low = minimum_limit(project, out, 2)
    target = 4 * FRAME_BYTES + stored
    print(f"{name}: smallest limit {low} bytes = {low / FRAME_BYTES:.2f} frames; target 4 frames + largest "
          f"stored frame = {target / FRAME_BYTES:.2f} frames ({'met' if low <= target else 'NOT met'})")
    bad = []
    for step in range(steps):
        for jobs in (1, 2, 4):
            at = low + step * FRAME_BYTES // 2
            status, files, peak, err = dump(project, out, jobs, at)
            if status != 0 or tree_bytes(out) != want:
                bad.append((at, jobs, status, err[:200]))
    print(f"  sweep of {steps} limits x --jobs 1, 2, 4: " + ("all exit 0, same bytes" if not bad else f"FAILED {bad}"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", default="240,480")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--sweep", type=int, default=6, help="limits swept from the smallest, half a frame apart")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kespy_bench_memory_")
    try:
        out = os.path.join(work, "out")
        for name, make in (("cycle of 24 drawings", cycle_project),
                           ("cycle of 24 DBOD drawings", dbod_cycle_project),
                           ("cycle of 24 drawings in blocks of 64, referred to in blocks of 32", mixed_cycle_project)):
            for frames in (int(f) for f in args.frames.split(",")):
                project = os.path.join(work, f"cycle{frames}.kesp")
                with open(project, "wb") as f:
                    f.write(data := make(frames))
                status, files, peak, err = dump(project, out, args.jobs)
                # At most 3 frames a thread are in flight, each reading its
                # own stored data and that of the frame it samples.
                target = 8 * FRAME_BYTES + 6 * args.jobs * largest_stored(data)
                print(f"{frames}-frame 1920x1080 {name}: kesp dump --jobs {args.jobs}: exit {status}, "
                      f"{files} PNG files, peak {peak / FRAME_BYTES:5.2f} frames ({peak / 2**20:.0f} MiB); "
                      f"target 8 frames + stored data in flight = {target / FRAME_BYTES:.2f} frames")
        for name, make in (("chain, 120 frames", lambda: chained_project(120)),
                           ("cycle, 72 frames", lambda: cycle_project(72)),
                           ("DBOD cycle, 72 frames", lambda: dbod_cycle_project(72)),
                           ("mixed-block cycle, 72 frames", lambda: mixed_cycle_project(72)),
                           ("6 incompressible paintings", painting_project)):
            data = make()
            project = os.path.join(work, "limits.kesp")
            with open(project, "wb") as f:
                f.write(data)
            limits(name, data, project, out, args.sweep)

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
