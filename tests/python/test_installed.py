"""tools/build_wheel.sh: the repaired wheel installs into a fresh virtual
environment (no system site packages) and works there, the kesp tool
included, with every library it loads either inside the environment or part
of the manylinux base set that every Linux machine has."""
import glob
import os
import re
import subprocess
import sys

from conftest import ROOT, SAMPLE_PATH

# Libraries a manylinux wheel may take from the system (the C and C++
# runtimes, and zlib); anything else must come with the wheel.
SYSTEM_LIBRARIES = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6",
                    "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2",
                    "librt.so.1", "libz.so.1"}

USE_THE_MODULE = """
import sys, Kespy
assert Kespy.__file__.startswith(sys.prefix), Kespy.__file__
with Kespy.KesFile(sys.argv[1]) as f:
    layer = f[0][1].cache_layer()
    frames = list(layer)
    print(f.info.width, f.info.height, len(frames), frames[0].shape, frames[0].dtype)
"""


def run(*args, **kw):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600, **kw)
    assert r.returncode == 0, f"{args}\n{r.stdout}\n{r.stderr}"
    return r


def loaded_libraries(binary):
    """{library name: resolved path or None} as the dynamic loader finds them."""
    out = {}
    for line in run("ldd", binary).stdout.splitlines():
        m = re.match(r"\s*(\S+)(?: => (\S+))?", line)
        if m:
            out[os.path.basename(m.group(1))] = m.group(2)
    return out


def installed_elf_files(site):
    """Every native program or library the wheel installed (its RECORD)."""
    record = glob.glob(os.path.join(site, "kespy-*.dist-info", "RECORD"))[0]
    found = []
    with open(record) as fh:
        for line in fh:
            path = os.path.normpath(os.path.join(site, line.rsplit(",", 2)[0]))
            with open(path, "rb") as binary:
                if binary.read(4) == b"\x7fELF":
                    found.append(path)
    return found


def test_wheel_installs_and_works_in_a_fresh_environment(tmp_path):
    built = run("bash", os.path.join(ROOT, "tools", "build_wheel.sh"), tmp_path / "dist",
                env={**os.environ, "PYTHON": sys.executable})
    assert "is consistent with" in built.stdout and "manylinux" in built.stdout, built.stdout
    wheels = glob.glob(str(tmp_path / "dist" / "kespy-*manylinux*.whl"))
    assert len(wheels) == 1

    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv)
    python, kesp = venv / "bin" / "python", venv / "bin" / "kesp"
    run(python, "-m", "pip", "install", "-q", wheels[0])

    # From an empty directory, so that nothing of the source tree is used.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    used = run(python, "-c", USE_THE_MODULE, SAMPLE_PATH, cwd=elsewhere)
    assert used.stdout.splitlines()[-1] == "64 48 8 (48, 64, 4) uint8"
    version = run(kesp, "--version", cwd=elsewhere)
    assert version.stdout.startswith("kesp ")
    info = run(kesp, "info", SAMPLE_PATH, cwd=elsewhere)
    assert "WxH: 64 x 48" in info.stdout

    site = run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").stdout.strip()
    for stub in ("Kespy.pyi", os.path.join("Kespy-stubs", "__init__.pyi")):
        assert os.path.isfile(os.path.join(site, stub)), stub
    binaries = installed_elf_files(site)
    assert {os.path.basename(b).split(".")[0] for b in binaries} >= {"Kespy", "kesp"}, binaries
    for binary in binaries:
        for name, path in loaded_libraries(binary).items():
            assert path != "not", (binary, name)                     # "=> not found"
            assert name in SYSTEM_LIBRARIES or (path or "").startswith(str(venv)), (binary, name, path)
