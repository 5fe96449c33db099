#!/usr/bin/env python3
"""A real browser plays the WebRTC engine: headless Chromium opens our test
page on a loopback HTTP server of this script, takes the engine's offer from
the harness (which loads the engine library), answers it, decodes the video,
echoes a data-channel message and reports what its own statistics show.

Exit status 77 (skipped) only when Chromium is not installed."""
import argparse
import http.server
import json
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
# Limits for a plain build; sanitized builds stretch them (--time-scale).
TEST_LIMIT_S = 30
STEP_LIMIT_S = 10
PAGE_LIMIT_S = 20


class Harness:
    """The harness child: JSON commands in, JSON events out."""

    def __init__(self, command, step_limit):
        self.step_limit = step_limit
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.events = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            with self.arrived:
                self.events.append(event)
                self.arrived.notify_all()

    def send(self, command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def wait_for(self, name, limit=None):
        deadline = time.monotonic() + (limit if limit is not None else self.step_limit)
        with self.arrived:
            while True:
                found = [e for e in self.events if e.get("event") == name]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise AssertionError(f"harness gave no '{name}' event; events: {self.events[-20:]}")
                self.arrived.wait(left)

    def named(self, name):
        with self.lock:
            return [e for e in self.events if e.get("event") == name]

    def finish(self):
        if self.process.poll() is None:
            try:
                self.send({"cmd": "quit"})
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=self.step_limit)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def serve(page, harness, reports):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _answer(self, body, kind="text/plain"):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.split("?")[0] == "/":
                self._answer(page, "text/html")
            elif self.path == "/offer":
                harness.send({"cmd": "offer"})
                self._answer(harness.wait_for("offer")["sdp"], "application/sdp")
            else:
                self.send_error(404)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            if self.path == "/answer":
                harness.send({"cmd": "answer", "sdp": body})
                self._answer(str(harness.wait_for("answer-set")["result"]))
            elif self.path == "/report":
                reports.put(json.loads(body))
                self._answer("ok")
            else:
                self.send_error(404)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check(condition, text, failures):
    if not condition:
        failures.append(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--fps", type=int, default=60)
    parser.add_argument("--time-scale", type=float, default=1.0)
    args = parser.parse_args()

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("SKIPPED: chromium is not installed (Debian package 'chromium', installed by "
              "scripts/install-deps.sh); the browser test needs it")
        return SKIPPED

    started = time.monotonic()
    with open(args.page, encoding="utf-8") as f:
        page = f.read()
    step_limit = STEP_LIMIT_S * args.time_scale
    harness = Harness([args.harness, args.engine, str(args.frames), str(args.width), str(args.height),
                       str(args.fps)], step_limit)
    reports = queue.Queue()
    server = serve(page, harness, reports)
    browser = None
    failures = []
    try:
        ready = harness.wait_for("ready")
        check(ready["initialize"] == 0, f"engine initialise failed: {ready}", failures)
        with tempfile.TemporaryDirectory() as profile:
            browser = subprocess.Popen(
                [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-extensions", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
                 f"--user-data-dir={profile}",
                 f"http://127.0.0.1:{server.server_address[1]}/?limit={int(PAGE_LIMIT_S * args.time_scale)}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            left = TEST_LIMIT_S * args.time_scale - (time.monotonic() - started)
            try:
                report = reports.get(timeout=max(left, 1))
            except queue.Empty:
                report = None
            browser.terminate()
            try:
                browser.wait(timeout=step_limit)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()
        harness.finish()
        figures = harness.wait_for("done", 1)["figures"] if harness.named("done") else {}

        print("browser report:", json.dumps(report))
        print("engine figures:", json.dumps(figures))
        check(report is not None, "the page sent no report in time", failures)
        report = report or {}
        check(not report.get("error"), f"page error: {report.get('error')}", failures)
        check(report.get("framesDecoded", 0) >= 30, "the browser decoded fewer than 30 frames", failures)
        check((report.get("width"), report.get("height")) == (args.width, args.height),
              "the decoded picture has another size", failures)
        check("H264" in report.get("codec", ""), "the video was not H.264", failures)
        check(report.get("echoed") is True, "the data-channel message was not echoed", failures)
        check(report.get("audioPackets", 0) > 0, "no Opus packet reached the browser", failures)
        check(any(e["state"] == 2 for e in harness.named("connection")), "no connected state", failures)
        check(any(e["state"] == 1 for e in harness.named("data-channel")), "no data-channel open state",
              failures)
        check(any(e["codec"] == 1 for e in harness.named("select-encoder")), "no H.264 encoder selection",
              failures)
        check(harness.named("require-idr"), "no IDR event", failures)
        check(any(e["text"] == "peer asks for a key frame" for e in harness.named("log")),
              "the browser's picture-loss request did not reach the engine", failures)
        messages = harness.named("message")
        check(messages and messages[0]["binary"] and messages[0]["hex"] == "000102fa70696e67",
              "the page's binary message did not arrive whole", failures)
        stats = [e["json"] for e in harness.named("stats")]
        check(any(isinstance(s, list) and any(x.get("index") == "out-rtp" and x.get("kind") == "video"
                                              for x in s) for s in stats),
              "no statistics document with a video out-rtp entry", failures)
        check(harness.named("log"), "no engine log line reached the logger", failures)
        if report.get("fps"):
            print(f"FIGURE decoded fps at {args.width}x{args.height}@{args.fps}: {report['fps']:.1f}")
        if figures.get("frames_sent"):
            print(f"FIGURE engine cpu per frame: {figures['cpu_us_per_frame']:.0f} us "
                  f"({figures['frames_sent']} frames)")
        print(f"test time: {time.monotonic() - started:.1f} s")
    finally:
        if browser is not None and browser.poll() is None:
            browser.kill()
            browser.wait()
        harness.finish()
        server.shutdown()
    if failures:
        print("harness events:")
        for event in harness.events:
            if event.get("event") == "offer":
                print(event["sdp"])
            elif event.get("event") == "stats":
                print("  stats:", json.dumps(event)[:3000])
            else:
                print(" ", json.dumps(event)[:300])
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
