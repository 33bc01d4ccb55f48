"""examples/farm_extract.py on a LocalCluster of its own with two worker
processes (generated projects, two of them damaged, checked through the
manifest, the metadata files and the pixels of every PNG file written), and
on the scheduler of a cluster already running."""
import csv
import json
import os
import subprocess
import sys

import numpy as np

import kesp_writer as kw
from conftest import ROOT
from test_cli import find_kesp, png_name, read_png, tree_bytes

EXAMPLE = os.path.join(ROOT, "examples", "farm_extract.py")
COLUMNS = ["file", "output", "clips", "layers", "frames", "png_files", "bytes", "seconds", "problems",
           "error"]


def two_layer_project():
    p = kw.Project(6, 4)
    clip = p.add_clip(name="Intro")
    ink = clip.add_layer("Ink", frame_offset=-1)
    for seed in range(3):
        ink.add_dbod(kw.noise(6, 4, seed))
    bg = clip.add_layer("BG", frame_offset=2)
    bg.add_sraw(kw.noise(6, 4, 9), block_size=4)
    bg.add_repeat(window=0)
    return p


def two_clip_project():
    p = kw.Project(5, 3)
    for seed, name in enumerate(("One", "Two")):
        p.add_clip(name=name).add_layer("L").add_dbod(kw.noise(5, 3, seed + 20))
    return p


def unreadable_header_project():
    p = kw.Project(4, 2)
    p.add_clip(records=["Name", "x", "MarkInPosition", "1.5"]).add_layer("l")
    return p


def undecodable_frame_project():
    p = kw.Project(4, 2)
    layer = p.add_clip(name="c").add_layer("l")
    layer.add_dbod(kw.noise(4, 2, 5))
    layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([5, 1, 2, 3, 4]))  # 6 pixels promised, 1 held
    return p


def cut_project():
    """A sound project cut inside its last layer: damaged."""
    data = two_layer_project().to_bytes()
    return data[:data.rindex(b"LEXT") - 5]


def run_farm(out, *args):
    return subprocess.run([sys.executable, EXAMPLE, "--out", out, "--workers", "2", "--kesp", find_kesp(),
                           *args], capture_output=True, text=True, timeout=300)


def manifest(out):
    with open(out / "manifest.csv", newline="") as fh:
        reader = csv.DictReader(fh)
        assert reader.fieldnames == COLUMNS
        return {row["file"]: row for row in reader}


def check_frames(project_dir, project):
    for clip in project.clips:
        for layer in clip.layers:
            for k, shows in enumerate(layer.entries):
                png = project_dir / f"dump_{clip.name}" / layer.name_ascii / png_name(
                    layer.name_ascii, layer.frame_offset + k)
                np.testing.assert_array_equal(read_png(png), shows, err_msg=str(png))


def test_farm_extract_on_a_local_cluster(tmp_path):
    inputs = tmp_path / "in"
    (inputs / "x").mkdir(parents=True)
    (inputs / "y").mkdir()
    good = {"x/shot.kesp": two_layer_project(), "y/shot.kesp": two_clip_project()}
    for rel, project in good.items():
        project.write(inputs / rel)
    unreadable_header_project().write(inputs / "y" / "header.kesp")
    undecodable_frame_project().write(inputs / "frames.kesp")

    out = tmp_path / "out"
    # One file named, one directory searched (sorted: header, shot), one more file.
    args = [inputs / "x" / "shot.kesp", inputs / "y", inputs / "frames.kesp"]
    r = subprocess.run([sys.executable, EXAMPLE, "--out", out, "--workers", "2", "--kesp", find_kesp(),
                        *args], capture_output=True, text=True, timeout=300)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "4 files, 2 failed" in r.stdout

    with open(out / "manifest.csv", newline="") as fh:
        reader = csv.DictReader(fh)
        assert reader.fieldnames == COLUMNS
        rows = list(reader)
    assert [row["file"] for row in rows] == [
        str(inputs / rel) for rel in ("x/shot.kesp", "y/header.kesp", "y/shot.kesp", "frames.kesp")]
    by_name = dict(zip(["shot", "header", "shot-2", "frames"], rows))
    # A file that failed gets no directory: a failed task writes nothing.
    assert sorted(os.listdir(out)) == ["manifest.csv", "shot", "shot-2"]

    for name, project in (("shot", good["x/shot.kesp"]), ("shot-2", good["y/shot.kesp"])):
        row = by_name[name]
        layers = [layer for clip in project.clips for layer in clip.layers]
        frames = sum(len(layer.entries) for layer in layers)
        pngs = list((out / name).rglob("*.png"))
        assert row["error"] == "" and row["problems"] == "" and float(row["seconds"]) >= 0
        assert row["output"] == str(out / name)
        assert [int(row[c]) for c in ("clips", "layers", "frames", "png_files", "bytes")] == [
            len(project.clips), len(layers), frames, frames, sum(p.stat().st_size for p in pngs)]
        with open(out / name / "info.json") as fh:
            meta = json.load(fh)
        assert [clip["name"] for clip in meta["clips"]] == [clip.name for clip in project.clips]
        check_frames(out / name, project)

    # No metadata: nothing counted, nothing written.
    header = by_name["header"]
    assert "kesp info exited 4" in header["error"]
    assert [header[c] for c in ("clips", "layers", "frames", "png_files", "bytes")] == ["", "", "", "0", "0"]
    # Metadata read, the export stopped at the frame it could not decode.
    frames = by_name["frames"]
    assert frames["error"] == "export stopped: clip 'c', layer 'l', frame 1: the frame could not be decoded"
    assert [int(frames[c]) for c in ("clips", "layers", "frames", "png_files")] == [1, 1, 2, 0]


def test_rerun_keeps_rows_and_never_mixes_frames(tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    a, b = inputs / "a.kesp", inputs / "b.kesp"
    two_clip_project().write(a)
    two_clip_project().write(b)
    out = tmp_path / "out"
    assert run_farm(out, a, b).returncode == 0
    stale = out / "a" / "dump_One" / "L" / "stale.png"
    stale.write_bytes(b"from an earlier run")

    # A subset again, now with another project under a's name: a keeps its
    # directory, which holds only the new frames; b's row stays.
    two_layer_project().write(a)
    assert run_farm(out, a).returncode == 0
    rows = manifest(out)
    assert list(rows) == [str(a), str(b)]
    assert rows[str(a)]["output"] == str(out / "a") and rows[str(b)]["output"] == str(out / "b")
    assert not stale.exists() and not (out / "a" / "dump_One").exists()
    check_frames(out / "a", two_layer_project())
    check_frames(out / "b", two_clip_project())
    assert sorted(os.listdir(out)) == ["a", "b", "manifest.csv"]

    # A file that became damaged fails with its problems named, unless
    # accepted, and its directory keeps the last good export.
    a.write_bytes(cut_project())
    r = run_farm(out, a)
    assert r.returncode == 1
    row = manifest(out)[str(a)]
    assert row["error"].startswith("damaged: ") and "damaged truncated: The file ends inside" in row["problems"]
    assert row["error"].endswith("(the directory keeps the export of an earlier run)")
    check_frames(out / "a", two_layer_project())
    assert int(row["png_files"]) == len(list((out / "a").rglob("*.png"))) == 5
    assert sorted(os.listdir(out)) == ["a", "b", "manifest.csv"]
    r = run_farm(out, "--accept-damaged", a)
    assert r.returncode == 0, r.stdout + r.stderr
    row = manifest(out)[str(a)]
    assert row["error"] == "" and "damaged truncated" in row["problems"] and int(row["png_files"]) > 0


def test_rerun_over_names_ending_in_new_and_old(tmp_path):
    """Projects named like scratch directories, and one given twice: each
    keeps its own frames, run after run, and is exported once."""
    inputs = tmp_path / "in"
    inputs.mkdir()
    projects = {"a": two_layer_project(), "a.new": two_clip_project(), "a.old": undecodable_frame_project(),
                "_.hidden": two_clip_project()}
    for name, project in projects.items():
        project.write(inputs / f"{name.lstrip('_')}.kesp")
    out = tmp_path / "out"
    for _ in range(3):
        r = run_farm(out, "--accept-damaged", inputs, inputs / "a.kesp")
        assert r.returncode == 0, r.stdout + r.stderr
        rows = manifest(out)
        assert len(rows) == 4 and all(row["error"] == "" for row in rows.values()), rows
        assert sorted(os.listdir(out)) == ["_.hidden", "a", "a.new", "a.old", "manifest.csv"]
        for name in ("a", "a.new", "_.hidden"):
            check_frames(out / name, projects[name])
            assert int(rows[str(inputs / f"{name.lstrip('_')}.kesp")]["png_files"]) > 0
        # The frame that does not decode is skipped, the other written.
        assert [p.name for p in (out / "a.old").rglob("*.png")] == ["l_filedump_0000.png"]


def test_farm_takes_the_options_of_kesp_dump(tmp_path):
    path = tmp_path / "shot.kesp"
    two_layer_project().write(path)
    options = ["--frames", "3-0", "--name", "{clip}/{layer}.####.png", "--number-from", "project",
               "--windows-names", "--memory-limit", "64M"]
    r = run_farm(tmp_path / "out", *options, path)
    assert r.returncode == 0, r.stdout + r.stderr
    dumped = tmp_path / "dumped"
    dumped.mkdir()
    d = subprocess.run([find_kesp(), "dump", *options, path, "-C", dumped], capture_output=True, text=True)
    assert d.returncode == 0, d.stderr
    farm = tree_bytes(tmp_path / "out" / "shot")
    assert farm.pop("info.json") is not None and farm == tree_bytes(dumped)
    assert "Intro/BG.0003.png" in farm
    r = run_farm(tmp_path / "out", "--memory-limit", "lots", path)
    assert r.returncode == 2 and "'lots' is not a size" in r.stderr


def test_farm_without_dask_names_the_extra(tmp_path):
    script = ("import runpy, sys; sys.modules['dask'] = sys.modules['dask.distributed'] = None; "
              f"sys.argv = ['kesp-farm', '--out', {str(tmp_path)!r}, 'x.kesp']; "
              f"sys.exit(runpy.run_path({EXAMPLE!r}, run_name='kesp_farm')['main']())")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "pip install 'kespy[farm]'" in r.stderr and "Traceback" not in r.stderr


def test_farm_extract_on_a_running_scheduler(tmp_path):
    from dask.distributed import LocalCluster

    project = two_clip_project()
    project.write(tmp_path / "p.kesp")
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        r = subprocess.run([sys.executable, EXAMPLE, "--out", tmp_path / "out", "--scheduler",
                            cluster.scheduler_address, "--kesp", find_kesp(), tmp_path / "p.kesp"],
                           capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(tmp_path / "out" / "manifest.csv", newline="") as fh:
        (row,) = csv.DictReader(fh)
    assert (row["file"], row["png_files"], row["error"]) == (str(tmp_path / "p.kesp"), "2", "")
    check_frames(tmp_path / "out" / "p", project)


def test_farm_resumes_with_skip_existing(tmp_path):
    """A second --skip-existing run leaves every file of the first alone;
    a file removed in between is written again."""
    path = tmp_path / "shot.kesp"
    two_layer_project().write(path)
    out = tmp_path / "out"
    assert run_farm(out, "--skip-existing", path).returncode == 0
    pngs = sorted((out / "shot").rglob("*.png"))
    stamps = {p: p.stat().st_mtime_ns for p in pngs}
    pngs[0].unlink()
    r = run_farm(out, "--skip-existing", path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert {p: p.stat().st_mtime_ns for p in pngs[1:]} == {p: stamps[p] for p in pngs[1:]}
    assert pngs[0].is_file()
    check_frames(out / "shot", two_layer_project())
    assert manifest(out)[str(path)]["png_files"] == str(len(pngs))
