#!/usr/bin/env bash
# Runs every test: sets up and builds first (tools/setup.sh, into the
# checkout's virtual environment .venv), then the C++ unit tests (CTest), the
# same C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/asan), a 16-second fuzzing run of each fuzz target (tools/fuzz.sh),
# and the Python tests (pytest).
#
# Every stage runs even when one before it failed, so that one failure never
# hides another; the command fails at the end, naming each stage that failed.
# Only a failed set-up stops it at once (nothing could be tested).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash tools/setup.sh
source tools/venv.sh

asan_tests() {
  # Unoptimised and without debug information, which keeps the build short
  # (reports still name the functions); assertions stay on. Every sanitizer
  # report fails its test.
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=None -DKESPY_BUILD_BENCH=OFF -DKESPY_BUILD_CLI=OFF \
    -DCMAKE_CXX_FLAGS="-O0 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all" \
    >/dev/null &&
  cmake --build build/asan -j"$(nproc)" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j"$(nproc)"
}

failed=()
stage() {  # title, command...
  local title=$1
  shift
  echo "== $title"
  if ! "$@"; then
    failed+=("$title")
    echo "test.sh: stage failed: $title" >&2
  fi
}

stage "C++ tests" ctest --test-dir build/cpp --output-on-failure -j"$(nproc)"
stage "C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)" asan_tests
stage "Fuzzing smoke run (16 s per target)" bash tools/fuzz.sh 16
stage "Python tests" "$PY" -m pytest tests/python -q -p no:cacheprovider

if ((${#failed[@]})); then
  echo "test.sh: ${#failed[@]} stage(s) failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "test.sh: every stage passed"
