#!/usr/bin/env bash
# Runs the threaded tests under ThreadSanitizer: the C++ test programs and
# the Python thread tests. Not part of tools/test.sh: it needs builds of its
# own and the tests run many times slower; run it after changing how
# threads share anything.
#
#   bash tools/tsan.sh          build both, run both; exits non-zero when a
#                               test fails or ThreadSanitizer reports anything
#   bash tools/tsan.sh cpp      the C++ tests only
#   bash tools/tsan.sh python   the Python thread tests only
#
# C++: the core and the test programs built with -fsanitize=thread in
# build/tsan/cpp. Each program runs whole (the parallel decoding and export
# tests, streaming, the memory budget and everything around them); a
# report fails the program (exit code 66).
#
# Python: the module Kespy built with -fsanitize=thread in build/tsan/py,
# found first through PYTHONPATH (the installed module stays as it is). The
# interpreter is not instrumented, so the sanitizer's runtime is preloaded
# (LD_PRELOAD) and Python allocates through malloc (PYTHONMALLOC), which
# the runtime sees. tools/tsan.supp names what is suppressed: only code of
# the interpreter and NumPy, never Kespy's own. The tests run are those of
# tests/python whose name says "thread". Left out: the child process memory
# measurements (test_hostile.py), which mean nothing under the sanitizer,
# and the thread that cannot start under a 1.5 GB address space limit,
# where the sanitizer's shadow memory cannot even be reserved.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
what=${1:-all}
case "$what" in
  all|cpp|python) ;;
  *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac

bash tools/setup.sh --deps-only
source tools/venv.sh

# -O1 keeps the runs bearable; -g names the lines in reports.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"
export TSAN_OPTIONS="suppressions=$root/tools/tsan.supp second_deadlock_stack=1 history_size=4 exitcode=66"
status=0

if [ "$what" != python ]; then
  echo "== C++ tests under ThreadSanitizer (build/tsan/cpp)"
  cmake -S . -B build/tsan/cpp -G Ninja -DCMAKE_BUILD_TYPE=None -DKESPY_BUILD_BENCH=OFF -DKESPY_BUILD_CLI=OFF \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  programs=(test_document test_export test_layers test_buffers test_container)
  cmake --build build/tsan/cpp -j2 --target "${programs[@]}"
  for p in "${programs[@]}"; do
    echo "-- $p"
    if ! build/tsan/cpp/tests/"$p" --gtest_brief=1; then
      echo "tsan: $p failed" >&2
      status=1
    fi
  done
fi

if [ "$what" != cpp ]; then
  echo "== Python thread tests under ThreadSanitizer (build/tsan/py)"
  cmake -S . -B build/tsan/py -G Ninja -DCMAKE_BUILD_TYPE=None -DKESPY_BUILD_PYTHON=ON -DKESPY_BUILD_TESTS=OFF \
    -DKESPY_BUILD_BENCH=OFF -DKESPY_BUILD_CLI=OFF -DCMAKE_CXX_FLAGS="$flags" \
    -DPython_EXECUTABLE="$(command -v "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
  cmake --build build/tsan/py -j2 --target Kespy
  runtime=$(g++ -print-file-name=libtsan.so)
  # The module must be the instrumented one.
  PYTHONPATH="$root/build/tsan/py" LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
    "$PY" -c "import Kespy, sys; assert Kespy.__file__.startswith('$root/build/tsan/py'), Kespy.__file__"
  tests=(tests/python/test_threads.py tests/python/test_read_frame.py tests/python/test_export.py
         tests/python/test_file_changes.py)
  if ! PYTHONPATH="$root/build/tsan/py" LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
      "$PY" -m pytest -q -p no:cacheprovider -p no:faulthandler "${tests[@]}" -k "thread and not cannot_start"; then
    echo "tsan: Python thread tests failed" >&2
    status=1
  fi
fi

exit $status
