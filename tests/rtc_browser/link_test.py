#!/usr/bin/env python3
"""The agent executable plays to a real browser over an impaired link. This
script moves into a private network namespace (the agent's side), puts
headless Chromium into a second one (the player's side) and joins them with
a veth pair; the harness starts the real agent with the WebRTC engine, the
test game painting colour noise over half of its 1280x720 picture at 60
frames a second (a picture that takes the order's whole 6000 kbit/s), and
the player page plays it over the pair. Then one scenario:

  cap        the agent's end of the link is capped at 2000 kbit/s behind a
             queue of up to 2 s (as a home router's); from 5 s after the cap
             on, the agent sends no more than the cap, the browser decodes
             at least 50 frames a second and glass-to-glass p50 is below
             100 ms. Then the cap is lifted, and within 15 s the engine asks
             the encoder for the order's default rate again.
  outage     the link goes down for 3 s; within 2 s of its return the
             browser shows pictures drawn after the return, after one key
             frame.
  reconnect  the link goes down for longer than the browser's ICE tolerates;
             the page gives the failed peer connection up, asks for a new
             offer over a new websocket with the same session id and play
             token, and plays again.

Prints the scenario's figures (the agent's sent rate, decoded frames a
second, glass-to-glass p50/p99, the browser's freeze time), each window with
the machine's load average. Glass-to-glass runs from the game's drawing of a
frame number to the browser showing it, both on this machine's wall clock.

--without-adaptation runs the same with the engine's rate adaptation off
(the encoder keeps the order's rate whatever the link carries): the run
prints its figures for comparison and notes instead of failing the checks
that need the adaptation. --record-feedback PATH has the engine write the
peer's feedback to PATH (see libs/rtc_engine/FeedbackTrace.h), followed by
the scenario's marks on the engine's clock, for the estimator's tests.

Exit status 77 (skipped) when the machine allows no private network
namespace (no CAP_NET_ADMIN) or Chromium is missing."""
import json
import os
import queue
import sys
import threading
import time

from agent_browser_test import Harness
from agent_exe_browser_test import quit_harness
from browser_support import Checks, driver_arguments, find_chromium, page_url, read_page, run_chromium, serve, \
    SKIPPED
from private_network import AGENT_ADDRESS, PrivateLink, enter_private_network

# Limits for a plain build; sanitized builds stretch them (--time-scale).
STEP_LIMIT_S = 20
EXIT_LIMIT_S = 8
CAP_KBIT = 2000
CAP_QUEUE_MS = 2000
DEFAULT_KBIT = 6000
OUTAGE_S = 3
# Chromium gives a peer connection up after about 15 s without an answer
# from the other side (its ICE checks time out).
LONG_OUTAGE_S = 20
# Reading a 1280x720 picture back costs the browser more than decoding it.
LOOK_EVERY = 3


def wall_ms():
    return time.time() * 1000.0


class Player:
    """What the page sends while it plays: its statistics every quarter
    second, the frame stamps it read with the wall-clock time each was
    shown, and its own events (connection states, attempts)."""

    def __init__(self):
        self.lock = threading.Condition()
        self.samples = []
        self.stamps = []
        self.events = []
        self.stop = False
        self.done = False

    def take(self, body):
        batch = json.loads(body)
        with self.lock:
            self.samples += batch.get("samples", [])
            self.stamps += batch.get("stamps", [])
            self.events += batch.get("events", [])
            self.lock.notify_all()
            return json.dumps({"stop": self.stop}), "application/json"

    def wait_until(self, condition, limit):
        """Waits (bounded) until `condition(self)` holds; gives whether it did."""
        deadline = time.monotonic() + limit
        with self.lock:
            while not condition(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.5))
            return True

    def rows(self, since_ms, until_ms):
        return [s for s in self.samples if since_ms <= s["t"] <= until_ms and "frames" in s]

    def fps(self, since_ms, until_ms):
        """Frames decoded a second in the window (the latest peer connection's)."""
        rows = self.rows(since_ms, until_ms)
        rows = [s for s in rows if rows and s["attempt"] == rows[-1]["attempt"]]
        if len(rows) < 2 or rows[-1]["t"] <= rows[0]["t"]:
            return 0.0
        return (rows[-1]["frames"] - rows[0]["frames"]) * 1000.0 / (rows[-1]["t"] - rows[0]["t"])

    def grown(self, name, since_ms, until_ms):
        """How much a counter of the page's statistics grew in the window."""
        rows = self.rows(since_ms, until_ms)
        return sum(later[name] - earlier[name] for earlier, later in zip(rows, rows[1:])
                   if later["attempt"] == earlier["attempt"])

    def playing(self, attempt=1, fps=10):
        now = wall_ms()
        rows = [s for s in self.rows(now - 2000, now) if s["attempt"] == attempt]
        return len(rows) >= 2 and self.fps(rows[0]["t"], rows[-1]["t"]) >= fps


class AgentLines:
    """The lines of the agent's logs the harness passes on as they come."""

    def __init__(self, harness):
        self.harness = harness

    def lines(self, needle, since_ms=0.0, until_ms=float("inf")):
        with self.harness.arrived:
            events = list(self.harness.events)
        return [(e["at_ms"], e["text"]) for e in events
                if e.get("event") == "log" and needle in e.get("text", "") and since_ms <= e["at_ms"] <= until_ms]

    def sent(self, since_ms, until_ms):
        """The engine's figures of each second: (kbit/s sent, estimate)."""
        figures = []
        for _, text in self.lines("video sent", since_ms, until_ms):
            words = text.split()
            try:
                figures.append((int(words[words.index("sent") + 1]), int(words[words.index("estimate") + 1])))
            except (ValueError, IndexError):
                continue
        return figures

    def asked(self, since_ms=0.0, until_ms=float("inf")):
        """The rates the engine asked the encoder for: (time, kbit/s)."""
        asked = []
        for at, text in self.lines("inner set bitrate", since_ms, until_ms):
            try:
                asked.append((at, int(text.split("(")[1].split()[0])))
            except (ValueError, IndexError):
                continue
        return asked


class Run:
    """One scenario's run: the link, the page's report, the agent's lines,
    and the game's drawing times once the harness is done."""

    def __init__(self, link, player, agent, scale):
        self.link = link
        self.player = player
        self.agent = agent
        self.scale = scale
        self.drawn = {}
        self.marks = {}
        self.monotonic_marks = {}

    def mark(self, name):
        self.marks[name] = wall_ms()
        # The engine's clock (steady, the same CLOCK_MONOTONIC), for its feedback record.
        self.monotonic_marks[name] = round(time.monotonic() * 1000)

    def take_drawing_times(self, text):
        for line in text.splitlines():
            parts = line.split()
            if len(parts) == 2:
                self.drawn[int(parts[0])] = int(parts[1]) / 1000.0

    def delays(self, since_ms, until_ms):
        """Glass to glass of the pictures first shown in the window."""
        shown = {}
        for stamp, at in self.player.stamps:
            shown.setdefault(stamp, at)
        return [at - self.drawn[stamp] for stamp, at in shown.items()
                if stamp in self.drawn and since_ms <= at <= until_ms]

    def first_fresh(self, since_ms):
        """When the browser first showed a picture drawn after `since_ms`."""
        shown = [at for stamp, at in self.player.stamps if at >= since_ms and self.drawn.get(stamp, 0) >= since_ms]
        return min(shown) if shown else None

    def figures(self, name, since_ms, until_ms):
        sent = self.agent.sent(since_ms, until_ms)
        delays = sorted(self.delays(since_ms, until_ms))
        at = lambda fraction: delays[min(len(delays) - 1, int(round(fraction * (len(delays) - 1))))]
        figures = {
            "sent": sum(s for s, _ in sent) / len(sent) if sent else 0.0,
            "estimate": sent[-1][1] if sent else 0,
            "fps": self.player.fps(since_ms, until_ms),
            "p50": at(0.5) if delays else float("inf"),
            "p99": at(0.99) if delays else float("inf"),
            "freeze_s": self.player.grown("freezeS", since_ms, until_ms),
            "keys": self.player.grown("keys", since_ms, until_ms),
        }
        print(f"FIGURE {name} ({(until_ms - since_ms) / 1000:.0f} s, load average {os.getloadavg()[0]:.1f}): "
              f"sent {figures['sent']:.0f} kbit/s (estimate {figures['estimate']}), decoded {figures['fps']:.1f} fps, "
              f"glass-to-glass p50 {figures['p50']:.0f} ms p99 {figures['p99']:.0f} ms (n={len(delays)}), "
              f"freezes {figures['freeze_s']:.2f} s, key frames decoded {figures['keys']}")
        return figures


# --- the scenarios: the live part acts on the link; the checks come once the
# game's drawing times are in.

def cap_live(run):
    time.sleep(2 * run.scale)
    run.mark("base")
    time.sleep(3 * run.scale)
    run.mark("capped")
    run.link.cap(CAP_KBIT, CAP_QUEUE_MS)
    time.sleep(10 * run.scale)
    run.mark("lifted")
    run.link.lift()
    deadline = time.monotonic() + 16 * run.scale
    while time.monotonic() < deadline:
        asked = run.agent.asked(run.marks["lifted"])
        if asked and asked[-1][1] >= DEFAULT_KBIT:
            break
        time.sleep(0.25)
    time.sleep(2)
    run.mark("end")


def cap_checks(run, check):
    m = run.marks
    settled = m["capped"] + 5000 * run.scale
    run.figures("before the cap", m["base"], m["capped"])
    run.figures("capped, first 5 s", m["capped"], settled)
    capped = run.figures("capped, from 5 s on", settled, m["lifted"])
    run.figures("cap lifted", m["lifted"], m["end"])
    asked = run.agent.asked(m["capped"])
    print("FIGURE rates asked (s after the cap, kbit/s):",
          [(round((at - m["capped"]) / 1000, 1), kbit) for at, kbit in asked])
    check(0 < capped["sent"] <= CAP_KBIT, f"the agent sent {capped['sent']:.0f} kbit/s on a {CAP_KBIT} kbit/s link")
    # A machine too loaded to decode 60 frames a second on the open link
    # cannot on the capped one either: the cap must cost no more than a
    # sixth of what the link carried before it.
    base = run.player.fps(m["base"], m["capped"])
    wanted = min(50 / run.scale, base * 5 / 6)
    check(capped["fps"] >= wanted, f"the browser decoded {capped['fps']:.1f} frames a second on the capped link "
                                   f"({base:.1f} before the cap)")
    check(capped["p50"] < 100 * run.scale, f"glass-to-glass p50 was {capped['p50']:.0f} ms on the capped link")
    # The climb needs the encoder to fill what it is given: on a machine too
    # loaded to draw and decode the full stream before the cap (fewer than 50
    # frames a second), feedback shows far less than the rate asked and
    # delay spikes of a starved receiver look like a queue. There the rate
    # need only have doubled past the cap; the full climb on a free link is
    # the estimator's own test's business.
    goal = DEFAULT_KBIT if base >= 50 / run.scale else 2 * CAP_KBIT
    if goal != DEFAULT_KBIT:
        print(f"NOTE: the browser decoded {base:.1f} frames a second before the cap: the machine, not the link, "
              f"limits the stream, so the climb is checked up to {goal} kbit/s")
    back = [at for at, kbit in asked if at >= m["lifted"] and kbit >= goal]
    if back:
        print(f"FIGURE back to {goal} kbit/s {(back[0] - m['lifted']) / 1000:.1f} s after the cap's end")
    check(bool(back) and back[0] - m["lifted"] <= 15000 * run.scale,
          f"the rate asked did not climb back to {goal} kbit/s within 15 s of the cap's end")


def outage_live(run):
    time.sleep(2 * run.scale)
    run.mark("base")
    time.sleep(3 * run.scale)
    run.mark("cut")
    run.link.cut()
    time.sleep(OUTAGE_S)
    run.mark("restored")
    run.link.restore()
    time.sleep(6 * run.scale)
    run.mark("end")


def outage_checks(run, check):
    m = run.marks
    run.figures("before the outage", m["base"], m["cut"])
    after = run.figures("outage and after", m["cut"], m["end"])
    fresh = run.first_fresh(m["restored"])
    back_ms = fresh - m["restored"] if fresh is not None else float("inf")
    print(f"FIGURE picture back {back_ms:.0f} ms after the link's return; key frames decoded {after['keys']}, "
          f"asked by the engine {len(run.agent.lines('require idr', m['cut']))}, "
          f"picture-loss requests of the browser {run.player.grown('pli', m['cut'], m['end'])}")
    check(back_ms <= 2000 * run.scale, f"the picture came back {back_ms:.0f} ms after the link's return")
    check(after["keys"] == 1, f"the browser decoded {after['keys']} key frames after the outage, not one")


def reconnect_live(run):
    time.sleep(2 * run.scale)
    run.mark("cut")
    run.link.cut()
    time.sleep(LONG_OUTAGE_S)
    run.mark("restored")
    run.link.restore()
    run.player.wait_until(lambda p: p.playing(attempt=2), 25 * run.scale)
    time.sleep(2)
    run.mark("end")


def reconnect_checks(run, check):
    m = run.marks
    events = [(round((at - m["cut"]) / 1000, 1), text) for at, text in run.player.events if at >= m["cut"]]
    print("page events (s after the cut):", events)
    after = run.figures("after reconnecting", m["restored"], m["end"])
    fresh = run.first_fresh(m["restored"])
    back_ms = fresh - m["restored"] if fresh is not None else float("inf")
    print(f"FIGURE picture back {back_ms / 1000:.1f} s after the link's return ({LONG_OUTAGE_S} s outage)")
    check(any("attempt 2" in text for _, text in events), "the page never asked for a new offer")
    check(run.player.playing(attempt=2) or after["fps"] >= 30 / run.scale,
          "the player did not play again over its new peer connection")
    check(fresh is not None, "the browser showed no picture drawn after the link's return")


SCENARIOS = {"cap": (cap_live, cap_checks), "outage": (outage_live, outage_checks),
             "reconnect": (reconnect_live, reconnect_checks)}


def noted_only(check):
    """For a run without the adaptation: what would have failed is printed,
    and only the run's own failures count."""
    def note(condition, text):
        if not condition:
            print(f"NOTE (without adaptation, not checked): {text}")
    return note


def record_option(path):
    """The engine's RTC configuration pair that records the feedback to
    `path` (its slashes written as %2F: "/" ends a pair's value)."""
    return "Zeb-FeedbackRecord/" + os.path.abspath(path).replace("%", "%25").replace("/", "%2F") + "/"


def append_marks(path, run, scenario):
    with open(path, "a", encoding="utf-8") as f:
        for name, at in sorted(run.monotonic_marks.items(), key=lambda item: item[1]):
            f.write(f"# mark {scenario} {name} {at}\n")


def main():
    # First of all: the namespace is this thread's, and every later thread
    # and child inherits it.
    reason = enter_private_network()
    if reason is not None:
        print(f"SKIPPED: {reason}")
        return SKIPPED
    parser = driver_arguments(with_engine=False, with_picture=False)
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    parser.add_argument("--engine", help="another build of the WebRTC engine, to compare with")
    parser.add_argument("--without-adaptation", action="store_true",
                        help="the engine's rate adaptation off; for figures only")
    parser.add_argument("--record-feedback", metavar="PATH", help="the engine writes the peer's feedback to PATH")
    args = parser.parse_args()
    chromium = find_chromium("the impaired-link test")
    if chromium is None:
        return SKIPPED

    started = time.monotonic()
    live, checks = SCENARIOS[args.scenario]
    step_limit = STEP_LIMIT_S * args.time_scale
    link = PrivateLink()
    command = [args.harness, "--ice-address", AGENT_ADDRESS, "--noise-percent", "50", "--frame-times"]
    if args.engine:
        command += ["--engine", args.engine]
    rtc_config = ""
    if args.without_adaptation:
        rtc_config += "Zeb-RateAdaptation/off/"
        print("figures without the engine's rate adaptation: its checks are noted, not failed")
    if args.record_feedback:
        rtc_config += record_option(args.record_feedback)
    if rtc_config:
        command += ["--rtc-config", rtc_config]
    harness = Harness(command, step_limit)
    player = Player()
    # The page's last report arrives on "/done"; Chromium is ended then.
    finished = queue.Queue()

    def done(body):
        player.take(body)
        finished.put(True)
        return json.dumps({"stop": True}), "application/json"

    server, _ = serve(read_page(args.page), post_routes={"/progress": player.take, "/done": done}, host=AGENT_ADDRESS)
    check = Checks()
    run = Run(link, player, AgentLines(harness), args.time_scale)
    browser = None
    try:
        ready = harness.wait_for("ready", step_limit)
        print(f"agent ready after {time.monotonic() - started:.1f} s")
        url = page_url(server, f"host={AGENT_ADDRESS}&port={ready['port']}&token={ready['token']}"
                               f"&sid={ready['sid']}&limit=120&look_every={LOOK_EVERY}")
        browser = threading.Thread(target=run_chromium, daemon=True,
                                   args=(chromium, url, finished, lambda: 150, step_limit, link.on_player_side))
        browser.start()
        # Chromium's start alone can take a step's limit on a loaded machine.
        check(player.wait_until(lambda p: p.playing(), 3 * step_limit), "the browser did not start playing")
        if not check:
            live(run)
        player.stop = True
        player.wait_until(lambda p: any("stopped" in text for _, text in p.events), step_limit)
        quit_harness(harness, bool(check))
        done = harness.wait_for("done", EXIT_LIMIT_S * args.time_scale)
        run.take_drawing_times(done.get("frame_times", ""))
        if args.record_feedback:
            append_marks(args.record_feedback, run, args.scenario)
        if not check:
            checks(run, noted_only(check) if args.without_adaptation else check)
        print(f"test time: {time.monotonic() - started:.1f} s")
    except AssertionError as error:
        check(False, str(error))
    finally:
        player.stop = True
        quit_harness(harness, False)
        harness.finish()
        server.shutdown()
        link.close()
    if check:
        print("page events:", json.dumps(player.events)[:3000])
        for event in harness.events:
            if event.get("event") != "log":
                print(" ", json.dumps({k: v for k, v in event.items() if k not in ("log_tail", "frame_times")})[:2000])
            if event.get("log_tail"):
                print("  agent log tail:\n", event["log_tail"])
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
