import pickle

import pytest

import Kespy

BLEND_NAMES = [
    "COLOR", "BEHIND", "ERASE", "SHADE", "LIGHT", "COLORIZE", "TINT", "SATURATE2", "VALUE",
    "ADD", "SUB", "MULTIPLY", "SCREEN", "REPLACE", "SUBSTITUTE", "DIFFERENCE", "DIVIDE",
    "OVERLAY", "OVERLAY2", "DODGE", "BURN", "HARDLIGHT", "SOFTLIGHT", "GRAINEXTRACT",
    "GRAINMERGE", "SUBTRACT", "DARKENONLY", "LIGHTENONLY", "ALPHADIFF",
]
REPEAT_NAMES = ["NONE", "REPEAT", "PINGPONG", "HOLD"]


@pytest.mark.parametrize("enum, names", [(Kespy.BlendMode, BLEND_NAMES),
                                         (Kespy.RepeatMode, REPEAT_NAMES)])
def test_members_in_order_with_values(enum, names):
    assert list(enum.__members__) == names
    for value, name in enumerate(names):
        member = getattr(enum, name)
        assert int(member) == value and member.value == value and member.name == name
        assert enum(value) == member
        assert hash(enum(value)) == hash(member)


def test_members_are_not_integers():
    assert Kespy.BlendMode.ADD != 9
    assert int(Kespy.BlendMode.ADD) == 9
    assert Kespy.BlendMode.COLOR != Kespy.RepeatMode.NONE
    with pytest.raises(TypeError):
        Kespy.BlendMode.ADD < Kespy.BlendMode.SUB
    with pytest.raises(TypeError):
        Kespy.BlendMode.ADD | Kespy.BlendMode.SUB


def test_value_without_member_is_named_unknown():
    assert Kespy.BlendMode(99).name == "???"
    assert int(Kespy.BlendMode(99)) == 99
    assert Kespy.RepeatMode(7).name == "???"


def test_text_forms():
    assert repr(Kespy.RepeatMode.PINGPONG) == "<RepeatMode.PINGPONG: 2>"
    assert str(Kespy.RepeatMode.PINGPONG) == "RepeatMode.PINGPONG"
    assert repr(Kespy.BlendMode.HARDLIGHT) == "<BlendMode.HARDLIGHT: 21>"


def test_pickles_by_value():
    assert pickle.loads(pickle.dumps(Kespy.BlendMode.DODGE)) == Kespy.BlendMode.DODGE


@pytest.mark.parametrize("name", ["ADD", "HOLD", "NONE", "COLOR", "PINGPONG"])
def test_members_not_exported_into_module(name):
    assert not hasattr(Kespy, name)


def test_module_surface():
    for cls in ["BlendMode", "RepeatMode", "KesFile", "KesFileInfo", "KesClip", "KesLayer"]:
        assert hasattr(Kespy, cls)
