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
see a thread waiting for the interpreter lock, so while the two threads
decode, a third Python thread ticks every millisecond: a cache_layer call
that held the lock would stall it for the whole call.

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


def cache_all(kes, calls=None):
    """Caches every layer with threads=1; returns this thread's CPU seconds.
    With `calls`, appends the wall seconds of each cache_layer call."""
    c0 = time.thread_time()
    for layer in layers(kes):
        t0 = time.perf_counter()
        layer.cache_layer(threads=1)
        if calls is not None:
            calls.append(time.perf_counter() - t0)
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


def tick(stop, worst):
    """Sleeps 1 ms at a time until `stop` is set, keeping in worst[0] the
    longest time between two wake-ups."""
    last = time.perf_counter()
    while not stop.is_set():
        time.sleep(0.001)
        now = time.perf_counter()
        worst[0] = max(worst[0], now - last)
        last = now


def two_threads(a, b):
    """Caches the two files on two threads while a third one ticks; returns
    (longer thread's CPU seconds, longest cache_layer call, longest stall of
    the ticking thread)."""
    cpu, calls, worst, stop = [0.0, 0.0], [], [0.0], threading.Event()

    def work(k, kes):
        cpu[k] = cache_all(kes, calls)

    ticker = threading.Thread(target=tick, args=(stop, worst))
    ticker.start()
    threads = [threading.Thread(target=work, args=(k, kes)) for k, kes in enumerate((a, b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    ticker.join()
    return max(cpu), max(calls), worst[0]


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
        longest_call = stall = 0.0
        for _ in range(args.rounds):
            run = Run(lambda: (cache_all(a), cache_all(b)))
            seq_wall, seq_cpu = min(seq_wall, run.wall), min(seq_cpu, run.cpu)
            release_all(a, b)
            run = Run(lambda: two_threads(a, b))
            longer, call, worst = run.result
            par_wall, par_cpu = min(par_wall, run.wall), min(par_cpu, longer)
            longest_call, stall = max(longest_call, call), max(stall, worst)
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
        print(f"   a Python thread ticking meanwhile stalled at most {stall * 1e3:.1f} ms; the longest cache_layer "
              f"call took {longest_call * 1e3:.1f} ms (a call holding the interpreter lock stalls it that long)")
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
