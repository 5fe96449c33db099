#!/usr/bin/env bash
# Installs the packages and builds (incrementally) into ZEB_BUILD_DIR, ./build
# by default: everything, or only the targets named.
#   scripts/build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ZEB_BUILD_DIR:-$PWD/build}"
./scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build_dir" --target "$@"
else
  cmake --build "$build_dir"
fi
