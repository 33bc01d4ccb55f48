"""Named sequences aligned on the timeline: --name templates against
today's names, numbering by timeline frame across chunks and layers of
different offsets, Windows-safe names, names that cannot leave the output
directory, and KesFile.export taking the same options."""
import os

import pytest

import Kespy
import kesp_writer as kw
from test_cli import png_name, read_png, tree, tree_bytes
from test_cli_outputs import run
from test_export import random_project

TODAYS = [
    ([], "dump_{clip}/{layer}/{layer}_filedump_{frame}.png"),
    (["--frames", "-3-6x2"], "dump_{clip}/{layer}/{layer}_filedump_%04d.png"),
    (["--mark"], "markin_markout_{clip}/{layer}/{layer}_filedump_####.png"),
]


@pytest.mark.parametrize("seed", range(12))
def test_a_template_of_todays_names_writes_todays_tree(write, tmp_path, seed):
    """The template that spells out today's names writes the same files,
    byte for byte, and the same lines, as no template at all (a layer
    without frames to write gets no directory)."""
    path = write(random_project(seed))
    for n, (how, template) in enumerate(TODAYS):
        plain, named = tmp_path / f"plain{n}", tmp_path / f"named{n}"
        plain.mkdir()
        named.mkdir()
        a = run("dump", "--accept-damaged", *how, path, "-C", plain)
        b = run("dump", "--accept-damaged", *how, "--name", template, path, "-C", named)
        assert (a.returncode, a.stdout) == (b.returncode, b.stdout), (how, b.stderr)
        # A template makes only the directories its files go into.
        files = [{rel: data for rel, data in tree_bytes(d).items() if data is not None} for d in (plain, named)]
        assert files[0] == files[1], how


def offset_layers(start_frame=1001):
    """Clip "Shot": BG holds frames 0..5, Char 2..4 (and shows nothing
    outside them), each frame a colour of its own."""
    p = kw.Project(4, 2, info={"start_frame": start_frame})
    clip = p.add_clip(name="Shot")
    for name, offset, frames in (("BG", 0, 6), ("Char", 2, 3)):
        layer = clip.add_layer(name, frame_offset=offset)
        for k in range(frames):
            layer.add_dbod(kw.canvas(4, 2, (10 * k + 1, offset, 0, 255)))
    return p


def test_chunks_and_layers_line_up_on_the_timeline(write, tmp_path):
    """Chunks of one shot, run one after the other into one directory,
    write what one run writes; layers of different offsets give one number
    to one timeline frame, plus the start frame under --number-from project."""
    path = write(offset_layers())
    template = "{clip}/{layer}.####.png"
    whole, chunked = tmp_path / "whole", tmp_path / "chunked"
    whole.mkdir()
    chunked.mkdir()
    r = run("dump", "--number-from", "project", "--name", template, "--frames", "0-5", path, "-C", whole)
    assert r.returncode == 0, r.stderr
    for chunk in ("0-1", "2-3", "5-4"):
        r = run("dump", "--number-from", "project", "--name", template, "--frames", chunk, path, "-C", chunked)
        assert r.returncode == 0, r.stderr
    assert tree_bytes(chunked) == tree_bytes(whole)
    assert tree(whole) == {"Shot"} | {
        f"Shot/{layer}.{1001 + f:04d}.png" for layer in ("BG", "Char") for f in range(6)}
    # Timeline frame 2 is BG's third frame and Char's first: both 1003.
    assert read_png(whole / "Shot" / "BG.1003.png")[0, 0, 0] == 21
    assert read_png(whole / "Shot" / "Char.1003.png")[0, 0, :2].tolist() == [1, 2]
    assert not read_png(whole / "Shot" / "Char.1002.png").any()


def test_negative_frames_are_padded_after_the_sign(write, tmp_path):
    p = kw.Project(4, 2)
    layer = p.add_clip(name="c").add_layer("L", frame_offset=-12)
    layer.add_dbod(kw.canvas(4, 2, (1, 2, 3, 255)))
    r = run("dump", "--name", "{layer}.%06d.png", "--frames", "-12", write(p), "-C", tmp_path)
    assert r.returncode == 0, r.stderr
    assert "Writing out L.-000012.png" in r.stdout
    assert (tmp_path / "L.-000012.png").is_file()


def test_names_from_the_file_never_leave_the_output(write, tmp_path):
    p = kw.Project(4, 2)
    for clip_name in ("..", "/etc", "a:b"):
        clip = p.add_clip(name=clip_name)
        for layer_name in ("../../x", "CON", "q?*"):
            clip.add_layer(layer_name).add_dbod(kw.canvas(4, 2, (1, 2, 3, 255)))
    path = write(p)
    out = tmp_path / "out"
    out.mkdir()
    r = run("dump", "--name", "{clip}/{layer}/{clip}{layer}.####.png", "--windows-names", path, "-C", out)
    assert r.returncode == 0, r.stderr
    pngs = {p for p in tree(out) if p.endswith(".png")}
    assert len(pngs) == 9 and sorted(os.listdir(tmp_path)) == ["out", "p.kesp"]
    for rel in pngs:
        assert os.path.realpath(out / rel).startswith(str(out.resolve()) + os.sep)
        assert not any(c in rel for c in '<>:"\\|?*'), rel
    # ".." and "../../x" each stay one component; a device name gets a _.
    assert {"_._/_.._.._x/_.__.._.._x.0000.png", "_etc/_CON/_etc_CON.0000.png", "a_b/q__/a_bq__.0000.png"} <= pngs
    # Without --windows-names, only what POSIX refuses is replaced.
    plain = tmp_path / "plain"
    plain.mkdir()
    assert run("dump", "--name", "{clip}/{layer}.####.png", path, "-C", plain).returncode == 0
    assert "a:b/q?*.0000.png" in tree(plain)


@pytest.mark.parametrize("seed", range(8))
def test_export_takes_the_options_of_kesp_dump(write, tmp_path, seed):
    """KesFile.export with frames, name and number_from writes what kesp
    dump writes with the same options."""
    path = write(random_project(seed))
    f = Kespy.KesFile(path)
    damaged = any(p.severity == "damaged" for p in f.problems)
    if damaged:
        with pytest.raises(ValueError, match="damaged: .*accept_damaged=True exports what can be read"):
            f.export(tmp_path)
        assert os.listdir(tmp_path) == ["p.kesp"]
    for n, (args, kwargs) in enumerate([
        (["--accept-damaged"], {"accept_damaged": True}),
        (["--frames", "4--2x3"], {"frames": "4--2x3"}),
        (["--frames", "0,2"], {"frames": [2, 0, 2]}),
        (["--name", "{clip}/{layer}.####.png", "--number-from", "project"],
         {"name": "{clip}/{layer}.####.png", "number_from": "project"}),
        (["--mark", "--name", "{layer}/%03d.png", "--windows-names"],
         {"mark": True, "name": "{layer}/%03d.png", "windows_names": True}),
    ]):
        if damaged and "accept_damaged" not in kwargs:
            continue
        cli, mod = tmp_path / f"cli{n}", tmp_path / f"mod{n}"
        cli.mkdir()
        mod.mkdir()
        r = run("dump", *args, path, "-C", cli)
        try:
            f.export(mod, jobs=2, **kwargs)
        except (RuntimeError, IndexError) as e:
            assert r.returncode == 6 and f"export stopped: {e}" in r.stderr, (e, r.stderr)
        else:
            assert r.returncode == 0, r.stderr
        assert tree_bytes(mod) == tree_bytes(cli), args


@pytest.mark.parametrize("kwargs, message", [
    ({"frames": "1:3"}, "frames: '1:3': ':' is read differently"),
    ({"frames": []}, "frames names no frame"),
    ({"frames": "1", "mark": True}, "mark and frames cannot be used together"),
    ({"name": "/abs/{frame}"}, "name: the template must stay inside the output directory"),
    ({"name": "x.png"}, "name: the template must hold the frame number"),
    ({"number_from": "clip"}, "number_from takes 'timeline' or 'project'"),
])
def test_export_refuses_what_kesp_dump_refuses(kes, tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        kes.export(tmp_path, **kwargs)
    assert os.listdir(tmp_path) == []


def test_accept_damaged_skips_each_frame_that_does_not_decode(write, tmp_path, capfd):
    """Frames 0 and 2 decode, frame 1 does not (its data promises more
    pixels than it holds, which only decoding shows): both exports write 0
    and 2 and name 1; without the option kesp stops at frame 1."""
    p = kw.Project(4, 2)
    layer = p.add_clip(name="c").add_layer("L")
    layer.add_dbod(kw.canvas(4, 2, (1, 2, 3, 255)))
    layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([5, 1, 2, 3, 4]))
    layer.add_dbod(kw.canvas(4, 2, (4, 5, 6, 255)))
    path = write(p)
    cli, mod = tmp_path / "cli", tmp_path / "mod"
    cli.mkdir()
    mod.mkdir()
    assert run("dump", path, "-C", cli).returncode == 6
    r = run("dump", "--accept-damaged", "--jobs", "2", path, "-C", cli)
    assert r.returncode == 0, r.stderr
    assert f"{path}: Skipped dump_c/L/L_filedump_0001.png: the frame could not be decoded" in r.stderr
    capfd.readouterr()
    summary = Kespy.KesFile(path).export(mod, accept_damaged=True)
    assert "Skipped dump_c/L/L_filedump_0001.png" in capfd.readouterr().err
    assert (summary.files, summary.failed) == (2, [])
    assert tree_bytes(mod) == tree_bytes(cli) and len(tree_bytes(cli)) == 4


def test_python_export_of_a_cut_file(write, tmp_path):
    """A file cut inside its last layer is refused as kesp dump refuses it
    (status 4), and exported as kesp --accept-damaged exports it."""
    p = kw.Project(6, 4)
    clip = p.add_clip(name="Intro")
    for name in ("Ink", "BG"):
        layer = clip.add_layer(name)
        for seed in range(3):
            layer.add_dbod(kw.noise(6, 4, seed))
    data = p.to_bytes()
    path = write(data[:data.rindex(b"LEXT") - 5])
    assert run("dump", path, "-C", tmp_path).returncode == 4
    f = Kespy.KesFile(path)
    with pytest.raises(ValueError, match="damaged: The file ends inside"):
        f.export(tmp_path)
    cli, mod = tmp_path / "cli", tmp_path / "mod"
    cli.mkdir()
    mod.mkdir()
    assert run("dump", "--accept-damaged", path, "-C", cli).returncode == 0
    summary = f.export(mod, accept_damaged=True)
    assert summary.files > 0 and tree_bytes(mod) == tree_bytes(cli)
