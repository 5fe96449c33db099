#!/bin/sh
# The agent-to-browser figures over longer runs than the CI test: decoded
# frames per second, glass-to-glass latency p50/p99 and the engine's CPU per
# frame, at 720p60 and 1080p60. Run from the repository after a build:
#   bench/agent_browser_figures.sh [build folder] [seconds measured]
set -e
build=${1:-build}
seconds=${2:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
for size in "1280 720 6000" "1920 1080 10000"; do
  set -- $size
  echo "== ${1}x${2}@60, ${3} kbit/s, ${seconds} s"
  python3 "$here/tests/rtc_browser/agent_browser_test.py" \
    --harness "$build/tests/agent_browser_harness" --engine "$(cd "$build" && pwd)/main/jqrtc_webrtc.so" \
    --page "$here/tests/rtc_browser/agent_page.html" \
    --width "$1" --height "$2" --fps 60 --bitrate "$3" --measure-s "$seconds" 2>/dev/null |
    grep -E '^(FIGURE|FAILED|test time)'
done
