#!/bin/sh
# The agent-to-browser figures over longer runs than the CI tests: decoded
# frames per second, glass-to-glass latency p50/p99, the engine's CPU per
# frame and the received bit rate (with lost, asked-again and retransmitted
# packets), at 720p60 and 1080p60, on the test game's calm bars and with
# colour noise over half the picture; then the whole-picture glass-to-glass
# figure (bench/glass_to_glass.py). Run from the repository after a build:
#   bench/agent_browser_figures.sh [build folder] [seconds measured]
set -e
build=${1:-build}
seconds=${2:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
# width height kbit/s noise-percent
for run in "1280 720 6000 0" "1920 1080 10000 0" "1280 720 4000 50" "1920 1080 8000 50"; do
  set -- $run
  echo "== ${1}x${2}@60, ${3} kbit/s (at most $(($3 * 3 / 2))), noise over ${4} % of the width, ${seconds} s"
  python3 "$here/tests/rtc_browser/agent_browser_test.py" \
    --harness "$build/tests/agent_browser_harness" --engine "$(cd "$build" && pwd)/app/jqrtc.so" \
    --page "$here/tests/rtc_browser/agent_page.html" \
    --width "$1" --height "$2" --fps 60 --bitrate "$3" --noise-percent "$4" --measure-s "$seconds" 2>/dev/null |
    grep -E '^(FIGURE|FAILED|test time)'
done
# The whole-picture change (the desktop repainted in one colour) beside the
# stamp figure above: a player's view of a scene cut.
python3 "$here/bench/glass_to_glass.py" --build "$build" 2>/dev/null | grep -E '^(==|FIGURE|FAILED)'
