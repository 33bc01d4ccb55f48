"""What an installed Kespy holds, from `pip install .` or from a wheel: the
module and kesp of the project's one version (pyproject.toml), kesp as a
native program, the kesp-farm command running the farm example's code, and
the stubs. tools/build_wheels.sh --test runs the whole suite against each
wheel in a fresh environment and sets KESPY_WHEEL_TEST, which adds the checks
that only a wheel must pass."""
import glob
import os
import re
import subprocess
import sys
import sysconfig

import pytest

import Kespy
from conftest import ROOT

WHEEL_TEST = bool(os.environ.get("KESPY_WHEEL_TEST"))
SCRIPTS = sysconfig.get_path("scripts")
SITE = os.path.dirname(Kespy.__file__)

# Libraries a manylinux wheel may take from the system; anything else must
# come with the wheel.
SYSTEM_LIBRARIES = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6",
                    "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2",
                    "librt.so.1", "libz.so.1"}


def project_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as fh:
        return re.search(r'^version = "([^"]+)"$', fh.read(), re.M).group(1)


def run(*args):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"{args}\n{r.stdout}\n{r.stderr}"
    return r


def is_elf(path):
    with open(path, "rb") as fh:
        return fh.read(4) == b"\x7fELF"


def test_module_and_kesp_carry_the_project_version():
    version = project_version()
    assert Kespy.__version__ == version
    assert run(os.path.join(SCRIPTS, "kesp"), "--version").stdout == f"kesp {version}\n"


def test_kesp_is_a_native_program_and_kesp_farm_runs_the_farm_example():
    assert is_elf(os.path.join(SCRIPTS, "kesp"))
    import kesp_farm
    with open(kesp_farm.__file__, "rb") as installed, \
            open(os.path.join(ROOT, "examples", "farm_extract.py"), "rb") as example:
        assert installed.read() == example.read()
    usage = run(os.path.join(SCRIPTS, "kesp-farm"), "--help").stdout
    assert "--scheduler" in usage and "--out" in usage


def test_stubs_are_installed_beside_the_module_and_as_a_stub_package():
    with open(os.path.join(ROOT, "python", "Kespy.pyi"), "rb") as fh:
        stub = fh.read()
    for path in ("Kespy.pyi", os.path.join("Kespy-stubs", "__init__.pyi")):
        with open(os.path.join(SITE, path), "rb") as fh:
            assert fh.read() == stub, path


def loaded_libraries(binary):
    """{library name: resolved path or None} as the dynamic loader finds them."""
    out = {}
    for line in run("ldd", binary).stdout.splitlines():
        m = re.match(r"\s*(\S+)(?: => (\S+))?", line)
        if m:
            out[os.path.basename(m.group(1))] = m.group(2)
    return out


@pytest.mark.skipif(not WHEEL_TEST, reason="checks of an installed wheel (tools/build_wheels.sh --test)")
def test_wheel_binaries_load_nothing_from_outside_the_environment():
    assert Kespy.__file__.startswith(sys.prefix), Kespy.__file__
    record = glob.glob(os.path.join(SITE, "kespy-*.dist-info", "RECORD"))[0]
    with open(record) as fh:
        files = [os.path.normpath(os.path.join(SITE, line.rsplit(",", 2)[0])) for line in fh]
    binaries = [f for f in files if os.path.isfile(f) and is_elf(f)]
    assert {os.path.basename(b).split(".")[0] for b in binaries} >= {"Kespy", "kesp"}, binaries
    for binary in binaries:
        for name, path in loaded_libraries(binary).items():
            assert path != "not", (binary, name)                     # "=> not found"
            assert name in SYSTEM_LIBRARIES or (path or "").startswith(sys.prefix), (binary, name, path)
