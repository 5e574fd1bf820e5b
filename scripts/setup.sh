#!/usr/bin/env bash
# Sets up a fresh machine for development and tests: Java 17 for Spark, a
# virtual environment with the pinned dependencies (pyproject.toml is the one
# place they are pinned), and an in-place build of every native module.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PY=${PYTHON:-python3.11}
command -v "$PY" >/dev/null || PY=python3

if ! java -version 2>&1 | grep -q 'version "17'; then
  echo "Installing Java 17 for Spark"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq openjdk-17-jre-headless >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
VPY=$ROOT/.venv/bin/python
stamp=.venv/.deps-$(sha256sum pyproject.toml | cut -c1-16)
if [ ! -f "$stamp" ]; then
  "$VPY" -m pip install -q --upgrade pip
  "$VPY" - > .venv/requirements.txt <<'PYEOF'
import tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["dev"]))
PYEOF
  "$VPY" -m pip install -q -r .venv/requirements.txt
  rm -f .venv/.deps-*
  touch "$stamp"
fi

# The package is imported from src/ (Spark's Python workers use this
# interpreter, so they see it too).
SITE=$("$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$ROOT/src" > "$SITE/vantorel3-src.pth"

# The package's commands (pyproject.toml's [project.scripts]) in .venv/bin, as
# an install makes them: each runs its entry function with this interpreter,
# so `synthesize` works right after the set-up.
"$VPY" - "$ROOT/.venv/bin" <<'PYEOF'
import os, sys, tomllib
folder = sys.argv[1]
python = os.path.join(folder, "python")
# /bin/sh hands the script to the interpreter, whatever the interpreter's path holds.
TEMPLATE = """#!/bin/sh
'''exec' "{python}" "$0" "$@"
' '''
import sys
from {module} import {function}
if __name__ == "__main__":
    sys.exit({function}())
"""
for name, target in tomllib.load(open("pyproject.toml", "rb"))["project"].get("scripts", {}).items():
    module, function = target.split(":")
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write(TEMPLATE.format(python=python, module=module, function=function))
    os.chmod(path, 0o755)
PYEOF

# The in-place build.  Develop (the default here) is the day-to-day build,
# lightly optimised and quick to rebuild; CI and the benchmarks use Release
# (VANTOREL_BUILD_TYPE=Release).  VANTOREL_WERROR=ON makes compiler warnings
# errors (CI turns it on).  A change of either reconfigures the build.
BUILD=${VANTOREL_BUILD_DIR:-build/dev}
BUILD_TYPE=${VANTOREL_BUILD_TYPE:-Develop}
WERROR=${VANTOREL_WERROR:-OFF}
PYBIND11_DIR=$("$VPY" -c 'import pybind11; print(pybind11.get_cmake_dir())')
if [ ! -f "$BUILD/build.ninja" ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$BUILD_TYPE" "$BUILD/CMakeCache.txt" \
  || ! grep -qx "VANTOREL_WERROR:BOOL=$WERROR" "$BUILD/CMakeCache.txt"; then
  "$ROOT/.venv/bin/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DVANTOREL_WERROR="$WERROR" \
    -DVANTOREL_INPLACE=ON -DVANTOREL_TEST_MODULES=ON \
    -DPython_EXECUTABLE="$VPY" -Dpybind11_DIR="$PYBIND11_DIR" >/dev/null
fi
"$ROOT/.venv/bin/ninja" -C "$BUILD" ${NINJA_TARGETS:-}
