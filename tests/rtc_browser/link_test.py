#!/usr/bin/env python3
"""The agent executable plays to a real browser over an impaired link. This
script moves into a private network namespace (the agent's side), puts
headless Chromium into a second one (the player's side) and joins them with
a veth pair; the harness starts the real agent with the WebRTC engine, the
test game painting colour noise over half of its 1280x720 picture at 60
frames a second (a picture that takes the order's whole 6000 kbit/s), and
the player page plays it over the pair. Then one scenario:

  cap        the agent's end of the link is capped at 2000 kbit/s behind a
             queue of up to 2 s (as a home router's). The estimate lands
             near the cap: within 3 s it settles at 80 % of the cap or more,
             and on the way it never falls below half the cap (checked on
             the engine's estimate and on the rates it asks the encoder
             for); the queue drains fast enough that glass-to-glass p99 after
             the capped window's first second stays within 150 ms. From 5 s
             after the cap on, the agent sends no more than the cap, the
             browser decodes at least 50 frames a second and glass-to-glass
             p50 is below 100 ms. Then the cap is lifted, and within 15 s
             the engine asks the encoder for the order's default rate again.
  calm_cap   the game's calm bars (a picture that needs a small share of the
             rate): a cap of 40 kbit/s for 6 s, about what the calm picture
             sends, then a clean link again. While the picture stays
             calm, the estimate is back at 80 % of the order's default or
             more within 10 s of the cap's end (it probes the link, as the
             calm picture itself shows nothing of what the link carries).
  calm_busy  the calm bars for --calm-s seconds (60 by default) on a clean
             link, with --hiccup a moment of cross traffic halfway (for a
             second, 16 kbit/s are left to the agent), then colour noise
             over half the picture: the encoder has 80 % of the order's
             default rate or more when the change comes, and within 2 s of
             it the browser receives that much.
  outage     the link goes down for 3 s; within 2 s of its return the
             browser shows pictures drawn after the return, after one key
             frame.
  reconnect  the link goes down for longer than the browser's ICE tolerates;
             the page gives the failed peer connection up, asks for a new
             offer over a new websocket with the same session id and play
             token, and plays again.

Prints the scenario's figures (the agent's sent rate, decoded frames a
second, glass-to-glass p50/p99, the browser's freeze time), each window with
the machine's load average. Where a bound is tighter than CI asserts (CI runs
on a loaded two-core machine), the run prints whether it met it ("BOUND"). Glass-to-glass runs from the game's drawing of a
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
# A cap about what the calm picture sends (with the sound and the feedback,
# a little less), and a moment of cross traffic that leaves it half of that.
CALM_CAP_KBIT = 40
CALM_CAP_S = 6
HICCUP_KBIT = 16
HICCUP_S = 1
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

    def received(self, since_ms, until_ms, span_ms=1000):
        """The received kbit/s over each `span_ms` window of the page's
        samples that ends in the window: (end time, kbit/s)."""
        rows = [s for s in self.samples if "bytes" in s]
        rates = []
        for i, later in enumerate(rows):
            if not since_ms <= later["t"] <= until_ms:
                continue
            earlier = [s for s in rows[:i] if s["attempt"] == later["attempt"] and later["t"] - s["t"] >= span_ms]
            if earlier:
                first = earlier[-1]
                rates.append((later["t"], (later["bytes"] - first["bytes"]) * 8 / (later["t"] - first["t"])))
        return rates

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

    def estimates(self, since_ms=0.0, until_ms=float("inf")):
        """The engine's estimate of each second: (time, kbit/s)."""
        estimates = []
        for at, text in self.lines("video sent", since_ms, until_ms):
            words = text.split()
            try:
                estimates.append((at, int(words[words.index("estimate") + 1])))
            except (ValueError, IndexError):
                continue
        return estimates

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

    def __init__(self, link, player, harness, args):
        self.link = link
        self.player = player
        self.harness = harness
        self.agent = AgentLines(harness)
        self.scale = args.time_scale
        self.calm_s = args.calm_s * args.time_scale
        self.hiccup = args.hiccup
        self.drawn = {}
        self.marks = {}
        self.monotonic_marks = {}

    def mark(self, name, at_ms=None):
        """Marks now, or the wall-clock time `at_ms` of the recent past."""
        now = wall_ms()
        self.marks[name] = now if at_ms is None else at_ms
        # The engine's clock (steady, the same CLOCK_MONOTONIC), for its feedback record.
        self.monotonic_marks[name] = round(time.monotonic() * 1000 - (now - self.marks[name]))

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


def bound(met, text):
    """A bound tighter than CI asserts: printed, met or not."""
    print(f"BOUND {'met' if met else 'MISSED'}: {text}")


def cap_checks(run, check):
    m = run.marks
    settled = m["capped"] + 5000 * run.scale
    run.figures("before the cap", m["base"], m["capped"])
    run.figures("capped, first 5 s", m["capped"], settled)
    capped = run.figures("capped, from 5 s on", settled, m["lifted"])
    drained = run.figures("capped, after its first second", m["capped"] + 1000 * run.scale, m["lifted"])
    run.figures("cap lifted", m["lifted"], m["end"])
    asked = run.agent.asked(m["capped"])
    estimates = run.agent.estimates(m["capped"], m["lifted"])
    after_cap = lambda at: round((at - m["capped"]) / 1000, 1)
    print("FIGURE rates asked (s after the cap, kbit/s):", [(after_cap(at), kbit) for at, kbit in asked])
    print("FIGURE estimates (s after the cap, kbit/s):", [(after_cap(at), kbit) for at, kbit in estimates])
    # Where the estimate and the rates asked (less than the estimate while a
    # queue drains) went while the link was capped: the lowest of either,
    # and when the estimate last lay below a share of the cap.
    rates = [(at, kbit) for at, kbit in asked if at <= m["lifted"]] + estimates
    lowest = min((kbit for _, kbit in rates), default=0)

    def settled_s(share):
        below = [at for at, kbit in estimates if kbit < share * CAP_KBIT]
        return after_cap(max(below)) if below else 0.0

    print(f"FIGURE capped: lowest rate {lowest} kbit/s ({lowest * 100 // CAP_KBIT} % of the cap), settled at 80 % "
          f"of the cap {settled_s(0.8)} s after it (70 %: {settled_s(0.7)} s)")
    bound(lowest >= CAP_KBIT / 2, f"never below half the cap (lowest {lowest} kbit/s)")
    bound(settled_s(0.8) <= 3 * run.scale, f"settled at 80 % of the cap within 3 s ({settled_s(0.8)} s)")
    bound(drained["p99"] <= 150 * run.scale, f"glass-to-glass p99 after the cap's first second within 150 ms "
                                             f"({drained['p99']:.0f} ms)")
    # CI's bounds: looser than the ones above (a loaded two-core machine),
    # still far from an estimate that falls to the floor and a queue that
    # drains for seconds.
    check(lowest >= 0.4 * CAP_KBIT, f"the rate fell to {lowest} kbit/s on a {CAP_KBIT} kbit/s link")
    check(settled_s(0.7) <= 5 * run.scale, f"the rate settled at 70 % of the cap only {settled_s(0.7)} s after it")
    check(drained["p99"] <= 300 * run.scale, f"glass-to-glass p99 was {drained['p99']:.0f} ms after the capped "
                                             f"link's first second")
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


def wait_for_estimate(run, since_name, kbit, limit_s):
    """Waits (bounded) until the engine's estimate, logged each second, is
    `kbit` or more after the mark."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        estimates = run.agent.estimates(run.marks[since_name])
        if estimates and estimates[-1][1] >= kbit:
            return
        time.sleep(0.25)


def calm_cap_live(run):
    time.sleep(2 * run.scale)
    run.mark("base")
    time.sleep(3 * run.scale)
    run.mark("capped")
    run.link.cap(CALM_CAP_KBIT, CAP_QUEUE_MS)
    time.sleep(CALM_CAP_S)
    run.mark("lifted")
    run.link.lift()
    wait_for_estimate(run, "lifted", 0.8 * DEFAULT_KBIT, 16 * run.scale)
    time.sleep(1.5)
    run.mark("end")


def calm_cap_checks(run, check):
    m = run.marks
    run.figures("calm, before the cap", m["base"], m["capped"])
    run.figures(f"calm, capped at {CALM_CAP_KBIT} kbit/s", m["capped"], m["lifted"])
    run.figures("calm, cap lifted", m["lifted"], m["end"])
    estimates = run.agent.estimates(m["capped"])
    after_lift = lambda at: round((at - m["lifted"]) / 1000, 1)
    print("FIGURE estimates (s after the cap's end, kbit/s):", [(after_lift(at), kbit) for at, kbit in estimates])
    print("FIGURE rates asked (s after the cap's end, kbit/s):",
          [(after_lift(at), kbit) for at, kbit in run.agent.asked(m["capped"])])
    goal = 0.8 * DEFAULT_KBIT
    lowest = min((kbit for at, kbit in estimates if at <= m["lifted"] + 1000), default=DEFAULT_KBIT)
    back = [at for at, kbit in estimates if at >= m["lifted"] and kbit >= goal]
    back_s = after_lift(back[0]) if back else float("inf")
    print(f"FIGURE calm cap: estimate down to {lowest} kbit/s, back at {goal:.0f} kbit/s or more {back_s} s after "
          f"the cap's end")
    bound(back_s <= 10 * run.scale, f"estimate back at 80 % of the default within 10 s of the cap's end ({back_s} s)")
    check(back_s <= 15 * run.scale, f"the estimate was not back at {goal:.0f} kbit/s within 15 s of the cap's end "
                                    f"({back_s} s)")
    check(bool(estimates) and estimates[-1][1] >= goal, "the estimate did not stay back at the default's 80 %")


def calm_busy_live(run):
    time.sleep(2 * run.scale)
    run.mark("base")
    calm_s = max(run.calm_s - 2 * run.scale, 1)
    if run.hiccup:
        time.sleep(calm_s / 2)
        run.mark("hiccup")
        run.link.cap(HICCUP_KBIT, CAP_QUEUE_MS, burst_kb=2)
        time.sleep(HICCUP_S)
        run.link.release(CAP_QUEUE_MS)
        run.link.lift()
        time.sleep(calm_s / 2 - HICCUP_S)
    else:
        time.sleep(calm_s)
    run.mark("calm_end")
    run.harness.process.stdin.write(json.dumps({"cmd": "noise"}) + "\n")
    run.harness.process.stdin.flush()
    run.mark("busy", float(run.harness.wait_for("noise", STEP_LIMIT_S * run.scale)["at_ms"]))
    time.sleep(5 * run.scale)
    run.mark("end")


def calm_busy_checks(run, check):
    m = run.marks
    run.figures("calm", m["base"], m["busy"])
    run.figures("busy", m["busy"], m["end"])
    after_change = lambda at: round((at - m["busy"]) / 1000, 2)
    estimates = run.agent.estimates(m["base"], m["busy"])
    print("FIGURE estimates while calm (s before the change, kbit/s):",
          [(after_change(at), kbit) for at, kbit in estimates[-12:]])
    print("FIGURE rates asked (s after the change, kbit/s):",
          [(after_change(at), kbit) for at, kbit in run.agent.asked(m["base"])])
    received = run.player.received(m["busy"], m["end"])
    print("FIGURE received over 1 s (s after the change, kbit/s):",
          [(after_change(at), round(kbit)) for at, kbit in received])
    goal = 0.8 * DEFAULT_KBIT

    def reached_s(kbit):
        reached = [at for at, rate in received if rate >= kbit]
        return after_change(reached[0]) if reached else float("inf")

    before = estimates[-1][1] if estimates else 0
    asked = [kbit for at, kbit in run.agent.asked(m["busy"], m["busy"] + 2000 * run.scale)]
    print(f"FIGURE calm then busy: estimate {before} kbit/s before the change, received {goal:.0f} kbit/s over a "
          f"second {reached_s(goal)} s after it")
    bound(reached_s(goal) <= 2 * run.scale, f"received 80 % of the default within 2 s of the change "
                                            f"({reached_s(goal)} s)")
    # CI's bounds: the encoder has the default's 80 % when the picture turns
    # busy, and delivers at least 40 % of the default within 3 s (a crowded
    # two-core machine encodes fewer frames than the order's 60 a second,
    # and the encoder's rate falls with them; a stranded estimate gives a
    # few hundred kbit/s).
    check(before >= goal and all(kbit >= goal for kbit in asked),
          f"the estimate was {before} kbit/s when the picture turned busy, then asked {asked}")
    check(reached_s(0.4 * DEFAULT_KBIT) <= 3 * run.scale,
          f"the browser did not receive {0.4 * DEFAULT_KBIT:.0f} kbit/s within 3 s of the picture turning busy")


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


SCENARIOS = {"cap": (cap_live, cap_checks), "calm_cap": (calm_cap_live, calm_cap_checks),
             "calm_busy": (calm_busy_live, calm_busy_checks), "outage": (outage_live, outage_checks),
             "reconnect": (reconnect_live, reconnect_checks)}


def noted_only(why):
    """What would have failed is printed, and only the run's own failures
    count: for a run without the adaptation, and for the capped link in a
    sanitized build."""
    def note(condition, text):
        if not condition:
            print(f"NOTE ({why}, not checked): {text}")
    return note


def scenario_check(args, check):
    """The checks of the scenario's figures. A sanitized agent cannot send
    720p60 noise smoothly even on a clean link (ThreadSanitizer's agent
    froze 12-14 s of the 18 s before the cap, its per-second output swinging
    between 3 and 8 Mbit/s), and the capped link's bounds measure exactly
    that smoothness; there the run still streams through the whole
    scenario, for the sanitizer's sake, and prints its figures."""
    if args.without_adaptation:
        return noted_only("without adaptation")
    if args.scenario == "cap" and args.time_scale > 1:
        return noted_only("sanitized build")
    return check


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
    parser.add_argument("--calm-s", type=float, default=60, help="calm_busy: seconds of the calm picture")
    parser.add_argument("--hiccup", action="store_true", help="calm_busy: a moment of cross traffic while calm")
    args = parser.parse_args()
    chromium = find_chromium("the impaired-link test")
    if chromium is None:
        return SKIPPED

    started = time.monotonic()
    live, checks = SCENARIOS[args.scenario]
    step_limit = STEP_LIMIT_S * args.time_scale
    link = PrivateLink()
    command = [args.harness, "--ice-address", AGENT_ADDRESS, "--frame-times"]
    if args.scenario != "calm_cap":
        command += ["--noise-percent", "50"]
    if args.scenario == "calm_busy":
        command += ["--noise-later"]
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
    run = Run(link, player, harness, args)
    browser = None
    try:
        ready = harness.wait_for("ready", step_limit)
        print(f"agent ready after {time.monotonic() - started:.1f} s")
        url = page_url(server, f"host={AGENT_ADDRESS}&port={ready['port']}&token={ready['token']}"
                               f"&sid={ready['sid']}&limit={120 + run.calm_s:.0f}&look_every={LOOK_EVERY}")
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
            checks(run, scenario_check(args, check))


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
