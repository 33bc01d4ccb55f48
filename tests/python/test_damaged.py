"""Damaged and truncated project files: every failure is a Python exception."""

import faulthandler

import numpy as np
import pytest

import Kespy
from kesp_writer import Project, canvas, noise


def small(**project_kw):
    p = Project(4, 2, **project_kw)
    p.add_clip(name="c").add_layer("l").add_dbod(canvas(4, 2, (1, 2, 3, 4)))
    return p


@pytest.mark.parametrize("trailing", [b"", b"\0", b"abc"])
def test_up_to_three_trailing_bytes_end_the_file(write, trailing):
    f = Kespy.KesFile(write(small(trailing=trailing)))
    assert len(f.clips) == 1 and len(f[0].layers) == 1


def broken_clip(p):
    p.add_clip(records=["Name", "x", "MarkInPosition", "1.5"]).add_layer("l")
    return p


@pytest.mark.parametrize("build", [
    lambda: small(info={"fps": "25"}),                   # a real without a point
    lambda: small(info={"width": "4.0"}),                # an integer with one
    lambda: small(info={"author": "x", "drawings": "1e3"}),
    lambda: small(info_records=["Width", "4", "Height", " 2"]),
    lambda: small(shot_drawings="12.0"),
    lambda: small(thumb=("x", 1, 1)),
    lambda: broken_clip(small()),
    lambda: small(info={"info": "bad \udc00 text"}),     # a lone trail surrogate
], ids=["fps", "width", "drawings", "space", "shot", "thumb", "clip", "utf16"])
def test_bad_header_values_fail_the_open(write, build):
    with pytest.raises(RuntimeError):
        Kespy.KesFile(write(build()))


def test_layer_name_without_terminator(write):
    p = Project(4, 2)
    p.add_clip(name="c").add_layer("l", lnam_payload=b"").add_dbod(canvas(4, 2))
    with pytest.raises(ValueError):
        Kespy.KesFile(write(p))


def test_frames_that_fail_to_decode_read_as_none(write):
    p = Project(4, 2)
    layer = p.add_clip(name="c").add_layer("l")
    good = noise(4, 2, 5)
    layer.add_dbod(good)
    # A literal run promising more pixels than the stream holds.
    layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([3, 1, 2, 3, 4]))
    layer.add_repeat(window=0)                           # repeats the failed frame
    sraw = (b"SRAWhead" + (4).to_bytes(4, "big") + bytes(8)
            + (9).to_bytes(4, "big") + bytes([7]) + bytes(8))
    layer.add_image_chunk(b"SRAW", sraw)
    f = Kespy.KesFile(write(p))
    kl = f[0][0].cache_layer()
    assert np.array_equal(kl.get_frame(0), good)
    assert [kl.get_frame(n) for n in (1, 2, 3)] == [None, None, None]


def test_reference_before_the_first_frame(write):
    p = Project(4, 4)
    layer = p.add_clip(name="c").add_layer("l")
    first = noise(4, 4, 6)
    layer.add_dbod(first)
    layer.add_sraw(noise(4, 4, 7), block_size=4, refs={0: (2, 0)}, check=False)
    f = Kespy.KesFile(write(p))
    kl = f[0][0]
    with pytest.raises(IndexError):
        kl.cache_layer()
    assert np.array_equal(kl.get_frame(0), first)       # decoded before the error


# What a damaged file may raise: refusing to open it (a damaged number, a
# layer name without its end), and once open, a layer that cannot be decoded
# (a block taken from before the first frame, a name that is not UTF-8, a
# canvas past the memory limit). Anything else fails the test.
OPEN_ERRORS = (RuntimeError, ValueError)
LAYER_ERRORS = (IndexError, UnicodeDecodeError, Kespy.MemoryLimitError)


def name_of(layer):
    try:
        return layer.name
    except UnicodeDecodeError:
        return None


def frame_everything(path):
    """Open, cache every layer, read every frame and a few around it.

    Returns None when the file is refused, else the clip names with their
    layer names. Every frame read is absent or a whole canvas."""
    try:
        f = Kespy.KesFile(path)
    except OPEN_ERRORS:
        return None
    shape = (f.info.height, f.info.width, 4)
    clips = []
    for clip in f.clips:
        str(clip)
        clips.append((clip.name, [name_of(layer) for layer in clip.layers]))
        for layer in clip.layers:
            try:
                str(layer)
                layer.cache_layer()
                for n in range(layer.frame_offset - 2, layer.frame_offset + layer.frames_amount + 2):
                    frame = layer.get_frame(n)
                    assert frame is None or (frame.shape == shape and frame.dtype == np.uint8), n
            except LAYER_ERRORS:
                pass
    str(f.info)
    f.close()
    return clips


def is_prefix(cut, whole):
    """The clips and layers of `cut` are the first ones of `whole`."""
    if len(cut) > len(whole):
        return False
    return all(name == whole[k][0] and layers == whole[k][1][:len(layers)]
               and (k == len(cut) - 1 or layers == whole[k][1])
               for k, (name, layers) in enumerate(cut))


def richer_project():
    from make_sample import build_sample
    p = build_sample()
    # Add more pieces and streams to stress the piece walk.
    layer = p.clips[1].add_layer("Extra", repeat_in=1, repeat_out=3)
    layer.add_dbod(noise(64, 48, 9), pieces=3, streams=2)
    layer.add_sraw(noise(64, 48, 9), block_size=12, pieces=2, gap=b"\0")
    return p


@pytest.fixture(autouse=False)
def watchdog():
    faulthandler.dump_traceback_later(300, exit=True)   # a hang fails loudly
    yield
    faulthandler.cancel_dump_traceback_later()


def test_every_truncation_fails_cleanly(tmp_path, sample_path, watchdog):
    """A cut file is refused, or shows the clips and layers that lie before
    the cut: never one the whole file does not have."""
    data = open(sample_path, "rb").read()
    path = str(tmp_path / "cut.kesp")
    with open(path, "wb") as fh:
        fh.write(data)
    whole = frame_everything(path)
    assert whole is not None and len(whole) == 2
    outcomes = {}
    for n in range(len(data)):
        with open(path, "wb") as fh:
            fh.write(data[:n])
        outcomes[n] = frame_everything(path)
    assert outcomes[0] is None
    wrong = {n: got for n, got in outcomes.items() if got is not None and not is_prefix(got, whole)}
    assert wrong == {}
    # Both happen: cuts inside a header are refused, cuts among the frames open.
    assert None in outcomes.values() and whole[:1] in [got[:1] for got in outcomes.values() if got]


def test_corrupted_bytes_fail_cleanly(tmp_path, watchdog):
    """One byte set to 0x00 or 0xFF anywhere: the file is refused or opens,
    raising only the errors a damaged file may raise."""
    data = richer_project().to_bytes()
    path = str(tmp_path / "bad.kesp")
    outcomes = []
    for n in range(0, len(data), 23):
        for value in (0x00, 0xFF):
            bad = bytearray(data)
            bad[n] = value
            with open(path, "wb") as fh:
                fh.write(bad)
            outcomes.append(frame_everything(path))
    refused = outcomes.count(None)
    assert 0 < refused < len(outcomes)
