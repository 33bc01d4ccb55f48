"""The type stub and the class surface of the installed module: stubtest, the
stub's property types against the values the module returns, the README's
example under mypy, a docstring on every class, method and property, and
every property read-only."""
import ast
import os
import re
import subprocess
import sys
import tempfile
import types

import pytest

import Kespy
from conftest import ROOT, SAMPLE_PATH

STUB_SOURCE = os.path.join(ROOT, "python", "Kespy.pyi")
CLASSES = [Kespy.KesFile, Kespy.KesFileInfo, Kespy.KesClip, Kespy.KesLayer, Kespy.KesProblem]
SCALARS = {"int": int, "float": float, "str": str, "bool": bool}


def test_stubtest_passes(tmp_path):
    # From an empty directory, so that mypy finds the installed stub only.
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "Kespy"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    site = os.path.dirname(Kespy.__file__)
    with open(STUB_SOURCE) as fh:
        source = fh.read()
    for rel in ("Kespy.pyi", os.path.join("Kespy-stubs", "__init__.pyi")):
        with open(os.path.join(site, rel)) as fh:
            assert fh.read() == source, rel


def test_the_readme_example_type_checks_and_runs(tmp_path):
    with open(os.path.join(ROOT, "README.md")) as fh:
        example = re.search(r"## Using the module\n\n```python\n(.*?)```", fh.read(), re.S).group(1)
    (tmp_path / "example.py").write_text(example)
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "example.py"],
                       cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([sys.executable, "-c", example.replace('"shot.kesp"', repr(SAMPLE_PATH))],
                       cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "Ball (48, 64, 4) uint8\n" in r.stdout


def stub_properties():
    """{class name: {property: annotation text}} as the stub declares them."""
    with open(STUB_SOURCE) as fh:
        tree = ast.parse(fh.read())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = {
                f.name: ast.unparse(f.returns) for f in node.body
                if isinstance(f, ast.FunctionDef)
                and any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)}
    return out


def conforms(value, annotation):
    if " | " in annotation:
        return any(conforms(value, part) for part in annotation.split(" | "))
    if annotation == "None":
        return value is None
    if annotation.startswith("tuple[") and annotation.endswith("]"):
        parts = annotation[6:-1].split(", ")
        return type(value) is tuple and len(value) == len(parts) and all(map(conforms, value, parts))
    if annotation.startswith("Literal[") and annotation.endswith("]"):
        return value in ast.literal_eval(f"[{annotation[8:-1]}]")
    if annotation.startswith("list[") and annotation.endswith("]"):
        return type(value) is list and all(conforms(v, annotation[5:-1]) for v in value)
    return type(value) is (SCALARS.get(annotation) or getattr(Kespy, annotation))


def test_stub_property_types_are_what_the_module_returns(kes):
    declared = stub_properties()
    cut = cut_sample()
    objects = [kes, kes.info] + kes.clips + [layer for clip in kes for layer in clip] + cut.problems
    assert {p.layer is None for p in cut.problems} == {False} and cut.problems
    checked = set()
    for obj in objects:
        cls = type(obj).__name__
        for name, annotation in declared[cls].items():
            value = getattr(obj, name)
            assert conforms(value, annotation), (cls, name, annotation, value)
            checked.add((cls, name))
    # Every property the classes have at run time was compared.
    assert checked == {(cls.__name__, name) for cls in CLASSES
                       for name, member in vars(cls).items() if isinstance(member, property)}


def documentation(member):
    doc = member.__doc__ or ""
    if not isinstance(member, property):
        doc = doc.partition("\n\n")[2]          # pybind11 puts the signature first
    return doc.strip()


def test_every_class_method_and_property_has_a_docstring():
    for cls in CLASSES + [Kespy.BlendMode, Kespy.RepeatMode]:
        assert (cls.__doc__ or "").strip(), cls
    for cls in CLASSES:
        for name, member in vars(cls).items():
            # Skipped: what Python and pybind11 add to every class (a class
            # without a constructor gets a slot that raises TypeError).
            if name in ("__doc__", "__module__") or name.startswith("_pybind11") \
                    or isinstance(member, types.WrapperDescriptorType):
                continue
            assert documentation(member), f"{cls.__name__}.{name}"


# Every property of every class, with how to reach an object of its class.
READ_ONLY = [(cls.__name__, name) for cls in CLASSES
             for name, member in vars(cls).items() if isinstance(member, property)]
REACH = {"KesFile": lambda f: f, "KesFileInfo": lambda f: f.info,
         "KesClip": lambda f: f[0], "KesLayer": lambda f: f[0][0],
         "KesProblem": lambda f: cut_sample().problems[0]}


def cut_sample():
    """The sample cut inside its first layer (the report names clip and layer)."""
    with open(SAMPLE_PATH, "rb") as fh:
        data = fh.read()
    path = os.path.join(tempfile.mkdtemp(), "cut.kesp")
    with open(path, "wb") as fh:
        fh.write(data[:data.index(b"LEXT") - 3])
    return Kespy.KesFile(path)


@pytest.mark.parametrize("cls, name", READ_ONLY, ids=[f"{c}.{n}" for c, n in READ_ONLY])
def test_properties_reject_assignment(kes, cls, name):
    obj = REACH[cls](kes)
    before = getattr(obj, name)
    with pytest.raises(TypeError):
        setattr(obj, name, before)
    # By repr: `info` gives a new object on every read.
    assert repr(getattr(REACH[cls](kes), name)) == repr(before)
