#!/usr/bin/env bash
# Installs, builds and runs the whole test suite with CTest (in ZEB_BUILD_DIR,
# ./build by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ZEB_BUILD_DIR:-$PWD/build}"
./scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j "$(nproc)"
