#!/usr/bin/env bash
# Clean build of every native module, then a rebuild after each of a few
# changed modules, all on two cores (ninja -j2, pinned to two CPUs when
# taskset exists), in a fresh build directory.
#
# Usage: bash bench/build_times.sh [module source to touch ...]
#   BUILD_TYPE=Release|Develop|Debug   the build type (default Release)
#   CMAKE_ARGS="..."                   further CMake arguments
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  set -- src/vantorel3/nature.cpp src/vantorel3/mask/masks/blackoutveil.cpp \
    src/vantorel3/frameport/frameports/localframeport.cpp
fi
DIR=$(mktemp -d /tmp/vantorel-build-XXXX)
trap 'rm -rf "$DIR"' EXIT
PIN=""
command -v taskset >/dev/null && PIN="taskset -c 0,1"
VPY=$(pwd)/.venv/bin/python
# shellcheck disable=SC2086
.venv/bin/cmake -S . -B "$DIR" -G Ninja -DCMAKE_MAKE_PROGRAM="$(pwd)/.venv/bin/ninja" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" ${CMAKE_ARGS:-} \
  -DPython_EXECUTABLE="$VPY" -Dpybind11_DIR="$("$VPY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null

timed() {
  local start
  start=$(date +%s.%N)
  $PIN .venv/bin/ninja -C "$DIR" -j2 >/dev/null
  echo "$(date +%s.%N) - $start" | bc
}

echo "build type: ${BUILD_TYPE:-Release} ${CMAKE_ARGS:-}"
echo "clean build on 2 cores: $(timed) s"
echo "modules: $(find "$DIR/out" -name '*.so' | wc -l)"
for source in "$@"; do
  touch "$source"
  echo "rebuild after touching $source: $(timed) s"
done
