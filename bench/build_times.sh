#!/usr/bin/env bash
# Clean build of every native module, then a rebuild after one changed
# module, both on two cores (ninja -j2, pinned to two CPUs when taskset
# exists). Usage: bash bench/build_times.sh [module source to touch]
set -euo pipefail
cd "$(dirname "$0")/.."
TOUCH=${1:-src/vantorel3/nature.cpp}
DIR=$(mktemp -d /tmp/vantorel-build-XXXX)
PIN=""
command -v taskset >/dev/null && PIN="taskset -c 0,1"
VPY=$(pwd)/.venv/bin/python
.venv/bin/cmake -S . -B "$DIR" -G Ninja -DCMAKE_MAKE_PROGRAM="$(pwd)/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$VPY" -Dpybind11_DIR="$("$VPY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
start=$(date +%s.%N)
$PIN .venv/bin/ninja -C "$DIR" -j2 >/dev/null
clean=$(echo "$(date +%s.%N) - $start" | bc)
touch "$TOUCH"
start=$(date +%s.%N)
$PIN .venv/bin/ninja -C "$DIR" -j2 >/dev/null
rebuild=$(echo "$(date +%s.%N) - $start" | bc)
modules=$(find "$DIR/out" -name '*.so' | wc -l)
echo "modules: $modules"
echo "clean build on 2 cores: ${clean} s"
echo "rebuild after touching $TOUCH: ${rebuild} s"
rm -rf "$DIR"
