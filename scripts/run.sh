#!/usr/bin/env bash
# Installs, builds and starts the agent on the sample configuration kept in
# config/, with a private system root under ./run so nothing outside the
# repository is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
export ZEB_SYSTEM_ROOT="$PWD/run/root"
mkdir -p "$ZEB_SYSTEM_ROOT"
exec ./build/main/GameServer "$@"
