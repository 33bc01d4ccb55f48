"""The kesp command-line tool, run as a program: help, info, both exports on
the bundled sample and on written projects, and its answers to bad input.

The program is the one named by $KESP, else `kesp` on PATH (pip install .),
else build/cpp/kesp; without any of them every test here fails."""
import os
import shutil
import struct
import subprocess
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
        assert r.stdout.startswith("Usage: kesp") and "dump FILE [--mark] [-C DIR]" in r.stdout
    r = kesp("--version")
    assert r.returncode == 0 and r.stdout.startswith("kesp ")
    for args in ([], ["frobnicate"], ["info"], ["info", "a.kesp", "b.kesp"], ["dump"],
                 ["dump", SAMPLE_PATH, "--marks"], ["dump", SAMPLE_PATH, "-C"]):
        r = kesp(*args)
        assert r.returncode == 2, args
        assert "kesp" in r.stderr and r.stdout == "", args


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
    ("folder.kesp", lambda p: p.mkdir(), "not a regular file"),
    ("p.KESP", lambda p: p.write_bytes(small_project().to_bytes()), "must end in .kesp"),
    ("p", lambda p: p.write_bytes(small_project().to_bytes()), "must end in .kesp"),
    ("empty.kesp", lambda p: p.write_bytes(b""), "cannot read the file"),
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
    assert "could not be decoded" in r.stderr
    assert r.stdout.rstrip().endswith("Writing out dump_Intro/Ink/" + png_name("Ink", 1))
    assert tree(tmp_path / "dump_Intro" / "Ink") == {png_name("Ink", 0)}
