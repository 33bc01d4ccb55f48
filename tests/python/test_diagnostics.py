"""Kespy.set_diagnostics: the module's diagnostic lines go to a callable, to
the "Kespy" logger, nowhere, or (None) to standard output and error."""
import logging
import sys

import pytest

import Kespy
import kesp_writer as kw


def chatty_project():
    """Opening prints two "current idx" lines (a loop pattern); caching the
    second layer prints a decoder error (data that does not inflate)."""
    p = kw.Project(4, 2)
    clip = p.add_clip(name="c")
    loop = clip.add_layer("loop")
    for k in range(2):
        loop.add_dbod(kw.canvas(4, 2, (k, 0, 0, 255)))
    loop.add_repeat(kw.LOOP, window=2).add_repeat(kw.LOOP, window=0)
    bad = clip.add_layer("bad")
    bad.body += kw.image_chunk(b"DBOD", [b"\x78\x9c\xff\xff\xff\xff"])
    return p


OPEN_LINES = ["current idx: 2, sampled idx: 0, offset: 0", "current idx: 3, sampled idx: 1, offset: 0"]


@pytest.fixture
def chatty(write):
    yield write(chatty_project())
    Kespy.set_diagnostics(None)


def open_and_cache(path):
    f = Kespy.KesFile(path)
    f[0][1].cache_layer(threads=1)
    return f


def test_lines_go_to_a_callable(chatty, capfd):
    seen = []
    Kespy.set_diagnostics(lambda stream, line: seen.append((stream, line)))
    open_and_cache(chatty)
    assert seen[:2] == [("stdout", line) for line in OPEN_LINES]
    assert seen[2][0] == "stderr" and seen[2][1].startswith("Decompression error")
    assert capfd.readouterr() == ("", "")


def test_lines_go_to_the_logger_with_the_path(chatty, caplog, capfd):
    Kespy.set_diagnostics("logging")
    with caplog.at_level(logging.INFO, logger="Kespy"):
        open_and_cache(chatty)
    records = [r for r in caplog.records if r.name == "Kespy"]
    assert [(r.levelno, r.getMessage()) for r in records[:2]] == [(logging.INFO, line) for line in OPEN_LINES]
    assert records[2].levelno == logging.WARNING and records[2].getMessage().startswith("Decompression error")
    assert {r.path for r in records} == {chatty}
    assert capfd.readouterr() == ("", "")


def test_off_drops_and_none_restores(chatty, capfd):
    Kespy.set_diagnostics("off")
    open_and_cache(chatty)
    assert capfd.readouterr() == ("", "")
    Kespy.set_diagnostics(None)
    open_and_cache(chatty)
    out, err = capfd.readouterr()
    assert out == "".join(line + "\n" for line in OPEN_LINES) and err.startswith("Decompression error")


def test_a_failing_callable_does_not_stop_the_work(chatty, monkeypatch):
    def boom(stream, line):
        raise KeyError(line)

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    Kespy.set_diagnostics(boom)
    f = open_and_cache(chatty)
    assert len(f[0].layers) == 2
    assert [type(u.exc_value) for u in unraisable] == [KeyError] * 3


@pytest.mark.parametrize("target", ["print", 5, b"off"])
def test_other_targets_are_refused(target):
    with pytest.raises(ValueError, match="target must be None, a callable"):
        Kespy.set_diagnostics(target)
