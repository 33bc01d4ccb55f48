"""KesFile.export against `kesp dump` (the same tree, byte for byte, over
generated projects, with and without --mark), its progress calls, its
exceptions, and Ctrl-C: by a progress callback that raises, by a signal from
a timer thread, and in a child process. Also kesp itself stopped by SIGINT
and SIGTERM."""
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import numpy as np
import pytest

import Kespy
import kesp_writer as kw
from test_cli import find_kesp, png_name, tree, tree_bytes


# ---------------------------------------------------------------- projects

NAMES = ["Ink", "Ink", "BG", "a/b", "a_b", "", "..", "x\\y:*?"]


def random_project(seed):
    """Clips and layers of random names (colliding ones included), offsets,
    repeat modes and marked ranges; DBOD, SRAW and repeat entries; and now
    and then a frame that does not decode or a layer without frames."""
    rng = np.random.default_rng(seed)
    w, h = int(rng.integers(3, 20)), int(rng.integers(2, 12))
    p = kw.Project(w, h)
    for _ in range(int(rng.integers(1, 4))):
        mark_in = int(rng.integers(-4, 6))
        clip = p.add_clip(name=str(rng.choice(NAMES[:4])), mark_in=True, mark_out=True, mark_in_pos=mark_in,
                          mark_out_pos=mark_in + int(rng.integers(-2, 9)))
        for _ in range(int(rng.integers(0, 4))):
            layer = clip.add_layer(str(rng.choice(NAMES)), frame_offset=int(rng.integers(-3, 4)),
                                   repeat_in=int(rng.integers(0, 4)), repeat_out=int(rng.integers(0, 4)))
            image = kw.noise(w, h, int(rng.integers(1 << 30)))
            for k in range(int(rng.integers(0 if rng.random() < 0.1 else 1, 7))):
                kind = rng.random()
                if k == 0 or kind < 0.35:
                    image = kw.noise(w, h, int(rng.integers(1 << 30)))
                    layer.add_dbod(image)
                elif kind < 0.7:
                    image = image.copy()
                    image[: h // 2] = kw.noise(w, h, int(rng.integers(1 << 30)))[: h // 2]
                    layer.add_sraw(image, block_size=4)
                elif kind < 0.9 or len(layer.entries) < 2:
                    layer.add_repeat(window=0)
                else:
                    layer.add_repeat(kind=int(rng.choice([kw.LOOP, kw.PINGPONG])),
                                     window=int(rng.integers(2, len(layer.entries) + 1)))
            if layer.entries and rng.random() < 0.05:
                # A run-length code that promises more pixels than it holds.
                layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([5, 1, 2, 3, 4]))
    return p


def long_project(frames=1200):
    """One layer of `frames` 320x240 frames of noise: a first frame, then
    SRAW frames that copy every block of the frame before. Each is a frame
    of its own, encoded on its own: quick to decode, a while to export."""
    p = kw.Project(320, 240)
    layer = p.add_clip(name="C").add_layer("L", frames_amount=frames)
    image = kw.noise(320, 240, 1)
    layer.add_dbod(image)
    start = len(layer.body)
    layer.add_sraw(image, block_size=16, refs={n: (1, n) for n in range(len(kw.grid(320, 240, 16)))})
    layer.add_raw(bytes(layer.body[start:]) * (frames - 2))
    return p


@pytest.fixture(scope="module")
def long_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "long.kesp"
    long_project().write(path)
    return str(path)


def run_kesp(*args):
    return subprocess.run([find_kesp(), *map(str, args)], capture_output=True, text=True, errors="replace",
                          timeout=300)


def png_is_complete(path):
    """Every chunk whole with its checksum, up to IEND, and the image data
    inflating to exactly the rows the header promises."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return False
    at, idat, rows = 8, b"", None
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            return False
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
            rows = (width * 4 + 1) * height
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            return at + 12 == len(data) and len(zlib.decompress(idat)) == rows
        at += 12 + length
    return False


def check_left_complete(out):
    """What an interrupted export leaves: complete PNG files under frame
    names, and nothing else (no temporary file). Returns their number."""
    files = [os.path.join(base, n) for base, _, names in os.walk(out) for n in names]
    for f in files:
        assert f.endswith(".png") and not os.path.basename(f).startswith("."), f
        assert png_is_complete(f), f
    return len(files)


# ---------------------------------------------------------------- same as kesp dump

@pytest.mark.parametrize("seed", range(24))
def test_export_writes_what_kesp_dump_writes(write, tmp_path, seed):
    path = write(random_project(seed))
    for mark in (False, True):
        cli, mod = tmp_path / f"cli{mark}", tmp_path / f"mod{mark}"
        cli.mkdir()
        mod.mkdir()
        r = run_kesp("dump", *(["--mark"] if mark else []), path, "-C", cli)
        f = Kespy.KesFile(path)
        if r.returncode == 4:
            # kesp refuses a damaged file unless told otherwise; the module
            # opens it and reports the same damage.
            assert any(p.severity == "damaged" for p in f.problems), r.stderr
            continue
        for jobs in (1, 3):
            try:
                summary = f.export(mod, mark=mark, jobs=jobs)
            except (RuntimeError, IndexError) as e:
                # kesp stopped at the same frame, with the same words.
                assert r.returncode == 6 and f"export stopped: {e}" in r.stderr, (e, r.stderr)
            else:
                assert r.returncode == 0, r.stderr
                files = [os.path.join(mod, rel) for rel in tree(mod) if rel.endswith(".png")]
                assert (summary.files, summary.bytes, summary.failed) == (
                    len(files), sum(os.path.getsize(p) for p in files), [])
            assert tree_bytes(mod) == tree_bytes(cli), (mark, jobs)
        # Every layer was released again.
        assert all(layer.get_frame(layer.frame_offset) is None
                   for clip in f for layer in clip if layer.frames_amount)


def test_unwritten_files_are_listed_and_the_export_goes_on(write, tmp_path):
    p = kw.Project(6, 4)
    layer = p.add_clip(name="Intro").add_layer("Ink")
    for k in range(3):
        layer.add_dbod(kw.noise(6, 4, k))
    path = write(p)
    blocked = os.path.join("dump_Intro", "Ink", png_name("Ink", 1))
    for out in (tmp_path / "cli", tmp_path / "mod"):
        (out / blocked).mkdir(parents=True)
    assert run_kesp("dump", path, "-C", tmp_path / "cli").returncode == 7
    summary = Kespy.KesFile(path).export(tmp_path / "mod", jobs=2)
    assert (summary.files, summary.failed) == (2, [blocked])
    assert repr(summary) == f"ExportSummary(files=2, bytes={summary.bytes}, failed=[{blocked!r}])"
    assert tree_bytes(tmp_path / "mod") == tree_bytes(tmp_path / "cli")


# ---------------------------------------------------------------- progress

def test_progress_on_the_calling_thread_now_and_then_and_at_the_end(write, tmp_path):
    f = Kespy.KesFile(write(long_project(240)))
    calls, threads = [], set()

    def progress(done, total):
        calls.append((done, total, time.monotonic()))
        threads.add(threading.get_ident())

    started = time.monotonic()
    summary = f.export(tmp_path, jobs=2, progress=progress)
    took = time.monotonic() - started
    assert threads == {threading.get_ident()}
    assert summary.files == 240 and calls[-1][:2] == (240, 240)
    assert all(total == 240 for _, total, _ in calls)
    done = [d for d, _, _ in calls]
    assert done == sorted(done)
    # About ten a second at most, plus the last one.
    assert len(calls) <= took * 10 + 2
    gaps = [b - a for (_, _, a), (_, _, b) in zip(calls, calls[1:-1])]
    assert all(gap >= 0.09 for gap in gaps), gaps


def test_progress_of_an_empty_export_is_told_once(write, tmp_path):
    p = kw.Project(4, 2)
    p.add_clip(name="c").add_layer("empty")
    calls = []
    assert Kespy.KesFile(write(p)).export(tmp_path, progress=lambda *a: calls.append(a)).files == 0
    assert calls[-1] == (0, 0) and set(calls) == {(0, 0)}


# ---------------------------------------------------------------- exceptions

def small(frames=2):
    p = kw.Project(6, 4)
    layer = p.add_clip(name="Intro").add_layer("Ink")
    for k in range(frames):
        layer.add_dbod(kw.noise(6, 4, k))
    return p


def test_unusable_directories_raise_os_errors(write, tmp_path):
    f = Kespy.KesFile(write(small()))
    (tmp_path / "plain").write_text("x")
    for target, error in ((tmp_path / "missing", FileNotFoundError), (tmp_path / "plain", NotADirectoryError)):
        with pytest.raises(error) as info:
            f.export(target)
        assert info.value.filename == str(target)
    # A file where the clip directory goes.
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "dump_Intro").write_text("x")
    with pytest.raises(FileExistsError) as info:
        f.export(str(tmp_path / "out").encode())
    assert info.value.filename == str(tmp_path / "out" / "dump_Intro")
    if os.geteuid() != 0:  # permission bits do not bind root
        ro = tmp_path / "ro"
        ro.mkdir(mode=0o555)
        with pytest.raises(PermissionError):
            f.export(ro)


def test_errors_of_the_project_and_of_the_arguments(write, tmp_path):
    undecodable = small(1)
    undecodable.clips[0].layers[0].add_image_chunk(b"DBOD", b"DBODhead" + bytes([5, 1, 2, 3, 4]))
    hollow = small(1)
    hollow.clips[0].fields.update(mark_in_pos=-1, mark_out_pos=1)
    hollow.clips[0].add_layer("Hollow", repeat_in=3)
    absurd = small(1)
    absurd.clips[0].fields.update(mark_in_pos=-(2 ** 31), mark_out_pos=2 ** 31 - 1)
    cases = [
        (undecodable, {}, RuntimeError, "clip 'Intro', layer 'Ink', frame 1: the frame could not be decoded"),
        (hollow, {"mark": True}, IndexError, "layer 'Hollow', frame -1: the layer holds no frames"),
        (absurd, {"mark": True}, ValueError, "holds more than 1000000 frames"),
        (small(), {"jobs": 0}, ValueError, "jobs must be at least 1"),
        (small(), {"progress": 5}, TypeError, "progress must be callable"),
    ]
    for n, (project, kwargs, error, message) in enumerate(cases):
        out = tmp_path / str(n)
        out.mkdir()
        with pytest.raises(error, match=message.replace("(", r"\(")):
            Kespy.KesFile(write(project)).export(out, **kwargs)
    with pytest.raises(TypeError):
        Kespy.KesFile(write(small())).export(5)
    f = Kespy.KesFile(write(small()))
    f.close()
    with pytest.raises(ValueError, match="closed"):
        f.export(tmp_path)


def test_memory_limit_and_file_changes(write, tmp_path):
    path = write(small(3))
    f = Kespy.KesFile(path)
    previous = Kespy.set_memory_limit(64)
    try:
        with pytest.raises(Kespy.MemoryLimitError):
            f.export(tmp_path)
    finally:
        Kespy.set_memory_limit(previous)
    os.truncate(path, os.path.getsize(path) // 2)
    with pytest.raises(Kespy.FileChangedError):
        f.export(tmp_path)


# Every call that takes the file's lock, made from a progress callback of an
# export of the same file: RuntimeError on that thread rather than waiting
# for itself forever.
@pytest.mark.parametrize("call", [
    lambda f, out: f[0][0].get_frame(0),
    lambda f, out: f[0][0].read_frame(0),
    lambda f, out: f[0][0].read_frame(0, out=np.zeros((4, 6, 4), np.uint8)),
    lambda f, out: f[0][0].cache_layer(),
    lambda f, out: f[0][0].release_layer(),
    lambda f, out: f.export(out),
    lambda f, out: f.close(),
], ids=["get_frame", "read_frame", "read_frame_out", "cache_layer", "release_layer", "export", "close"])
def test_progress_callback_cannot_use_the_file_it_exports(write, tmp_path, call):
    f = Kespy.KesFile(write(small()))
    again = tmp_path / "again"
    again.mkdir()
    with pytest.raises(RuntimeError, match="busy on this thread"):
        f.export(tmp_path, progress=lambda done, total: call(f, again))
    # The export stopped and released the file.
    assert f[0][0].cache_layer().get_frame(0) is not None


# ---------------------------------------------------------------- Ctrl-C

def test_keyboard_interrupt_from_progress_stops_the_export(long_path, tmp_path):
    def progress(done, total):
        if done >= 50:
            raise KeyboardInterrupt

    f = Kespy.KesFile(long_path)
    with pytest.raises(KeyboardInterrupt):
        f.export(tmp_path, jobs=2, progress=progress)
    assert 50 <= check_left_complete(tmp_path) < 1200
    # The layer was released, and the file is free again.
    assert f[0][0].get_frame(0) is None
    assert f[0][0].cache_layer().get_frame(0) is not None


def test_sigint_from_a_timer_thread_stops_the_export_within_a_second(long_path, tmp_path):
    f = Kespy.KesFile(long_path)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.5, interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        f.export(tmp_path, jobs=2)
    stopped = time.monotonic()
    timer.join()
    assert stopped - sent[0] < 1.0
    assert 0 < check_left_complete(tmp_path) < 1200


def test_sigint_stops_cache_layer_and_leaves_it_uncached(write, tmp_path):
    # While another thread's export holds the file, cache_layer waits for
    # it; the signal that comes meanwhile is seen at its first look.
    f = Kespy.KesFile(write(small(3)))
    layer = f[0][0]
    exporting, go_on = threading.Event(), threading.Event()

    def hold(done, total):
        exporting.set()
        go_on.wait()

    exporter = threading.Thread(target=f.export, args=(tmp_path,), kwargs={"progress": hold})
    exporter.start()
    exporting.wait()

    def interrupt():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)
        go_on.set()

    threading.Thread(target=interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        layer.cache_layer(threads=1)
    exporter.join()
    assert layer.get_frame(0) is None
    assert layer.cache_layer(threads=1).get_frame(0) is not None


CHILD = textwrap.dedent("""
    import sys, Kespy
    def progress(done, total):
        if done:
            print("exporting", flush=True)
    Kespy.KesFile(sys.argv[1]).export(sys.argv[2], jobs=2, progress=progress)
""")


@pytest.mark.parametrize("program", ["python", "kesp"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_process_ends_by_the_signal_and_leaves_complete_files(long_path, tmp_path, program, sig):
    if program == "python":
        if sig == signal.SIGTERM:
            pytest.skip("Python's default for SIGTERM ends it at once, as for any program")
        args = [sys.executable, "-c", CHILD, long_path, tmp_path]
    else:
        args = [find_kesp(), "dump", "--jobs", "2", long_path, "-C", tmp_path]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if program == "python":
            assert proc.stdout.readline() == b"exporting\n"
        else:
            layer_dir = tmp_path / "dump_C" / "L"
            while not (layer_dir.is_dir() and any(n.endswith(".png") for n in os.listdir(layer_dir))):
                assert proc.poll() is None
                time.sleep(0.05)
        proc.send_signal(sig)
        sent = time.monotonic()
        proc.wait(timeout=30)
        took = time.monotonic() - sent
    finally:
        proc.kill()
    stderr = proc.stderr.read().decode()
    assert proc.returncode == -sig, stderr
    assert took < 1.0
    assert ("KeyboardInterrupt" if program == "python" else "export interrupted") in stderr
    assert 0 < check_left_complete(tmp_path) < 1200
