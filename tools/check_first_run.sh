#!/usr/bin/env bash
# Checks that the quick start's first run builds only what the main job
# needs: runs tools/demo.sh on a fresh clone of the committed tree (in a
# temporary directory, where it makes its own virtual environment), and fails unless
# every source file of the core was compiled exactly once, nothing but the
# core, the module and kesp was compiled, and the demo wrote its pictures.
# Prints how long the first run took.
#
#   bash tools/check_first_run.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_first_run: $*" >&2; exit 1; }

git clone -q "$root" "$tmp/kespy"
start=$(date +%s)
if ! (cd "$tmp/kespy" && bash tools/demo.sh >"$tmp/demo.log" 2>&1); then
  tail -n 30 "$tmp/demo.log" >&2
  fail "tools/demo.sh failed"
fi
seconds=$(($(date +%s) - start))

cd "$tmp/kespy"
[ ! -e build/cpp ] || fail "the first run built build/cpp (the C++ tests and benchmarks)"
status=0
while read -r src; do
  n=$(find build -path "*/$src.o" | wc -l)
  [ "$n" -eq 1 ] || { echo "check_first_run: $src compiled $n times" >&2; status=1; }
done < <(git ls-files 'core/*.cpp')
# Every object file is one of the core, the module (python/) or kesp (cli/).
others=$(find build -name '*.o' | grep -v -E '/(core/[^/]+|python|cli)/[^/]+\.cpp\.o$' || true)
[ -z "$others" ] || { echo "check_first_run: also compiled: $others" >&2; status=1; }
pictures=$(find out/demo -name '*.png' | wc -l)
[ "$pictures" -gt 0 ] || { echo "check_first_run: the demo wrote no pictures" >&2; status=1; }
((status == 0)) || exit 1
echo "check_first_run: core compiled once ($(git ls-files 'core/*.cpp' | wc -l) files)," \
  "$(find build -name '*.o' | wc -l) objects in all, $pictures pictures; first run ${seconds}s"
