"""The kesp command-line tool, run as a program: help, info, both exports on
the bundled sample and on written projects, and its answers to bad input.

The program is the one named by $KESP, else `kesp` on PATH (pip install .),
else build/cpp/kesp; without any of them every test here fails."""
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import textwrap
import zlib

import numpy as np
import pytest

from conftest import ROOT, SAMPLE_PATH
import kesp_writer as kw


def find_kesp():
    for candidate in (os.environ.get("KESP"), shutil.which("kesp"),
                      os.path.join(ROOT, "build", "cpp", "kesp")):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("kesp not found: install it (pip install .), put it on PATH or set $KESP")


@pytest.fixture(scope="module")
def kesp_bin():
    return find_kesp()


@pytest.fixture
def kesp(kesp_bin):
    def run(*args, cwd=None):
        return subprocess.run([kesp_bin, *map(str, args)], cwd=cwd, capture_output=True,
                              text=True, errors="replace", timeout=120)
    return run


def read_png(path):
    """8-bit RGBA PNG -> (height, width, 4) array, decoded from the format:
    chunks, IHDR, the IDAT stream and the five row filters."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 6)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    assert len(raw) == (stride + 1) * height
    out = np.zeros((height, stride), dtype=np.int32)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = np.frombuffer(raw, np.uint8, stride, y * (stride + 1) + 1).astype(np.int32)
        up = out[y - 1] if y else np.zeros(stride, np.int32)
        row = out[y]
        for i in range(stride):
            a = row[i - 4] if i >= 4 else 0
            b = up[i]
            c = up[i - 4] if i >= 4 else 0
            if f == 0:
                p = 0
            elif f == 1:
                p = a
            elif f == 2:
                p = b
            elif f == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            row[i] = (line[i] + p) & 0xFF
    return out.astype(np.uint8).reshape(height, width, 4)


def tree(path):
    out = set()
    for base, dirs, files in os.walk(path):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(base, name), path))
    return out


def png_name(layer, frame):
    sign = "-" if frame < 0 else ""
    return f"{layer}_filedump_{sign}{abs(frame):04d}.png"


# ------------------------------------------------------------------ help

def test_help_version_and_usage_errors(kesp):
    for args in (["--help"], ["-h"], ["help"], ["dump", "--help"]):
        r = kesp(*args)
        assert (r.returncode, r.stderr) == (0, ""), args
        assert r.stdout.startswith("Usage: kesp") and "dump [--mark] [-C DIR] [--quiet] FILE..." in r.stdout
    r = kesp("--version")
    assert r.returncode == 0 and r.stdout.startswith("kesp ")
    for args in ([], ["frobnicate"], ["info"], ["dump"], ["info", "--mark", SAMPLE_PATH],
                 ["dump", SAMPLE_PATH, "--marks"], ["dump", SAMPLE_PATH, "-C"], ["dump", "--json", SAMPLE_PATH],
                 ["dump", "--jobs", "0", SAMPLE_PATH], ["info", "--jobs=x", SAMPLE_PATH], ["info", "--jobs"]):
        r = kesp(*args)
        assert r.returncode == 2, args
        assert "kesp" in r.stderr and r.stdout == "", args


def test_help_lists_every_option_with_its_default(kesp):
    out = kesp("--help").stdout
    options = out[out.index("Options"):out.index("FILE may also")]
    for name in ("--json", "--mark", "-C DIR", "--quiet", "--jobs N", "--memory-limit SIZE"):
        entry = options[options.index(f"    {name} "):]
        entry = entry[:entry.find("\n    -", 1) % len(entry) or len(entry)]
        assert "Default:" in entry, name
    assert options.index("of info:") < options.index("--json") < options.index("of dump:") \
        < options.index("-C DIR") < options.index("of both commands:") < options.index("--jobs N")


# Each option, separate or after '=', before or after the command: the same
# run as the plain command line.
@pytest.mark.parametrize("args", [
    ["--jobs", "2", "info"], ["--jobs=2", "info"], ["info", "--jobs=2"],
    ["--memory-limit", "1G", "info"], ["--memory-limit=1G", "info"], ["info", "--memory-limit=1G"],
    ["--json", "info"], ["--jobs=1", "--memory-limit=1G", "--json", "info", "--jobs", "2"],
])
def test_options_before_or_after_the_command(kesp, args):
    json_ = "--json" in args
    plain = kesp("info", *(["--json"] if json_ else []), SAMPLE_PATH)
    r = kesp(*args, SAMPLE_PATH)
    assert (r.returncode, r.stdout, r.stderr) == (0, plain.stdout, plain.stderr), args


def test_dump_options_before_the_command(kesp, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    assert kesp("dump", SAMPLE_PATH, "--mark", "-C", tmp_path / "a").returncode == 0
    r = kesp("--mark", f"-C{tmp_path / 'b'}", "--quiet", "dump", SAMPLE_PATH)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert tree(tmp_path / "a") == tree(tmp_path / "b") != set()
    for args in (["--json", "dump", SAMPLE_PATH], ["--mark", "info", SAMPLE_PATH], ["--jobs=0", "info", SAMPLE_PATH],
                 ["--memory-limit=lots", "dump", SAMPLE_PATH], ["--frobnicate", "info", SAMPLE_PATH]):
        r = kesp(*args)
        assert r.returncode == 2 and r.stdout == "" and "kesp" in r.stderr, args


def test_bad_output_directory_is_reported_once(kesp, tmp_path):
    r = kesp("dump", SAMPLE_PATH, SAMPLE_PATH, tmp_path / "missing.kesp", "-C", tmp_path / "none")
    assert r.returncode == 5
    assert r.stderr.count("output directory does not exist") == 1, r.stderr


# ------------------------------------------------------------------ sample

def test_info_on_the_sample(kesp):
    r = kesp("info", SAMPLE_PATH)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "File:\nWxH: 64 x 48\n" in out
    assert out.index("Name: Intro") < out.index("Background") < out.index("Name: Outro") < out.index("Title")


def test_dump_of_the_sample_matches_every_frame(kesp, sample_project, tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    # FILE is taken relative to where kesp runs, the export lands in DIR.
    rel_sample = os.path.relpath(SAMPLE_PATH, elsewhere)
    r = kesp("dump", rel_sample, "-C", "../out", cwd=elsewhere)
    assert r.returncode == 0, r.stderr
    assert "Dumping all file contents...\n" in r.stdout
    assert os.listdir(elsewhere) == []

    expected = set()
    for clip in sample_project.clips:
        clip_dir = f"dump_{clip.name}"
        expected.add(clip_dir)
        for layer in clip.layers:
            layer_dir = os.path.join(clip_dir, layer.name_ascii)
            expected.add(layer_dir)
            for k, shows in enumerate(layer.entries):
                name = os.path.join(layer_dir, png_name(layer.name_ascii, layer.frame_offset + k))
                expected.add(name)
                assert f"Writing out {name}\n" in r.stdout
                np.testing.assert_array_equal(read_png(out / name), shows, err_msg=name)
    assert tree(out) == expected


def test_dump_mark_of_the_sample(kesp, tmp_path):
    r = kesp("dump", SAMPLE_PATH, "--mark", "-C", tmp_path)
    assert r.returncode == 0, r.stderr
    # Intro is marked 0..9, Outro -2..20, whatever the layers hold.
    intro = tree(tmp_path / "markin_markout_Intro" / "Ball")
    assert intro == {png_name("Ball", f) for f in range(0, 10)}
    title = tmp_path / "markin_markout_Outro" / "Title"
    assert tree(title) == {png_name("Title", f) for f in range(-2, 21)}
    # Title starts at frame 1 and shows nothing before it (repeat mode NONE).
    assert not read_png(title / png_name("Title", -2)).any()
    assert read_png(title / png_name("Title", 1)).any()


@pytest.mark.parametrize("spec, frames", [
    ("12", [12]),
    ("0,12,24", [0, 12, 24]),
    ("3-6", [3, 4, 5, 6]),
    ("-3--1,7,5-6,6", [-3, -2, -1, 5, 6, 7]),
    ("6-3 0-8x4", [0, 3, 4, 5, 6, 8]),
])
def test_dump_chosen_frames_of_the_sample(kesp, tmp_path, spec, frames):
    """--frames writes those timeline frames of every layer, shown as its
    repeat modes say, with the directory and file names of a full dump and
    the bytes of the mark-in to mark-out export of the same frames."""
    chosen, marked = tmp_path / "chosen", tmp_path / "marked"
    chosen.mkdir()
    marked.mkdir()
    r = kesp("dump", SAMPLE_PATH, "--frames", spec, "-C", chosen, "--jobs", "2")
    assert r.returncode == 0, r.stderr
    m = kesp("dump", SAMPLE_PATH, "--mark", "-C", marked)
    assert m.returncode == 0, m.stderr
    written = [line for line in r.stdout.splitlines() if line.startswith("Writing out ")]
    for clip in ("Intro", "Outro"):
        for layer in os.listdir(chosen / f"dump_{clip}"):
            assert tree(chosen / f"dump_{clip}" / layer) == {png_name(layer, f) for f in frames}
            for f in frames:
                name = os.path.join(f"dump_{clip}", layer, png_name(layer, f))
                assert f"Writing out {name}" in written
                # Intro is marked 0..9, Outro -2..20.
                if (0 <= f <= 9) if clip == "Intro" else (-2 <= f <= 20):
                    same = marked / f"markin_markout_{clip}" / layer / png_name(layer, f)
                    assert (chosen / name).read_bytes() == same.read_bytes(), name


@pytest.mark.parametrize("args, message", [
    (["--frames", "1-10:2"], "--frames: '1-10:2': ':' is read differently by different farm managers"),
    (["--frames", "x"], "--frames: 'x' is not a frame range; the accepted forms are N, A-B, B-A, A-BxN"),
    (["--frames", ","], "--frames: no frames given; the accepted forms are"),
    (["--frames", "0-2000000"], "--frames: the frames name more than 1000000 frames"),
    (["--frames", "1", "--mark"], "--mark and --frames cannot be used together"),
    (["--name", "../{frame}.png"], "--name: the template must stay inside the output directory"),
    (["--name", "{layer}.png"], "--name: the template must hold the frame number"),
])
def test_wrong_frames_spec(kesp, tmp_path, args, message):
    r = kesp("dump", SAMPLE_PATH, *args, "-C", tmp_path)
    assert r.returncode == 2 and message in r.stderr, r.stderr


# ------------------------------------------------------------------ written projects

def small_project(clip_name="Intro", layer_name="Ink", frames=2):
    p = kw.Project(6, 4)
    layer = p.add_clip(name=clip_name).add_layer(layer_name)
    for k in range(frames):
        layer.add_dbod(kw.noise(6, 4, seed=k))
    return p


def test_hostile_names_stay_inside_the_output_directory(kesp, write, tmp_path):
    p = kw.Project(6, 4)
    p.add_clip(name="../../escape").add_layer("../up", name_ascii="../up").add_dbod(kw.noise(6, 4))
    p.add_clip(name="a/b").add_layer("..", name_ascii="..").add_dbod(kw.noise(6, 4))
    path = write(p)
    out = tmp_path / "out"
    out.mkdir()
    r = kesp("dump", path, "-C", out)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["out", "p.kesp"]
    assert tree(out) == {
        "dump_.._.._escape", "dump_.._.._escape/_.._up", "dump_.._.._escape/_.._up/_.._up_filedump_0000.png",
        "dump_a_b", "dump_a_b/_..", "dump_a_b/_../_.._filedump_0000.png",
    }


@pytest.mark.parametrize("name, make, message", [
    ("missing.kesp", None, "does not exist"),
    ("folder.kesp", lambda p: p.mkdir(), "a directory without any *.kesp file"),
    ("fifo.kesp", os.mkfifo, "not a regular file"),
    ("p.KESP", lambda p: p.write_bytes(small_project().to_bytes()), "must end in .kesp"),
    ("p", lambda p: p.write_bytes(small_project().to_bytes()), "must end in .kesp"),
    ("empty.kesp", lambda p: p.write_bytes(b""), "empty.kesp: the file is empty"),
])
def test_unusable_input_files(kesp, tmp_path, name, make, message):
    path = tmp_path / name
    if make:
        make(path)
    for args in (["info", path], ["dump", path, "-C", tmp_path]):
        r = kesp(*args)
        assert r.returncode == 3, (args, r.stderr)
        assert message in r.stderr and str(path) in r.stderr


def test_damaged_projects_are_reported(kesp, write, tmp_path):
    bad_number = small_project()
    bad_number.clips[0].records = ["Name", "Intro", "MarkInPosition", "1.5"]
    bad_text = kw.Project(6, 4, info_records=["Width", "6", "Height", "4"])
    bad_text.add_clip(name="Intro").add_layer("Ink").add_dbod(kw.noise(6, 4))
    data = bytearray(bad_text.to_bytes())
    at = data.index("Height".encode("utf-16-be"))
    data[at:at + 2] = b"\xDC\x00"  # a lone low surrogate
    for project in (bad_number, bytes(data)):
        path = write(project)
        for args in (["info", path], ["dump", path, "-C", tmp_path]):
            r = kesp(*args)
            assert r.returncode == 4, (args, r.stderr)
            assert "cannot open the project" in r.stderr
    assert sorted(os.listdir(tmp_path)) == ["p.kesp"]


def test_absurd_marked_range_is_refused(kesp, write, tmp_path):
    p = small_project()
    p.clips[0].fields.update(mark_in_pos=-(2 ** 31), mark_out_pos=2 ** 31 - 1)
    path = write(p)
    r = kesp("dump", path, "--mark", "-C", tmp_path)
    assert r.returncode == 4 and "holds more than 1000000 frames" in r.stderr, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["p.kesp"]
    # The plain export does not look at the marks.
    assert kesp("dump", path, "-C", tmp_path).returncode == 0


def test_cut_and_scrambled_samples_never_crash(kesp, tmp_path):
    data = open(SAMPLE_PATH, "rb").read()
    rng = np.random.default_rng(7)
    variants = [data[:n] for n in (1, 40, len(data) // 3, len(data) // 2, len(data) - 5)]
    for _ in range(6):
        b = bytearray(data)
        for i in rng.integers(0, len(b), 20):
            b[i] = int(rng.integers(0, 256))
        variants.append(bytes(b))
    for i, v in enumerate(variants):
        path = tmp_path / f"v{i}.kesp"
        path.write_bytes(v)
        out = tmp_path / f"out{i}"
        out.mkdir()
        for args in (["info", path], ["dump", path, "-C", out], ["dump", path, "--mark", "-C", out]):
            r = kesp(*args)
            # 0 done, 4 not a project, 6 a frame did not decode; never a signal
            # (nor a sanitizer's report).
            assert r.returncode in (0, 4, 6), (i, args, r.returncode, r.stderr[-500:])


def test_unusable_output_directories(kesp, write, tmp_path):
    path = write(small_project())
    (tmp_path / "plain").write_text("x")
    for target, message in ((tmp_path / "missing", "does not exist"), (tmp_path / "plain", "not a directory")):
        r = kesp("dump", path, "-C", target)
        assert r.returncode == 5 and message in r.stderr, r.stderr
    # A file where the clip directory goes: the export stops there.
    (tmp_path / "dump_Intro").write_text("x")
    r = kesp("dump", path, "-C", tmp_path)
    assert r.returncode == 5 and "export stopped" in r.stderr, r.stderr


def test_read_only_output_directory(kesp, write, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("permission bits do not bind root")
    path = write(small_project())
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    try:
        r = kesp("dump", path, "-C", ro)
    finally:
        ro.chmod(0o755)
    assert r.returncode == 5 and "not writable" in r.stderr, r.stderr
    assert os.listdir(ro) == []


def test_unwritten_png_files_fail_the_run(kesp, write, tmp_path):
    path = write(small_project(frames=3))
    # A directory in the place of the second file.
    (tmp_path / "dump_Intro" / "Ink" / png_name("Ink", 1)).mkdir(parents=True)
    r = kesp("dump", path, "-C", tmp_path)
    assert r.returncode == 7, r.stderr
    assert "1 PNG file could not be written" in r.stderr
    assert (tmp_path / "dump_Intro" / "Ink" / png_name("Ink", 2)).is_file()


def test_undecodable_frame_stops_the_export(kesp, write, tmp_path):
    p = small_project(frames=1)
    # A literal run of 6 pixels that holds one.
    p.clips[0].layers[0].add_image_chunk(b"DBOD", b"DBODhead" + bytes([5, 1, 2, 3, 4]))
    r = kesp("dump", write(p), "-C", tmp_path)
    assert r.returncode == 6, r.stderr
    assert "clip 'Intro', layer 'Ink', frame 1: the frame could not be decoded" in r.stderr
    assert r.stdout.rstrip().endswith("Writing out dump_Intro/Ink/" + png_name("Ink", 1))
    assert tree(tmp_path / "dump_Intro" / "Ink") == {png_name("Ink", 0)}


@pytest.mark.parametrize("repeat", [{"repeat_in": 2}, {"repeat_out": 3}])
def test_layer_without_frames_under_a_repeat_mode_is_a_frame_error(kesp, write, tmp_path, repeat):
    p = small_project(frames=1)
    p.clips[0].fields.update(mark_in_pos=-1, mark_out_pos=1)
    p.clips[0].add_layer("Hollow", **repeat)
    r = kesp("dump", write(p), "--mark", "-C", tmp_path)
    assert r.returncode == 6, r.stderr
    frame = -1 if "repeat_in" in repeat else 0
    assert f"clip 'Intro', layer 'Hollow', frame {frame}: the layer holds no frames" in r.stderr, r.stderr


def test_file_without_a_project(kesp, tmp_path):
    path = tmp_path / "noise.kesp"
    path.write_bytes(b"no project in here " * 200)
    for args in (["info", path], ["dump", path, "-C", tmp_path]):
        r = kesp(*args)
        assert r.returncode == 4, (args, r.stderr)
        assert "holds no project" in r.stderr and r.stdout == ""
    assert os.listdir(tmp_path) == ["noise.kesp"]


# ------------------------------------------------------------------ JSON

def module_values(obj, names):
    return {n: getattr(obj, n) for n in names}


def enum_json(mode):
    return int(mode)


def check_against_module(doc, path):
    """One `kesp info --json` object against what the module reads."""
    import Kespy
    f = Kespy.KesFile(path)
    assert doc["schema"] == 2 and doc["path"] == str(path)
    assert doc["problems"] == [
        {"kind": p.kind, "severity": p.severity, "offset": p.offset, "clip": p.clip, "layer": p.layer,
         "message": p.message} for p in f.problems]
    info = doc["info"]
    for name, value in info.items():
        # The password is masked, as in the text report.
        expected = ("********" if f.info.password else "") if name == "password" else getattr(f.info, name)
        assert expected == value, name
    assert len(info) == 35
    assert len(doc["clips"]) == len(f.clips)
    for cj, clip in zip(doc["clips"], f.clips):
        # The text box sizes are in the clip report, not module properties.
        assert {n for n in cj if not hasattr(clip, n)} == {"dialog_size", "action_size", "note_size"}
        for name, value in cj.items():
            if name != "layers" and hasattr(clip, name):
                assert getattr(clip, name) == value, name
        assert len(cj["layers"]) == len(clip.layers)
        for lj, layer in zip(cj["layers"], clip.layers):
            for name in ("blend_mode", "repeat_in_type", "repeat_out_type"):
                assert lj[name]["value"] == int(getattr(layer, name)), name
            for name, value in lj.items():
                if name not in ("blend_mode", "repeat_in_type", "repeat_out_type", "frame_range"):
                    assert getattr(layer, name) == value, name
            assert layer.frame_range == (None if lj["frame_range"] is None
                                         else (lj["frame_range"]["first"], lj["frame_range"]["last"]))
            # The frames the layer holds are those get_frame gives from
            # frame_offset on.
            rng = lj["frame_range"]
            if lj["frame_count"]:
                assert rng == {"first": layer.frame_offset, "last": layer.frame_offset + lj["frame_count"] - 1}
                with layer:
                    assert layer.get_frame(rng["last"]) is not None
            else:
                assert rng is None


def json_project():
    p = kw.Project(8, 6, info={"author": 'A "quoted" \\ author\tname', "notes": ["one", "two\nlines"]})
    intro = p.add_clip(name="Intro", mark_in=True, mark_in_pos=-3, mark_out_pos=5, dialog="Hi \u00e9\u6f22")
    ink = intro.add_layer("Ink", frame_offset=-2, repeat_in=2, repeat_out=3, blend=21, opacity_raw=128, flags=5)
    for k in range(3):
        ink.add_dbod(kw.noise(8, 6, seed=k))
    intro.add_layer("Hollow")
    p.add_clip(name="Outro").add_layer("BG", frame_offset=7).add_dbod(kw.noise(8, 6, seed=9))
    return p


def test_info_json_matches_the_module(kesp, write, tmp_path):
    paths = [SAMPLE_PATH, write(json_project())]
    for path in paths:
        r = kesp("info", "--json", path)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert len(lines) == 1
        check_against_module(json.loads(lines[0]), path)
    # Several files: JSON Lines, in command-line order; the decoders' own
    # lines went to standard error.
    r = kesp("info", "--json", *paths)
    assert r.returncode == 0, r.stderr
    docs = [json.loads(line) for line in r.stdout.splitlines()]
    assert [d["path"] for d in docs] == [str(p) for p in paths]
    blend = docs[1]["clips"][0]["layers"][0]["blend_mode"]
    assert blend == {"name": "Hard Light", "value": 21}
    assert docs[1]["clips"][0]["layers"][0]["repeat_in_type"] == {"name": "PINGPONG", "value": 2}


@pytest.mark.parametrize("password", ["s3cret \"pw\"", ""])
def test_json_masks_the_password_unless_asked(kesp, write, password):
    p = json_project()
    p.info.update({"is_protected": bool(password), "password": password})
    path = write(p)
    masked = "********" if password else ""
    doc = json.loads(kesp("info", "--json", path).stdout)
    assert doc["info"]["password"] == masked
    assert password not in kesp("info", "--json", path).stdout or not password
    assert f"Password: {masked}\n" in kesp("info", path).stdout
    shown = json.loads(kesp("info", "--json", "--show-password", path).stdout)
    assert shown["info"]["password"] == password and {**shown["info"], "password": masked} == doc["info"]
    r = kesp("info", "--show-password", path)
    assert r.returncode == 0 and f"Password: {masked}\n" in r.stdout


def readme_json_examples():
    """The two objects the README's JSON section shows, as text: a file
    read, and a file that fails."""
    with open(os.path.join(ROOT, "README.md")) as fh:
        section = fh.read().split("### JSON output (`kesp info --json`)\n", 1)[1].split("\n## ", 1)[0]
    return [textwrap.dedent(block) for block in re.findall(r"\n\n((?:    .*\n)+)", section)]


def member_names(text):
    return set(re.findall(r'"(\w+)"', text))


def test_the_readme_json_examples_are_what_kesp_prints(kesp, write, tmp_path):
    read, failed = readme_json_examples()
    # A file read: the schema and every member the README names, at each
    # level (a file with trailing bytes, read on purpose, has a problem).
    path = write(json_project())
    with open(path, "ab") as fh:
        fh.write(b"\0" * 10)
    r = kesp("info", "--json", "--accept-damaged", path)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert read.startswith('{"schema": %d,\n' % doc["schema"])
    info = read.split('"info": {', 1)[1].split("},\n", 1)[0]
    clips = read.split('"clips": [{', 1)[1].split('"layers": [{', 1)[0]
    layers = read.split('"layers": [{', 1)[1].split("}]}]", 1)[0]
    problems = read.split('"problems": [{', 1)[1]
    assert list(doc) == re.findall(r'^[{ ]"(\w+)":', read, re.M)
    assert member_names(info) == set(doc["info"])
    assert member_names(clips) == set(doc["clips"][0]) - {"layers"}
    layer = doc["clips"][0]["layers"][0]
    assert member_names(layers) == set(layer) | set(layer["frame_range"]) | set(layer["blend_mode"])
    assert member_names(problems) == set(doc["problems"][0])
    # A file that fails: the README's object with its placeholders filled in.
    damaged = json_project()
    damaged.clips[0].records = ["Name", "Intro", "MarkInPosition", "1.5"]
    path = write(damaged, "cut.kesp")
    r = kesp("info", "--json", path)
    doc = json.loads(r.stdout)
    shown = (failed.replace("EXIT_STATUS", str(r.returncode)).replace('"FILE"', json.dumps(path))
             .replace('"..."', json.dumps(doc["error"]["message"])))
    assert r.returncode != 0 and doc == json.loads(shown)


def test_info_json_escapes_any_bytes(kesp, write, tmp_path):
    p = kw.Project(4, 4)
    clip = p.add_clip(name='q"b\\s/\u2028')
    clip.add_layer("L", lnam_payload=b"bad \xff\xfe \x01\x1f\x7f utf8 \xc3( \xed\xa0\x80 end\0").add_dbod(kw.noise(4, 4))
    r = kesp("info", "--json", write(p))
    assert r.returncode == 0, r.stderr
    raw = r.stdout.encode("utf-8", "surrogateescape") if isinstance(r.stdout, str) else r.stdout
    doc = json.loads(r.stdout)
    assert doc["clips"][0]["name"] == 'q"b\\s/\u2028'
    name_ascii = doc["clips"][0]["layers"][0]["name_ascii"]
    assert name_ascii.startswith("bad \ufffd") and "\x01\x1f\x7f utf8 \ufffd(" in name_ascii and "end" in name_ascii
    assert raw.decode("utf-8")  # valid UTF-8 throughout


def test_several_files_with_one_damaged(kesp, write, tmp_path):
    good = write(json_project(), "good.kesp")
    damaged = json_project()
    damaged.clips[0].records = ["Name", "Intro", "MarkInPosition", "1.5"]
    cut = write(damaged, "cut.kesp")
    sub = tmp_path / "more"
    sub.mkdir()
    other = write(small_project(), "more/other.kesp")
    (sub / "notes.txt").write_text("not a project")
    for jobs in ("1", "3"):
        r = kesp("info", "--json", "--jobs", jobs, good, cut, sub)
        assert r.returncode == 4, r.stderr
        docs = [json.loads(line) for line in r.stdout.splitlines()]
        assert [d["path"] for d in docs] == [good, cut, other]
        assert "error" not in docs[0] and "error" not in docs[2]
        assert docs[1]["error"]["code"] == 4 and "cut.kesp" in docs[1]["error"]["message"]
        assert "kesp: 3 files, 2 succeeded, 1 failed" in r.stderr

        out = tmp_path / f"out{jobs}"
        out.mkdir()
        r = kesp("dump", "--jobs", jobs, good, cut, sub, "-C", out)
        assert r.returncode == 4, r.stderr
        assert "kesp: 3 files, 2 succeeded, 1 failed" in r.stderr
        # Nothing is created for a file that is no readable project.
        assert sorted(os.listdir(out)) == ["good", "index.csv", "other"]
        assert tree(out / "other") == {"dump_Intro", "dump_Intro/Ink", "dump_Intro/Ink/" + png_name("Ink", 0),
                                       "dump_Intro/Ink/" + png_name("Ink", 1)}
        # Each file's lines together and in command-line order.
        good_at = r.stdout.index("Writing out dump_Intro/Ink/")
        assert r.stdout.index("Writing out dump_Outro/BG/") > good_at
        assert r.stdout.index("Dumping all file contents...", good_at) > r.stdout.index("dump_Outro/BG/")


def test_report_of_several_files(kesp, write, tmp_path):
    good = write(json_project(), "good.kesp")
    missing = str(tmp_path / "missing.kesp")
    r = kesp("info", "--jobs", "2", good, missing, SAMPLE_PATH)
    assert r.returncode == 3
    alone = kesp("info", SAMPLE_PATH).stdout
    assert r.stdout.startswith(f"==> {good} <==\n")
    assert r.stdout.endswith(f"==> {missing} <==\n==> {SAMPLE_PATH} <==\n" + alone)
    assert "current idx" not in r.stdout
    # Errors and the decoders' lines on standard error, each naming its file.
    lines = r.stderr.splitlines()
    assert lines[-1] == "kesp: 3 files, 2 succeeded, 1 failed"
    assert f"kesp: {missing}: file does not exist" in lines
    assert any(line.startswith(f"{SAMPLE_PATH}: current idx: ") for line in lines)
    assert all(line.startswith(("kesp: ", f"{SAMPLE_PATH}: ", f"{good}: ")) for line in lines), lines


def test_files_of_the_same_name_get_directories_of_their_own(kesp, write, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first = write(small_project(frames=1), "a/scene.kesp")
    second = write(small_project(frames=2), "b/scene.kesp")
    out = tmp_path / "out"
    out.mkdir()
    r = kesp("dump", first, second, "-C", out)
    assert r.returncode == 0, r.stderr
    assert tree(out / "scene") == {"dump_Intro", "dump_Intro/Ink", "dump_Intro/Ink/" + png_name("Ink", 0)}
    assert len(tree(out / "scene_2")) == 4


# ------------------------------------------------------------------ parallel and progress

def collision_project():
    p = kw.Project(12, 7)
    for clip_name in ("Shot", "Shot", "Shot_2"):
        clip = p.add_clip(name=clip_name)
        for layer_name in ("Ink", "Ink", "a/b", "a_b", "", "x\\y:*?"):
            layer = clip.add_layer(layer_name, frame_offset=-1)
            for k in range(3):
                layer.add_dbod(kw.noise(12, 7, seed=len(p.clips) * 100 + len(clip.layers) * 10 + k))
    return p


def tree_bytes(path):
    return {rel: (open(os.path.join(path, rel), "rb").read() if os.path.isfile(os.path.join(path, rel)) else None)
            for rel in tree(path)}


def test_parallel_dump_equals_serial_dump(kesp, write, tmp_path):
    for path in (SAMPLE_PATH, write(collision_project())):
        runs = {}
        for jobs in ("1", "2", "5"):
            out = tmp_path / f"{os.path.basename(path)}-{jobs}"
            out.mkdir()
            for mark in ([], ["--mark"]):
                r = kesp("dump", *mark, "--jobs", jobs, path, "-C", out)
                assert r.returncode == 0, r.stderr
                runs.setdefault(jobs, []).append(r.stdout)
            runs[jobs].append(tree_bytes(out))
        assert runs["1"] == runs["2"] == runs["5"]


def test_colliding_names_keep_every_frame(kesp, write, tmp_path):
    p = collision_project()
    r = kesp("dump", write(p), "-C", tmp_path)
    assert r.returncode == 0, r.stderr
    layer_dirs = ["Ink", "Ink_2", "a_b", "a_b_2", "_", "x\\y:*?"]
    for clip, clip_dir in zip(p.clips, ["dump_Shot", "dump_Shot_2", "dump_Shot_2_2"]):
        for layer, layer_dir in zip(clip.layers, layer_dirs):
            files = sorted(os.listdir(tmp_path / clip_dir / layer_dir))
            assert files == sorted(png_name(layer_dir, f) for f in (-1, 0, 1))
            for k, shows in enumerate(layer.entries):
                got = read_png(tmp_path / clip_dir / layer_dir / png_name(layer_dir, k - 1))
                np.testing.assert_array_equal(got, shows)


def run_on_terminal(kesp_bin, *args):
    """Runs kesp with standard error on a pseudo-terminal; returns (status, what
    the terminal showed)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([kesp_bin, *map(str, args)], stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        shown += data
    os.close(master)
    return proc.wait(timeout=120), shown.decode("utf-8", "replace")


def test_progress_line_only_on_a_terminal(kesp, kesp_bin, tmp_path):
    status, shown = run_on_terminal(kesp_bin, "dump", SAMPLE_PATH, "-C", tmp_path)
    assert status == 0
    total = sum(1 for line in kesp("dump", SAMPLE_PATH, "-C", tmp_path).stdout.splitlines()
                if line.startswith("Writing out"))
    assert f"\rkesp: {total}/{total} frames" in shown and "frames/s" in shown and "left" in shown
    status, shown = run_on_terminal(kesp_bin, "dump", "--quiet", SAMPLE_PATH, "-C", tmp_path)
    assert (status, shown) == (0, "")
    r = kesp("dump", SAMPLE_PATH, "-C", tmp_path)
    # Only the decoders' lines, naming the file, none in the report.
    assert r.stderr and all(line.startswith(f"{SAMPLE_PATH}: current idx: ") for line in r.stderr.splitlines())
    assert "current idx" not in r.stdout
