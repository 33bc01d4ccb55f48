"""Decoding through the installed module against what Python itself does
with the same bytes, all measured in turns in this run (best of the rounds):

  - a 24-frame 1920x1080 drawing layer whose blocks mostly refer to earlier
    frames (bench/reference_mix_project.hpp: 5 % pixel records, 6 %
    references within the frame, 89 % references to the most recent earlier
    frame that stored the block), cache_layer() against a NumPy copy of its
    frames; target at most 2x;
  - a 12-frame 1920x1080 painted DBOD layer (a gradient with per-pixel
    noise, 4 data pieces a frame), cache_layer() against Python's
    zlib.decompress of its data pieces (target at most 0.3x), and
    cache_layer() against cache_layer(threads=1) (target at least 1.8x).

The drawing is written by the C++ benchmark program
(`bench_reference_mix --write PATH`, built into build/cpp/bench), the
painting with the test fixture writer.

    python bench/bench_decode_python.py [--bench-binary PATH] [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

import Kespy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import kesp_writer as kw  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
PAINT_FRAMES = 12
PAINT_PIECES = 4
THREADS = os.cpu_count() or 1  # cache_layer()'s threads


def paint_frame(t: int) -> np.ndarray:
    """A smooth gradient drifting with t, plus noise of -3..3 levels."""
    rng = np.random.default_rng(t + 1)
    u = np.linspace(0, 1, WIDTH, endpoint=False)[None, :]
    v = np.linspace(0, 1, HEIGHT, endpoint=False)[:, None]
    f = np.empty((HEIGHT, WIDTH, 4), dtype=np.uint8)
    for c, base in enumerate((40 + 170 * u + 10 * t + 0 * v, 60 + 120 * v + 0 * u, 200 - 70 * (u + v))):
        f[:, :, c] = np.clip(np.rint(base + rng.integers(-3, 4, size=(HEIGHT, WIDTH))), 0, 255)
    f[:, :, 3] = 255
    return f


def paint_project(path: str):
    """Writes the painted layer; returns its data pieces, frame by frame."""
    project = kw.Project(WIDTH, HEIGHT)
    layer = project.add_clip().add_layer("Paint")
    pieces = []
    for t in range(PAINT_FRAMES):
        frame = paint_frame(t)
        layer.add_dbod(frame, pieces=PAINT_PIECES)
        pieces.append(kw.zlib_pieces(b"DBODhead" + kw.rle_encode(frame), PAINT_PIECES))
    project.write(path)
    return pieces


class Best:
    """The shortest wall time over the runs, and the shortest estimate of
    what an idle machine would take (a loaded shared machine mostly makes
    wall time the wait for a core): the longer of the calling thread's CPU
    time and the other `threads` - 1 threads' share of the process's."""

    def __init__(self, threads=1):
        self.threads = threads
        self.wall = self.cpu = float("inf")

    def run(self, fn):
        w0, c0, p0 = time.perf_counter(), time.thread_time(), time.process_time()
        result = fn()
        wall, cpu, process = time.perf_counter() - w0, time.thread_time() - c0, time.process_time() - p0
        if self.threads > 1:
            cpu = max(cpu, (process - cpu) / (self.threads - 1))
        self.wall = min(self.wall, wall)
        self.cpu = min(self.cpu, cpu)
        return result

    @staticmethod
    def inverse(b):
        """Speeds instead of times, so that a speed-up is a ratio too."""
        out = Best()
        out.wall, out.cpu = 1 / b.wall, 1 / b.cpu
        return out


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench-binary", default=os.path.join(ROOT, "build", "cpp", "bench", "bench_reference_mix"))
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"{os.cpu_count()} cores; Python {sys.version.split()[0]}; load average {load}")

    scratch = tempfile.mkdtemp(prefix="kespy_bench_decode_")
    try:
        drawing_path = os.path.join(scratch, "drawing.kesp")
        subprocess.run([args.bench_binary, "--write", drawing_path], check=True)
        paint_path = os.path.join(scratch, "paint.kesp")
        pieces = paint_project(paint_path)

        with Kespy.KesFile(drawing_path) as kes:
            layer = kes.clips[0].layers[0]
            layer.cache_layer()
            frames = [layer.get_frame(k) for k in range(layer.frame_count)]
            layer.release_layer()
            decode, copy = Best(THREADS), Best()
            for _ in range(args.rounds):
                decode.run(layer.cache_layer)
                layer.release_layer()
                copies = copy.run(lambda: [np.copy(f) for f in frames])
                del copies

        def line(what, b):
            print(f"   {what:26s} {b.wall * 1e3:9.2f} ms {b.cpu * 1e3:9.2f} ms")

        def ratio(what, fast, base, limit, at_most=True):
            wall, cpu = fast.wall / base.wall, fast.cpu / base.cpu
            ok = (lambda v: v <= limit) if at_most else (lambda v: v >= limit)
            print(f"   {what:34s} {'<=' if at_most else '>='} {limit:.1f}: wall x{wall:.2f} {verdict(ok(wall))}, "
                  f"cpu estimate x{cpu:.2f} {verdict(ok(cpu))}")

        print(f"\n== drawing, reference mix: {len(frames)} frames, best of {args.rounds}"
              f"\n   {'':26s} {'wall':>12s} {'cpu estimate':>12s}")
        line("cache_layer()", decode)
        line("NumPy copy of the frames", copy)
        ratio("cache_layer() / NumPy copy", decode, copy, 2.0)
        with Kespy.KesFile(paint_path) as kes:
            layer = kes.clips[0].layers[0]
            serial, pool, inflate = Best(), Best(min(THREADS, PAINT_FRAMES)), Best()
            for _ in range(args.rounds):
                serial.run(lambda: layer.cache_layer(threads=1))
                layer.release_layer()
                pool.run(layer.cache_layer)
                layer.release_layer()
                inflate.run(lambda: [zlib.decompress(p) for frame in pieces for p in frame])
        print(f"\n== painted DBOD layer: {PAINT_FRAMES} frames, best of {args.rounds}"
              f"\n   {'':26s} {'wall':>12s} {'cpu estimate':>12s}")
        line("cache_layer(threads=1)", serial)
        line("cache_layer()", pool)
        line("zlib.decompress", inflate)
        ratio("cache_layer() / zlib.decompress", pool, inflate, 0.3)
        ratio("speed-up of cache_layer()", Best.inverse(pool), Best.inverse(serial), 1.8, at_most=False)
        load = " ".join(open("/proc/loadavg").read().split()[:3])
        print(f"\nload average {load}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
