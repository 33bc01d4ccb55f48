# Sourced by the tools: the project's own virtual environment, .venv in the
# checkout (KESPY_VENV names another). Every Python package the project
# installs goes there, never into the interpreter it was made from, and its
# bin/ comes first on PATH so that cmake, ninja, pytest and the installed kesp
# are the environment's. Sets PY to its interpreter. PYTHON names the
# interpreter the environment is made from (default: python3).
kespy_venv=${KESPY_VENV:-$(pwd)/.venv}
if [ ! -x "$kespy_venv/bin/python" ]; then
  base_python=${PYTHON:-python3}
  echo "setup: making the virtual environment $kespy_venv (from $base_python)" >&2
  if ! "$base_python" -m venv "$kespy_venv" >/dev/null 2>&1; then
    # Debian's own python3 keeps venv in a package of its own.
    rm -rf "$kespy_venv"
    sudo_cmd=""
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=sudo; fi
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq python3-venv >/dev/null
    "$base_python" -m venv "$kespy_venv"
  fi
fi
PY=$kespy_venv/bin/python
export VIRTUAL_ENV=$kespy_venv
export PATH="$kespy_venv/bin:$PATH"
