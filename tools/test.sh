#!/usr/bin/env bash
# Runs every test: sets up and builds first (tools/setup.sh), then the C++
# unit tests (CTest), the same C++ tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), a one-minute fuzzing run of both
# fuzz targets (tools/fuzz.sh), and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PY=${PYTHON:-python3}

bash tools/setup.sh
echo "== C++ tests"
ctest --test-dir build/cpp --output-on-failure -j"$(nproc)"

echo "== C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)"
# Every sanitizer report fails its test.
# Unoptimised and without debug information, which keeps the build short
# (reports still name the functions); assertions stay on.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=None -DKESPY_BUILD_BENCH=OFF -DKESPY_BUILD_CLI=OFF \
  -DCMAKE_CXX_FLAGS="-O0 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all" \
  >/dev/null
cmake --build build/asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$(nproc)"

echo "== Fuzzing smoke run (30 s per target)"
bash tools/fuzz.sh 30

echo "== Python tests"
"$PY" -m pytest tests/python -q -p no:cacheprovider
