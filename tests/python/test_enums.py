import ast
import glob
import os
import pickle
import shutil
import subprocess
import sys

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


def other_interpreters():
    """Other Python 3 interpreters found on this machine."""
    mine = "python3.%d" % sys.version_info[1]
    found = [shutil.which("python3.%d" % m) for m in range(6, 30)]
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found += sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3")))
    seen = set()
    for exe in found:
        if exe and os.path.realpath(exe) not in seen and os.path.basename(exe) != mine:
            seen.add(os.path.realpath(exe))
            yield exe


def test_import_into_another_minor_version_is_refused(tmp_path):
    # Under a neutral file name any interpreter tries to load the module and
    # runs its init function, which must refuse with both version strings.
    shutil.copy(Kespy.__file__, tmp_path / "Kespy.so")
    probe = ("import sys\nsys.path.insert(0, sys.argv[1])\ntry:\n    import Kespy\n"
             "except ImportError as e:\n    print(repr(sys.version) + '|' + str(e))\n")
    built = "%d.%d" % sys.version_info[:2]
    for exe in other_interpreters():
        run = subprocess.run([exe, "-c", probe, str(tmp_path)], capture_output=True, text=True,
                             timeout=60)
        version, _, message = run.stdout.strip().partition("|")
        if "Python version mismatch" not in message:
            continue        # the same version, or one too old to load the module's symbols
        other = ast.literal_eval(version)
        assert other.split(".")[:2] != built.split(".")
        assert message == ("Python version mismatch: module was compiled for Python %s, but the "
                           "interpreter version is incompatible: %s." % (built, other))
        return
    pytest.skip("no interpreter of another minor version that loads the module")
