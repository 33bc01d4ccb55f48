"""The integrity report of an open: sound projects report nothing, damaged
and incomplete ones report what is wrong, in Python (KesFile.problems), in
kesp's text report and JSON, and in its exit status (4, or 0 with
--accept-damaged)."""
import json
import os
import random
import subprocess

import numpy as np
import pytest

import Kespy
import kesp_writer as kw
import make_fuzz_seeds
import make_sample
from test_cli import find_kesp

TAGS = [b"LNAM", b"LNAW", b"LRHD", b"ZCHK", b"LEXT", b"UDAT", b"STCK", b"XSRC", b"FCFG", b"XS24"]


def kinds(problems):
    return [(p.kind, p.severity) for p in problems]


def run_kesp(*args):
    return subprocess.run([find_kesp(), *map(str, args)], capture_output=True, text=True,
                          errors="replace", timeout=300)


# ---------------------------------------------------------------- sound projects

def random_sound_project(seed):
    """A project as a sound writer lays it out, drawn from the writer's whole
    range: 1 to 3 clips of 1 to 3 layers, each with 0 to 5 frames of every
    kind (DBOD, SRAW with references, plain repeats, loop, ping-pong and
    random patterns), data over several pieces and streams, a stray byte
    after some pieces, 0 to 3 bytes after the end, odd canvas sizes."""
    rng = random.Random(seed)
    w, h = rng.randint(1, 9), rng.randint(1, 7)
    p = kw.Project(w, h, info={"fps": 24.0, "start_frame": rng.randint(0, 1001), "author": "A"},
                   thumb=(rng.randint(0, 3), rng.randint(0, 3), 1),
                   trailing=bytes(rng.randint(0, 3)))
    for c in range(rng.randint(1, 3)):
        clip = p.add_clip(name=f"C{c}", mark_in=True, mark_in_pos=rng.randint(-3, 3))
        for n in range(rng.randint(1, 3)):
            layer = clip.add_layer(f"L{n}", frame_offset=rng.randint(-5, 5),
                                   repeat_in=rng.randint(0, 3), repeat_out=rng.randint(0, 3))
            for k in range(rng.randint(0, 5)):
                img = kw.noise(w, h, seed * 100 + k) if rng.random() < 0.5 else kw.canvas(w, h, (k, 2, 3, 255))
                gap = b"\x07" if rng.random() < 0.2 else b""
                choice = rng.random()
                if choice < 0.35 or not layer.images:
                    layer.add_dbod(img, pieces=rng.randint(1, 3), streams=rng.randint(1, 2), gap=gap)
                elif choice < 0.7:
                    layer.add_sraw(img, block_size=rng.choice([1, 2, 4, 16]), pieces=rng.randint(1, 2), gap=gap)
                else:
                    kind = rng.choice([kw.LOOP, kw.PINGPONG, kw.RANDOM])
                    window = rng.choice([0, 1, min(2, len(layer.entries) or 2), len(layer.entries)])
                    layer.add_repeat(kind, window=window, gap=gap)
    return p


SOUND = {f"random{seed}": (lambda seed=seed: random_sound_project(seed)) for seed in range(40)}
SOUND.update({f"seed_{name}": build for name, build in make_fuzz_seeds.SEEDS.items()})
SOUND["sample"] = make_sample.build_sample


def test_sound_projects_report_no_problem(tmp_path):
    folder = tmp_path / "sound"
    folder.mkdir()
    for name, build in SOUND.items():
        for level in (-1, 0):   # compressed and stored data pieces
            kw.ZLIB_LEVEL = level
            try:
                path = folder / f"{name}_{level + 1}.kesp"
                build().write(path)
            finally:
                kw.ZLIB_LEVEL = -1
            assert Kespy.KesFile(path).problems == [], path
    # The same files through kesp, all at once.
    r = run_kesp("info", "--json", folder)
    assert r.returncode == 0, r.stderr
    docs = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(docs) == 2 * len(SOUND) and all(d["problems"] == [] for d in docs)
    r = run_kesp("info", folder)
    assert r.returncode == 0 and "Problems:" not in r.stdout


# ---------------------------------------------------------------- cut at every boundary

def structure(data):
    """Offsets of every block marker and chunk tag of a written project."""
    starts = set()
    for tag in TAGS + [kw.MARKER]:
        at = data.find(tag)
        while at != -1:
            starts.add(at)
            at = data.find(tag, at + 1)
    return sorted(starts)


def base_project():
    p = kw.Project(6, 4)
    for c, name in enumerate(("Intro", "Outro")):
        clip = p.add_clip(name=name)
        ink = clip.add_layer("Ink", frame_offset=c)
        ink.add_dbod(kw.noise(6, 4, c), pieces=2)
        ink.add_sraw(kw.noise(6, 4, c + 5), block_size=2)
        ink.add_repeat(kw.LOOP, window=2)
        clip.add_layer("BG").add_dbod(kw.canvas(6, 4, (9, 9, 9, 255)))
    return p


def clip_ends(data):
    """Offsets just after each clip's closing "FCFG" chunk."""
    ends, at = [], data.find(b"FCFG")
    while at != -1:
        ends.append(at + 8 + int.from_bytes(data[at + 4:at + 8], "big"))
        at = data.find(b"FCFG", at + 1)
    return ends


def test_a_file_cut_anywhere_never_passes_as_sound(tmp_path):
    data = base_project().to_bytes()
    ends = clip_ends(data)
    shot_end = data.index(b"ClipPrelude".decode().encode("utf-16-be")) - 16
    cuts = sorted({s + d for s in structure(data) for d in (0, 1, 4, 8, 13) if 0 < s + d < len(data)})
    folder = tmp_path / "cuts"
    folder.mkdir()
    expected = {}
    for cut in cuts:
        path = folder / f"cut{cut:06}.kesp"
        path.write_bytes(data[:cut])
        try:
            f = Kespy.KesFile(path)
        except (RuntimeError, ValueError, IndexError):
            expected[str(path)] = None          # the open itself fails, as it always did
            continue
        whole_clips = [k for k, end in enumerate(ends) if end <= cut <= end + 3]
        if whole_clips:
            # Indistinguishable from a sound project of fewer clips.
            assert f.problems == [] and len(f.clips) == whole_clips[0] + 1, cut
        elif cut == shot_end:
            assert kinds(f.problems) == [("no_clips", "note")], cut
        else:
            assert any(p.severity == "damaged" for p in f.problems), (cut, kinds(f.problems))
        expected[str(path)] = f.problems

    # JSON: the same problems; damaged files refused with status 4 and an error.
    for accept in ((), ("--accept-damaged",)):
        r = run_kesp("info", "--json", *accept, folder)
        docs = {d["path"]: d for d in map(json.loads, r.stdout.splitlines())}
        assert set(docs) == set(expected)
        for path, problems in expected.items():
            doc = docs[path]
            if problems is None:
                assert doc["error"]["code"] == 4 and "problems" not in doc
                continue
            if "problems" not in doc:   # no project at all: refused before the report
                assert not accept and kinds(problems)[0] == ("no_project_info", "damaged")
                assert doc["error"]["code"] == 4
                continue
            assert doc["problems"] == [
                {"kind": p.kind, "severity": p.severity, "offset": p.offset, "clip": p.clip,
                 "layer": p.layer, "message": p.message} for p in problems]
            damaged = any(p.severity == "damaged" for p in problems)
            assert ("error" in doc) == (damaged and not accept), path
            if "error" in doc:
                assert doc["error"]["code"] == 4 and "--accept-damaged" in doc["error"]["message"]
        assert r.returncode == 4

    # The text report ends with the problems of each file.
    r = run_kesp("info", "--accept-damaged", folder)
    sections = dict(part.split(" <==\n", 1) for part in r.stdout.split("==> ")[1:])
    for path, problems in expected.items():
        if problems:
            assert sections[path].endswith("Problems:\n" + "".join(f"{p}\n" for p in problems) + "\n") \
                or sections[path].endswith("Problems:\n" + "".join(f"{p}\n" for p in problems)), path
        elif problems == []:
            assert "Problems:" not in sections[path]


# ---------------------------------------------------------------- one case each

def small(**kw_args):
    p = kw.Project(4, 2, **kw_args)
    layer = p.add_clip(name="c").add_layer("FX")
    layer.add_dbod(kw.canvas(4, 2, (1, 2, 3, 4)))
    return p


def flipped(data, at, value=0xFF):
    out = bytearray(data)
    out[at] ^= value
    return bytes(out)


def info_marker(data):
    return data.index(kw.MARKER, 1)


def layer_header_tag(data, tag):
    return data.index(tag)


def short_layer():
    p = kw.Project(4, 2)
    layer = p.add_clip(name="c").add_layer("FX", frames_amount=9)
    layer.add_dbod(kw.canvas(4, 2, (1, 2, 3, 4))).add_repeat(window=0)
    return p.to_bytes()


def odd_header_length():
    # The information block with one byte more than UTF-16 text can hold.
    data = small().to_bytes()
    at = info_marker(data)
    length = int.from_bytes(data[at + 8:at + 12], "big")
    payload = data[at + 16:at + 16 + length]
    return data[:at] + kw.header_block(payload + b"\0") + data[at + 16 + length:]


CASES = {
    # name: (bytes, expected (kind, severity) list, kesp info status without / with --accept-damaged)
    "sound": (small().to_bytes(), [], 0, 0),
    "three_trailing_bytes": (small(trailing=b"abc").to_bytes(), [], 0, 0),
    "four_trailing_bytes": (small(trailing=b"abcd").to_bytes(), [("trailing_bytes", "damaged")], 4, 0),
    "no_project_block": (bytes(300), [("no_project_info", "damaged")], 4, 0),
    "odd_header_length": (odd_header_length(), [("bad_header", "damaged")], 4, 0),
    "layer_header_broken": (flipped(small().to_bytes(), layer_header_tag(small().to_bytes(), b"LNAW")),
                            [("bad_header", "damaged"), ("no_clips", "note")], 4, 0),
    "short_layer": (short_layer(), [("short_layer", "note")], 0, 0),
    "no_clips": (kw.Project(4, 2).to_bytes(), [("no_clips", "note")], 0, 0),
    "cut_in_frames": (small().to_bytes()[:small().to_bytes().index(b"LEXT") - 2],
                      [("truncated", "damaged")], 4, 0),
    "cut_before_fcfg": (small().to_bytes()[:small().to_bytes().index(b"FCFG") + 2],
                        [("truncated", "damaged")], 4, 0),
}


@pytest.mark.parametrize("name", list(CASES))
def test_each_kind_of_problem(write, name):
    data, expected, status, accepted_status = CASES[name]
    path = write(data, f"{name}.kesp")
    f = Kespy.KesFile(path)
    assert kinds(f.problems) == expected
    for p in f.problems:
        assert 0 <= p.offset <= len(data) and p.message.endswith(".")
        assert str(p).startswith(f"{p.severity}: {p.kind} at byte {p.offset}")
        assert repr(p) == f"<KesProblem {p.severity} {p.kind} at byte {p.offset}>"
    r = run_kesp("info", path)
    assert r.returncode == status, r.stderr
    if status:
        assert "--accept-damaged" in r.stderr
    r = run_kesp("info", "--accept-damaged", path)
    assert r.returncode == accepted_status, r.stderr
    assert all(str(p) in r.stdout for p in f.problems)
    if f.clips:
        r = run_kesp("dump", "--quiet", path, "-C", os.path.dirname(path))
        assert (r.returncode, r.stdout) == (status, "")


def test_the_truncated_layer_of_the_report(write):
    # The example that started it: the last layer states 9 frames and holds
    # 2; its frames 4, 6, 8 would otherwise pass as repeats of frame 2.
    p = kw.Project(4, 2)
    layer = p.add_clip(name="c").add_layer("FX", frame_offset=1, repeat_out=1)
    for k in range(9):
        layer.add_dbod(kw.canvas(4, 2, (k, 0, 0, 255)))
    data = p.to_bytes()
    third = data.index(b"ZCHK", data.index(b"ZCHK", data.index(b"ZCHK") + 1) + 1)
    f = Kespy.KesFile(write(data[:third + 20]))
    assert kinds(f.problems) == [("short_layer", "note"), ("truncated", "damaged")]
    assert f[0][0].frame_count == 3 and f[0][0].frames_amount == 9
    note = f.problems[0]
    assert (note.clip, note.layer) == (0, 0) and "holds 3 frames; its header states 9" in note.message
    assert f.problems[1].offset == len(data[:third + 20])


def test_frame_count_and_range_follow_what_the_layer_holds(write):
    p = kw.Project(2, 2)
    clip = p.add_clip(name="c")
    clip.add_layer("none", frame_offset=4)
    two = clip.add_layer("two", frame_offset=-3)
    two.add_dbod(kw.canvas(2, 2)).add_repeat(window=0)
    f = Kespy.KesFile(write(p))
    assert [(l.frame_count, l.frame_range) for l in f[0]] == [(0, None), (2, (-3, -2))]
    assert np.array_equal(f[0][1].cache_layer().get_frame(-2), np.zeros((2, 2, 4), np.uint8))
