"""Decoding from Python threads, with the installed Kespy module.

Figures, each the best of several rounds measured in turns in this run:
  - two Python threads, each caching every layer of its own KesFile with
    cache_layer(threads=1), against caching the two files one after the
    other on one thread: the decoders must run without the interpreter lock;
  - cache_layer() (one decoding thread per core) against
    cache_layer(threads=1) for the painted DBOD layer.

Wall time is what the targets speak of, but on a machine whose cores are
busy with other work it mostly measures the wait for a core. So each figure
also comes with an estimate for idle cores from CPU times: for two threads,
the longer of the two threads' CPU times; for the pool, the longer of the
calling thread's CPU time and the other threads' share. That estimate cannot
see a thread waiting for the interpreter lock, so the two-thread figure also
gives how much of the time both threads were inside cache_layer at once:
near 0 % when the lock is held throughout.

The project is the one of bench/decode_project.hpp, written by the C++
benchmark program (`bench_cache_layer --write PATH`; built into
build/cpp/bench by tools/setup.sh), or given with --project.

    python bench/bench_threads.py [--project PATH] [--bench-binary PATH] [--rounds N]
"""

from __future__ import annotations

import argparse
import hashlib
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
PAINT_FRAMES = 12
FRAMES_COMPARED = 24  # the longest layer's entries


def layers(kes):
    return [layer for clip in kes.clips for layer in clip.layers]


def cache_all(kes, spans=None):
    """Caches every layer with threads=1; returns this thread's CPU seconds.
    With `spans`, appends the wall-time span of each cache_layer call."""
    c0 = time.thread_time()
    for layer in layers(kes):
        t0 = time.perf_counter()
        layer.cache_layer(threads=1)
        if spans is not None:
            spans.append((t0, time.perf_counter()))
    return time.thread_time() - c0


def release_all(*files):
    for kes in files:
        for layer in layers(kes):
            layer.release_layer()


class Run:
    """Wall, calling-thread CPU and process CPU seconds of one call."""

    def __init__(self, fn):
        w0, c0, p0 = time.perf_counter(), time.thread_time(), time.process_time()
        self.result = fn()
        self.wall = time.perf_counter() - w0
        self.cpu = time.thread_time() - c0
        self.process = time.process_time() - p0


def two_threads(a, b):
    """Caches the two files on two threads; returns (longer thread's CPU
    seconds, seconds during which both were inside cache_layer, the shorter
    thread's seconds inside cache_layer)."""
    cpu, spans = [0.0, 0.0], [[], []]

    def work(k, kes):
        cpu[k] = cache_all(kes, spans[k])

    threads = [threading.Thread(target=work, args=(k, kes)) for k, kes in enumerate((a, b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    both = sum(max(0.0, min(e1, e2) - max(s1, s2)) for s1, e1 in spans[0] for s2, e2 in spans[1])
    inside = min(sum(e - s for s, e in spans[k]) for k in range(2))
    return max(cpu), both, inside


def available_parallelism():
    """How many cores this process gets right now: hashing (which runs
    without the interpreter lock) on one thread, then on two at once, best
    of a few tries. 2.0 on two idle cores; near 1.0 when other work takes
    the rest of the machine, and then no wall-time speed-up can show."""
    data = bytes(32 << 20)
    one = two = float("inf")
    for _ in range(5):
        one = min(one, Run(lambda: hashlib.sha256(data)).wall)
        pair = [threading.Thread(target=hashlib.sha256, args=(data,)) for _ in range(2)]
        two = min(two, Run(lambda: ([t.start() for t in pair], [t.join() for t in pair])).wall)
    return 2 * one / two


def machine():
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    return f"load average {load}; cores available now: {available_parallelism():.2f}"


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
              f"{os.cpu_count()} cores; Python {sys.version.split()[0]}; {machine()}")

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
        release_all(a, b)

        inf = float("inf")
        seq_wall = seq_cpu = par_wall = par_cpu = inf
        overlap = 1.0
        for _ in range(args.rounds):
            run = Run(lambda: (cache_all(a), cache_all(b)))
            seq_wall, seq_cpu = min(seq_wall, run.wall), min(seq_cpu, run.cpu)
            release_all(a, b)
            run = Run(lambda: two_threads(a, b))
            longer, both, inside = run.result
            par_wall, par_cpu = min(par_wall, run.wall), min(par_cpu, longer)
            overlap = min(overlap, both / inside if inside > 0 else 0.0)
            release_all(a, b)

        paint = layers(a)[PAINT_LAYER]
        pool_threads = min(os.cpu_count() or 1, PAINT_FRAMES)
        serial_wall = serial_cpu = pool_wall = pool_cpu = inf
        for _ in range(args.rounds):
            run = Run(lambda: paint.cache_layer(threads=1))
            serial_wall, serial_cpu = min(serial_wall, run.wall), min(serial_cpu, run.cpu)
            paint.release_layer()
            run = Run(lambda: paint.cache_layer())
            others = (run.process - run.cpu) / (pool_threads - 1) if pool_threads > 1 else 0.0
            pool_wall, pool_cpu = min(pool_wall, run.wall), min(pool_cpu, max(run.cpu, others))
            paint.release_layer()

        def report(what, base, fast, base_cpu, fast_cpu, target):
            wall_x, cpu_x = base / fast, base_cpu / fast_cpu
            print(f"   {what:24s} {fast * 1e3:9.2f} ms  {fast_cpu * 1e3:9.2f} ms   speed-up: wall x{wall_x:.2f} "
                  f"{verdict(wall_x >= target)}, cpu estimate x{cpu_x:.2f} {verdict(cpu_x >= target)}"
                  f"  (target >= {target:.2f})")

        print(f"\n{machine()}")
        print(f"\n== two KesFile objects, every layer with cache_layer(threads=1), best of {args.rounds}"
              f"\n   {'':24s} {'wall':>12s}  {'cpu (longer thread)':>12s}")
        print(f"   {'one after the other':24s} {seq_wall * 1e3:9.2f} ms  {seq_cpu * 1e3:9.2f} ms")
        report("two Python threads", seq_wall, par_wall, seq_cpu, par_cpu, 1.7)
        print(f"   both threads inside cache_layer at once: {overlap * 100:.0f} % of the shorter thread's time "
              f"in it, in every round (near 0 % if the interpreter lock were held)")
        print(f"\n== painted DBOD layer \"{paint.name}\", best of {args.rounds}"
              f"\n   {'':24s} {'wall':>12s}  {'cpu estimate':>12s}")
        print(f"   {'cache_layer(threads=1)':24s} {serial_wall * 1e3:9.2f} ms  {serial_cpu * 1e3:9.2f} ms")
        report("cache_layer()", serial_wall, pool_wall, serial_cpu, pool_cpu, 1.6)
        a.close()
        b.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
