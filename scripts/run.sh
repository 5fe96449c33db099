#!/usr/bin/env bash
# Installs, builds and runs the agent.
#
#   ./scripts/run.sh [--lan] [--port N] [-- PROGRAM ARGS...]
#       A whole session on this machine: a private X display when DISPLAY is
#       not set, a private sound server when none answers, a local indexer
#       that orders one game (the test game, or PROGRAM), and the agent under
#       ./run. Prints the player page's address; the session ends by itself
#       when the game ends or the player gives no input for two minutes, or
#       on Ctrl+C.
#   ./scripts/run.sh --indexer wss://host/path --token-url https://host/token [AGENT OPTIONS...]
#       Only the agent, against that indexer (ZEB_INDEXER_URL and
#       ZEB_REFRESH_URL name it too), idle as container 1 unless other start
#       options follow.
#   ./scripts/run.sh -h | --help
#       This text.
#
# Only what a session needs is built: the agent with its companions (engine,
# encoder, input and message-SDK libraries, game process monitor) and the
# test game; scripts/test.sh builds everything. One run at a time uses a run
# folder: a second one while it runs says so and stops. ZEB_RUN_DIR and
# ZEB_BUILD_DIR move ./run and ./build; ZEB_SKIP_BUILD=1 uses the build as it
# is; ZEB_NO_INPUT_S sets the seconds without the player's input after which
# a local session ends (counted from the first page's join at the earliest);
# ZEB_TOKEN_EXPIRE_S the seconds after which the agent renews its play token.
#
# Exit status: 0 when the game exited or the session was stopped, 1 when the
# session could not run (or one runs in the run folder already), 2 for a
# command line or setting that cannot be run, 3 when the game crashed, the
# agent's own status when it ended with another, 128 + N when signal N ended
# the agent (137 for kill -9).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ZEB_BUILD_DIR:-$PWD/build}"
run_dir="${ZEB_RUN_DIR:-$PWD/run}"

indexer_url="${ZEB_INDEXER_URL:-}"
token_url="${ZEB_REFRESH_URL:-}"
session_args=()
usage_error() {
  echo "run.sh: $*; see ./scripts/run.sh --help" >&2
  exit 2
}
# The value that follows an option; a missing one, or another option, is a usage error.
value_of() {
  if [ $# -lt 2 ] || [ -z "$2" ] || [[ "$2" == -* ]]; then
    usage_error "$1 needs a value"
  fi
}
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --indexer) value_of "$@"; indexer_url="$2"; shift 2 ;;
    --token-url) value_of "$@"; token_url="$2"; shift 2 ;;
    --lan) session_args+=(--lan); shift ;;
    --port)
      value_of "$@"
      if ! [[ "$2" =~ ^[0-9]{1,5}$ ]] || [ "$((10#$2))" -gt 65535 ]; then
        usage_error "--port takes a port number from 0 to 65535, not '$2'"
      fi
      session_args+=(--port "$((10#$2))"); shift 2 ;;
    --) break ;;
    *) break ;;
  esac
done

local_session=0
targets=(GameServer)
if [ -z "$indexer_url" ] && [ -z "$token_url" ]; then
  if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    usage_error "unknown option $1 (agent options need --indexer and --token-url)"
  fi
  local_session=1
  [ $# -gt 1 ] || targets+=(ZebTestGame)
elif [ -z "$indexer_url" ] || [ -z "$token_url" ]; then
  usage_error "a real indexer needs both --indexer and --token-url"
fi

# One run at a time in a run folder: a second one would take over the first
# one's output, page address, typed text and sound server. The lock goes with
# the open descriptor, so a run that was killed holds nothing: the local
# session does not hand it to the processes it starts, the agent closes it in
# the ones it starts, and the build below does not get it.
mkdir -p "$run_dir"
lock_file="$run_dir/run.lock"
exec 9<>"$lock_file"
if ! flock -n 9; then
  holder=$(head -c 32 "$lock_file" 2>/dev/null | tr -cd '0-9')
  echo "run.sh: a session is already running in $run_dir${holder:+ (pid $holder)}; end it first (Ctrl+C" \
       "where it runs), or give this one another folder with ZEB_RUN_DIR" >&2
  exit 1
fi
echo "$$" >"$lock_file"

if [ "$local_session" = 1 ]; then
  # The program and the settings are checked before anything is built or started.
  python3 tools/local_session.py --check "$@"
fi

# Builds the targets into the build folder with its output in a log, and
# says how far it is at every tenth.
build() {
  mkdir -p "$build_dir"
  local log="$build_dir/run-build.log"
  : >"$log"
  echo "[run] building ${targets[*]} (the agent with its engine, encoder, input and message-SDK libraries and" \
       "game process monitor$([ ${#targets[@]} -gt 1 ] && echo ", and the test game")) in $build_dir;" \
       "its log: $log"
  local tenth=0 total=0 status
  set +e
  ./scripts/build.sh "${targets[@]}" 9>&- 2>&1 | while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]] && [ "${BASH_REMATCH[2]}" -gt 0 ] && [[ "$line" != *"Re-running CMake"* ]]; then
      # A configure step run by the build counts its own steps first.
      if [ "${BASH_REMATCH[2]}" != "$total" ]; then
        total=${BASH_REMATCH[2]}
        tenth=0
      fi
      local now=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
      if [ "$now" -gt "$tenth" ]; then
        tenth=$now
        echo "[run] build: ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps"
      fi
    fi
    # The steps before the compiler's, which take minutes on a new machine.
    case "$line" in
      "install-deps: "*|"build.sh: "*) echo "[run] build: ${line#*: }" ;;
      *"Re-running CMake"*) echo "[run] build: a CMake file changed: configuring again (cmake)" ;;
      "-- Build files have been written to"*) echo "[run] build: configured" ;;
      "ninja: no work to do."*) echo "[run] build: up to date" ;;
    esac
  done
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "[run] the build failed; the end of its log ($log):" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  echo "[run] built"
}

if [ "${ZEB_SKIP_BUILD:-0}" != 1 ]; then
  build
fi

if [ "$local_session" = 1 ]; then
  exec python3 tools/local_session.py --build "$build_dir" --run "$run_dir" "${session_args[@]}" "$@"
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
