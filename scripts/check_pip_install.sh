#!/usr/bin/env bash
# Installs the Python module with plain `pip install .` (build isolation on,
# no package index: nothing may be downloaded) into a temporary virtual
# environment that sees the interpreter's installed NumPy, then runs the
# docstring and layout tests against the installed module. The environment
# is removed afterwards.
#
#   bash scripts/check_pip_install.sh [python]
#
# python: the interpreter to install for; /usr/bin/python3 (Debian's, with
# python3-numpy and python3-pybind11) when present, else python3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${1:-}"
if [ -z "$python" ]; then
    if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; else python=python3; fi
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$python" -m venv --system-site-packages "$work/venv"
# No index and no local wheel folders either: the build must need nothing.
(cd "$root" && env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL PIP_DISABLE_PIP_VERSION_CHECK=1 \
    "$work/venv/bin/python" -m pip install --no-index --no-cache-dir --quiet .)
cd "$work"
"$work/venv/bin/python" -c "import areaopen; print('installed:', areaopen.__file__)"
PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python/test_docs.py" \
    "$root/tests/python/test_layouts.py"
