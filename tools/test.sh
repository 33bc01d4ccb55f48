#!/usr/bin/env bash
# Runs every test: sets up and builds first (tools/setup.sh), then the C++
# unit tests (CTest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PY=${PYTHON:-python3}

bash tools/setup.sh
echo "== C++ tests"
ctest --test-dir build/cpp --output-on-failure -j"$(nproc)"
echo "== Python tests"
"$PY" -m pytest tests/python -q -p no:cacheprovider
