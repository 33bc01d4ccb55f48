"""kesp's outputs can be traced back and re-runs never mix projects: the
"FILE -> DIR" lines and DIR/index.csv of several files, refusing or
replacing a directory that holds an earlier export, lines that name their
file, --quiet, and --number-from project."""
import csv
import os
import subprocess

import pytest

import kesp_writer as kw
from test_cli import find_kesp


def run(*args, cwd=None):
    return subprocess.run([find_kesp(), *map(str, args)], capture_output=True, text=True, errors="replace",
                          timeout=300, cwd=cwd)


def project(shade, frames=2, start_frame=0, offset=0, undecodable=False):
    """One clip "c" of one layer "L"; with `undecodable`, one more frame
    whose stream promises 6 pixels and holds 1."""
    p = kw.Project(4, 2, info={"start_frame": start_frame})
    clip = p.add_clip(name="c", mark_in=True, mark_in_pos=offset - 1, mark_out=True, mark_out_pos=offset + 1)
    layer = clip.add_layer("L", frame_offset=offset)
    for k in range(frames):
        layer.add_dbod(kw.canvas(4, 2, (shade, k, 0, 255)))
    if undecodable:
        layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([5, 1, 2, 3, 4]))
    return p


def index_rows(out):
    with open(out / "index.csv", newline="") as fh:
        reader = csv.reader(fh)
        assert next(reader) == ["file", "output", "status"]
        return {row[0]: (row[1], int(row[2])) for row in reader}


def pngs(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*.png"))


def test_several_files_are_traced_and_never_mixed(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first, second = tmp_path / "a" / "scene.kesp", tmp_path / "b" / "scene.kesp"
    project(1, frames=3).write(first)
    project(2, frames=1).write(second)
    out = tmp_path / "out"
    out.mkdir()

    r = run("dump", first, second, "-C", out)
    assert r.returncode == 0, r.stderr
    assert f"{first} -> {out / 'scene'}\n" in r.stdout and f"{second} -> {out / 'scene_2'}\n" in r.stdout
    assert index_rows(out) == {str(first): ("scene", 0), str(second): ("scene_2", 0)}
    assert len(pngs(out / "scene")) == 3 and len(pngs(out / "scene_2")) == 1

    # Again into the same DIR: an earlier export is refused, file by file.
    r = run("dump", first, second, "-C", out)
    assert r.returncode == 5
    assert f"{out / 'scene'} is not empty" in r.stderr and "--overwrite" in r.stderr
    assert index_rows(out) == {str(first): ("scene", 5), str(second): ("scene_2", 5)}

    # With --overwrite, a subset: the second file keeps its directory, which
    # then holds its new frames only; the first file's row stays.
    project(3, frames=2).write(second)
    (out / "scene_2" / "dump_c" / "L" / "stale.png").write_bytes(b"old")
    new_file = tmp_path / "b" / "other.kesp"
    project(4).write(new_file)
    r = run("dump", "--overwrite", second, new_file, "-C", out)
    assert r.returncode == 0, r.stderr
    assert index_rows(out) == {str(first): ("scene", 5), str(second): ("scene_2", 0),
                               str(new_file): ("other", 0)}
    assert pngs(out / "scene_2") == ["dump_c/L/L_filedump_0000.png", "dump_c/L/L_filedump_0001.png"]
    assert len(pngs(out / "scene")) == 3
    assert sorted(os.listdir(out)) == ["index.csv", "other", "scene", "scene_2"]


def test_a_single_file_still_reuses_its_directory(tmp_path):
    path = tmp_path / "p.kesp"
    project(1).write(path)
    for _ in range(2):
        r = run("dump", path, "-C", tmp_path)
        assert r.returncode == 0, r.stderr
    assert not (tmp_path / "index.csv").exists() and "->" not in r.stdout


def test_lines_name_their_file_and_quiet_keeps_errors(tmp_path):
    good, bad = tmp_path / "good.kesp", tmp_path / "bad.kesp"
    project(1).write(good)
    project(2, undecodable=True).write(bad)
    out = tmp_path / "out"
    out.mkdir()
    r = run("dump", "--jobs", "2", good, bad, "-C", out)
    assert r.returncode == 6
    decoder = [line for line in r.stderr.splitlines() if not line.startswith("kesp: ")]
    assert decoder and all(line.startswith(f"{bad}: ") for line in decoder)
    assert f"kesp: {bad}: export stopped" in r.stderr      # kesp's own lines keep their form

    for command in (["info"], ["info", "--json"], ["dump", "--overwrite", "-C", out]):
        r = run(*command, "--quiet", good, bad)
        quiet_out = "" if command[1:2] != ["--json"] else r.stdout
        assert r.stdout == quiet_out
        lines = r.stderr.splitlines()
        assert lines[-1].startswith("kesp: 2 files,")
        assert all(line.startswith(("kesp: ", f"{bad}: ")) for line in lines), lines
    r = run("info", "--quiet", good)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


@pytest.mark.parametrize("extra, timeline, numbered", [
    # The timeline frame plus the start frame.
    ([], ["-0002", "-0001", "0000"], ["0999", "1000", "1001"]),
    (["--mark"], ["-0003", "-0002", "-0001"], ["0998", "0999", "1000"]),
])
def test_number_from_project(tmp_path, extra, timeline, numbered):
    path = tmp_path / "p.kesp"
    project(1, frames=3, start_frame=1001, offset=-2).write(path)
    prefix = "markin_markout" if extra else "dump"
    for how, expected in (([], timeline), (["--number-from", "timeline"], timeline),
                          (["--number-from", "project"], numbered), (["--number-from=project"], numbered)):
        out = tmp_path / ("out" + "".join(how))
        out.mkdir()
        r = run("dump", *extra, *how, path, "-C", out)
        assert r.returncode == 0, r.stderr
        assert pngs(out) == sorted(f"{prefix}_c/L/L_filedump_{n}.png" for n in expected)
    r = run("dump", "--number-from", "frame", path)
    assert r.returncode == 2 and "--number-from takes" in r.stderr
