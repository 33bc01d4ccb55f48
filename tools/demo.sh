#!/usr/bin/env bash
# The main job on the bundled sample project: installs and builds what it
# needs first (the module and kesp only; tools/test.sh adds the rest), then
# opens samples/sample.kesp, prints its information, clips and layers, and
# writes its frames as PNG pictures into out/demo/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/setup.sh --main >&2
source tools/venv.sh
"$PY" tools/demo.py samples/sample.kesp --out out/demo "$@"
