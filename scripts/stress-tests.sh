#!/usr/bin/env bash
# Runs the whole test suite (or the tests matching a regex) N times in each
# of two hostile set-ups, to find tests that depend on timing or collide with
# their neighbours:
#   loaded  ctest -j$(nproc) beside a CPU hog (one busy process per core,
#           started and ended by this script);
#   pinned  the suite pinned to two cores with taskset, at ctest -j2 (what CI
#           runs on a two-core machine).
# Prints every test that failed with its count, and keeps each failing run's
# output. Builds nothing: build the folder first.
#
#   scripts/stress-tests.sh N [build-folder] [test-regex]
#   scripts/stress-tests.sh 5                         # 5 loaded + 5 pinned runs of build/
#   scripts/stress-tests.sh 3 build-asan 'Websocket'  # only the matching tests
#   ZEB_STRESS_MODES=pinned scripts/stress-tests.sh 5 # one set-up only
#   ZEB_STRESS_CPUS=6,7 scripts/stress-tests.sh 5     # which two cores to pin to
#   ZEB_STRESS_TIMEOUT=600                            # per-test limit (default 300 s)
# Exit status 0 when every run passed, 1 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

[ $# -ge 1 ] && [[ $1 =~ ^[1-9][0-9]*$ ]] || usage
runs=$1
build=${2:-build}
regex=${3:-}
modes=${ZEB_STRESS_MODES:-loaded pinned}
cpus=${ZEB_STRESS_CPUS:-0,1}
timeout=${ZEB_STRESS_TIMEOUT:-300}
cores=$(nproc)

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "no test suite in '$build' (build it first)" >&2
  exit 2
fi
for mode in $modes; do
  case $mode in
    loaded|pinned) ;;
    *) echo "unknown mode '$mode' (loaded or pinned)" >&2; exit 2 ;;
  esac
done
if [[ " $modes " == *" pinned "* ]] && ! command -v taskset >/dev/null; then
  echo "taskset is missing (Debian package util-linux)" >&2
  exit 2
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/zeb-stress-XXXXXX")
hog_pids=()

start_hog() {
  local i
  for ((i = 0; i < cores; i++)); do
    ( while :; do :; done ) &
    hog_pids+=($!)
  done
}

stop_hog() {
  local pid
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null; done
  hog_pids=()
}
trap 'stop_hog' EXIT
trap 'stop_hog; exit 130' INT TERM

declare -A failures=()
results=()
failed_runs=0

# One ctest run; adds its failed tests to the tally.
run_suite() {
  local mode=$1 index=$2
  local log="$logs/$mode-$index.log"
  local args=(--test-dir "$build" --output-on-failure --timeout "$timeout")
  [ -n "$regex" ] && args+=(-R "$regex")
  local started=$SECONDS status
  if [ "$mode" = loaded ]; then
    start_hog
    ctest "${args[@]}" -j "$cores" >"$log" 2>&1
    status=$?
    stop_hog
  else
    taskset -c "$cpus" ctest "${args[@]}" -j 2 >"$log" 2>&1
    status=$?
  fi
  local took=$((SECONDS - started))
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
  local failed_names
  failed_names=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
                 sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p')
  local name
  for name in $failed_names; do
    failures[$name]=$(( ${failures[$name]:-0} + 1 ))
  done
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    results+=("$mode run $index: FAILED in ${took} s (${summary:-no summary}; log $log)")
  else
    results+=("$mode run $index: passed in ${took} s (${summary:-no summary})")
    rm -f "$log"
  fi
  echo "${results[-1]}"
  for name in $failed_names; do echo "    failed: $name"; done
}

echo "== stress: $runs run(s) of each of [$modes] on $build${regex:+ (tests matching '$regex')}, $cores cores," \
     "pinned runs on cores $cpus; logs in $logs"
for mode in $modes; do
  for ((index = 1; index <= runs; index++)); do
    run_suite "$mode" "$index"
  done
done

echo "== summary"
printf '%s\n' "${results[@]}"
if [ ${#failures[@]} -eq 0 ]; then
  echo "no test failed"
else
  echo "failed tests (count of runs):"
  for name in "${!failures[@]}"; do
    printf '%6d  %s\n' "${failures[$name]}" "$name"
  done | sort -rn
  echo "the failing runs' output is kept in $logs"
fi
[ "$failed_runs" -eq 0 ] || exit 1
rmdir "$logs" 2>/dev/null
exit 0
