#!/usr/bin/env bash
# Wheels for the Linux machines studios run (glibc 2.28 and newer: RHEL and
# Rocky 8 and 9, ...): kespy-*-cp3XY-cp3XY-<tags>.whl for CPython 3.9 to
# 3.13, built on this machine without containers, with the platform tags
# README.md names.
#
#   bash tools/build_wheels.sh [--test] [OUTDIR]   (default OUTDIR: dist/)
#   bash tools/build_wheels.sh --bench    the benchmarks (bench/) built with the
#                                         wheels' toolchain (build/wheels/bench)
#                                         and with g++ (build/cpp, tools/setup.sh),
#                                         run one after the other in one run
#
# Each wheel is compiled with Zig's clang for x86_64-linux-gnu.2.28 (the
# ziglang package), with Zig's libc++ and Debian's static zlib and libdeflate
# linked in (tools/manylinux.cmake), so the module and kesp need nothing but
# the C library. `auditwheel show` must find each wheel consistent with
# manylinux_2_28 or older, and `auditwheel repair` gives it that tag (and the
# oldest one the wheel is consistent with, with its alias); the script fails
# otherwise, and when the tags differ from those of the wheel name in
# README.md. The interpreters come from pyenv (the newest
# installed 3.9.*, 3.10.*, ...); KESPY_WHEEL_PYTHONS="3.11 3.12" picks others.
#
# --test then installs each wheel into a fresh virtual environment of its
# own Python, runs the Python tests there against the installed wheel (from
# an empty directory, with KESPY_WHEEL_TEST=1, which adds the check that
# everything the wheel's binaries load comes with the wheel or with every
# Linux system), and runs kesp.
#
# Works in build/wheels: one build environment and one build directory per
# Python, kept, so a second run only rebuilds what changed (ccache, when
# installed, shares the core's objects between the Pythons).
set -euo pipefail
shopt -s inherit_errexit  # failures inside $(...) stop the script too
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
run_tests=0 run_bench=0
case "${1:-}" in
  --test) run_tests=1; shift ;;
  --bench) run_bench=1; shift ;;
esac
out=${1:-dist}
read -r -a versions <<<"${KESPY_WHEEL_PYTHONS:-3.9 3.10 3.11 3.12 3.13}"
plat=manylinux_2_28_x86_64
# The platform tags of the wheel name README.md shows, e.g.
# manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_28_x86_64.
readme_tags=$(grep -o 'kespy-VERSION-cp3XY-cp3XY-[a-z0-9_.]*\.whl' README.md | head -n 1 \
  | sed 's/^kespy-VERSION-cp3XY-cp3XY-//; s/\.whl$//') || true

bash tools/setup.sh --wheels
source tools/venv.sh
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
fi

work=$root/build/wheels
mkdir -p "$work/toolchain" "$out"
out=$(cd "$out" && pwd)

# Zig's cc and c++ for the target, as two programs CMake can name. Rewritten
# only when they change, which keeps ccache's check of the compiler valid.
zig=$("$PY" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
zig_version=$("$zig" version)
for lang in cc c++; do
  wrapper="#!/bin/sh
# zig $zig_version
exec \"$zig\" $lang -target x86_64-linux-gnu.2.28 \"\$@\""
  file=$work/toolchain/zig-$lang
  if [ "$(cat "$file" 2>/dev/null)" != "$wrapper" ]; then
    printf '%s\n' "$wrapper" >"$file"
    chmod +x "$file"
  fi
done
export CMAKE_ARGS="-DCMAKE_C_COMPILER=$work/toolchain/zig-cc -DCMAKE_CXX_COMPILER=$work/toolchain/zig-c++
  -DCMAKE_PROJECT_INCLUDE=$root/tools/manylinux.cmake"

fail() { echo "build_wheels: $*" >&2; exit 1; }

python_for() {  # the newest pyenv CPython X.Y
  local dir
  command -v pyenv >/dev/null 2>&1 || fail "pyenv not found (it provides the CPython versions)"
  dir=$(find "$(pyenv root)/versions" -maxdepth 1 -regex ".*/$1\.[0-9]+" | sort -V | tail -n 1)
  [ -n "$dir" ] && [ -x "$dir/bin/python3" ] || fail "no CPython $1 in pyenv (pyenv install $1)"
  echo "$dir/bin/python3"
}

# The glibc version in the tag `auditwheel show` reports, e.g. 2_28.
checked_tag() {
  local report tag
  report=$("$PY" -m auditwheel show "$1")
  echo "$report"
  tag=$(tr -s ' \n' '  ' <<<"$report" | grep -o 'consistent with the following platform tag: "manylinux_[0-9]*_[0-9]*' \
    | grep -o 'manylinux_[0-9]*_[0-9]*') \
    || fail "auditwheel show gives no manylinux tag for $1"
  local glibc=${tag#manylinux_}
  [ "${glibc%%_*}" -eq 2 ] && [ "${glibc#*_}" -le 28 ] || fail "$1 needs $tag, newer than $plat"
}

build_wheel() {  # X.Y -> prints the repaired wheel's path
  local version=$1 python env raw wheel repaired
  python=$(python_for "$version")
  env=$work/env-$version
  if [ ! -f "$env/.ready" ]; then
    rm -rf "$env"
    "$python" -m venv "$env"
    "$env/bin/python" -m pip install -q scikit-build-core pybind11 cmake ninja >&2
    touch "$env/.ready"
  fi
  raw=$work/raw-$version
  rm -rf "$raw"
  echo "== CPython $version: building" >&2
  "$env/bin/python" -m pip wheel . --no-deps --no-build-isolation -q -w "$raw" \
    --config-settings=build-dir="build/wheels/{wheel_tag}" >&2
  wheel=$(ls "$raw"/kespy-*.whl)
  checked_tag "$wheel" >&2
  rm -f "$out/$(basename "${wheel%-linux_*}")"-*.whl
  "$PY" -m auditwheel repair --plat "$plat" -w "$out" "$wheel" >&2
  repaired=$(ls "$out/$(basename "${wheel%-linux_*}")"-*.whl)
  case "$repaired" in *"$plat"*) ;; *) fail "$repaired is not tagged $plat" ;; esac
  for tag in $(grep -o 'manylinux_[0-9]*_[0-9]*' <<<"$(basename "$repaired")"); do
    local glibc=${tag#manylinux_}
    [ "${glibc#*_}" -le 28 ] || fail "$repaired carries $tag, newer than $plat"
  done
  local tags=${repaired##*/}
  tags=${tags%.whl}
  tags=${tags#*-*-*-*-}
  [ "$tags" = "$readme_tags" ] \
    || fail "$(basename "$repaired") is tagged $tags, but README.md names ${readme_tags:-no wheel}"
  checked_tag "$repaired" >&2
  echo "$repaired"
}

test_wheel() {  # X.Y wheel
  local version=$1 wheel=$2 python venv here
  python=$(python_for "$version")
  venv=$work/test-$version
  here=$work/run-$version
  echo "== CPython $version: testing $(basename "$wheel")"
  rm -rf "$venv" "$here"
  "$python" -m venv "$venv"
  # The wheel, and what the tests use: pytest, mypy (stub check), Dask (farm).
  "$venv/bin/python" -m pip install -q "$wheel" pytest mypy "dask[distributed]"
  mkdir -p "$here"
  # From an empty directory, with the environment's programs first, so that
  # nothing of the source tree stands in for the installed wheel.
  (cd "$here" && PATH="$venv/bin:$PATH" VIRTUAL_ENV=$venv KESP=$venv/bin/kesp KESPY_WHEEL_TEST=1 \
    "$venv/bin/python" -m pytest "$root/tests/python" -q -rs -p no:cacheprovider)
  "$venv/bin/kesp" --version
  "$venv/bin/kesp" info "$root/samples/sample.kesp" >/dev/null 2>&1 || fail "kesp info failed with $wheel"
}

# The source package, written by the build backend itself.
build_sdist() {
  rm -f "$out"/kespy-*.tar.gz
  "$work/env-${versions[0]}/bin/python" -c \
    'import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))' "$out" >/dev/null
  ls "$out"/kespy-*.tar.gz
}

# The source package on this machine's compiler and Debian packages, in a
# fresh environment, with pip's own isolated build (as a user would).
test_sdist() {  # sdist
  local venv=$work/test-sdist here=$work/run-sdist
  echo "== source package: pip install $(basename "$1")"
  rm -rf "$venv" "$here"
  python3 -m venv "$venv"
  env -u CMAKE_ARGS "$venv/bin/python" -m pip install -q "$1"
  mkdir -p "$here"
  (cd "$here" && "$venv/bin/python" -c 'import Kespy; print("Kespy", Kespy.__version__)' \
    && "$venv/bin/kesp" --version && "$venv/bin/kesp-farm" --help >/dev/null)
}

if ((run_bench)); then
  [ -x build/cpp/bench/bench_decode ] || fail "build/cpp has no benchmarks: run tools/setup.sh first"
  cmake -S . -B "$work/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release $CMAKE_ARGS \
    -DKESPY_BUILD_TESTS=OFF -DKESPY_BUILD_CLI=OFF -DKESPY_BUILD_BENCH=ON >/dev/null
  cmake --build "$work/bench" -j"$(nproc)"
  cmake --build build/cpp -j"$(nproc)"
  for bench in build/cpp/bench/bench_*; do
    [ -x "$bench" ] || continue
    name=$(basename "$bench")
    echo "== $name, g++ and libstdc++ (build/cpp)"
    "$bench"
    echo "== $name, Zig for glibc 2.28 and libc++ (build/wheels/bench)"
    "$work/bench/bench/$name"
  done
  exit 0
fi

wheels=()
for version in "${versions[@]}"; do
  wheels+=("$(build_wheel "$version")")
done
sdist=$(build_sdist)
printf 'built %s\n' "${wheels[@]}" "$sdist"
if ((run_tests)); then
  for i in "${!versions[@]}"; do
    test_wheel "${versions[$i]}" "${wheels[$i]}"
  done
  test_sdist "$sdist"
  echo "build_wheels: ${#wheels[@]} wheels and the source package built and tested"
fi
