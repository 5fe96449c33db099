"""What the browser test drivers share: finding Chromium (or skipping), the
loopback HTTP server of the test page, one headless Chromium run that waits
for the page's report, and the checks on that report."""
import argparse
import http.server
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

SKIPPED = 77
# The test game's four bars, as the agent pages read them from a canvas.
BAR_COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
BAR_TOLERANCE = 48


def driver_arguments(with_engine=True, with_picture=True):
    """The options every driver takes from CTest: its harness, the page,
    the time scale of sanitized builds, and where they apply the engine
    library and the picture size and rate."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    if with_engine:
        parser.add_argument("--engine", required=True)
    parser.add_argument("--page", required=True)
    if with_picture:
        parser.add_argument("--width", type=int, default=1280)
        parser.add_argument("--height", type=int, default=720)
        parser.add_argument("--fps", type=int, default=60)
    parser.add_argument("--time-scale", type=float, default=1.0)
    return parser


def find_chromium(test_name):
    """The Chromium binary, or None after printing why the test skips."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("SKIPPED: chromium is not installed (Debian package 'chromium', installed by "
              f"scripts/install-deps.sh); {test_name} needs it")
    return chromium


def read_page(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def serve(page, get_routes=None, post_routes=None, host="127.0.0.1"):
    """Serves `page` at "/" and the shared player framing at
    "/player_protocol.js", and queues each JSON body posted to "/report";
    further routes map a path to a function returning (body, content type),
    POST routes taking the request body. Listens on `host`. Gives the server
    and the queue."""
    reports = queue.Queue()
    # The player framing the pages share.
    protocol = read_page(os.path.join(os.path.dirname(os.path.abspath(__file__)), "player_protocol.js"))
    get_routes = {"/player_protocol.js": lambda: (protocol, "text/javascript"), **(get_routes or {})}
    post_routes = post_routes or {}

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
            elif self.path.split("?")[0] in get_routes:
                self._answer(*get_routes[self.path.split("?")[0]]())
            else:
                self.send_error(404)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            path = self.path.split("?")[0]
            if path == "/report":
                reports.put(json.loads(body))
                self._answer("ok")
            elif path in post_routes:
                self._answer(*post_routes[path](body))
            else:
                self.send_error(404)

    server = http.server.ThreadingHTTPServer((host, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, reports


def page_url(server, query):
    return f"http://{server.server_address[0]}:{server.server_address[1]}/?{query}"


def run_chromium(chromium, url, reports, report_wait_s, step_limit, wrap=lambda command: command):
    """Runs headless Chromium on `url` in a fresh profile until the page
    posts its report (None if it does not within `report_wait_s()` seconds,
    asked once Chromium is started), then ends Chromium. `wrap` may put the
    command in another setting (a network namespace)."""
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(
            wrap([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-extensions", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                  "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
                  f"--user-data-dir={profile}", url]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            try:
                return reports.get(timeout=max(report_wait_s(), 1))
            except queue.Empty:
                return None
        finally:
            browser.terminate()
            try:
                browser.wait(timeout=step_limit)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()


def seconds_left(started, limit):
    return lambda: limit - (time.monotonic() - started)


class Checks:
    """Collects failed checks; `result` prints them and gives the exit status."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, text):
        if not condition:
            self.failures.append(text)

    def __bool__(self):
        return bool(self.failures)

    def result(self):
        for failure in self.failures:
            print("FAILED:", failure)
        return 1 if self.failures else 0


def check_video(check, report, width, height):
    """The page reported in time, without error, decoding enough H.264
    pictures of the expected size."""
    check(bool(report), "the page sent no report in time")
    report = report or {}
    check(not report.get("error"), f"page error: {report.get('error')}")
    check(report.get("framesDecoded", 0) >= 30, "the browser decoded fewer than 30 frames")
    check((report.get("width"), report.get("height")) == (width, height), "the decoded picture has another size")
    check("H264" in report.get("codec", ""), "the video was not H.264")


def check_bars_and_stats(check, report, visible_bars=4):
    """The agent pages' canvas shows the test game's bars (the first
    `visible_bars` of them; noise may cover the others) and the data
    channel carried statistics reports."""
    bars = report.get("bars") or []
    check(len(bars) == 4 and all(all(abs(a - b) <= BAR_TOLERANCE for a, b in zip(seen, want))
                                 for seen, want in list(zip(bars, BAR_COLOURS))[:visible_bars]),
          f"the bars have other colours: {bars}")
    check(report.get("statsReports", 0) >= 2, "fewer than 2 statistics reports on the data channel")
