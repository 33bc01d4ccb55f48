"""kesp dump, and the same export from Python (KesFile.export), against the
loop a script would write: Kespy's get_frame for every frame plus a plain
zlib level-6 PNG writer (every row unfiltered), on
the 1920x1080 project of bench_export (two drawing-like SRAW layers, one
painted DBOD layer, 20 frames each). Prints frames per second (wall time),
CPU time per frame, and total PNG bytes of both. On a machine shared with
other work the wall-time figures understate what threads give; the CPU
figures do not depend on the load.

    python bench/bench_export_loop.py [--jobs N] [--project FILE.kesp]

Needs the module and kesp installed (tools/setup.sh) and build/cpp built.
"""
import argparse
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def png_bytes(frame):
    """The plain writer: RGBA rows, filter byte 0 on each, zlib level 6."""
    height, width, _ = frame.shape
    rows = frame.reshape(height, width * 4)
    raw = b"".join(b"\x00" + rows[y].tobytes() for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def python_loop(path, out):
    import Kespy
    frames = written = 0
    with Kespy.KesFile(path) as kf:
        for c, clip in enumerate(kf.clips):
            for l, layer in enumerate(clip.layers):
                with layer:
                    for f in range(layer.frame_offset, layer.frame_offset + layer.frames_amount):
                        data = png_bytes(layer.get_frame(f))
                        with open(os.path.join(out, f"{c}_{l}_{f}.png"), "wb") as fh:
                            fh.write(data)
                        frames += 1
                        written += len(data)
    return frames, written


def cpu_seconds(who):
    r = resource.getrusage(who)
    return r.ru_utime + r.ru_stime


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(base, n)) for base, _, names in os.walk(path) for n in names)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--project")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kespy_bench_loop_")
    try:
        project = args.project or os.path.join(work, "bench.kesp")
        if not args.project:
            subprocess.run([os.path.join(ROOT, "build", "cpp", "bench", "bench_export"), "--keep", project,
                            "--write-only"], check=True, stdout=subprocess.DEVNULL)
            # The project's pages go to disk now, not while the first
            # contender runs.
            os.sync()
        kesp_out = os.path.join(work, "kesp")
        os.mkdir(kesp_out)
        t, c = time.perf_counter(), cpu_seconds(resource.RUSAGE_CHILDREN)
        subprocess.run(["kesp", "dump", project, "-C", kesp_out, "--quiet", "--jobs", str(args.jobs)],
                       check=True, stdout=subprocess.DEVNULL)
        kesp_s = time.perf_counter() - t
        kesp_cpu = cpu_seconds(resource.RUSAGE_CHILDREN) - c
        kesp_bytes = tree_bytes(kesp_out)

        import Kespy
        module_out = os.path.join(work, "module")
        os.mkdir(module_out)
        t, c = time.perf_counter(), cpu_seconds(resource.RUSAGE_SELF)
        with Kespy.KesFile(project) as kf:
            module_bytes = kf.export(module_out, jobs=args.jobs).bytes
        module_s = time.perf_counter() - t
        module_cpu = cpu_seconds(resource.RUSAGE_SELF) - c

        loop_out = os.path.join(work, "loop")
        os.mkdir(loop_out)
        t, c = time.perf_counter(), cpu_seconds(resource.RUSAGE_SELF)
        frames, loop_bytes = python_loop(project, loop_out)
        loop_s = time.perf_counter() - t
        loop_cpu = cpu_seconds(resource.RUSAGE_SELF) - c

        print(f"{frames} frames of 1920x1080")
        print(f"kesp dump --jobs {args.jobs}:        {frames / kesp_s:7.2f} frames/s  "
              f"{1000 * kesp_cpu / frames:6.1f} ms CPU per frame  "
              f"{kesp_bytes:12d} PNG bytes ({kesp_bytes / loop_bytes:.3f}x the loop's)")
        print(f"KesFile.export(jobs={args.jobs}):    {frames / module_s:7.2f} frames/s  "
              f"{1000 * module_cpu / frames:6.1f} ms CPU per frame  "
              f"{module_bytes:12d} PNG bytes ({module_bytes / loop_bytes:.3f}x the loop's)")
        print(f"get_frame + zlib level-6 loop: {frames / loop_s:7.2f} frames/s  "
              f"{1000 * loop_cpu / frames:6.1f} ms CPU per frame  {loop_bytes:12d} PNG bytes")
        print(f"kesp dump is {loop_s / kesp_s:.2f}x the loop's frames per second "
              f"and takes 1/{loop_cpu / kesp_cpu:.2f} of its CPU time per frame; "
              f"KesFile.export runs at {kesp_s / module_s:.2f}x kesp dump's frames per second")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
