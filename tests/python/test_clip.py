import gc

import pytest

import Kespy
from conftest import PARENT_GONE
from kesp_writer import Project

SAMPLE_CLIPS = [
    dict(name="Intro", dialog="Hello", action="Ball rolls", note="first clip", mark_in=True,
         mark_in_pos=0, mark_out=True, mark_out_pos=9, hidden=False, color_idx=3),
    dict(name="Outro", dialog="Bye", action="", note="", mark_in=False, mark_in_pos=-2,
         mark_out=False, mark_out_pos=20, hidden=True, color_idx=5),
]

INTRO_TEXT = (
    "Clip:\nName: Intro\nDialog: Hello\nAction: Ball rolls\nNote: first clip\n"
    "Dialog Size : 12\nAction Size: 10\nNote Size: 8.5\nMark In: true\nMark In Position: 0\n"
    "Mark Out: true\nMark Out Position: 9\nHidden: false \nColor Index: 3\n"
)


@pytest.mark.parametrize("index", [0, 1])
def test_properties(kes, index):
    clip = kes[index]
    for name, want in SAMPLE_CLIPS[index].items():
        got = getattr(clip, name)
        assert got == want and type(got) is type(want), name
    assert not hasattr(clip, "dialog_size")


def test_text_forms(kes):
    assert str(kes[0]) == INTRO_TEXT
    assert repr(kes[0]) == '<KesClip "Intro" containing 2 layers>'
    assert "Mark In Position: -2\n" in str(kes[1])


def test_layers_and_indexing(kes):
    clip = kes[0]
    layers = clip.layers
    assert [l.name for l in layers] == ["Background", "Ball"]
    assert all(clip[i] is layers[i] for i in range(2))
    assert clip.layers is not layers and clip.layers[0] is layers[0]
    assert list(clip) == layers                                   # iteration


@pytest.mark.parametrize("index, exc", [
    (2, IndexError), (-1, IndexError), (-3, IndexError), (2 ** 31, TypeError), (0.5, TypeError),
])
def test_indexing_errors(kes, index, exc):
    with pytest.raises(exc) as info:
        kes[0][index]
    if exc is IndexError:
        assert str(info.value) == "Requested layer out of range."


def test_unnamed_clip_and_unsigned_colour(write):
    p = Project(4, 2)
    p.add_clip(color_idx=-1, dialog_size=12.5).add_layer("l")
    f = Kespy.KesFile(write(p))
    clip = f[0]
    assert clip.name == "" and clip.color_idx == 2 ** 64 - 1
    assert repr(clip) == '<KesClip "" containing 1 layers>'
    assert "Dialog Size : 12.5\n" in str(clip)
    assert "Color Index: 18446744073709551615\n" in str(clip)


def test_after_close_and_after_destruction(sample_path):
    f = Kespy.KesFile(sample_path)
    clip = f[0]
    f.close()
    assert clip.name == "Intro" and str(clip) == INTRO_TEXT
    layers = clip.layers
    del f
    gc.collect()
    for call in (lambda: clip.name, lambda: clip.mark_in_pos, lambda: str(clip),
                 lambda: repr(clip)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == PARENT_GONE
    assert clip.layers == layers and clip[1] is layers[1]
    with pytest.raises(ValueError, match=PARENT_GONE):
        repr(clip[1])
