"""The memory limit as one budget: caches give memory back before a read
fails, and a limit too small to open a file is told apart from a damaged
file."""
import subprocess
import sys

import pytest

import kesp_writer as kw
from test_cli import find_kesp

SIZE = 192


def layers_project(layers=3, frames=8):
    p = kw.Project(SIZE, SIZE)
    clip = p.add_clip(name="Shot")
    for n in range(layers):
        layer = clip.add_layer(f"L{n}")
        for k in range(frames):
            if k % 2:
                layer.add_dbod(kw.noise(SIZE, SIZE, 10 * n + k))
            else:
                layer.add_sraw(kw.noise(SIZE, SIZE, 10 * n + k), block_size=32)
    return p


# Run in a process of its own: the frame pool is the process's. The
# smallest limit under which a read fits a fresh process is found first;
# the same read must still fit after every layer was cached and released
# (the pool then keeps freed frames, which it must give back).
POOL = """
import sys
import Kespy
path = sys.argv[1]

def read(limit):
    previous = Kespy.set_memory_limit(limit)
    try:
        f = Kespy.KesFile(path)
        return f[0][2].read_frame(7) is not None
    except Kespy.MemoryLimitError:
        return False
    finally:
        Kespy.set_memory_limit(previous)

low, high = 1, 1 << 30
assert read(high)
while high - low > 1:
    mid = (low + high) // 2
    low, high = (low, mid) if read(mid) else (mid, high)
f = Kespy.KesFile(path)
for layer in f[0]:
    layer.cache_layer().release_layer()
f.close()
del f, layer
print(high, read(high))
"""


def test_the_frame_pool_gives_its_memory_back_to_a_read(write):
    path = write(layers_project())
    r = subprocess.run([sys.executable, "-c", POOL, path], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    limit, fits = r.stdout.split()
    assert fits == "True", f"a read that fits {limit} bytes in a fresh process was refused after caching"


# One file, and two (whose lines are kept apart while they run: even the
# lines saying why cannot be counted against such a limit).
@pytest.mark.parametrize("limit", ["0", "1K"])
@pytest.mark.parametrize("command", [["info"], ["info", "--json"], ["dump", "-C", "{out}"]])
@pytest.mark.parametrize("files", [1, 2])
def test_a_limit_too_small_to_open_a_file_names_what_it_needs(write, tmp_path, limit, command, files):
    paths = [write(layers_project(1, 2), f"p{n}.kesp") for n in range(files)]
    args = [a.format(out=tmp_path) for a in command]
    r = subprocess.run([find_kesp(), *args, "--memory-limit", limit, *paths], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 6, r.stderr
    refusals = r.stderr.count("memory limit is too small to open the project: it needs a limit of at least")
    assert refusals == files, r.stderr
    assert "cannot open the project" not in r.stderr
    needed = int(r.stderr.split("at least ")[1].split()[0])
    assert needed > 0
