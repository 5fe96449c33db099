#!/usr/bin/env python3
"""The agent executable plays to a real browser. The harness starts the real
agent with the WebRTC engine against the indexer stand-in, whose start order
starts the test game under Xvfb; this script serves the player page on
loopback and runs headless Chromium on it with the agent's websocket port
and play token. The page plays the video, reads the bar colours from a
canvas and counts statistics reports on the data channel.

Exit status 77 (skipped) only when Chromium is not installed."""
import json
import sys
import time

from agent_browser_test import Harness
from browser_support import Checks, check_bars_and_stats, check_video, driver_arguments, find_chromium, page_url, \
    read_page, run_chromium, serve, SKIPPED

# Limits for a plain build; sanitized builds stretch them (--time-scale).
# The page's report comes within TEST_LIMIT_S of the start; the agent's end
# on the stop order within EXIT_LIMIT_S after it. The page reports as soon as
# it has seen everything, so the limits only have to hold on a crowded
# machine.
TEST_LIMIT_S = 120
STEP_LIMIT_S = 60
EXIT_LIMIT_S = 60
WIDTH, HEIGHT = 1280, 720


def quit_harness(harness, with_log):
    if harness.process.poll() is None:
        try:
            harness.process.stdin.write(json.dumps({"cmd": "quit", "log": with_log}) + "\n")
            harness.process.stdin.flush()
        except BrokenPipeError:
            pass


def main():
    parser = driver_arguments(with_engine=False, with_picture=False)
    parser.add_argument("--measure-s", type=float, default=2)
    args = parser.parse_args()

    chromium = find_chromium("the agent's browser test")
    if chromium is None:
        return SKIPPED

    started = time.monotonic()
    page = read_page(args.page)
    step_limit = STEP_LIMIT_S * args.time_scale
    test_limit = TEST_LIMIT_S * args.time_scale
    harness = Harness([args.harness], step_limit)
    server, reports = serve(page)
    check = Checks()
    done = {}
    try:
        ready = harness.wait_for("ready", step_limit)
        print(f"agent ready after {time.monotonic() - started:.1f} s")
        page_limit = int(test_limit - (time.monotonic() - started) - 3 * args.time_scale)
        url = page_url(server, f"port={ready['port']}&token={ready['token']}"
                               f"&sid={ready['sid']}&limit={page_limit}&measure_ms={int(args.measure_s * 1000)}")
        report = run_chromium(chromium, url, reports, lambda: page_limit + 2 * args.time_scale, step_limit)

        report = report or {}
        stamps = report.get("stamps", [])
        summary = {k: v for k, v in report.items() if k not in ("stamps", "inboundRaw")}
        print("browser report:", json.dumps(summary), f"({len(stamps)} pictures looked at)")
        check_video(check, report, WIDTH, HEIGHT)
        check_bars_and_stats(check, report)

        quit_harness(harness, bool(check))
        done = harness.wait_for("done", EXIT_LIMIT_S * args.time_scale)
        check(done.get("exited") and done.get("code") == 0, f"the agent did not end with 0 on the stop order: {done}")
        print(f"test time: {time.monotonic() - started:.1f} s")
    except AssertionError as error:
        check(False, str(error))
    finally:
        quit_harness(harness, False)
        harness.finish()
        server.shutdown()
    if check:
        for event in harness.events:
            print(" ", json.dumps({k: v for k, v in event.items() if k != "log_tail"})[:2000])
            if event.get("log_tail"):
                print("  agent log tail:\n", event["log_tail"])
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
