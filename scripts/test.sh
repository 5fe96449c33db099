#!/usr/bin/env bash
# Installs, builds and runs the whole test suite with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"
