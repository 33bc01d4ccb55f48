"""A project file changing on disk while it is open, inside a host process
that has signal handlers of its own: every change surfaces as
Kespy.FileChangedError, no signal is ever raised or caught by Kespy, and
the process's signal dispositions stay as they were. Each case runs in a
fresh interpreter, so a crash or a hang fails the test instead of pytest."""

import subprocess
import sys

import pytest

from kesp_writer import Project, noise

MiB = 1 << 20


def two_layer_project(size=64):
    p = Project(size, size)
    clip = p.add_clip(name="c")
    for name in ("first", "second"):
        layer = clip.add_layer(name)
        for k in range(4):
            layer.add_dbod(noise(size, size, k))  # noise does not compress: 16 KiB each at 64 x 64
    return p


def run_child(script, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


# The changes, applied to the file at `path` after it was opened.
CHANGES = r"""
import os
def change(path, how):
    size = os.path.getsize(path)
    if how == "shrink":
        os.truncate(path, 4096)
    elif how == "grow":
        with open(path, "ab") as f:
            f.write(b"\0" * 100)
    elif how == "rewrite":
        # Same size, other bytes, a new modification time.
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(size // 2)
            f.write(b"\x11" * 4096)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))
    elif how.startswith("rewrite-same-time"):
        # Same size, other bytes among the header blocks at the start (held
        # while the file is open), and the old modification time set back:
        # only the status change time, which nobody can set, and the held
        # bytes tell; a chmod after it must not excuse it. The clock first
        # moves well past the status change time, for file systems with
        # coarse time stamps.
        wait_past_ctime(path)
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(8)
            f.write(b"\x22" * 64)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        after = os.stat(path)
        assert (after.st_size, after.st_mtime_ns) == (st.st_size, st.st_mtime_ns)
        if how.endswith("-chmod"):
            os.chmod(path, 0o400)
    elif how == "chmod-same":
        wait_past_ctime(path)
        os.chmod(path, os.stat(path).st_mode & 0o7777)
    elif how == "chmod-other":
        wait_past_ctime(path)
        os.chmod(path, 0o400)
    elif how == "touch-a":
        wait_past_ctime(path)
        os.utime(path, ns=(os.stat(path).st_mtime_ns + 7_000_000_000, os.stat(path).st_mtime_ns))

def wait_past_ctime(path):
    import time
    ctime = os.stat(path).st_ctime_ns
    while time.time_ns() < ctime + 50_000_000:
        time.sleep(0.005)
"""

# Sets up the host (`host` names its signal handling), opens the file,
# changes it and decodes the second layer.
HOST = CHANGES + r"""
import faulthandler, signal, sys
import Kespy
path, how, host = sys.argv[1:4]
caught = []
if host == "faulthandler-before":
    faulthandler.enable()
f = Kespy.KesFile(path)
if host == "faulthandler-after":
    faulthandler.enable()
if host == "python-handler":
    signal.signal(signal.SIGBUS, lambda *a: caught.append(a))
layer = f[0][1]
if how == "shrink-while-decoding":
    # Decodes again and again while another thread cuts the file: the cut
    # mostly lands in the middle of a decoding.
    import threading, time
    threading.Timer(0.2, os.truncate, (path, 4096)).start()
    end = time.monotonic() + 20
    try:
        while time.monotonic() < end:
            layer.cache_layer(threads=2)
            layer.release_layer()
        print("decoded")
    except Kespy.FileChangedError as e:
        print("changed", "|", e, "|", layer.get_frame(layer.frame_offset), "|", caught)
    sys.exit(0)
change(path, how)
try:
    layer.cache_layer(threads=2)
    print("decoded")
except Kespy.FileChangedError as e:
    print("changed", "|", e, "|", layer.get_frame(layer.frame_offset), "|", caught)
"""


@pytest.mark.parametrize("how", ["shrink", "grow", "rewrite", "rewrite-same-time", "rewrite-same-time-chmod",
                                 "shrink-while-decoding"])
@pytest.mark.parametrize("host", ["plain", "faulthandler-before", "faulthandler-after", "python-handler"])
def test_change_after_open_raises_file_changed_in_any_host(write, how, host):
    path = write(two_layer_project(256 if how == "shrink-while-decoding" else 64))
    r = run_child(HOST, path, how, host)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])  # -7 would be SIGBUS
    kind, message, frame, caught = r.stdout.strip().split(" | ")
    assert kind == "changed" and frame == "None" and caught == "[]"
    assert "changed on disk" in message and 'layer "second" (clip 0, layer 1)' in message


@pytest.mark.parametrize("how", ["chmod-same", "chmod-other", "touch-a"])
def test_metadata_change_after_open_is_no_change(write, how):
    path = write(two_layer_project())
    r = run_child(HOST, path, how, "plain")
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.strip() == "decoded"


# More files open than any fixed table of guarded files holds; the last
# one shrinks.
MANY = r"""
import os, resource, sys
import Kespy
path, count = sys.argv[1], int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = count + 64
if hard != resource.RLIM_INFINITY and hard < want:
    print("skip", hard)
    sys.exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
files = [Kespy.KesFile(path) for _ in range(count)]
os.truncate(path, 4096)
try:
    files[-1][0][1].cache_layer()
    print("decoded")
except Kespy.FileChangedError:
    print("changed")
"""


def test_file_shrinking_past_1024_open_files_raises(write):
    path = write(two_layer_project())
    r = run_child(MANY, path, 1100)
    if r.stdout.startswith("skip"):
        pytest.skip("open-file limit too low: " + r.stdout)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.strip() == "changed"


# A bus error that has nothing to do with Kespy (a shrunk numpy.memmap),
# after Kespy opened files before and after faulthandler came in: the
# process ends by that signal with one report, as it would without Kespy.
UNRELATED = r"""
import faulthandler, os, sys
import numpy as np
import Kespy
project, scratch = sys.argv[1:3]
a = Kespy.KesFile(project)
faulthandler.enable()
b = Kespy.KesFile(project)
b[0][0].cache_layer()
with open(scratch, "wb") as f:
    f.write(b"\1" * (1 << 20))
m = np.memmap(scratch, dtype=np.uint8, mode="r")
os.truncate(scratch, 0)
print(int(m[-1]))
"""


def test_unrelated_bus_error_is_left_to_the_host(write, tmp_path):
    path = write(two_layer_project())
    r = run_child(UNRELATED, path, tmp_path / "scratch.bin", timeout=30)
    assert r.returncode == -7  # SIGBUS, once
    assert r.stderr.count("Fatal Python error") == 1, r.stderr[:2000]
    assert len(r.stderr) < 100_000


# Signals the process catches, from /proc: importing Kespy, opening,
# decoding, a file changing and closing leave the set as it was. Only the
# standard signals 1 to 31: the C library keeps 32 and 33 for itself and
# catches them once a second thread has run.
DISPOSITIONS = CHANGES + r"""
import sys
def caught():
    for line in open("/proc/self/status"):
        if line.startswith("SigCgt:"):
            return hex(int(line.split()[1], 16) & 0x7FFFFFFF)
before = caught()
import Kespy
f = Kespy.KesFile(sys.argv[1])
f[0][0].cache_layer()
change(sys.argv[1], "shrink")
try:
    f[0][1].cache_layer()
except Kespy.FileChangedError:
    pass
f.close()
print(before == caught(), before, caught())
"""


def test_signal_dispositions_stay_as_they_were(write):
    r = run_child(DISPOSITIONS, write(two_layer_project()))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("True"), r.stdout
