import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import make_sample  # noqa: E402

SAMPLE_PATH = os.path.join(ROOT, "samples", "sample.kesp")

PARENT_GONE = "Parent Kestrane File object not valid anymore."


@pytest.fixture(scope="session")
def sample_project():
    """The writer's model of samples/sample.kesp (what every frame shows)."""
    return make_sample.build_sample()


@pytest.fixture
def sample_path():
    return SAMPLE_PATH


@pytest.fixture
def kes(sample_path):
    import Kespy
    return Kespy.KesFile(sample_path)


@pytest.fixture
def write(tmp_path):
    """write(project_or_bytes, name="p.kesp") -> path of the written file."""
    def _write(data, name="p.kesp"):
        path = tmp_path / name
        if not isinstance(data, (bytes, bytearray)):
            data = data.to_bytes()
        path.write_bytes(bytes(data))
        return str(path)
    return _write

