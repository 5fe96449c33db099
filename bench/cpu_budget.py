#!/usr/bin/env python3
"""The agent's CPU budget at 720p60 against a plain GStreamer WebRTC sender.

One private Xvfb at 1280x720 shows the test game's calm bars at 60 frames a
second, and headless Chromium plays, in turn, on loopback:
  (a) the real agent executable (the executable browser harness starts it
      with the WebRTC engine against the indexer stand-in; the agent starts
      the game through its game start manager and process monitor);
  (b) bench's gst_webrtc_sender (ximagesrc ! videoconvert ! x264enc
      ultrafast zerolatency ! rtph264pay ! webrtcbin), with the game started
      here with the same arguments.
For each, over the same window of --seconds, the CPU time of every process
of the sending side (the agent and everything it starts but the game; the
plain sender) from /proc/<pid>/stat, and the frames the browser decoded
(its getStats, sampled ten times a second and read at the window's ends).
Prints FIGURE lines and one markdown table: per process the share of a core
and the milliseconds of CPU per decoded frame, the total per frame, the
decoded rate and the load average; the game, Xvfb, Chromium and the test's
own peers are listed beside, not counted.

  bench/cpu_budget.py [--build build] [--seconds 20] [--rounds 1] [--bitrate 6000]
                      [--threads 0[,N...]] [--cores 6,7]

--cores pins the sending side to those cores and everything else to the
others ("" leaves the scheduler alone); --threads gives the plain sender's
x264 that many threads (0: x264's own choice), one plain run for each value
given. --rounds N takes all runs in turn N times, so that each meets the
same load, and ends with the mean per sender. Exit status 77 when Chromium
or Xvfb is missing, 1 when a run does not complete."""
import argparse
import json
import os
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "rtc_browser"))

from agent_browser_test import Harness  # noqa: E402
from browser_support import find_chromium, page_url, run_chromium, SKIPPED  # noqa: E402
from plain_sender import PlainSender, serve_bench_page, start_game, stop_process, Xvfb  # noqa: E402

WIDTH, HEIGHT, FPS = 1280, 720, 60
TICKS = os.sysconf("SC_CLK_TCK")
STEP_LIMIT_S = 60
WARM_UP_S = 3  # past the start-up's key frames and rate ramp
# The test game as the executable harness has the agent start it.
GAME_ARGUMENTS = ["--run-ms=300000", f"--draw-fps={FPS}", f"--width={WIDTH}", f"--height={HEIGHT}",
                  "--noise-percent=0"]


# --- processes ------------------------------------------------------------
def process_table():
    """pid -> (parent pid, command name) of every process now."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        table[int(entry)] = (int(text.rsplit(")", 1)[1].split()[1]), name)
    return table


def program_name(pid, fallback):
    """The program's own name (argv[0] without its folder): the command
    name in /proc/<pid>/stat is cut to 15 characters."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            first = cmdline.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return fallback
    return os.path.basename(first) or fallback


def subtree(root, table):
    """`root` and all its descendants in `table`."""
    children = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, todo = set(), [root]
    while todo:
        pid = todo.pop()
        if pid in table and pid not in found:
            found.add(pid)
            todo.extend(children.get(pid, []))
    return found


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])  # utime + stime


def pin(pids, cores):
    """Every thread of `pids` onto `cores`; gone ones are skipped."""
    if not cores:
        return
    for pid in pids:
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in threads:
            try:
                os.sched_setaffinity(int(tid), cores)
            except OSError:
                pass


# --- the page -------------------------------------------------------------
class Page:
    """The page's samples and its stop flag."""

    def __init__(self):
        self.lock = threading.Lock()
        self.samples = []  # (wall-clock seconds, sample), guarded by lock
        self.stop = False

    def routes(self):
        return {"/sample": self._sample}

    def _sample(self, body):
        sample = json.loads(body)
        with self.lock:
            self.samples.append((sample["at"] / 1000.0, sample))
        return json.dumps({"stop": self.stop}), "application/json"

    def wait_playing(self, limit_s):
        """Until the browser has decoded pictures of the full size."""
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            with self.lock:
                last = self.samples[-1][1] if self.samples else {}
            if last.get("framesDecoded", 0) > 0 and (last.get("width"), last.get("height")) == (WIDTH, HEIGHT):
                return True
            time.sleep(0.1)
        return False

    def wait_sample_after(self, at, limit_s):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            with self.lock:
                if self.samples and self.samples[-1][0] > at:
                    return True
            time.sleep(0.05)
        return False

    def count_at(self, at, key):
        """The page's count `key` at wall-clock time `at`, read between the
        two samples around it."""
        with self.lock:
            samples = list(self.samples)
        before = [s for s in samples if s[0] <= at]
        after = [s for s in samples if s[0] > at]
        if not before or not after:
            raise RuntimeError("no page samples around the window's ends")
        (t0, s0), (t1, s1) = before[-1], after[0]
        return s0[key] + (s1[key] - s0[key]) * (at - t0) / (t1 - t0)


# --- one measured run -----------------------------------------------------
class Run:
    """One sender's session: who is on the sending side and who is beside."""

    def __init__(self, name, chromium, args, routes=None):
        self.name = name
        self.chromium = chromium
        self.args = args
        self.page = Page()
        self.server, self.reports = serve_bench_page("cpu_budget_page.html",
                                                     {**self.page.routes(), **(routes or {})})
        self.browser = None
        self.result = {}

    def start_browser(self, query):
        url = page_url(self.server, f"{query}&limit={STEP_LIMIT_S * 3 + int(self.args.seconds)}")
        wait = lambda: STEP_LIMIT_S * 4 + self.args.seconds  # noqa: E731
        self.browser = threading.Thread(
            target=lambda: self.result.update(report=run_chromium(self.chromium, url, self.reports, wait,
                                                                  STEP_LIMIT_S)), daemon=True)
        self.browser.start()

    def stop_browser(self):
        self.page.stop = True
        if self.browser is not None:
            self.browser.join(STEP_LIMIT_S * 2)
        self.server.shutdown()
        return self.result.get("report") or {}

    def groups(self, table):
        """pid -> (True for the sending side, row label) for this run."""
        raise NotImplementedError

    def measure(self):
        """The window's CPU per row and decoded frames, once playing."""
        if not self.page.wait_playing(STEP_LIMIT_S):
            raise RuntimeError("the browser decoded no full-size picture")
        time.sleep(WARM_UP_S)
        cores = self.args.cores
        groups = self.groups(process_table())
        pin([pid for pid, (sending, _) in groups.items() if sending], cores)
        pin([pid for pid, (sending, _) in groups.items() if not sending], self.args.other_cores)
        start_ticks = {pid: cpu_ticks(pid) for pid in groups}
        started = time.time()
        time.sleep(self.args.seconds)
        ended = time.time()
        groups = self.groups(process_table())  # a process started inside the window counts from 0
        end_ticks = {pid: cpu_ticks(pid) for pid in groups}
        load = os.getloadavg()
        if not self.page.wait_sample_after(ended, 10):
            raise RuntimeError("the page stopped sampling")
        window = ended - started
        frames = self.page.count_at(ended, "framesDecoded") - self.page.count_at(started, "framesDecoded")
        presented = self.page.count_at(ended, "presented") - self.page.count_at(started, "presented")
        rows = {}
        for pid, (sending, label) in groups.items():
            if end_ticks.get(pid) is None:
                continue
            used = (end_ticks[pid] - (start_ticks.get(pid) or 0)) / TICKS
            key = (sending, label)
            rows[key] = (rows.get(key, (0, 0))[0] + used, rows.get(key, (0, 0))[1] + 1)
        return {"name": self.name, "window": window, "frames": frames, "presented": presented, "load": load,
                "rows": rows}


class AgentRun(Run):
    """The agent executable through its browser harness, on our display."""

    def __init__(self, chromium, args, display):
        super().__init__("agent", chromium, args)
        self.harness = Harness([os.path.join(args.build, "tests", "agent_exe_browser_harness"),
                                "--display", display], STEP_LIMIT_S)

    def run(self):
        try:
            ready = self.harness.wait_for("ready", STEP_LIMIT_S)
            self.start_browser(f"sender=agent&port={ready['port']}&token={ready['token']}&sid={ready['sid']}")
            return self.measure()
        finally:
            report = self.stop_browser()
            self.harness.finish()
            print(f"== {self.name}: browser {json.dumps(report)}")

    def groups(self, table):
        harness = self.harness.process.pid
        beside = {harness: "harness (test driver)"}
        for pid in subtree(harness, table):
            name = table[pid][1]
            if name in ("testgame", "ZebTestGame"):
                beside.update({p: "game" for p in subtree(pid, table)})
            elif name == "IndexerStandIn":
                beside.update({p: "indexer stand-in" for p in subtree(pid, table)})
        groups = {pid: (pid not in beside, beside.get(pid) or program_name(pid, table[pid][1]))
                  for pid in subtree(harness, table)}
        return {**groups, **chromium_groups(table, harness)}


class PlainRun(Run):
    """The plain GStreamer sender, with the game started here."""

    def __init__(self, chromium, args, display, threads):
        self.game = start_game(args.build, display, GAME_ARGUMENTS)
        self.sender = PlainSender(args.build, display, args.bitrate, threads, FPS,
                                  STEP_LIMIT_S * 4 + args.seconds, STEP_LIMIT_S)
        super().__init__(plain_name(threads), chromium, args, self.sender.routes())

    def run(self):
        try:
            self.sender.wait_offer()
            self.start_browser("sender=plain")
            return self.measure()
        finally:
            report = self.stop_browser()
            last = self.sender.finish()
            stop_process(self.game)
            print(f"== {self.name}: browser {json.dumps(report)}; sender {json.dumps(last)}")

    def groups(self, table):
        sender = self.sender.pid
        groups = {pid: (True, program_name(pid, table[pid][1])) for pid in subtree(sender, table)}
        groups.update({pid: (False, "game") for pid in subtree(self.game.pid, table)})
        return {**groups, **chromium_groups(table, sender, self.game.pid)}


def plain_name(threads):
    return f"plain GStreamer, x264 {f'threads={threads}' if threads else 'threads its own'}"


def chromium_groups(table, *others):
    """Our other children: Chromium's processes (Xvfb is the display's)."""
    groups = {}
    for child, (parent, name) in table.items():
        if parent != os.getpid() or child in others:
            continue
        label = "Xvfb" if name == "Xvfb" else "chromium (all its processes)"
        groups.update({pid: (False, label) for pid in subtree(child, table)})
    return groups


# --- the table ------------------------------------------------------------
def print_figures(result):
    window, frames = result["window"], result["frames"]
    name = result["name"]
    load = result["load"]
    fps = frames / window
    total = sum(used for (sending, _), (used, _) in result["rows"].items() if sending)
    print(f"FIGURE cpu budget 1280x720@60, {name}: {total * 1000 / frames:.2f} ms CPU per decoded frame, "
          f"{total / window * 100:.1f} % of a core, {fps:.1f} fps decoded ({result['presented'] / window:.1f} "
          f"presented) over {window:.1f} s; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    for (sending, label), (used, count) in sorted(result["rows"].items(), key=lambda r: (not r[0][0], -r[1][0])):
        side = "" if sending else "beside, not counted: "
        print(f"FIGURE cpu budget, {name}, {side}{label} (x{count}): {used / window * 100:.1f} % of a core, "
              f"{used * 1000 / frames:.2f} ms per frame")


def sending_total(result):
    return sum(used for (sending, _), (used, _) in result["rows"].items() if sending)


def markdown(results):
    """One table: each run's sending processes, its total with the decoded
    rate and the load average, then what ran beside."""
    lines = ["| run | process | % of a core | ms CPU per decoded frame | fps decoded (presented) | load average |",
             "|---|---|---:|---:|---:|---|"]
    for result in results:
        window, frames, load = result["window"], result["frames"], result["load"]
        rows = sorted(result["rows"].items(), key=lambda r: (not r[0][0], -r[1][0]))
        for (sending, label), (used, count) in rows:
            if sending:
                lines.append(f"| {result['name']} | {label}{f' (x{count})' if count > 1 else ''} | "
                             f"{used / window * 100:.1f} | {used * 1000 / frames:.2f} | | |")
        total = sending_total(result)
        lines.append(f"| {result['name']} | **total** | **{total / window * 100:.1f}** | "
                     f"**{total * 1000 / frames:.2f}** | {frames / window:.1f} ({result['presented'] / window:.1f}) | "
                     f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f} |")
        for (sending, label), (used, count) in rows:
            if not sending:
                lines.append(f"| {result['name']} | _beside, not counted: {label}_ | {used / window * 100:.1f} | "
                             f"{used * 1000 / frames:.2f} | | |")
    return "\n".join(lines)


def print_means(results):
    by_sender = {}
    for result in results:
        by_sender.setdefault(result["sender"], []).append(result)
    for sender, runs in by_sender.items():
        per_frame = [sending_total(r) * 1000 / r["frames"] for r in runs]
        share = [sending_total(r) / r["window"] * 100 for r in runs]
        print(f"FIGURE cpu budget, {sender}, mean of {len(runs)} runs: {sum(per_frame) / len(runs):.2f} ms CPU per "
              f"decoded frame (from {min(per_frame):.2f} to {max(per_frame):.2f}), {sum(share) / len(runs):.1f} % "
              f"of a core")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=1, help="runs of each sender, taken in turn")
    parser.add_argument("--bitrate", type=int, default=6000, help="the plain sender's kbit/s (the agent's order: 6000)")
    parser.add_argument("--threads", default="0",
                        help="the plain sender's x264 threads (0: x264's own); several, comma-separated, for one run each")
    parser.add_argument("--cores", default="6,7", help="cores of the sending side; empty: no pinning")
    args = parser.parse_args()
    args.threads = [int(t) for t in args.threads.split(",") if t.strip()] or [0]
    args.cores = {int(c) for c in args.cores.split(",") if c.strip()}
    args.other_cores = (os.sched_getaffinity(0) - args.cores) if args.cores else set()
    if args.cores and not args.other_cores:
        raise SystemExit("--cores leaves no core for the rest")

    chromium = find_chromium("the CPU budget benchmark")
    if chromium is None or shutil.which("Xvfb") is None:
        if chromium is not None:
            print("SKIPPED: Xvfb is not installed (Debian package 'xvfb')")
        return SKIPPED
    # Everything started from here (Xvfb, the harness, the game, Chromium)
    # runs off the sending side's cores; the sending side is moved there.
    if args.other_cores:
        os.sched_setaffinity(0, args.other_cores)
    xvfb = Xvfb(WIDTH, HEIGHT)
    senders = [("agent", lambda: AgentRun(chromium, args, xvfb.display))]
    senders += [(plain_name(threads), lambda threads=threads: PlainRun(chromium, args, xvfb.display, threads))
                for threads in args.threads]
    results, failed = [], False
    try:
        for round_number in range(1, args.rounds + 1):
            for sender, make in senders:
                try:
                    result = make().run()
                except (AssertionError, RuntimeError, OSError) as error:
                    print(f"FAILED: the run of {sender} did not complete: {error}")
                    failed = True
                    continue
                result["sender"] = sender
                if args.rounds > 1:
                    result["name"] += f" #{round_number}"
                print_figures(result)
                results.append(result)
    finally:
        xvfb.stop()
    if results:
        if args.rounds > 1:
            print_means(results)
        print(f"\nCPU budget at {WIDTH}x{HEIGHT}@{FPS}, calm bars, {args.seconds:.0f} s windows, sending side on "
              f"cores {','.join(map(str, sorted(args.cores))) or 'any'}, the plain sender at {args.bitrate} kbit/s "
              f"(the agent's order: 6000):\n")
        print(markdown(results))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
