#!/usr/bin/env python3
"""The agent executable plays to a real browser. The harness starts the real
agent with the WebRTC engine against the indexer stand-in, whose start order
starts the test game under Xvfb; this script serves the player page on
loopback and runs headless Chromium on it with the agent's websocket port
and play token. The page plays the video, reads the bar colours from a
canvas and counts statistics reports on the data channel.

Exit status 77 (skipped) only when Chromium is not installed."""
import argparse
import json
import queue
import shutil
import subprocess
import sys
import tempfile
import time

from agent_browser_test import BAR_COLOURS, BAR_TOLERANCE, SKIPPED, Harness, serve

# Limits for a plain build; sanitized builds stretch them (--time-scale).
# The page's report comes within TEST_LIMIT_S of the start; the agent's end
# on the stop order within EXIT_LIMIT_S after it.
TEST_LIMIT_S = 28
STEP_LIMIT_S = 15
EXIT_LIMIT_S = 8
WIDTH, HEIGHT = 1280, 720


def quit_harness(harness, with_log):
    if harness.process.poll() is None:
        try:
            harness.process.stdin.write(json.dumps({"cmd": "quit", "log": with_log}) + "\n")
            harness.process.stdin.flush()
        except BrokenPipeError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--measure-s", type=float, default=2)
    parser.add_argument("--time-scale", type=float, default=1.0)
    args = parser.parse_args()

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("SKIPPED: chromium is not installed (Debian package 'chromium', installed by "
              "scripts/install-deps.sh); the agent's browser test needs it")
        return SKIPPED

    started = time.monotonic()
    with open(args.page, encoding="utf-8") as f:
        page = f.read()
    step_limit = STEP_LIMIT_S * args.time_scale
    test_limit = TEST_LIMIT_S * args.time_scale
    harness = Harness([args.harness], step_limit)
    reports = queue.Queue()
    server = serve(page, reports)
    browser = None
    failures = []
    done = {}

    def check(condition, text):
        if not condition:
            failures.append(text)

    try:
        ready = harness.wait_for("ready", step_limit)
        print(f"agent ready after {time.monotonic() - started:.1f} s")
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
            page_limit = int(test_limit - (time.monotonic() - started) - 3 * args.time_scale)
            url = (f"http://127.0.0.1:{server.server_address[1]}/?port={ready['port']}&token={ready['token']}"
                   f"&sid={ready['sid']}&limit={page_limit}&measure_ms={int(args.measure_s * 1000)}")
            browser = subprocess.Popen(
                [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-extensions", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
                 f"--user-data-dir={profile}", url],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                report = reports.get(timeout=max(page_limit + 2 * args.time_scale, 1))
            except queue.Empty:
                report = None
            browser.terminate()
            try:
                browser.wait(timeout=step_limit)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()

        report = report or {}
        stamps = report.get("stamps", [])
        summary = {k: v for k, v in report.items() if k not in ("stamps", "inboundRaw")}
        print("browser report:", json.dumps(summary), f"({len(stamps)} pictures looked at)")
        check(bool(report), "the page sent no report in time")
        check(not report.get("error"), f"page error: {report.get('error')}")
        check(report.get("framesDecoded", 0) >= 30, "the browser decoded fewer than 30 frames")
        check((report.get("width"), report.get("height")) == (WIDTH, HEIGHT), "the decoded picture has another size")
        check("H264" in report.get("codec", ""), "the video was not H.264")
        bars = report.get("bars") or []
        check(len(bars) == 4 and all(all(abs(a - b) <= BAR_TOLERANCE for a, b in zip(seen, want))
                                     for seen, want in zip(bars, BAR_COLOURS)),
              f"the bars have other colours: {bars}")
        check(report.get("statsReports", 0) >= 2, "fewer than 2 statistics reports on the data channel")

        quit_harness(harness, bool(failures))
        done = harness.wait_for("done", EXIT_LIMIT_S * args.time_scale)
        check(done.get("exited") and done.get("code") == 0, f"the agent did not end with 0 on the stop order: {done}")
        print(f"test time: {time.monotonic() - started:.1f} s")
    except AssertionError as error:
        failures.append(str(error))
    finally:
        if browser is not None and browser.poll() is None:
            browser.kill()
            browser.wait()
        quit_harness(harness, False)
        harness.finish()
        server.shutdown()
    if failures:
        for event in harness.events:
            print(" ", json.dumps({k: v for k, v in event.items() if k != "log_tail"})[:2000])
            if event.get("log_tail"):
                print("  agent log tail:\n", event["log_tail"])
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
