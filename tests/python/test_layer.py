import gc

import numpy as np
import pytest

import Kespy
from conftest import PARENT_GONE
from kesp_writer import RANDOM, Project, canvas, noise, rect

B, R = Kespy.BlendMode, Kespy.RepeatMode

# (clip, layer): name, name_ascii, frame_offset, frames_amount, blend, in, out, group,
# opacity, flags (invisible, lighttable, stencil, locked, position_locked, preserve_trans)
SAMPLE_LAYERS = {
    (0, 0): ("Background", "Background", 0, 1, B.COLOR, R.HOLD, R.HOLD, 1, 100.0, "000000"),
    (0, 1): ("Ball", "Ball", 2, 8, B.COLOR, R.NONE, R.REPEAT, 0, 100.0, "010000"),
    (1, 0): ("Blink", "Blink", 0, 6, B.COLOR, R.PINGPONG, R.PINGPONG, 0, 100.0, "000000"),
    (1, 1): ("Title", "Title", 1, 3, B.MULTIPLY, R.NONE, R.NONE, 0, 50.0, "000100"),
}
FLAGS = ["invisible", "lighttable", "stencil", "locked", "position_locked", "preserve_trans"]

BALL_TEXT = (
    "Layer:\nName: Ball\nFrame Offset: 2\nFrames in Layer: 8\n"
    "Repeat In / Repeat Out: NONE / REPEAT\nGroup: 0\n\nOpacity: 100%\nBlend Mode: Color\n\n"
    "Layer Flags:\nInvisible: false\nLighttable: true\nStencil Mode: false\nLocked: false\n"
    "Position Locked: false\nPreserve Transparency: false\n"
)


@pytest.mark.parametrize("where", sorted(SAMPLE_LAYERS))
def test_sample_layer_properties(kes, where):
    name, ascii_, offset, amount, blend, rin, rout, group, opacity, flags = SAMPLE_LAYERS[where]
    layer = kes[where[0]][where[1]]
    assert (layer.name, layer.name_ascii, layer.frame_offset, layer.frames_amount) == \
        (name, ascii_, offset, amount)
    assert layer.first_frame_num == 0
    assert (layer.blend_mode, layer.repeat_in_type, layer.repeat_out_type) == (blend, rin, rout)
    assert type(layer.blend_mode) is B and type(layer.repeat_in_type) is R
    assert layer.group_id == group
    assert layer.opacity == opacity and type(layer.opacity) is float
    assert [getattr(layer, f) for f in FLAGS] == [c == "1" for c in flags]


def test_text_forms(kes):
    ball = kes[0][1]
    assert str(ball) == BALL_TEXT
    assert repr(ball) == "<KesLayer '\"Ball\" containing 8 frames>"
    assert "Opacity: 50%\nBlend Mode: Multiply\n" in str(kes[1][1])


@pytest.fixture
def attr_layers(write):
    """Layers that differ in one header field each."""
    p = Project(4, 2)
    clip = p.add_clip(name="attrs")
    cases = [
        dict(opacity_raw=0), dict(opacity_raw=191), dict(flags=0x7F), dict(flags=0x88),
        dict(flags=0x40), dict(frame_offset=-2, first_frame_num=0xFFFFFFFE),
        dict(blend=29, repeat_in=7), dict(blend=0xFFFFFFFF), dict(frames_amount=0xFFFFFFFE),
    ]
    for i, kw in enumerate(cases):
        clip.add_layer(f"l{i}", **kw).add_dbod(canvas(4, 2))
    f = Kespy.KesFile(write(p))
    return f, f[0].layers


def test_header_fields_as_stored(attr_layers):
    _, ls = attr_layers
    assert [ls[0].opacity, ls[1].opacity] == [0.0, 75.0]
    assert [getattr(ls[2], f) for f in FLAGS] == [True] * 6
    assert [getattr(ls[3], f) for f in FLAGS] == [False] * 6
    assert [getattr(ls[4], f) for f in FLAGS] == [False] * 5 + [True]
    assert ls[5].frame_offset == -2 and ls[5].first_frame_num == 4294967294
    assert ls[8].frames_amount == 4294967294


def test_blend_and_repeat_values_without_members(attr_layers):
    _, ls = attr_layers
    odd = ls[6]
    assert int(odd.blend_mode) == 29 and odd.blend_mode.name == "???"
    assert int(odd.repeat_in_type) == 7 and odd.repeat_in_type.name == "???"
    text = str(odd)
    assert "Blend Mode: COLOR\n" in text and "Repeat In / Repeat Out: NONE / NONE\n" in text
    assert "Blend Mode: COLOR\n" in str(ls[7])
    # a repeat value without a member behaves like NONE
    assert not odd.get_frame(-100).any()


def test_enum_reads_are_new_equal_objects(kes):
    layer = kes[1][1]
    a, b = layer.blend_mode, layer.blend_mode
    assert a is not b and a == b == B.MULTIPLY


# ------------------------------------------------------------------ caching

def test_cache_release_and_with_return_the_layer(kes):
    layer = kes[0][1]
    off = layer.frame_offset
    assert layer.get_frame(off) is None
    assert layer.cache_layer() is layer
    frame = layer.get_frame(off)
    assert frame is not None and frame.shape == (48, 64, 4)
    assert layer.release_layer() is layer
    assert layer.get_frame(off) is None
    with layer as same:
        assert same is layer and layer[off] is not None
    assert layer[off] is None
    assert layer.cache_layer().get_frame(off) is not None         # chained


def test_caching_is_shared_by_every_path_to_the_layer(kes):
    kes[0][1].cache_layer()
    assert kes.clips[0].layers[1].get_frame(2) is not None
    kes[0][1].release_layer()
    assert kes[0][1].get_frame(2) is None


def test_frame_array_layout(kes):
    layer = kes[1][0].cache_layer()
    a = layer.get_frame(0)
    assert a.dtype == np.uint8 and a.ndim == 3
    assert a.shape == (kes.info.height, kes.info.width, 4)
    assert a.strides == (64 * 4, 4, 1)
    assert a.flags.owndata and a.base is None
    assert a.flags.writeable and a.flags.c_contiguous


def test_get_frame_and_getitem_agree(kes):
    layer = kes[0][1].cache_layer()
    for n in (-3, 2, 5, 30):
        a, b = layer.get_frame(n), layer[n]
        assert a is not b
        assert np.array_equal(a, b)
    with pytest.raises(TypeError):
        layer.get_frame(2.0)
    with pytest.raises(TypeError):
        layer[2.0]
    assert "frame index" in Kespy.KesLayer.get_frame.__doc__


def test_writing_into_an_array_changes_nothing(kes):
    layer = kes[0][0].cache_layer()
    a = layer.get_frame(0)
    keep = a.copy()
    a[:] = 7
    assert np.array_equal(layer.get_frame(0), keep)


def test_arrays_outlive_close_and_the_file(sample_path, sample_project):
    f = Kespy.KesFile(sample_path)
    layer = f[1][1].cache_layer()
    a = layer.get_frame(1)
    f.close()
    b = layer.get_frame(1)
    del f, layer
    gc.collect()
    assert b is None
    assert np.array_equal(a, sample_project.clips[1].layers[1].entries[0])


def test_decoding_after_close_is_refused(kes):
    layer = kes[0][1]
    kes.close()
    with pytest.raises(Exception, match="(?i)closed"):
        layer.cache_layer()
    with pytest.raises(Exception, match="(?i)closed"):
        with layer:
            pass
    assert layer.get_frame(layer.frame_offset) is None
    assert not layer.get_frame(0).any()                           # NONE before the layer


def test_dropped_file_refuses_every_layer_call(sample_path):
    f = Kespy.KesFile(sample_path)
    layer = f[0][1].cache_layer()
    del f
    gc.collect()
    for call in (lambda: layer.name, lambda: repr(layer), lambda: str(layer),
                 lambda: layer.get_frame(2), lambda: layer[2], lambda: layer.cache_layer(),
                 lambda: layer.release_layer(), lambda: layer.opacity):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == PARENT_GONE


# ------------------------------------------------------------------ pixels

def test_every_sample_frame_is_what_was_written(kes, sample_project):
    """DBOD, SRAW with references to earlier frames and within the frame,
    loop and ping-pong patterns, a plain repeat, split data pieces."""
    for ci, clip_w in enumerate(sample_project.clips):
        for li, layer_w in enumerate(clip_w.layers):
            layer = kes[ci][li].cache_layer()
            assert len(layer_w.entries) == layer.frames_amount
            for k, want in enumerate(layer_w.entries):
                got = layer.get_frame(layer.frame_offset + k)
                assert got is not None, (clip_w.name, layer_w.name, k)
                assert np.array_equal(got, want), (clip_w.name, layer_w.name, k)
            iterated = list(layer)
            assert len(iterated) == len(layer_w.entries)
            for k, (got, want) in enumerate(zip(iterated, layer_w.entries)):
                assert np.array_equal(got, want), (clip_w.name, layer_w.name, k)


def three_frame_layer(write, repeat_in, repeat_out, offset=10):
    p = Project(3, 2)
    layer = p.add_clip(name="modes").add_layer("m", frame_offset=offset, repeat_in=repeat_in,
                                               repeat_out=repeat_out)
    frames = [canvas(3, 2, (v, 2 * v, 3 * v, 255)) for v in (10, 20, 30)]
    for img in frames:
        layer.add_dbod(img)
    f = Kespy.KesFile(write(p))
    return f, f[0][0], frames


# Entries shown at timeline frames 4..17 by a 3-frame layer at offset 10.
MODE_TABLE = {
    0: [None] * 6 + [0, 1, 2] + [None] * 5,
    1: [0, 1, 2] * 4 + [0, 1],
    2: [2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1],
    3: [0] * 7 + [1] + [2] * 6,
}


@pytest.mark.parametrize("mode", sorted(MODE_TABLE))
def test_repeat_modes_around_the_layer(write, mode):
    f, layer, frames = three_frame_layer(write, mode, mode)
    for n, entry in zip(range(4, 18), MODE_TABLE[mode]):
        if entry is None:
            assert not layer.get_frame(n).any(), n                # blank even before caching
    layer.cache_layer()
    for n, entry in zip(range(4, 18), MODE_TABLE[mode]):
        want = np.zeros((2, 3, 4), np.uint8) if entry is None else frames[entry]
        assert np.array_equal(layer.get_frame(n), want), n


def test_modes_before_and_after_are_independent(write):
    f, layer, frames = three_frame_layer(write, 1, 3)
    layer.cache_layer()
    assert np.array_equal(layer.get_frame(7), layer.get_frame(10))
    assert np.array_equal(layer.get_frame(7), frames[0])
    assert [int(layer.get_frame(n)[0, 0, 0]) for n in range(5, 16)] == \
        [20, 30, 10, 20, 30, 10, 20, 30, 30, 30, 30]


def test_negative_offset_and_frame_numbers(write):
    f, layer, frames = three_frame_layer(write, 1, 1, offset=-2)
    layer.cache_layer()
    assert np.array_equal(layer.get_frame(0), frames[2])
    assert np.array_equal(layer.get_frame(-2), frames[0])
    assert np.array_equal(layer.get_frame(-2 - 3 * 10 ** 12), frames[0])


# ------------------------------------------------------------------ iteration

@pytest.mark.parametrize("stored", [None, 0, 1, 5], ids=["as-written", "none", "fewer", "more"])
@pytest.mark.parametrize("mode", sorted(MODE_TABLE))
def test_iteration_is_get_frame_over_the_layers_own_frames(write, mode, stored):
    """Three frames written; the header's frame count may say otherwise, and
    iteration follows the header, whatever the repeat modes would show."""
    p = Project(3, 2)
    layer_w = p.add_clip(name="it").add_layer("m", frame_offset=-1, repeat_in=mode, repeat_out=mode,
                                              frames_amount=stored)
    frames = [canvas(3, 2, (v, 2 * v, 3 * v, 255)) for v in (10, 20, 30)]
    for img in frames:
        layer_w.add_dbod(img)
    f = Kespy.KesFile(write(p))
    layer = f[0][0]
    count = layer.frames_amount
    assert count == (3 if stored is None else stored)
    numbers = range(layer.frame_offset, layer.frame_offset + count)
    for cached in (False, True):
        got = list(layer)
        assert len(got) == count
        for n, item in zip(numbers, got):
            want = layer.get_frame(n)
            assert (item is None and want is None) or np.array_equal(item, want), (cached, n)
        if cached:
            assert all(np.array_equal(a, b) for a, b in zip(got, frames))
        else:
            assert got[:3] == [None] * min(count, 3)                  # own frames, not decoded
        layer.cache_layer()


def test_iteration_is_lazy_and_checks_the_parent(sample_path):
    f = Kespy.KesFile(sample_path)
    layer = f[0][1]
    frames = iter(layer.cache_layer())
    first = next(frames)
    assert np.array_equal(first, layer.get_frame(layer.frame_offset))
    assert sum(1 for _ in frames) == layer.frames_amount - 1
    del f, frames
    gc.collect()
    with pytest.raises(ValueError, match=PARENT_GONE):
        iter(layer)


def test_iteration_over_a_huge_frame_count_starts_at_once(write):
    p = Project(2, 2)
    p.add_clip(name="c").add_layer("l", frames_amount=0xFFFFFFFE).add_dbod(canvas(2, 2, (1, 2, 3, 4)))
    f = Kespy.KesFile(write(p))
    frames = iter(f[0][0].cache_layer())
    assert [int(next(frames)[0, 0, 0]) for _ in range(3)] == [1, 0, 0]   # then NONE: blank


@pytest.fixture
def sraw_file(write):
    """20 x 12 frames in 8-pixel blocks (3 per row, the last 4 wide; the
    second row 4 high) with every kind of block record."""
    W, H = 20, 12
    p = Project(W, H)
    clip = p.add_clip(name="sraw")
    a = clip.add_layer("refs")
    img0 = noise(W, H, 1)
    img1 = img0.copy()
    rect(img1, 8, 0, 8, 8, (1, 2, 3, 4))                          # block 1 changes
    img2 = noise(W, H, 2)
    img2[0:8, 0:8] = img0[0:8, 0:8]                               # block 0 from two frames back
    img2[8:12, 16:20] = img1[8:12, 16:20]                         # block 5 from the frame before
    img2[0:8, 8:16] = img2[0:8, 0:8]                              # block 1 repeats block 0
    a.add_dbod(img0)
    a.add_sraw(img1, block_size=8, refs="auto", pieces=2, streams=2, variable=b"variable")
    a.add_sraw(img2, block_size=8, refs={0: (2, 0), 5: (1, 5), 1: (0, 0)}, gap=b"\x00")
    # Records run out after two blocks; a reference to a reference stays white.
    b = clip.add_layer("short")
    img3 = noise(W, H, 3)
    white = np.full((H, W, 4), 255, np.uint8)
    short = white.copy()
    short[0:8, 0:16] = img3[0:8, 0:16]
    b.add_sraw(img3, block_size=8, max_records=2, shows=short)
    odd = white.copy()
    odd[0:8, 0:8] = img3[0:8, 0:8]
    odd[0:8, 8:16] = img3[0:8, 0:8]
    b.add_sraw(img3, block_size=8, refs={1: (0, 0), 2: (0, 1)}, max_records=3, check=False,
               shows=odd)
    return Kespy.KesFile(write(p)), p


def test_sraw_blocks_and_references(sraw_file):
    f, p = sraw_file
    for li in range(2):
        layer = f[0][li].cache_layer()
        want = p.clips[0].layers[li].entries
        assert layer.frames_amount == len(want)
        for k, img in enumerate(want):
            assert np.array_equal(layer.get_frame(k), img), (li, k)


def test_random_pattern_picks_window_frames_the_same_way_each_time(write):
    p = Project(2, 2)
    layer = p.add_clip(name="r").add_layer("Ink")
    imgs = [canvas(2, 2, (v, v, v, 255)) for v in (10, 20, 30)]
    for img in imgs:
        layer.add_dbod(img)
    layer.add_repeat(RANDOM, window=3)
    for _ in range(9):
        layer.add_repeat(RANDOM, window=0)
    path = write(p)
    runs = []
    for _ in range(2):
        f = Kespy.KesFile(path)
        kl = f[0][0].cache_layer()
        picks = [int(kl.get_frame(n)[0, 0, 0]) for n in range(3, 13)]
        assert set(picks) <= {10, 20, 30}
        runs.append(picks)
    assert runs[0] == runs[1]


@pytest.mark.parametrize("rows", [1, 2, 3])
def test_whole_frame_stream_of_the_wrong_length(write, rows):
    """A DBOD stream shorter than the frame fills the rest with zeros; a
    longer one is cut at the frame's end."""
    p = Project(5, 2)
    layer = p.add_clip(name="c").add_layer("l")
    img = noise(5, rows, 4)
    img[..., 3] = 255
    layer.add_dbod(img, exact=False)
    f = Kespy.KesFile(write(p))
    got = f[0][0].cache_layer().get_frame(0)
    want = np.zeros(5 * 2 * 4, np.uint8)
    flat = img.reshape(-1)[:want.size]
    want[:flat.size] = flat
    assert np.array_equal(got, want.reshape(2, 5, 4))


@pytest.mark.parametrize("mode, outcome", [
    (0, "blank"), (3, IndexError), (2, IndexError), (1, "blank-or-error"),
])
def test_layer_without_frames(write, mode, outcome):
    p = Project(2, 2)
    p.add_clip(name="c").add_layer("empty", repeat_out=mode)
    f = Kespy.KesFile(write(p))
    layer = f[0][0].cache_layer()
    if outcome == "blank":
        assert not layer.get_frame(5).any()
    elif outcome == "blank-or-error":
        try:
            assert not layer.get_frame(5).any()
        except (IndexError, ValueError, RuntimeError):
            pass
    else:
        with pytest.raises(outcome):
            layer.get_frame(5)


def test_name_that_is_not_utf8(write):
    p = Project(2, 2)
    p.add_clip(name="c").add_layer("x", lnaw_payload=b"\xff\xfebad\x00").add_dbod(canvas(2, 2))
    f = Kespy.KesFile(write(p))
    layer = f[0][0]
    for call in (lambda: layer.name, lambda: str(layer), lambda: repr(layer)):
        with pytest.raises(UnicodeDecodeError):
            call()
    assert layer.name_ascii == "x"
