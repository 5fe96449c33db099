#!/usr/bin/env bash
# Installs, builds and starts the agent on the sample configuration kept in
# config/, with a private system root under ./run so nothing outside the
# repository is touched. Without arguments the agent starts idle as
# container 1; any arguments replace these start options.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
export ZEB_SYSTEM_ROOT="$PWD/run/root"
# The agent reads config/option.xml beside its executable and the container
# file below the system root.
mkdir -p build/main/config "$ZEB_SYSTEM_ROOT/qz-config"
cp config/option.xml build/main/config/option.xml
cp config/container_config.xml "$ZEB_SYSTEM_ROOT/qz-config/container_config.xml"
# The indexer's two addresses are registry values.
registry_key="$ZEB_SYSTEM_ROOT/etc/registry/HKLM/SOFTWARE/zephorama"
mkdir -p "$registry_key"
printf '%s' "${ZEB_INDEXER_URL:-ws://127.0.0.1:8765/}" >"$registry_key/indexer.sz"
printf '%s' "${ZEB_REFRESH_URL:-http://127.0.0.1:8765/token}" >"$registry_key/refresh_token.sz"
if [ $# -eq 0 ]; then
  set -- --start_mode START_IDLE --proc_mode PROC_NORMAL --container_id 1
fi
exec ./build/main/GameServer "$@"
