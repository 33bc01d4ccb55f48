"""KesLayer.read_frame: frames on demand equal cache_layer() + get_frame()."""

import random
import threading

import numpy as np
import pytest

import Kespy
from kesp_writer import Project, canvas, noise, rect


def outcome(call):
    """A frame, None, or the type of the error raised."""
    try:
        return call()
    except (IndexError, ValueError, RuntimeError) as e:
        return type(e)


def same(a, b):
    if isinstance(a, np.ndarray) and isinstance(b, np.ndarray):
        return a.shape == b.shape and np.array_equal(a, b)
    return a is b or a == b


def held_drawing(frames=30):
    """A held drawing: every unchanged block refers to the same block of the
    frame before, a moving square stores its own blocks."""
    p = Project(40, 24)
    layer = p.add_clip(name="c").add_layer("held", frame_offset=3, repeat_in=2, repeat_out=1)
    background = noise(40, 24, 1)
    for t in range(frames):
        img = rect(background.copy(), (t * 3) % 32, 8, 8, 8, (255, 0, 0, 255))
        layer.add_sraw(img, block_size=8)
        if t % 11 == 10:
            layer.add_repeat(window=0)
    return p


def mixed_and_damaged():
    p = Project(12, 8)
    clip = p.add_clip(name="c")
    layer = clip.add_layer("mix", frame_offset=-2, repeat_in=3, repeat_out=2)
    layer.add_dbod(noise(12, 8, 2))
    layer.add_sraw(noise(12, 8, 3), block_size=4, refs={0: (1, 0), 1: (1, 5)}, check=False)
    layer.add_sraw(noise(12, 8, 4), block_size=3, refs={2: (1, 2), 3: (2, 3), 4: (0, 2)}, check=False)
    layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([3, 1, 2, 3, 4]))       # a cut run
    layer.add_repeat(window=0)
    layer.add_sraw(noise(12, 8, 5), block_size=4, refs={5: (1, 5), 0: (3, 0)}, check=False)
    layer.add_repeat(kind=4, window=3)
    layer.add_repeat()
    before = clip.add_layer("before", repeat_out=1)
    before.add_sraw(noise(12, 8, 6), block_size=4)
    before.add_sraw(noise(12, 8, 7), block_size=4, refs={0: (1, 0), 1: (3, 1)}, check=False)
    before.add_sraw(noise(12, 8, 8), block_size=4, refs={0: (1, 0)}, check=False)
    clip.add_layer("empty", repeat_in=2, repeat_out=3)
    return p


PROJECTS = {"held": held_drawing, "mixed": mixed_and_damaged}


@pytest.fixture(params=["sample", "held", "mixed"])
def project_path(request, write, sample_path):
    if request.param == "sample":
        return sample_path
    return write(PROJECTS[request.param]())


def cached_outcomes(path):
    """Per layer: {n: outcome} of cache_layer() + get_frame(n), and the
    frames that cache_layer() could not reach (after an error)."""
    f = Kespy.KesFile(path)
    table = []
    for clip in f:
        for layer in clip:
            error = outcome(lambda: layer.cache_layer(threads=1))
            frames = range(layer.frame_offset - 4, layer.frame_offset + layer.frames_amount + 4)
            table.append((error, {n: outcome(lambda: layer.get_frame(n)) for n in frames}))
    return table


def test_read_frame_equals_the_cached_path(project_path):
    table = cached_outcomes(project_path)
    cold = Kespy.KesFile(project_path)
    shuffled = Kespy.KesFile(project_path)
    layers = [layer for clip in cold for layer in clip]
    others = [layer for clip in shuffled for layer in clip]
    rng = random.Random(5)
    for layer, other, (error, expected) in zip(layers, others, table):
        for n, want in expected.items():
            got = outcome(lambda: layer.read_frame(n))
            if error is None or want is IndexError:
                assert same(got, want), (layer.name, n)
            elif want is not None:                         # decoded before the error
                assert same(got, want), (layer.name, n)
            if n in range(layer.frame_offset, layer.frame_offset + layer.frames_amount):
                assert layer.get_frame(n) is None             # the cached state is left alone
        order = list(expected) * 2
        rng.shuffle(order)
        for n in order:
            want = expected[n]
            if error is None:
                assert same(outcome(lambda: other.read_frame(n)), want), (other.name, n)


def test_a_cached_layer_is_copied_from(write):
    path = write(held_drawing(12))
    f = Kespy.KesFile(path)
    layer = f[0][0].cache_layer()
    for n in range(-2, 20):
        assert same(layer.read_frame(n), layer.get_frame(n))
    layer.release_layer()
    assert layer.get_frame(5) is None
    assert layer.read_frame(5) is not None
    assert layer.get_frame(5) is None                   # the cached state is left alone


def test_out_array(write):
    f = Kespy.KesFile(write(held_drawing(4)))
    layer = f[0][0]
    out = np.full((24, 40, 4), 7, np.uint8)
    got = layer.read_frame(4, out=out)
    assert got is out
    reference = Kespy.KesFile(write(held_drawing(4), "reference.kesp"))  # p.kesp stays as opened
    assert np.array_equal(out, reference[0][0].cache_layer().get_frame(4))
    wrong = [
        np.zeros((24, 40, 4), np.int16),                  # element type
        np.zeros((24, 40, 3), np.uint8),                  # shape
        np.zeros((40, 24, 4), np.uint8),
        np.zeros((24, 80, 4), np.uint8)[:, ::2],          # not contiguous
        np.zeros((24, 40, 4), np.uint8, order="F"),
        bytearray(24 * 40 * 4),                           # not an array
        [[0]],
    ]
    for bad in wrong:
        with pytest.raises(ValueError):
            layer.read_frame(4, out=bad)
    locked = np.zeros((24, 40, 4), np.uint8)
    locked.flags.writeable = False
    with pytest.raises(ValueError):
        layer.read_frame(4, out=locked)
    assert layer.read_frame(4, None) is not out


def test_two_threads_on_one_file(write):
    path = write(held_drawing(40))
    reference = Kespy.KesFile(path)
    want = [reference[0][0].read_frame(n) for n in range(0, 50)]
    f = Kespy.KesFile(path)
    layer = f[0][0]
    results = [None, None]

    def work(slot, order):
        results[slot] = {n: layer.read_frame(n) for n in order}

    threads = [threading.Thread(target=work, args=(0, range(50))),
               threading.Thread(target=work, args=(1, reversed(range(50))))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert all(same(r[n], want[n]) for n in range(50))


def test_cache_limit_and_closing(write):
    previous = Kespy.set_read_cache_limit(0)
    try:
        assert Kespy.get_read_cache_limit() == 0
        path = write(held_drawing(10))
        reference = Kespy.KesFile(path)
        want = reference[0][0].cache_layer().get_frame(9)
        f = Kespy.KesFile(path)
        assert np.array_equal(f[0][0].read_frame(9), want)   # nothing kept: still the same
    finally:
        assert Kespy.set_read_cache_limit(previous) == 0
    f.close()
    with pytest.raises(ValueError):
        f[0][0].read_frame(0)
