import os
import pathlib
import shutil
import sys
import weakref

import pytest

import Kespy
from conftest import PARENT_GONE

NOT_PATH = "Expected a pathlib.Path or str."
MISSING = "Given path does not exist."
NOT_FILE = "Given path is not a file."
BAD_EXT = "Given path needs to point to a '*.kesp' file."


@pytest.fixture
def places(tmp_path, sample_path):
    """Paths of every kind the constructor tells apart."""
    (tmp_path / "dir.kesp").mkdir()
    (tmp_path / "plain").mkdir()
    shutil.copy(sample_path, tmp_path / "upper.KESP")
    shutil.copy(sample_path, tmp_path / "other.txt")
    shutil.copy(sample_path, tmp_path / ".kesp")
    shutil.copy(sample_path, tmp_path / "good.kesp")
    (tmp_path / "empty.kesp").write_bytes(b"")
    os.symlink(tmp_path / "good.kesp", tmp_path / "link.kesp")
    os.symlink(tmp_path / "nowhere.kesp", tmp_path / "dangling.kesp")
    os.symlink(tmp_path / "loop2.kesp", tmp_path / "loop1.kesp")
    os.symlink(tmp_path / "loop1.kesp", tmp_path / "loop2.kesp")
    return tmp_path


@pytest.mark.parametrize("arg, exc, message", [
    (5, ValueError, NOT_PATH),
    (None, ValueError, NOT_PATH),
    (b"good.kesp", ValueError, NOT_PATH),
    ("missing.kesp", ValueError, MISSING),
    ("missing.txt", ValueError, MISSING),        # existence is checked before the extension
    ("dangling.kesp", ValueError, MISSING),      # links are followed
    ("loop1.kesp", RuntimeError, "Too many levels of symbolic links"),  # the status query fails
    ("dir.kesp", ValueError, NOT_FILE),           # a directory, even with the extension
    ("plain", ValueError, NOT_FILE),
    ("upper.KESP", ValueError, BAD_EXT),          # the extension is case-sensitive
    ("other.txt", ValueError, BAD_EXT),
    (".kesp", ValueError, BAD_EXT),               # a leading point is no extension
    ("empty.kesp", RuntimeError, "Invalid argument"),  # nothing to read
])
def test_constructor_checks_in_order(places, arg, exc, message):
    if isinstance(arg, str):
        arg = str(places / arg)
    elif isinstance(arg, bytes):
        arg = bytes(places) + b"/" + arg
    with pytest.raises(exc) as info:
        Kespy.KesFile(arg)
    assert str(info.value) == message or (exc is RuntimeError and message in str(info.value))


def test_a_file_that_cannot_be_opened_names_its_path_and_what_is_wrong(places):
    # The message stays the system's description; the path and the reason
    # come with it as its filename and a note under it.
    path = str(places / "empty.kesp")
    with pytest.raises(RuntimeError) as info:
        Kespy.KesFile(path)
    assert str(info.value) == "Invalid argument" and info.value.filename == path
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"{path}: the file is empty"]


def test_path_and_str_forms_are_equivalent(places):
    good = places / "good.kesp"

    class MyStr(str):
        pass

    class OwnPathLike:
        def __fspath__(self):
            return str(good)

    forms = [str(good), good, MyStr(str(good)), pathlib.PurePosixPath(good), OwnPathLike()]
    for form in forms:
        f = Kespy.KesFile(form)
        assert repr(f) == f"<KesFile sourced from: {good}>"
        assert f.path == str(good)
    assert repr(Kespy.KesFile(path=str(good))) == f"<KesFile sourced from: {good}>"


@pytest.mark.parametrize("raw", [b"caf\xe9.kesp", b"\xff\xfe.kesp", "\u00e9t\u00e9.kesp".encode()],
                         ids=["latin1", "not-text", "utf8"])
def test_any_name_the_file_system_holds_opens(places, sample_path, raw):
    target = os.path.join(os.fsencode(str(places)), raw)
    shutil.copy(sample_path, target)
    text = os.fsdecode(target)   # lone surrogates stand for bytes that are not UTF-8
    for form in (text, pathlib.Path(text)):
        f = Kespy.KesFile(form)
        assert f.path == text and len(f.clips) == 2 and f.problems == []
        assert repr(f) == f"<KesFile sourced from: {text}>"


def test_symlink_to_a_project_opens(places):
    assert len(Kespy.KesFile(str(places / "link.kesp")).clips) == 2


def test_clips_and_indexing_give_the_same_objects(kes):
    clips = kes.clips
    assert [c.name for c in clips] == ["Intro", "Outro"]
    assert clips[0] is kes[0] and clips[1] is kes[1]
    assert kes.clips is not clips and kes.clips[1] is clips[1]
    assert list(kes) == clips                                     # iteration
    assert all(a is b for a, b in zip(kes, clips))


@pytest.mark.parametrize("index, exc", [
    (2, IndexError), (100, IndexError), (-1, TypeError), (1.0, TypeError), (2 ** 64, TypeError),
])
def test_indexing_errors(kes, index, exc):
    with pytest.raises(exc) as info:
        kes[index]
    if exc is IndexError:
        assert str(info.value) == "Clip index out of range"


def test_close_keeps_records_and_is_repeatable(kes):
    layer = kes[1][1]
    layer.cache_layer()
    assert layer.get_frame(layer.frame_offset) is not None
    kes.close()
    kes.close()
    assert [c.name for c in kes.clips] == ["Intro", "Outro"]
    assert kes.info.width == 64 and kes[0].name == "Intro"
    assert layer.name == "Title"
    assert layer.get_frame(layer.frame_offset) is None            # frames were released
    assert not layer.get_frame(layer.frame_offset - 1).any()      # NONE before the layer


def test_with_block_binds_the_file_and_closes_it(sample_path):
    f = Kespy.KesFile(sample_path)
    layer = f[0][0].cache_layer()
    with f as g:
        assert g is f
        assert layer.get_frame(0) is not None
    assert layer.get_frame(0) is None


def test_with_block_closes_on_error(sample_path):
    f = Kespy.KesFile(sample_path)
    layer = f[0][0].cache_layer()
    with pytest.raises(KeyError):
        with f:
            raise KeyError("inside")
    assert layer.get_frame(0) is None


def test_dropping_the_file_invalidates_dependents(sample_path):
    f = Kespy.KesFile(sample_path)
    info, clip, layer = f.info, f[0], f[0][1]
    assert clip.name == "Intro"
    frame = layer.cache_layer().get_frame(2)
    alive = weakref.ref(f)
    del f
    assert alive() is None            # no cycle, nothing below keeps the file alive
    assert frame.shape == (48, 64, 4)
    for call in [lambda: clip.name, lambda: str(clip), lambda: repr(clip), lambda: info.width,
                 lambda: str(info), lambda: layer.name, lambda: layer.get_frame(0),
                 lambda: layer.cache_layer()]:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == PARENT_GONE


def test_unkept_file_gives_orphan_clip(sample_path):
    clip = Kespy.KesFile(sample_path)[0]
    with pytest.raises(ValueError, match=PARENT_GONE):
        clip.name
    assert len(clip.layers) == 2                                  # no parent check there


def test_path_member_and_no_length(kes, sample_path):
    assert kes.path == sample_path
    with pytest.raises(TypeError):
        len(kes)
