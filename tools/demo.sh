#!/usr/bin/env bash
# The main job on the bundled sample project: sets up and builds first, then
# opens samples/sample.kesp, prints its information, clips and layers, and
# writes its frames as PNG pictures into out/demo/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PY=${PYTHON:-python3}

bash tools/setup.sh >&2
"$PY" tools/demo.py samples/sample.kesp --out out/demo "$@"
