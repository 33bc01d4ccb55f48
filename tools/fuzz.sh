#!/usr/bin/env bash
# Fuzzes the reader with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (every report is fatal).
#
#   bash tools/fuzz.sh SECONDS [TARGET...]  run each target (fuzz_open, fuzz_export,
#                                           fuzz_sheet, fuzz_read_frame, fuzz_chosen_frames;
#                                           default all) for SECONDS, one after the
#                                           other, one job at a time; exits non-zero
#                                           on any crash, leak, timeout or report
#   bash tools/fuzz.sh coverage             line coverage of core/ reached by the
#                                           seeds and the corpora gathered so far
#
# Installs what is missing first (tools/setup.sh --deps-only). Builds in
# build/fuzz (build/fuzz-cov for coverage). Each target keeps its corpus in
# build/fuzz/corpus/TARGET, started from fuzz/seeds, and writes what it finds
# to build/fuzz/findings/TARGET; a finding belongs as a small regression
# input in tests/fuzz_regressions/ (CTest runs those through the normal
# build). The fuzz build skips the zlib checksum (KESPY_FUZZ_SKIP_CHECKSUM):
# a hostile file can always carry a correct one, and without the check
# mutated compressed data still reaches the pixel decoders.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
mode=$1
shift
case "$mode" in
  coverage) ;;
  ''|*[!0-9]*) usage ;;
esac
targets=("$@")
((${#targets[@]})) || targets=(fuzz_open fuzz_export fuzz_sheet fuzz_read_frame fuzz_chosen_frames)

# clang 14 and its runtime come with the project's other packages.
bash tools/setup.sh --deps-only
source tools/venv.sh

configure() {  # build dir, extra compile flags
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS="$2 -DKESPY_FUZZ_SKIP_CHECKSUM" \
    -DKESPY_FUZZ=ON -DKESPY_BUILD_TESTS=OFF -DKESPY_BUILD_BENCH=OFF -DKESPY_BUILD_CLI=OFF >/dev/null
  cmake --build "$1" -j2 --target "${targets[@]}"
}

if [ "$mode" = coverage ]; then
  build=$root/build/fuzz-cov
  configure "$build" "-fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer-no-link"
  rm -rf "$build/profiles"
  mkdir -p "$build/profiles"
  objects=()
  for t in "${targets[@]}"; do
    corpus=$root/build/fuzz/corpus/$t
    mkdir -p "$corpus"
    LLVM_PROFILE_FILE="$build/profiles/$t.profraw" "$build/fuzz/$t" -runs=0 "$corpus" "$root/fuzz/seeds" \
      >"$build/$t.log" 2>&1
    objects+=(-object "$build/fuzz/$t")
  done
  llvm-profdata-14 merge -sparse "$build"/profiles/*.profraw -o "$build/fuzz.profdata"
  llvm-cov-14 report "${objects[@]:1}" -instr-profile="$build/fuzz.profdata" \
    "$(pwd)/core" | tee "$build/coverage.txt" | tail -n 3
  exit 0
fi

seconds=$mode
build=$root/build/fuzz
configure "$build" "-g -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
status=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $t for ${seconds}s (corpus $corpus)"
  # Leaks are findings like crashes, and so is an input that takes over five
  # seconds of processor time (the harness counts it: fuzz_project.hpp). The
  # fuzzer's own timeout counts wall-clock time, which a loaded machine or a
  # slow disk stretches far beyond the work done, so it only catches a hang
  # (a minute). The
  # harness decodes under a 64 MiB budget: one allocation above that plus 64
  # MiB (-malloc_limit_mb) is a finding, memory the budget does not count.
  # The fuzzer's limit on the whole process sits higher, as the sanitizers
  # hold much memory of their own.
  # One process per target, run one after the other (no parallel jobs).
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=128 \
      -max_len=65536 -dict="$root/fuzz/kesp.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
      "$corpus" "$root/fuzz/seeds" 2>"$build/$t.log"; then
    status=1
    echo "fuzz: $t FOUND A PROBLEM; see $build/$t.log and $findings/" >&2
    grep -E "ERROR|SUMMARY|runtime error" "$build/$t.log" | head -n 5 >&2 || true
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb|new_units_added)" "$build/$t.log" || true
  grep -o "cov: [0-9]* ft: [0-9]* corp: [0-9/]*[a-zA-Z]*" "$build/$t.log" | tail -n 1 || true
done
exit "$status"
