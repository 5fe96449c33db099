#!/usr/bin/env bash
# Installs the packages and builds (incrementally) into ZEB_BUILD_DIR, ./build
# by default: everything, or only the targets named.
#   scripts/build.sh [TARGET...]
# A new build folder is configured first (its output goes with the build's);
# one configured before is configured again by the build itself when a CMake
# file changed.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ZEB_BUILD_DIR:-$PWD/build}"
./scripts/install-deps.sh
if [ ! -f "$build_dir/build.ninja" ] || [ ! -f "$build_dir/CMakeCache.txt" ]; then
  echo "build.sh: configuring $build_dir (cmake)"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if [ $# -gt 0 ]; then
  cmake --build "$build_dir" --target "$@"
else
  cmake --build "$build_dir"
fi
