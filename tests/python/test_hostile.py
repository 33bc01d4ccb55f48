"""Hostile and changing files: the memory budget (measured in child
processes), a project shrinking on disk while open, and readable messages
for damaged values."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import Kespy
import kesp_writer as kw
from hostile_projects import (big_data_piece, chatty_references, huge_canvas, huge_lengths, many_empty_sraw,
                              marked_blank_canvas, records_past_the_grid, wrapped_references)
from kesp_writer import Project, canvas, noise
from test_cli import find_kesp

MiB = 1 << 20
LIMIT = 128 * MiB
NONE, REPEAT, PINGPONG_MODE, HOLD = 0, 1, 2, 3

# Opens a project in a fresh interpreter under a memory limit, caches every
# layer (on the threads asked for; 0: the default), and reports per layer
# "ok" or the exception.
CHILD = r"""
import json, resource, sys
import Kespy
Kespy.set_memory_limit(int(sys.argv[1]))
threads = int(sys.argv[3]) or None
layers = []
f = Kespy.KesFile(sys.argv[2])
for clip in f:
    for layer in clip:
        try:
            layer.cache_layer(threads)
            layers.append(["ok", ""])
        except Exception as e:
            layers.append([type(e).__name__, str(e)])
        layer.release_layer()
print(json.dumps(layers))
"""

# Runs a command as its only child and reports its status, output and peak
# RSS. A process starts out with the peak RSS of the process it was forked
# from, so the command is forked from this small wrapper, never from the
# test process itself.
WRAPPER = r"""
import json, resource, subprocess, sys
r = subprocess.run(sys.argv[1:], capture_output=True, text=True, errors="replace")
print(json.dumps({"code": r.returncode, "stdout": r.stdout, "stderr": r.stderr,
                  "peak_kb": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
"""


def measured(*cmd):
    r = subprocess.run([sys.executable, "-c", WRAPPER, *map(str, cmd)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture(scope="module")
def baseline_kb():
    """Peak RSS of an interpreter that only imports the module."""
    return measured(sys.executable, "-c", "import Kespy")["peak_kb"]


HOSTILE = {
    # name: (project, outcome per layer, peak RSS above the baseline in MiB,
    #        memory limit, decoding threads (0: the default), what the
    #        memory limit's message names)
    "huge_canvas_open": (lambda: huge_canvas(0), ["ok"], 16, LIMIT, 0, ""),
    "huge_canvas_frame": (lambda: huge_canvas(1), ["MemoryLimitError"], 16, LIMIT, 0, "(clip 0, layer 0)"),
    "many_empty_sraw": (lambda: many_empty_sraw(1080), ["MemoryLimitError"], 16, LIMIT, 0, "(clip 0, layer 0)"),
    "empty_sraw_within_budget": (lambda: many_empty_sraw(4, 1024), ["ok"], 96, LIMIT, 0, ""),
    "wrapped_references": (wrapped_references, ["IndexError"], 64, LIMIT, 0, ""),
    "huge_lengths": (huge_lengths, ["ok", "ok"], 64, LIMIT, 0, ""),
    # 2.7 million lines printed by frames decoded on two threads: each
    # frame's lines are kept until they can be printed in order, and they
    # are counted (a line printed on the calling thread is never kept).
    # Whether the lines of the frames in flight fill the limit, and which
    # reservation then finds it full first, a line or the next frame's
    # tables, depends on the two threads' timing: how many lines a frame
    # prints is told nowhere before it is decoded.
    "chatty_references": (lambda: chatty_references(30), (["MemoryLimitError"], ["ok"]), 64 + 64, 64 * MiB, 2,
                          ("diagnostic line", "the tables of an SRAW frame")),
    # 160,000 pixel records in a frame of one block: 80 MiB of decoded
    # records and 14 MiB of tables from 1.4 MiB of payload.
    "records_past_the_grid": (lambda: records_past_the_grid(2), ["MemoryLimitError"], 32 + 64, 32 * MiB, 1,
                              "SRAW frame"),
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_files_stay_within_the_budget(write, baseline_kb, name):
    build, outcomes, peak_mib, limit, threads, names = HOSTILE[name]
    path = write(build(), f"{name}.kesp")
    result = measured(sys.executable, "-c", CHILD, limit, path, threads)
    assert result["code"] == 0, result["stderr"]
    layers = json.loads(result["stdout"].strip().splitlines()[-1])
    assert [kind for kind, _ in layers] in (outcomes if isinstance(outcomes, tuple) else (outcomes,)), layers
    assert (result["peak_kb"] - baseline_kb) / 1024 < peak_mib, (result["peak_kb"], baseline_kb)
    for kind, message in layers:
        if kind == "MemoryLimitError":
            assert f"Memory limit of {limit} bytes exceeded" in message
            names = (names,) if isinstance(names, str) else names
            assert any(name in message for name in names) and "needs" in message, message


# Lines kept to be printed in order come out exactly as a serial decoding
# prints them.
def test_counted_lines_print_as_serial_decoding_does(write):
    path = write(chatty_references(6, 3000), "chatty.kesp")
    outputs = [measured(sys.executable, "-c", CHILD, LIMIT, path, threads) for threads in (1, 2)]
    assert outputs[0]["code"] == outputs[1]["code"] == 0
    assert outputs[0]["stdout"] == outputs[1]["stdout"]
    assert outputs[0]["stdout"].count("TIME TRAVEL FAILED!\n") == 6 * 3000


# A frame array's bytes are counted before NumPy allocates them: under a
# limit with room for what decoding needs but not for the array too, a new
# array is refused where an array passed in is filled; a frame that is not
# there still gives None.
ARRAYS = r"""
import json, sys
import numpy as np
import Kespy
F = 2048 * 2048 * 4
Kespy.set_read_cache_limit(0)
f = Kespy.KesFile(sys.argv[1])
layer = f[0][0]
out = np.empty((2048, 2048, 4), np.uint8)
result = {}
def outcome(call):
    try:
        return "none" if call() is None else "array"
    except MemoryError as e:
        return type(e).__name__ + ": " + str(e)
# Reading needs the frame and a window of the inflated data (a DBOD
# payload is inflated whole only where the budget has room for it), and
# the new array: not two frames.
Kespy.set_memory_limit(2 * F - 1)
result["read_frame"] = outcome(lambda: layer.read_frame(0))
result["read_frame out"] = outcome(lambda: layer.read_frame(0, out))
Kespy.set_memory_limit(5 * F + (18 << 20))
result["read_frame fits"] = outcome(lambda: layer.read_frame(0))
layer.cache_layer(1)
Kespy.set_memory_limit(2 * F - 1)  # the cached frame, and not quite another
result["get_frame"] = outcome(lambda: layer.get_frame(0))
layer.release_layer()
result["get_frame uncached"] = outcome(lambda: layer.get_frame(0))
print(json.dumps(result))
"""


def test_frame_arrays_are_counted_before_they_are_made(write, baseline_kb):
    p = Project(2048, 2048)
    p.add_clip(name="c").add_layer("Big").add_image_chunk(b"DBOD", b"DBODhead" + bytes([0x81, 9, 9, 9, 9]) * 32768)
    path = write(p, "big.kesp")
    result = measured(sys.executable, "-c", ARRAYS, path)
    assert result["code"] == 0, result["stderr"]
    got = json.loads(result["stdout"].strip().splitlines()[-1])
    array_refused = 'MemoryLimitError: Memory limit of {} bytes exceeded: the array of frame 0 of layer "Big"'
    assert got["read_frame"].startswith("MemoryLimitError: "), got
    assert got["read_frame out"] == got["read_frame fits"] == "array", got
    assert got["get_frame"].startswith(array_refused.format(2 * 2048 * 2048 * 4 - 1)), got
    assert got["get_frame uncached"] == "none", got


# read_frame reads one frame's data pieces, and counts them: a piece of
# 32 MiB does not fit under 24 MiB.
READ = r"""
import sys
import Kespy
Kespy.set_memory_limit(int(sys.argv[1]))
f = Kespy.KesFile(sys.argv[2])
layer = f[0][0]
try:
    print(layer.read_frame(0) is not None)
except MemoryError as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("limit_mib, outcome", [(24, "MemoryLimitError"), (128, "True")])
def test_read_frame_counts_the_pieces_it_reads(write, baseline_kb, limit_mib, outcome):
    path = write(big_data_piece(32), "piece.kesp")
    result = measured(sys.executable, "-c", READ, limit_mib * MiB, path)
    assert result["code"] == 0, result["stderr"]
    assert result["stdout"].split()[0] == outcome, result["stdout"]
    assert (result["peak_kb"] - baseline_kb) / 1024 < limit_mib + 64


# The export streams a layer: many frames that each fit are written one
# after another within the limit (caching the same layer whole, above, is
# refused); a frame that does not fit on its own stops the export.
@pytest.mark.parametrize("name, build, code", [
    ("huge_canvas_frame", HOSTILE["huge_canvas_frame"][0], 6),
    ("many_empty_sraw", lambda: many_empty_sraw(64), 0),
    ("wrapped_references", wrapped_references, 6),
    ("huge_lengths", huge_lengths, 4),
])
def test_hostile_files_through_kesp(write, tmp_path, name, build, code):
    path = write(build(), f"{name}.kesp")
    out = tmp_path / "out"
    out.mkdir()
    result = measured(find_kesp(), "--memory-limit", "128M", "dump", path, "-C", out)
    assert result["code"] == code, result["stderr"]
    # The whole process, code and libraries included, stays within the
    # limit: frames that decode with little beside them fill the window of
    # frames in flight, up to the limit.
    assert result["peak_kb"] * 1024 < LIMIT, result
    if name == "huge_canvas_frame":
        assert f"Memory limit of {LIMIT} bytes exceeded" in result["stderr"]
    if name == "many_empty_sraw":
        assert len(list((out / "dump_Empty" / "Chunks").iterdir())) == 64
    if code == 4:   # lengths that run past the end: damaged, and readable on purpose
        assert "damaged: " in result["stderr"]
        result = measured(find_kesp(), "--memory-limit", "128M", "dump", "--accept-damaged", path, "-C", out)
        assert result["code"] == 0, result["stderr"]
        assert result["peak_kb"] / 1024 < 96, result


# What an export holds besides decoded frames counts too: the transparent
# frame shown outside a layer, and the PNG encoder's rows and stream (about
# twice the frame). A 4096x4096 frame (64 MiB) fits a 100 MiB limit, its
# encoding does not.
@pytest.mark.parametrize("build, args, limit, needs", [
    (marked_blank_canvas, ["--mark"], "1M", "encoding a frame of layer \"Late\""),
    (lambda: marked_blank_canvas(4096), ["--mark"], "100M", "encoding a frame of layer \"Late\""),
])
def test_export_buffers_count_against_the_limit(write, tmp_path, build, args, limit, needs):
    path = write(build(), "blank.kesp")
    out = tmp_path / "out"
    out.mkdir()
    result = measured(find_kesp(), "--memory-limit", limit, "dump", *args, path, "-C", out)
    assert result["code"] == 6, result["stderr"]
    assert needs in result["stderr"], result["stderr"]
    assert result["peak_kb"] / 1024 < 64 + int(limit[:-1]), result
    assert not [p for p in out.rglob("*") if p.is_file()]


OPEN_CHILD = r"""
import sys
import Kespy
Kespy.set_memory_limit(int(sys.argv[1]))
try:
    Kespy.KesFile(sys.argv[2]).close()
    print("ok")
except Kespy.MemoryLimitError as e:
    print(e)
"""


# The header blocks the open sequence reads stay loaded while the file is
# open: they are counted, and a 32 MiB project-information block does not
# fit a limit of 8 MiB.
@pytest.mark.parametrize("limit_mib, outcome", [(8, "Memory limit of"), (128, "ok")])
def test_header_blocks_count_against_the_limit(write, baseline_kb, limit_mib, outcome):
    p = Project(64, 64, info_records=["Width", "64", "Height", "64", "Info", "x" * (16 * MiB)])
    p.add_clip(name="C").add_layer("L")
    path = write(p, "big_header.kesp")
    result = measured(sys.executable, "-c", OPEN_CHILD, limit_mib * MiB, path)
    assert result["code"] == 0, result["stderr"]
    assert result["stdout"].startswith(outcome), result["stdout"]
    if outcome != "ok":
        assert "header blocks" in result["stdout"]
        assert (result["peak_kb"] - baseline_kb) / 1024 < limit_mib + 64


def test_memory_limit_api():
    half = os.sysconf("SC_PHYS_PAGES") // 2 * os.sysconf("SC_PAGE_SIZE")
    previous = Kespy.set_memory_limit(12345)
    try:
        assert previous == half  # nothing in the suite changes the default
        assert Kespy.get_memory_limit() == 12345
        assert Kespy.set_memory_limit(0) == 12345
    finally:
        Kespy.set_memory_limit(previous)
    assert issubclass(Kespy.MemoryLimitError, MemoryError)
    with pytest.raises(TypeError):
        Kespy.set_memory_limit(-1)


def test_refused_layer_caches_nothing_and_counts_across_layers(write):
    frame = 32 * 32 * 4
    p = Project(32, 32)
    clip = p.add_clip(name="c")
    for name in ("a", "b"):
        layer = clip.add_layer(name)
        for k in range(3):
            layer.add_dbod(canvas(32, 32, (k, 1, 2, 255)))
    f = Kespy.KesFile(write(p))
    a, b = f[0].layers
    previous = Kespy.set_memory_limit(0)
    try:
        with pytest.raises(Kespy.MemoryLimitError) as refused:
            a.cache_layer(threads=1)
        need = int(re.search(r"needs (\d+) bytes", str(refused.value)).group(1))
        assert need > 3 * frame  # three frames and the decoding buffers of one
        # Once decoded, a layer keeps only its frames reserved: one layer
        # fits, a second one only after the first is released.
        Kespy.set_memory_limit(need + 3 * frame - 1)
        a.cache_layer(threads=1)
        with pytest.raises(Kespy.MemoryLimitError, match='layer "b" \\(clip 0, layer 1\\)'):
            b.cache_layer(threads=1)
        assert all(b.get_frame(k) is None for k in range(3))
        a.release_layer()
        b.cache_layer(threads=1)
        assert (b.get_frame(2)[..., 0] == 2).all()
    finally:
        Kespy.set_memory_limit(previous)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_layer_caches_at_the_limit_its_refusal_names(write, threads):
    """Whatever helps decoding beyond what the refusal names (an index of
    the blocks' sources) is done without when it does not fit: under exactly
    that limit the layer caches, and to the same frames."""
    p = Project(64, 48)
    layer = p.add_clip(name="c").add_layer("a")
    for k in range(4):
        layer.add_sraw(noise(64, 48, k % 2), block_size=8)
    path = write(p)
    reference = Kespy.KesFile(path)
    want = reference[0][0].cache_layer(threads=1)
    f = Kespy.KesFile(path)
    a = f[0][0]
    previous = Kespy.set_memory_limit(0)
    try:
        with pytest.raises(Kespy.MemoryLimitError) as refused:
            a.cache_layer(threads=threads)
        message = str(refused.value)
        need = int(re.search(r"needs (\d+) bytes", message).group(1))
        in_use = int(re.search(r"(\d+) bytes are in use", message).group(1))
        Kespy.set_memory_limit(need + in_use)
        a.cache_layer(threads=threads)
    finally:
        Kespy.set_memory_limit(previous)
    for k in range(4):
        assert np.array_equal(a.get_frame(k), want.get_frame(k)), k


def test_blank_frames_cost_nothing_until_handed_out(write):
    p = Project(64, 32)
    p.add_clip(name="c").add_layer("empty", repeat_in=REPEAT)
    f = Kespy.KesFile(write(p))
    layer = f[0].layers[0]
    previous = Kespy.set_memory_limit(0)  # no memory at all
    try:
        layer.cache_layer()  # nothing to decode, nothing reserved
        # Handing a frame out costs its array, counted as it is made.
        with pytest.raises(Kespy.MemoryLimitError, match="the array of frame -3 of layer"):
            layer.get_frame(-3)
    finally:
        Kespy.set_memory_limit(previous)
    frame = layer.get_frame(-3)
    assert frame.shape == (32, 64, 4) and not frame.any()


# ---------------------------------------------------------------- shrinking files

def two_layer_project():
    p = Project(32, 32)
    clip = p.add_clip(name="c")
    for name in ("first", "second"):
        layer = clip.add_layer(name)
        for k in range(4):
            layer.add_dbod(noise(32, 32, k))  # noise does not compress: 4 KiB each
    return p


TRUNCATE = r"""
import os, sys
import Kespy
path = sys.argv[1]
f = Kespy.KesFile(path)
os.truncate(path, 4096)
layer = f[0][1]
try:
    layer.cache_layer()
    print("decoded")
except Kespy.FileChangedError as e:
    print(type(e).__mro__[1].__name__, "|", e, "|", layer.get_frame(layer.frame_offset))
"""


def test_file_shrinking_after_open_raises_instead_of_sigbus(write):
    path = write(two_layer_project())
    r = subprocess.run([sys.executable, "-c", TRUNCATE, path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr)  # -7 would be SIGBUS
    base, message, frame = r.stdout.strip().split(" | ")
    assert base == "OSError" and frame == "None"
    assert "changed on disk" in message and 'layer "second" (clip 0, layer 1)' in message


def test_kesp_dump_of_a_file_shrinking_during_the_export(write, tmp_path):
    # The first layer writes one progress line per frame: some 200 KB, far
    # more than a pipe and the buffers on both ends hold, so kesp cannot
    # reach the second layer before the file has been cut (it blocks on
    # standard output until the test reads on).
    p = two_layer_project()
    first = p.clips[0].layers[0]
    for _ in range(4000):
        first.add_repeat(kw.LOOP, window=0)
    path = write(p)
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen([find_kesp(), "dump", path, "-C", str(out)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # "Writing out" lines come once the first layer is decoded.
    line = proc.stdout.readline()
    while not line.startswith("Writing out"):
        assert line, proc.stderr.read()
        line = proc.stdout.readline()
    os.truncate(path, 4096)
    rest, err = proc.communicate(timeout=120)
    assert proc.returncode == 4, (proc.returncode, err)
    assert "changed on disk" in err and "second" in err
    assert "Writing out" in rest


# ---------------------------------------------------------------- messages

def bad(records=None, clip=None, shot="1", thumb=None):
    p = Project(4, 2, info_records=records or ["Width", "4", "Height", "2"],
                shot_drawings=shot, thumb=thumb or (4, 3, 1))
    c = p.add_clip(records=clip or ["Name", "c"])
    c.add_layer("l").add_dbod(canvas(4, 2))
    return p


@pytest.mark.parametrize("project, exc, parts", [
    (bad(records=["Width", "4.0", "Height", "2"]), RuntimeError,
     ["project information header block at byte", 'record "Width": "4.0" is not an integer']),
    (bad(records=["Width", "4", "Height", "2", "FrameRate", "25"]), RuntimeError,
     ['record "FrameRate": "25" is not a real number']),
    (bad(records=["Width", "4", "Height", "2", "SaveHistory", "two"]), RuntimeError,
     ['record "SaveHistory": "two" is not an integer']),
    (bad(clip=["Name", "c", "MarkInPosition", "1.5"]), RuntimeError,
     ["clip header block at byte", 'record "MarkInPosition": "1.5" is not an integer']),
    (bad(shot="12.0"), RuntimeError, ["shot header block", 'record "Drawings": "12.0"']),
    (bad(thumb=("x", 1, 1)), RuntimeError, ["thumbnail header block", 'record "Width": "x"']),
], ids=["info-int", "info-real", "history", "clip", "shot", "thumb"])
def test_damaged_numbers_name_the_record_and_block(write, project, exc, parts):
    with pytest.raises(exc) as info:
        Kespy.KesFile(write(project))
    for part in parts:
        assert part in str(info.value)
    r = subprocess.run([find_kesp(), "info", write(project)], capture_output=True, text=True)
    assert r.returncode == 4 and str(info.value) in r.stderr


@pytest.mark.parametrize("mode", [PINGPONG_MODE, HOLD])
def test_repeat_mode_on_an_empty_layer_names_the_layer(write, mode):
    p = Project(4, 2)
    p.add_clip(name="c").add_layer("hollow", repeat_out=mode)
    f = Kespy.KesFile(write(p))
    layer = f[0][0]
    with pytest.raises(IndexError, match='layer "hollow" \\(clip 0, layer 0\\) holds no frames'):
        layer.get_frame(5)


def tiny_frames(count=16):
    p = Project(64, 64)  # 16 KiB frames
    layer = p.add_clip(name="c").add_layer("tiny")
    for k in range(count):
        layer.add_dbod(noise(64, 64, k))
    return p


TINY = r"""
import sys
import Kespy
Kespy.set_memory_limit(int(sys.argv[1]))
f = Kespy.KesFile(sys.argv[2])
layer = f[0][0]
layer.cache_layer(threads=int(sys.argv[3]))
print(sum(layer.get_frame(n) is not None for n in range(16)))
"""


# Decoding threads reserve what they can need for the frames at hand, not
# the largest frame's worst case: many threads on tiny frames fit a limit
# far below threads x worst case, in Python and in kesp alike, and the
# process stays below the limit plus 64 MiB.
@pytest.mark.parametrize("threads, limit_mib", [(16, 200), (16, 24), (64, 24)])
def test_many_threads_on_tiny_frames_fit_under_the_limit(write, tmp_path, baseline_kb, threads, limit_mib):
    path = write(tiny_frames(), "tiny.kesp")
    result = measured(sys.executable, "-c", TINY, limit_mib * MiB, path, threads)
    assert result["code"] == 0, result["stderr"]
    assert result["stdout"].strip() == "16"
    assert (result["peak_kb"] - baseline_kb) / 1024 < limit_mib + 64
    out = tmp_path / "out"
    out.mkdir()
    result = measured(find_kesp(), "--memory-limit", f"{limit_mib}M", "dump", path, "-C", out, "--jobs", threads)
    assert result["code"] == 0, result["stderr"]
    assert len(list(out.rglob("*.png"))) == 16
    assert result["peak_kb"] / 1024 < limit_mib + 64
