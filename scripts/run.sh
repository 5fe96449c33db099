#!/usr/bin/env bash
# Installs, builds and runs the agent.
#
#   ./scripts/run.sh [--lan] [--port N] [-- PROGRAM ARGS...]
#       A whole session on this machine: a private X display when DISPLAY is
#       not set, a private sound server when none answers, a local indexer
#       that orders one game (the test game, or PROGRAM), and the agent under
#       ./run. Prints the player page's address; Ctrl+C ends everything.
#   ./scripts/run.sh --indexer wss://host/path --token-url https://host/token [AGENT OPTIONS...]
#       Only the agent, against that indexer (ZEB_INDEXER_URL and
#       ZEB_REFRESH_URL name it too), idle as container 1 unless other start
#       options follow.
#
# ZEB_RUN_DIR and ZEB_BUILD_DIR move ./run and ./build; ZEB_SKIP_BUILD=1 uses
# the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ZEB_BUILD_DIR:-$PWD/build}"
run_dir="${ZEB_RUN_DIR:-$PWD/run}"

indexer_url="${ZEB_INDEXER_URL:-}"
token_url="${ZEB_REFRESH_URL:-}"
session_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --indexer) indexer_url="$2"; shift 2 ;;
    --token-url) token_url="$2"; shift 2 ;;
    --lan) session_args+=(--lan); shift ;;
    --port) session_args+=(--port "$2"); shift 2 ;;
    --) break ;;
    *) break ;;
  esac
done

if [ "${ZEB_SKIP_BUILD:-0}" != 1 ]; then
  ./scripts/build.sh
fi

if [ -z "$indexer_url" ] && [ -z "$token_url" ]; then
  if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    echo "run.sh: unknown option $1 (agent options need --indexer and --token-url)" >&2
    exit 2
  fi
  exec python3 tools/local_session.py --build "$build_dir" --run "$run_dir" "${session_args[@]}" "$@"
fi

if [ -z "$indexer_url" ] || [ -z "$token_url" ]; then
  echo "run.sh: a real indexer needs both --indexer and --token-url" >&2
  exit 2
fi
export ZEB_SYSTEM_ROOT="$run_dir/root"
# The agent reads config/option.xml beside its executable and the container
# file below the system root.
mkdir -p "$build_dir/app/config" "$ZEB_SYSTEM_ROOT/qz-config"
cp config/option.xml "$build_dir/app/config/option.xml"
cp config/container_config.xml "$ZEB_SYSTEM_ROOT/qz-config/container_config.xml"
# The indexer's two addresses are registry values.
registry_key="$ZEB_SYSTEM_ROOT/etc/registry/HKLM/SOFTWARE/zephorama"
mkdir -p "$registry_key"
printf '%s' "$indexer_url" >"$registry_key/indexer.sz"
printf '%s' "$token_url" >"$registry_key/refresh_token.sz"
if [ $# -eq 0 ]; then
  set -- --start_mode START_IDLE --proc_mode PROC_NORMAL --container_id 1
fi
exec "$build_dir/app/GameServer" "$@"
