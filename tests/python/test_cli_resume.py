"""Chunks that resume: a dump ended by SIGTERM and run again with
--skip-existing equals a clean run and leaves the files written before the
signal untouched; the manifest checks pixels, not PNG bytes; chunks of
several files write into one output one after the other and at once; a file
given twice is exported once."""
import csv
import os
import signal
import subprocess
import time
import zlib

import numpy as np

import Kespy
import kesp_writer as kw
from conftest import SAMPLE_PATH
from test_cli import find_kesp, png_name, read_png, tree_bytes
from test_cli_outputs import index_rows, run
from test_export import long_project

MANIFEST = ".kesp-manifest"


def without_manifests(tree):
    return {rel: data for rel, data in tree.items() if os.path.basename(rel) != MANIFEST}


def stamps(out):
    return {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.rglob("*.png")}


def write_png(path, rgba, level):
    """The same pixels through another encoder: zlib at `level`, Up filter."""
    h, w, _ = rgba.shape
    rows = b"".join(b"\x02" + bytes((rgba[y].astype(int) - (rgba[y - 1] if y else 0)).astype(np.uint8).tobytes())
                    for y in range(h))

    def chunk(kind, data):
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
    ihdr = w.to_bytes(4, "big") + h.to_bytes(4, "big") + bytes([8, 6, 0, 0, 0])
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, level))
                     + chunk(b"IEND", b""))


def test_resume_after_sigterm_equals_a_clean_run(write, tmp_path):
    path = write(long_project(400))
    clean, resumed = tmp_path / "clean", tmp_path / "resumed"
    clean.mkdir()
    resumed.mkdir()
    assert run("dump", "--quiet", path, "-C", clean).returncode == 0
    proc = subprocess.Popen([find_kesp(), "dump", "--skip-existing", "--quiet", "--jobs", "1", path, "-C", resumed],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    layer_dir = resumed / "dump_C" / "L"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and len(list(layer_dir.glob("*.png"))) < 20:
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == -signal.SIGTERM
    before = stamps(resumed)
    assert 20 <= len(before) < 400

    r = run("dump", "--skip-existing", path, "-C", resumed)
    assert r.returncode == 0, r.stderr
    assert f"Kept {len(before)} files of an earlier export\n" in r.stdout
    assert r.stdout.count("Writing out ") == 400 - len(before)
    assert {p: s for p, s in stamps(resumed).items() if p in before} == before
    assert without_manifests(tree_bytes(resumed)) == tree_bytes(clean)


def test_files_in_place_are_not_decoded_again(write, tmp_path):
    """Frame 1's data is damaged: decoding it says so, each time it is
    decoded. A run that finds every file in place says nothing of it."""
    p = kw.Project(6, 4)
    layer = p.add_clip(name="c").add_layer("L")
    for k in range(3):
        layer.add_dbod(kw.noise(6, 4, k))
    data = bytearray(p.to_bytes())
    data[[i for i in range(len(data)) if data[i:i + 4] == b"DBOD"][2] + 40] ^= 0xFF
    path = write(bytes(data))
    for _ in range(2):
        r = run("dump", path, "-C", tmp_path)
        assert r.returncode == 0 and "Decompression error" in r.stderr
    r = run("dump", "--skip-existing", path, "-C", tmp_path)
    assert "Decompression error" in r.stderr and r.stdout.count("Writing out") == 3
    r = run("dump", "--skip-existing", path, "-C", tmp_path)
    assert r.returncode == 0 and r.stderr == "" and "Writing out" not in r.stdout
    assert "Kept 3 files of an earlier export" in r.stdout


def test_the_manifest_checks_pixels_not_bytes(tmp_path):
    """A file re-encoded with the same pixels is kept; a file of other
    pixels, a cut file and a missing one are written again."""
    out = tmp_path / "out"
    out.mkdir()
    r = run("dump", "--skip-existing", SAMPLE_PATH, "-C", out)
    assert r.returncode == 0
    written = tree_bytes(out)
    r = run("dump", "--skip-existing", SAMPLE_PATH, "-C", out)
    assert r.returncode == 0 and "Writing out" not in r.stdout
    layer = max((out / "dump_Intro").iterdir(), key=lambda d: len(list(d.glob("*.png"))))
    files = sorted(layer.glob("*.png"))
    same, other, cut, gone = files[:4]
    write_png(same, read_png(same), level=9)
    assert same.read_bytes() != written[str(same.relative_to(out))]
    write_png(other, read_png(other) ^ 1, level=1)
    cut.write_bytes(cut.read_bytes()[:-20])
    gone.unlink()
    r = run("dump", "--skip-existing", SAMPLE_PATH, "-C", out)
    assert r.returncode == 0, r.stderr
    rewritten = {line.split("/")[-1] for line in r.stdout.splitlines() if line.startswith("Writing out ")}
    assert rewritten == {other.name, cut.name, gone.name}
    assert without_manifests(tree_bytes(out)) == {**without_manifests(written),
                                                  str(same.relative_to(out)): same.read_bytes()}


def chunk_projects(tmp_path):
    paths = []
    for n, name in enumerate(("a", "b")):
        p = kw.Project(5, 3)
        layer = p.add_clip(name="c").add_layer("L", frame_offset=n)
        for k in range(5):
            layer.add_dbod(kw.noise(5, 3, 10 * n + k))
        paths.append(tmp_path / f"{name}.kesp")
        p.write(paths[-1])
    return paths


def test_chunks_of_several_files_share_one_output(tmp_path):
    paths = chunk_projects(tmp_path)
    whole, serial, parallel = tmp_path / "whole", tmp_path / "serial", tmp_path / "parallel"
    for d in (whole, serial, parallel):
        d.mkdir()
    assert run("dump", "--frames", "0-5", *paths, "-C", whole).returncode == 0
    for chunk in ("0-2", "3-5"):
        r = run("dump", "--frames", chunk, *paths, "-C", serial)
        assert r.returncode == 0, r.stderr
    procs = [subprocess.Popen([find_kesp(), "dump", "--skip-existing", "--frames", chunk, *map(str, paths), "-C",
                               str(parallel)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for chunk in ("0-1", "2-3", "4-5", "1-4")]
    for proc in procs:
        assert proc.wait(timeout=120) == 0, proc.stderr.read()
    for out in (serial, parallel):
        assert without_manifests(tree_bytes(out)) == tree_bytes(whole)
        assert index_rows(out) == {str(paths[0]): ("a", 0), str(paths[1]): ("b", 0)}
    # Every file written is listed once or more, each line whole.
    for name in ("a", "b"):
        with open(parallel / name / MANIFEST, newline="") as fh:
            listed = {row[0] for row in csv.reader(fh)}
        assert listed == {os.path.join("dump_c", "L", png_name("L", f)) for f in range(6)}


def test_a_file_given_twice_is_exported_once(tmp_path):
    paths = chunk_projects(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    r = run("dump", paths[0], paths[1], str(paths[0]).replace("/a.kesp", "/./a.kesp"), tmp_path, "-C", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count(" -> ") == 2 and sorted(os.listdir(out)) == ["a", "b", "index.csv"]
    assert index_rows(out) == {str(paths[0]): ("a", 0), str(paths[1]): ("b", 0)}


def test_python_export_resumes_as_kesp_does(tmp_path):
    cli, mod = tmp_path / "cli", tmp_path / "mod"
    cli.mkdir()
    mod.mkdir()
    assert run("dump", "--skip-existing", "--frames", "0-6", SAMPLE_PATH, "-C", cli).returncode == 0
    with Kespy.KesFile(SAMPLE_PATH) as f:
        first = f.export(mod, skip_existing=True, frames="0-6")
        again = f.export(mod, skip_existing=True, frames="0-6")
        more = f.export(mod, skip_existing=True, frames="0-7")
    assert first.files > 0 and again.files == 0 and more.files == first.files // 7
    assert run("dump", "--skip-existing", "--frames", "0-7", SAMPLE_PATH, "-C", cli).returncode == 0
    assert tree_bytes(mod) == tree_bytes(cli)
