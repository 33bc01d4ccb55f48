"""Decoding from Python threads, with the installed Kespy module.

Figures, each the best of several rounds measured in turns in this run (wall
time):
  - two Python threads, each caching every layer of its own KesFile with
    cache_layer(threads=1), against caching the two files one after the
    other on one thread: the decoders must run without the interpreter lock;
  - cache_layer() (one decoding thread per core) against
    cache_layer(threads=1) for the painted DBOD layer.

The project is the one of bench/decode_project.hpp, written by the C++
benchmark program (`bench_cache_layer --write PATH`; built into
build/cpp/bench by tools/setup.sh), or given with --project.

    python bench/bench_threads.py [--project PATH] [--bench-binary PATH] [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import Kespy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAINT_LAYER = 1  # the DBOD layer of decode_project.hpp
FRAMES_COMPARED = 24  # the longest layer's entries


def layers(kes):
    return [layer for clip in kes.clips for layer in clip.layers]


def cache_all(kes):
    for layer in layers(kes):
        layer.cache_layer(threads=1)


def release_all(kes):
    for layer in layers(kes):
        layer.release_layer()


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def two_threads(a, b):
    ta = threading.Thread(target=cache_all, args=(a,))
    tb = threading.Thread(target=cache_all, args=(b,))
    ta.start()
    tb.start()
    ta.join()
    tb.join()


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--project", help="project file to read (default: written by the C++ benchmark)")
    ap.add_argument("--bench-binary", default=os.path.join(ROOT, "build", "cpp", "bench", "bench_cache_layer"))
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="kespy_bench_threads_")
    try:
        first = os.path.join(scratch, "a.kesp")
        if args.project:
            shutil.copyfile(args.project, first)
        else:
            subprocess.run([args.bench_binary, "--write", first], check=True)
        second = os.path.join(scratch, "b.kesp")
        shutil.copyfile(first, second)
        a, b = Kespy.KesFile(first), Kespy.KesFile(second)
        print(f"project: {os.path.getsize(first) / 1e6:.1f} MB, {len(layers(a))} layers; "
              f"{os.cpu_count()} cores; Python {sys.version.split()[0]}")

        # Decoding side by side must give the frames of decoding alone.
        cache_all(a)
        reference = [[layer.get_frame(k) for k in range(FRAMES_COMPARED)] for layer in layers(a)]
        release_all(a)
        two_threads(a, b)
        for kes in (a, b):
            for want, layer in zip(reference, layers(kes)):
                for k, frame in enumerate(want):
                    got = layer.get_frame(k)
                    assert (got is None) == (frame is None) and (got is None or (got == frame).all()), \
                        f"layer {layer.name} frame {k} differs when decoded on two threads"
        del reference
        release_all(a)
        release_all(b)

        sequential = threaded = float("inf")
        for _ in range(args.rounds):
            sequential = min(sequential, timed(lambda: (cache_all(a), cache_all(b))))
            release_all(a)
            release_all(b)
            threaded = min(threaded, timed(lambda: two_threads(a, b)))
            release_all(a)
            release_all(b)

        paint = layers(a)[PAINT_LAYER]
        serial = pool = float("inf")
        for _ in range(args.rounds):
            serial = min(serial, timed(lambda: paint.cache_layer(threads=1)))
            paint.release_layer()
            pool = min(pool, timed(lambda: paint.cache_layer()))
            paint.release_layer()

        print(f"\n== two KesFile objects, every layer with cache_layer(threads=1) (best of {args.rounds}, wall)")
        print(f"   one after the other {sequential * 1e3:9.2f} ms")
        print(f"   two Python threads  {threaded * 1e3:9.2f} ms   speed-up x{sequential / threaded:.2f}"
              f"  (target >= 1.70)  {verdict(sequential / threaded >= 1.7)}")
        print(f"\n== painted DBOD layer \"{paint.name}\" (best of {args.rounds}, wall)")
        print(f"   cache_layer(threads=1) {serial * 1e3:9.2f} ms")
        print(f"   cache_layer()          {pool * 1e3:9.2f} ms   speed-up x{serial / pool:.2f}"
              f"  (target >= 1.60)  {verdict(serial / pool >= 1.6)}")
        a.close()
        b.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
