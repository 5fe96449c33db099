#!/usr/bin/env python3
"""Whole-picture glass-to-glass latency of the agent executable at 720p60.

The executable harness starts the real agent (WebRTC engine, desktop
capture, x264) under Xvfb with the test game as a small unpainted window in
the top left corner, so the rest of the desktop is the still root window.
Headless Chromium plays the stream on loopback (bench/glass_to_glass_page.html)
and reads the centre pixel of every picture it presents. This script paints
the root window in one colour with `xsetroot -solid`, alternating two
colours, and takes the time from just before each paint to the first
presented picture showing the new colour (both on this machine's wall
clock; the picture's time is its frame callback's, as the stamp figures
take it, and again the time the browser expects it on screen). Prints
p50/p90/max as FIGURE lines, with the time xsetroot itself takes and the load
average.

  bench/glass_to_glass.py [--build build] [--paints 40] [--rounds 1] [--playout-delay on|off|both]
                          [--plain-sender] [--threads N]

The playout-delay choice (also ZEB_BENCH_PLAYOUT_DELAY) runs the engine with
the header extension that asks the browser to show each picture at once, or
without it, or both one after the other for a comparison (with --rounds N,
N runs of each in turn and the pooled figures at the end). --plain-sender
adds bench's plain GStreamer sender (ximagesrc ! x264enc ultrafast
zerolatency ! webrtcbin, x264 with --threads threads, 0 for its own choice)
as one more variant, on its own Xvfb with the same small unpainted game
window. Exit status 77 when Chromium or xsetroot is missing, 1 when a run
does not complete."""
import argparse
import json
import os
import queue
import random
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "rtc_browser"))

from agent_browser_test import Harness, percentile  # noqa: E402
from browser_support import find_chromium, page_url, run_chromium, SKIPPED  # noqa: E402
from plain_sender import PlainSender, serve_bench_page, start_game, stop_process, Xvfb  # noqa: E402

COLOURS = ["f01010", "1010f0"]
GAME_SIZE = "160x120"  # far from the centre of the 1280x720 desktop
STEP_LIMIT_S = 60
SEEN_LIMIT_S = 5  # a paint not shown within this counts as missed
PAUSE_S = (0.25, 0.5)  # between paints, random: off the 60 Hz grid


class Page:
    """The page's colour changes as they arrive, and the stop flag its
    answers carry."""

    def __init__(self):
        self.changes = queue.Queue()
        self.stop = False

    def seen(self, body):
        self.changes.put(json.loads(body))
        return json.dumps({"stop": self.stop}), "application/json"

    def poll(self, _):
        return json.dumps({"stop": self.stop}), "application/json"

    def wait_for(self, colour, after_s, limit_s):
        """The wall-clock seconds of the first picture in `colour` shown at
        or after `after_s`, at its callback and when the browser expects it
        on screen; None when none comes within `limit_s`."""
        deadline = time.monotonic() + limit_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                change = self.changes.get(timeout=left)
            except queue.Empty:
                return None
            at = change["at"] / 1000.0
            if change["colour"] == colour and at >= after_s:
                return at, change.get("displayAt", change["at"]) / 1000.0


def paint(display, colour):
    """Paints the root window; gives the wall-clock time just before, and
    how long xsetroot took."""
    before = time.time()
    started = time.monotonic()
    subprocess.run(["xsetroot", "-display", display, "-solid", "#" + colour], check=True)
    return before, time.monotonic() - started


class AgentSide:
    """The agent executable through its browser harness, on the harness's Xvfb."""

    def __init__(self, args, playout_delay):
        self.harness = Harness([os.path.join(args.build, "tests", "agent_exe_browser_harness"), "--game-size",
                                GAME_SIZE, "--game-fps", "0", "--playout-delay", playout_delay], STEP_LIMIT_S)
        self.routes = {}
        self.display = None

    def start(self):
        """The page's query for this sender, once it is ready."""
        ready = self.harness.wait_for("ready", STEP_LIMIT_S)
        self.display = ready["display"]
        return f"port={ready['port']}&token={ready['token']}&sid={ready['sid']}"

    def finish(self):
        self.harness.finish()


class PlainSide:
    """The plain GStreamer sender on a private Xvfb with the same game window."""

    def __init__(self, args):
        width, height = GAME_SIZE.split("x")
        self.xvfb = Xvfb(1280, 720)
        self.display = self.xvfb.display
        self.game = start_game(args.build, self.display, ["--run-ms=300000", "--draw-fps=0", f"--width={width}",
                                                          f"--height={height}", "--noise-percent=0"])
        self.sender = PlainSender(args.build, self.display, 6000, args.threads, 60, STEP_LIMIT_S * 6, STEP_LIMIT_S)
        self.routes = self.sender.routes()

    def start(self):
        self.sender.wait_offer()
        return "sender=plain"

    def finish(self):
        self.sender.finish()
        stop_process(self.game)
        self.xvfb.stop()


def one_run(args, chromium, variant):
    side = PlainSide(args) if variant == "plain" else AgentSide(args, variant)
    page = Page()
    server, reports = serve_bench_page("glass_to_glass_page.html",
                                       {"/seen": page.seen, "/poll": page.poll, **side.routes})
    delays, display_delays, tool_s, missed = [], [], [], 0
    report, result = {}, {}
    browser = None
    try:
        query = side.start()
        display = side.display
        paint(display, COLOURS[0])
        url = page_url(server, f"{query}&limit={STEP_LIMIT_S * 2}&colours={','.join(COLOURS)}")
        browser = threading.Thread(
            target=lambda: result.update(report=run_chromium(chromium, url, reports, lambda: STEP_LIMIT_S * 3,
                                                             STEP_LIMIT_S)), daemon=True)
        browser.start()
        # Playing once the first colour shows.
        if page.wait_for(COLOURS[0], 0, STEP_LIMIT_S) is None:
            raise RuntimeError("the browser showed no picture of the desktop")
        time.sleep(1)  # past the start-up's key frames
        for i in range(args.paints):
            colour = COLOURS[(i + 1) % 2]
            time.sleep(random.uniform(*PAUSE_S))
            before, took = paint(display, colour)
            tool_s.append(took)
            shown = page.wait_for(colour, before, SEEN_LIMIT_S)
            if shown is None:
                missed += 1
            else:
                delays.append((shown[0] - before) * 1000)
                display_delays.append((shown[1] - before) * 1000)
    finally:
        # The page sees the stop at its next poll and reports; Chromium ends
        # with the report (or at its wait's end), before the server goes.
        page.stop = True
        if browser is not None:
            browser.join(STEP_LIMIT_S * 4)
            report = result.get("report") or {}
        side.finish()
        server.shutdown()
    return delays, display_delays, tool_s, missed, report


def figure(name, delays, missed):
    return (f"FIGURE whole-picture glass-to-glass ms, {name} (n={len(delays)}, missed {missed}): "
            f"p50 {percentile(delays, 0.5):.1f} p90 {percentile(delays, 0.9):.1f} max {max(delays):.1f} "
            f"min {min(delays):.1f}")


def describe(variant):
    return "plain GStreamer sender" if variant == "plain" else f"playout delay {variant}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--paints", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=1, help="runs of each variant, taken in turn")
    parser.add_argument("--playout-delay", choices=["on", "off", "both"],
                        default=os.environ.get("ZEB_BENCH_PLAYOUT_DELAY", "on"))
    parser.add_argument("--plain-sender", action="store_true", help="the plain GStreamer sender as one more variant")
    parser.add_argument("--threads", type=int, default=0, help="the plain sender's x264 threads (0: x264's own)")
    args = parser.parse_args()
    chromium = find_chromium("the glass-to-glass benchmark")
    if chromium is None or shutil.which("xsetroot") is None:
        if chromium is not None:
            print("SKIPPED: xsetroot is not installed (Debian package 'x11-xserver-utils')")
        return SKIPPED
    failed = False
    variants = ["on", "off"] if args.playout_delay == "both" else [args.playout_delay]
    if args.plain_sender:
        variants.append("plain")
    pooled = {(variant, kind): [] for variant in variants for kind in ("", ", to the expected display time")}
    # Rounds take the variants in turn, so that each meets the same load.
    for _ in range(args.rounds):
        for variant in variants:
            started = time.monotonic()
            try:
                delays, display_delays, tool_s, missed, report = one_run(args, chromium, variant)
            except (AssertionError, RuntimeError, subprocess.CalledProcessError) as error:
                print(f"FAILED: the run with {describe(variant)} did not complete: {error}")
                failed = True
                continue
            load = os.getloadavg()
            print(f"== whole-picture glass-to-glass, 1280x720@60, {describe(variant)}: "
                  f"{len(delays)} of {args.paints} paints shown, {time.monotonic() - started:.0f} s, "
                  f"browser {json.dumps(report)}")
            if len(delays) < args.paints // 2:
                print(f"FAILED: only {len(delays)} of {args.paints} paints reached the browser")
                failed = True
                continue
            pooled[(variant, "")] += delays
            pooled[(variant, ", to the expected display time")] += display_delays
            print(figure(describe(variant), delays, missed))
            print(figure(f"{describe(variant)}, to the expected display time", display_delays, missed))
            tool_ms = [t * 1000 for t in tool_s]
            print(f"FIGURE xsetroot's own time ms (within the above): p50 {percentile(tool_ms, 0.5):.1f} "
                  f"max {max(tool_ms):.1f}; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    if args.rounds > 1:
        for (variant, kind), delays in pooled.items():
            if delays:
                missed = args.paints * args.rounds - len(delays)
                print(figure(f"{describe(variant)}{kind}, {args.rounds} rounds", delays, missed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
