#!/usr/bin/env bash
# Builds the test suite with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and with ThreadSanitizer (build-tsan), each in its own build
# folder, and runs the whole suite in each. Any failing test, and any
# sanitizer report written by a test or by a program a test started, fails
# the run. Not part of the default test run (it takes a while); run it by
# hand before merging threading or memory-handling work.
#
#   scripts/check-sanitizers.sh             # both
#   scripts/check-sanitizers.sh address     # ASan+UBSan only
#   scripts/check-sanitizers.sh thread      # TSan only
#   ZEB_JOBS=8 scripts/check-sanitizers.sh  # build and test parallelism (default 4)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ZEB_JOBS:-4}

sanitizers=("$@")
[ ${#sanitizers[@]} -gt 0 ] || sanitizers=(address thread)

declare -A folder=([address]=build-asan [thread]=build-tsan)
summary=()
failed=0

run_one() {
  local sanitizer=$1 dir=${folder[$1]}
  local logs="$root/$dir/sanitizer-reports"
  rm -rf "$logs" && mkdir -p "$logs"

  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_SANITIZE="$sanitizer" \
        -DZEB_BUILD_BENCH=OFF -DZEB_BUILD_FUZZ=OFF >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1

  # ASan, LSan and TSan reports go to files (one per process), so that a
  # report of a child whose standard error is redirected is not lost; the
  # report files fail the run even when a test only looked at the child's
  # exit. UBSan writes to standard error whatever log_path says, but with
  # -fno-sanitize-recover=all its first report ends the process with status 1.
  local common="log_path=$logs/report:halt_on_error=1:print_stacktrace=1"
  # GLib's slice allocator hands its blocks from thread to thread inside the
  # uninstrumented library: under ThreadSanitizer a block GLib gives out (an
  # array a signal of webrtcbin returns) reads as written by the thread that
  # used it before. With plain malloc each block's new life is seen.
  local slices=${G_SLICE:-}
  [ "$sanitizer" = thread ] && slices=always-malloc
  ASAN_OPTIONS="$common:detect_leaks=1" \
  UBSAN_OPTIONS="$common" \
  LSAN_OPTIONS="log_path=$logs/report:suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
  G_SLICE="$slices" \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
  local tests_result=$?

  if compgen -G "$logs/report*" >/dev/null; then
    echo "== sanitizer reports ($sanitizer):"
    for report in "$logs"/report*; do
      echo "---- $report"
      cat "$report"
    done
    return 1
  fi
  return $tests_result
}

for sanitizer in "${sanitizers[@]}"; do
  if [ -z "${folder[$sanitizer]:-}" ]; then
    echo "unknown sanitizer '$sanitizer' (address or thread)" >&2
    exit 2
  fi
  echo "== $sanitizer: building ${folder[$sanitizer]} and running the suite"
  start=$(date +%s)
  if run_one "$sanitizer"; then result=passed; else result=FAILED; failed=1; fi
  summary+=("$sanitizer: $result in $(( $(date +%s) - start )) s")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
