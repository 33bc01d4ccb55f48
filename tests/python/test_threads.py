"""Threads: the pool inside cache_layer, and Python threads sharing files.

Decoding on a pool must give exactly what decoding on one thread gives
(frames and printed lines); Python threads may cache, read, release and
close one KesFile at once without a crash or a torn frame."""
import threading

import numpy as np
import pytest

import Kespy
from kesp_writer import Project, noise


def frames_of(path, threads):
    """Every timeline frame around each layer, after caching with `threads`."""
    out = {}
    with Kespy.KesFile(path) as kf:
        for c, clip in enumerate(kf):
            for l, layer in enumerate(clip):
                layer.cache_layer(threads=threads)
                first = layer.frame_offset
                for f in range(first - 3, first + layer.frames_amount + 3):
                    frame = layer.get_frame(f)
                    out[c, l, f] = None if frame is None else frame.tobytes()
    return out


def noisy_project(tmp_path):
    p = Project(48, 32)
    clip = p.add_clip()
    layer = clip.add_layer("Paint")
    for i in range(6):
        layer.add_dbod(noise(48, 32, seed=i), pieces=1 + i % 3)
    path = tmp_path / "noise.kesp"
    p.write(path)
    return path


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_pool_equals_one_thread(sample_path, tmp_path, capfd, threads):
    for path in (sample_path, str(noisy_project(tmp_path))):
        serial = frames_of(path, 1)
        serial_out = capfd.readouterr()
        parallel = frames_of(path, threads)
        assert parallel == serial
        assert capfd.readouterr() == serial_out


def test_threads_must_be_positive(kes):
    layer = kes[0][0]
    for bad in (0, -1):
        with pytest.raises(ValueError):
            layer.cache_layer(threads=bad)
    assert layer.get_frame(layer.frame_offset) is None
    layer.cache_layer(threads=1)
    assert layer.get_frame(layer.frame_offset) is not None


def test_threads_sharing_one_file_never_see_a_torn_frame(sample_path):
    expected = frames_of(sample_path, 1)
    kf = Kespy.KesFile(sample_path)
    layers = [(c, l, layer) for c, clip in enumerate(kf) for l, layer in enumerate(clip)]
    errors = []
    stop = threading.Event()

    def cacher():
        while not stop.is_set():
            for _, _, layer in layers:
                try:
                    layer.cache_layer()
                except ValueError:  # closed meanwhile
                    return

    def releaser():
        while not stop.is_set():
            for _, _, layer in layers:
                layer.release_layer()

    def reader():
        seen = 0
        while not stop.is_set() or seen == 0:
            for c, l, layer in layers:
                for f in range(layer.frame_offset - 2, layer.frame_offset + layer.frames_amount + 2):
                    frame = layer.get_frame(f)
                    if frame is None:
                        continue
                    seen += 1
                    if frame.tobytes() != expected[c, l, f]:
                        errors.append((c, l, f))

    workers = [threading.Thread(target=fn) for fn in (cacher, cacher, releaser, reader, reader)]
    for w in workers:
        w.start()
    stop.wait(1.5)
    kf.close()  # while the others still run
    stop.set()
    for w in workers:
        w.join(30)
        assert not w.is_alive()
    assert errors == []
    with pytest.raises(ValueError):
        layers[0][2].cache_layer()


def test_threads_on_two_files_run_at_once(tmp_path):
    """Caching releases the interpreter lock: a Python thread keeps running
    while another thread decodes."""
    path = str(noisy_project(tmp_path))
    kf = Kespy.KesFile(path)
    layer = kf[0][0]
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)

    t = threading.Thread(target=ticker)
    t.start()
    for _ in range(30):
        layer.release_layer()
        layer.cache_layer(threads=1)
    done.set()
    t.join()
    assert len(ticks) > 0
    assert np.array_equal(layer.get_frame(0), frames_as_array(frames_of(path, 1)[0, 0, 0]))


def frames_as_array(raw):
    return np.frombuffer(raw, dtype=np.uint8).reshape(32, 48, 4)


# Threads the system cannot start: with the address space capped, a pool
# of 1024 threads (8 MiB of stack each) only partly starts. The work is done
# by the threads that did start, with the same result. kesp starts its
# encoding threads and its decoding threads in that space: it may run out
# of memory (exit status 1 with a message) but never aborts.
CAPPED = r"""
import resource, subprocess, sys
import Kespy
path, kesp, out = sys.argv[1:4]
resource.setrlimit(resource.RLIMIT_AS, (1_500_000_000, resource.RLIM_INFINITY))
Kespy.set_memory_limit(256 << 20)
with Kespy.KesFile(path) as f:
    layer = f[0][0]
    layer.cache_layer(threads=1024)
    print(sum(layer.get_frame(n) is not None for n in range(layer.frame_offset, layer.frame_offset + 600)))
r = subprocess.run([kesp, "--memory-limit", "256M", "dump", path, "-C", out, "--jobs", "1024", "--quiet"],
                   capture_output=True, text=True, preexec_fn=lambda: resource.setrlimit(
                       resource.RLIMIT_AS, (1_500_000_000, resource.RLIM_INFINITY)))
print(r.returncode, r.stderr.strip()[-300:])
"""


def test_threads_that_cannot_start_leave_the_work_to_others(tmp_path):
    import subprocess
    import sys
    from test_cli import find_kesp
    p = Project(8, 8)
    layer = p.add_clip(name="c").add_layer("many")
    for i in range(600):
        layer.add_dbod(noise(8, 8, seed=i))
    path = tmp_path / "many.kesp"
    p.write(path)
    out = tmp_path / "out"
    out.mkdir()
    r = subprocess.run([sys.executable, "-c", CAPPED, str(path), find_kesp(), str(out)], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    decoded, status = r.stdout.splitlines()
    assert decoded == "600"
    code, _, message = status.partition(" ")
    assert code in ("0", "1") and "terminate" not in message, status
    if code == "0":
        assert len(list(out.rglob("*.png"))) == 600
