#!/usr/bin/env bash
# Creates bench/peers/.venv (CPython 3.11) with the peer synthesizers and SDMetrics.
# Run by hand: bash bench/peers/setup.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
venv="$here/.venv"
python="${PYTHON:-python3.11}"
command -v "$python" >/dev/null || python=python3
"$python" -c 'import sys; assert sys.version_info[:2] == (3, 11), sys.version'
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
# torch first, on its own: with it in place pip keeps the CPU build for everything that follows.
"$venv/bin/python" -m pip install -q -c "$here/constraints.txt" torch==2.13.0
"$venv/bin/python" -m pip install -q -c "$here/constraints.txt" -r "$here/requirements.txt"
# mostlyai-engine pulls torchvision and torchaudio, whose PyPI builds do not load beside the CPU
# torch ("operator torchvision::nms does not exist") and then break the import of transformers.
# The tabular engine uses neither, so they go.
"$venv/bin/python" -m pip uninstall -q -y torchvision torchaudio || true
"$venv/bin/python" - <<'PY'
import importlib
for name in ("torch", "sdv", "sdmetrics", "mostlyai.engine", "sklearn"):
    module = importlib.import_module(name)
    print(name, getattr(module, "__version__", ""))
PY
