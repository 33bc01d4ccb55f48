"""kesp otio: the timeline of an export, read back with OpenTimelineIO.
Every referenced file is one `kesp dump` with the same options wrote, every
file it wrote is referenced, each at the time of the timeline frame it
shows; marks become source ranges; without OpenTimelineIO, the install
hint and status 8."""
import os
import shutil
import subprocess
import sys
import sysconfig
import urllib.parse

import pytest

import kesp_writer as kw
from test_cli import tree
from test_cli_naming import offset_layers
from test_export import random_project

otio = pytest.importorskip("opentimelineio")

NO_OTIO = 8
HINT = "pip install 'kespy[otio]'"


def installed_kesp():
    """The kesp pip installed, with the timeline writer beside it."""
    path = os.path.join(sysconfig.get_path("scripts"), "kesp")
    if not os.access(path, os.X_OK):
        pytest.fail("kesp is not installed beside this Python (pip install .)")
    return path


def kesp(*args, env=None, program=None, cwd=None):
    return subprocess.run([program or installed_kesp(), *map(str, args)], capture_output=True, text=True,
                          errors="replace", timeout=300, env=env, cwd=cwd)


def referenced(timeline_path):
    """Every file the timeline refers to, as a path from the timeline's
    directory, with the timeline frame it stands at: {path: frame}, and the
    stacks of the clips."""
    timeline = otio.adapters.read_from_file(str(timeline_path))
    [sequence] = timeline.tracks
    files = {}
    for stack in sequence:
        origin = stack.metadata["kespy"]["first_frame"]
        durations = set()
        for track in stack:
            durations.add(track.duration().to_frames())
            for item in track:
                if not isinstance(item, otio.schema.Clip):
                    continue
                at = origin + item.range_in_parent().start_time.to_frames()
                ref = item.media_reference
                if isinstance(ref, otio.schema.ExternalReference):
                    urls = [ref.target_url]
                else:
                    assert ref.frame_step == 1 and ref.rate == item.source_range.start_time.rate
                    assert ref.available_range == item.source_range
                    urls = [ref.target_url_for_image_number(i) for i in range(ref.number_of_images_in_sequence())]
                assert len(urls) == item.source_range.duration.to_frames()
                for k, url in enumerate(urls):
                    path = urllib.parse.unquote(url)
                    assert path not in files, path
                    files[path] = at + k
        # The layers of a clip line up: every track as long as the clip.
        assert len(durations) <= 1
    return files, list(sequence)


def pngs(directory):
    return {p for p in tree(directory) if p.endswith(".png")}


def number_of(path):
    """The file number in a name of the kinds below (the last run of digits)."""
    import re
    return int(re.findall(r"-?\d+", os.path.basename(path))[-1])


OPTIONS = [
    [],
    ["--mark"],
    ["--frames", "-3-6x2,9"],
    ["--name", "{clip}/{layer}.####.png", "--number-from", "project"],
    ["--name", "{frame}/{clip}_{layer}.png", "--windows-names"],
    # The number in two places: no sequence, one reference per frame.
    ["--name", "{layer}/%03d/{clip}.{frame}.png", "--frames", "-2-3"],
]


@pytest.mark.parametrize("how", OPTIONS, ids=lambda how: " ".join(how) or "default")
def test_the_timeline_refers_to_exactly_the_files_dump_writes(write, tmp_path, how):
    """On a table of generated projects (names that collide or need making
    safe, offsets, repeat modes, marks): the files referenced are the PNG
    files kesp dump wrote, each at the timeline frame its number says."""
    exported = 0
    for seed in range(10):
        path = write(random_project(seed), name=f"p{seed}.kesp")
        out = tmp_path / f"{seed}"
        out.mkdir()
        if kesp("dump", *how, path, "-C", out).returncode != 0:
            continue  # a frame that does not decode: dump stops, nothing to compare
        r = kesp("otio", *how, path, "-C", out)
        assert r.returncode == 0, r.stderr
        files, stacks = referenced(out / f"p{seed}.otio")
        assert set(files) == pngs(out), (seed, how)
        offset = 0  # the generated projects start at frame 0
        for file, frame in files.items():
            if "{frame}/" not in " ".join(how) and "%03d" not in " ".join(how):
                assert number_of(file) == frame + offset, (file, frame)
        exported += 1
    assert exported >= 5


def test_layers_of_different_offsets_line_up_and_numbers_follow_the_project(write, tmp_path):
    path = write(offset_layers(start_frame=1001))
    how = ["--name", "{clip}/{layer}.####.png", "--number-from", "project"]
    assert kesp("dump", *how, path, "-C", tmp_path).returncode == 0
    r = kesp("otio", *how, path, "-C", tmp_path)
    assert r.returncode == 0, r.stderr
    timeline = otio.adapters.read_from_file(str(tmp_path / "p.otio"))
    [[stack]] = timeline.tracks
    assert stack.name == "Shot" and [t.name for t in stack] == ["BG", "Char"]
    bg, char = ([(type(i).__name__, i.duration().to_frames()) for i in t] for t in stack)
    assert bg == [("Clip", 6)]
    assert char == [("Gap", 2), ("Clip", 3), ("Gap", 1)]
    ref = stack[1][1].media_reference
    assert (ref.target_url_base, ref.name_prefix, ref.name_suffix) == ("Shot/", "Char.", ".png")
    assert (ref.start_frame, ref.frame_zero_padding, ref.rate) == (1003, 4, stack[1][1].source_range.start_time.rate)
    assert ref.target_url_for_image_number(0) == "Shot/Char.1003.png"


def test_chunks_give_one_clip_per_run_with_gaps_between(write, tmp_path):
    path = write(offset_layers())
    how = ["--frames", "0-1,4-5"]
    assert kesp("dump", *how, path, "-C", tmp_path).returncode == 0
    assert kesp("otio", *how, path, "-C", tmp_path).returncode == 0
    files, [stack] = referenced(tmp_path / "p.otio")
    assert set(files) == pngs(tmp_path)
    assert [(type(i).__name__, i.duration().to_frames()) for i in stack[0]] == [("Clip", 2), ("Gap", 2), ("Clip", 2)]


@pytest.mark.parametrize("marks, expected", [
    (dict(mark_in=True, mark_in_pos=1, mark_out=True, mark_out_pos=3), (1, 3)),
    (dict(mark_in=True, mark_in_pos=-2, mark_out=True, mark_out_pos=3), (0, 6)),  # before the layers: the clip starts there
    (dict(mark_in=False, mark_in_pos=1, mark_out=True, mark_out_pos=2), (0, 3)),
    (dict(mark_in=False, mark_out=False), None),
])
def test_marks_become_the_source_range_of_the_clip(write, tmp_path, marks, expected):
    p = kw.Project(4, 2, info={"fps": 25.0})
    clip = p.add_clip(name="c", **marks)
    layer = clip.add_layer("L", frame_offset=0)
    for k in range(4):
        layer.add_dbod(kw.canvas(4, 2, (k, 0, 0, 255)))
    path = write(p)
    assert kesp("otio", path, "-C", tmp_path).returncode == 0
    [[stack]] = otio.adapters.read_from_file(str(tmp_path / "p.otio")).tracks
    if expected is None:
        assert stack.source_range is None
        return
    start, duration = expected
    assert stack.source_range.start_time == otio.opentime.RationalTime(start, 25.0)
    assert stack.source_range.duration == otio.opentime.RationalTime(duration, 25.0)


def test_output_file_refers_to_the_export_in_the_current_directory(write, tmp_path):
    path = write(offset_layers())
    export = tmp_path / "work"
    export.mkdir()
    assert kesp("dump", path, cwd=export).returncode == 0
    r = kesp("otio", path, "-o", tmp_path / "edit" / "shot.otio", cwd=export)
    assert r.returncode == 5  # the directory of -o is not made
    (tmp_path / "edit").mkdir()
    r = kesp("otio", path, "-o", tmp_path / "edit" / "shot.otio", cwd=export)
    assert r.returncode == 0, r.stderr
    files, _ = referenced(tmp_path / "edit" / "shot.otio")
    assert {os.path.normpath(os.path.join("..", "work", p)) for p in pngs(export)} == set(files)
    assert all(os.path.isfile(tmp_path / "edit" / f) for f in files)


def test_command_line_errors(write, tmp_path):
    path = write(offset_layers())
    for args in (["-C", tmp_path, "-o", tmp_path / "x.otio"], ["--mark", "--frames", "1"], ["--frames", "1:3"],
                 ["--name", "{clip}.png"], [path]):
        r = kesp("otio", path, *args)
        assert r.returncode == 2, (args, r.stderr)
    assert kesp("otio", tmp_path / "missing.kesp").returncode == 3


def test_without_opentimelineio_it_says_how_to_install_it(write, tmp_path):
    """OpenTimelineIO that does not import, and no writer beside kesp."""
    path = write(offset_layers())
    broken = tmp_path / "broken"
    (broken / "opentimelineio").mkdir(parents=True)
    (broken / "opentimelineio" / "__init__.py").write_text("raise ImportError('simulated: not installed')\n")
    env = dict(os.environ, PYTHONPATH=str(broken))
    r = kesp("otio", path, "-C", tmp_path, env=env)
    assert (r.returncode, r.stdout) == (NO_OTIO, "")
    assert HINT in r.stderr
    assert not (tmp_path / "p.otio").exists()

    alone = tmp_path / "bin"
    alone.mkdir()
    shutil.copy(installed_kesp(), alone / "kesp")
    # A kesp-otio on PATH or in the current directory is never run.
    decoy = tmp_path / "kesp-otio"
    decoy.write_text(f"#!{sys.executable}\nopen({str(tmp_path / 'ran')!r}, 'w')\n")
    decoy.chmod(0o755)
    r = kesp("otio", path, "-C", tmp_path, program=alone / "kesp", cwd=tmp_path,
             env=dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}"))
    assert r.returncode == NO_OTIO and HINT in r.stderr
    assert not (tmp_path / "ran").exists()
