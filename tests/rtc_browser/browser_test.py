#!/usr/bin/env python3
"""A real browser plays the WebRTC engine: headless Chromium opens our test
page on a loopback HTTP server of this script, takes the engine's offer from
the harness (which loads the engine library), answers it, decodes the video,
echoes a data-channel message and reports what its own statistics show.
With --lose-every N the browser reaches the engine through a relay that
loses every N-th video packet: the browser asks for each again (NACK) and
the engine resends it (RTX), so no such loss costs a key frame. With
--hevc-first the engine offers HEVC first; the browser answers H.264, which
must be retransmitted all the same.

Exit status 77 (skipped) only when Chromium is not installed."""
import json
import subprocess
import sys
import threading
import time

from lossy_relay import LossyRelay
from browser_support import Checks, check_video, driver_arguments, find_chromium, page_url, read_page, \
    run_chromium, seconds_left, serve, SKIPPED

# Limits for a plain build; sanitized builds stretch them (--time-scale).
# The page reports as soon as it has seen everything, so the limits only
# have to hold on a crowded machine, where starting Chromium alone may take
# tens of seconds.
TEST_LIMIT_S = 120
STEP_LIMIT_S = 60
PAGE_LIMIT_S = 100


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
        arrived = lambda events: any(e.get("event") == name for e in events)
        if not self.wait_until(arrived, limit if limit is not None else self.step_limit):
            with self.lock:
                raise AssertionError(f"harness gave no '{name}' event; events: {self.events[-20:]}")
        return self.named(name)[0]

    def wait_until(self, found, limit):
        """Whether `found(events)` came true within `limit` seconds."""
        deadline = time.monotonic() + limit
        with self.arrived:
            while not found(self.events):
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return False
                self.arrived.wait(left)
            return True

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


def offer(harness, relay):
    harness.send({"cmd": "offer"})
    sdp = harness.wait_for("offer")["sdp"]
    return (relay.route_offer(sdp) if relay else sdp), "application/sdp"


def answer(harness, sdp, relay):
    harness.send({"cmd": "answer", "sdp": relay.route_answer(sdp) if relay else sdp})
    return str(harness.wait_for("answer-set")["result"]), "text/plain"


def main():
    parser = driver_arguments()
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--lose-every", type=int, default=0)
    parser.add_argument("--hevc-first", action="store_true", help="the engine offers HEVC before H.264")
    args = parser.parse_args()

    chromium = find_chromium("the browser test")
    if chromium is None:
        return SKIPPED

    started = time.monotonic()
    page = read_page(args.page)
    step_limit = STEP_LIMIT_S * args.time_scale
    harness = Harness([args.harness, args.engine, str(args.frames), str(args.width), str(args.height),
                       str(args.fps)] + (["hevc-first"] if args.hevc_first else []), step_limit)
    relay = LossyRelay(args.lose_every) if args.lose_every > 0 else None
    server, reports = serve(page, get_routes={"/offer": lambda: offer(harness, relay)},
                            post_routes={"/answer": lambda sdp: answer(harness, sdp, relay)})
    check = Checks()
    try:
        ready = harness.wait_for("ready")
        check(ready["initialize"] == 0, f"engine initialise failed: {ready}")
        report = run_chromium(chromium, page_url(server, f"limit={int(PAGE_LIMIT_S * args.time_scale)}"),
                              reports, seconds_left(started, TEST_LIMIT_S * args.time_scale), step_limit)
        # The page closed its peer connection before it reported: the engine
        # must tell that the data channel is gone, though nothing was sent.
        channel_closed = harness.wait_until(
            lambda events: any(e.get("event") == "data-channel" and e["state"] == 3 for e in events), step_limit)
        harness.finish()
        figures = harness.wait_for("done", 1)["figures"] if harness.named("done") else {}

        print("browser report:", json.dumps(report))
        print("engine figures:", json.dumps(figures))
        check_video(check, report, args.width, args.height)
        report = report or {}
        check(report.get("echoed") is True, "the data-channel message was not echoed")
        check(report.get("audioPackets", 0) > 0, "no Opus packet reached the browser")
        check(any(e["state"] == 2 for e in harness.named("connection")), "no connected state")
        check(any(e["state"] == 1 for e in harness.named("data-channel")), "no data-channel open state")
        check(channel_closed, "the peer connection closed and the engine never reported the data channel closed")
        check(any(e["codec"] == 1 for e in harness.named("select-encoder")), "no H.264 encoder selection")
        check(harness.named("require-idr"), "no IDR event")
        check(any(e["text"] == "peer asks for a key frame" for e in harness.named("log")),
              "the browser's picture-loss request did not reach the engine")
        messages = harness.named("message")
        check(messages and messages[0]["binary"] and messages[0]["hex"] == "000102fa70696e67",
              "the page's binary message did not arrive whole")
        stats = [e["json"] for e in harness.named("stats")]
        check(any(isinstance(s, list) and any(x.get("index") == "out-rtp" and x.get("kind") == "video"
                                              for x in s) for s in stats),
              "no statistics document with a video out-rtp entry")
        check(harness.named("log"), "no engine log line reached the logger")
        if relay:
            print(f"relay: {relay.dropped} of {relay.video_packets} video packets lost; browser: "
                  f"{report.get('nackCount')} NACKs, {report.get('retransmitted')} packets retransmitted, "
                  f"{report.get('pliCount')} picture-loss requests")
            check(relay.dropped > 0, "the relay lost no video packet")
            check(report.get("nackCount", 0) > 0, "the browser asked for no lost packet again")
            check(report.get("retransmitted", 0) > 0, "no lost packet came again")
        if report.get("fps"):
            print(f"FIGURE decoded fps at {args.width}x{args.height}@{args.fps}: {report['fps']:.1f}")
        if figures.get("frames_sent"):
            print(f"FIGURE engine cpu per frame: {figures['cpu_us_per_frame']:.0f} us "
                  f"({figures['frames_sent']} frames)")
        print(f"test time: {time.monotonic() - started:.1f} s")
    finally:
        harness.finish()
        server.shutdown()
        if relay:
            relay.stop()
    if check:
        print("harness events:")
        for event in harness.events:
            if event.get("event") == "offer":
                print(event["sdp"])
            elif event.get("event") == "stats":
                print("  stats:", json.dumps(event)[:3000])
            else:
                print(" ", json.dumps(event)[:300])
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
