"""What a wrapper reads from kesp: progress lines from a pipe, and the
decoders' lines on standard error naming their file, never in the report."""
import json
import re
import subprocess
import time

import pytest

from conftest import SAMPLE_PATH
from test_cli import find_kesp
from test_export import long_project


@pytest.mark.parametrize("form, pattern", [
    ("lines", r"progress: (\d+)%"),
    ("openjd", r"openjd_progress: (\d+)"),
])
def test_progress_lines_from_a_pipe(write, tmp_path, form, pattern):
    path = write(long_project(600))
    proc = subprocess.Popen([find_kesp(), "dump", "--progress", form, "--quiet", "--jobs", "1", path,
                             "-C", tmp_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = []
    for line in proc.stderr:  # each line arrives whole, as it is flushed
        seen.append((time.monotonic(), line))
    assert proc.wait(timeout=300) == 0 and proc.stdout.read() == ""
    percents = []
    for _, line in seen:
        match = re.fullmatch(pattern + "\n", line)
        assert match, line
        percents.append(int(match.group(1)))
    assert percents[-1] == 100 and 100 not in percents[:-1]
    assert percents == sorted(set(percents))
    # At most about once a second, the last line apart.
    times = [t for t, _ in seen[:-1]]
    assert all(b - a > 0.8 for a, b in zip(times, times[1:])), times


def test_progress_option_is_checked(tmp_path):
    r = subprocess.run([find_kesp(), "dump", "--progress", "bar", SAMPLE_PATH, "-C", tmp_path],
                       capture_output=True, text=True)
    assert r.returncode == 2 and "--progress takes 'lines' or 'openjd'" in r.stderr


def test_decoder_lines_leave_the_report_and_name_their_file(tmp_path):
    for args in (["info"], ["info", "--json"], ["dump", "-C", str(tmp_path)]):
        r = subprocess.run([find_kesp(), *args, SAMPLE_PATH], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert "current idx" not in r.stdout
        lines = r.stderr.splitlines()
        assert lines and all(line.startswith(f"{SAMPLE_PATH}: current idx: ") for line in lines), lines
        if "--json" in args:
            json.loads(r.stdout)
        else:
            assert r.stdout.startswith("File:\nWxH: 64 x 48\n")
