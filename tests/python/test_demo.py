"""The bundled sample and the demo that turns it into pictures."""

import os
import struct
import subprocess
import sys
import zlib

import numpy as np

import Kespy
from conftest import ROOT


def read_png(path):
    """RGBA pixels of an unfiltered 8-bit RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, size = 8, b"", None
    while pos < len(data):
        n, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        assert struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0] == zlib.crc32(tag + body)
        if tag == b"IHDR":
            size = struct.unpack(">II", body[:8])
            assert body[8:10] == b"\x08\x06"
        elif tag == b"IDAT":
            idat += body
        pos += 12 + n
    w, h = size
    rows = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(h, 1 + w * 4)
    assert not rows[:, 0].any()
    return rows[:, 1:].reshape(h, w, 4)


def test_committed_sample_is_what_the_tool_writes(sample_path, sample_project):
    data = open(sample_path, "rb").read()
    assert data == sample_project.to_bytes()
    assert len(data) < 64 * 1024


def test_demo_writes_every_frame_as_a_picture(tmp_path, sample_path):
    out = tmp_path / "demo"
    run = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "demo.py"), sample_path,
                          "--out", str(out), "--margin", "1"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "Password: ********" in run.stdout and "hunter2" not in run.stdout
    assert str(out) in run.stdout
    f = Kespy.KesFile(sample_path)
    for ci, clip in enumerate(f.clips):
        for li, layer in enumerate(clip.layers):
            folder = out / f"{ci}_{clip.name}" / f"{li}_{layer.name}"
            names = sorted(os.listdir(folder))
            assert len(names) == layer.frames_amount + 2
            layer.cache_layer()
            n = layer.frame_offset + layer.frames_amount - 1
            assert np.array_equal(read_png(folder / f"frame_{n:03d}.png"), layer.get_frame(n))
