#!/usr/bin/env python3
"""The README's run command, as a newcomer runs it: `scripts/run.sh` with no
arguments (on the build under test, in a private run folder, without a
display and without a sound server) must print a player page address.
Headless Chromium plays that page in its checking mode: decoded H.264
pictures at 1280x720 showing the test game's bars, sound packets, the
agent's reports, and a typed key and a click that reach the game. Then an interrupt,
as Ctrl+C sends it to the terminal's process group, must end the session
with 0 and leave no process, X server, sound server or shared memory
behind.

Exit status 77 (skipped) only when Chromium is not installed."""
import argparse
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from browser_support import BAR_COLOURS, BAR_TOLERANCE, Checks, SKIPPED, find_chromium

# Limits a loaded two-core machine keeps: the session's start (X, sound,
# agent, game, encoder) and the page's report, then the end on the interrupt.
START_LIMIT_S = 150
PAGE_LIMIT_S = 90
END_LIMIT_S = 120


def output_lines(process):
    lines = queue.Queue()

    def pump():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


def wait_for_line(lines, pattern, limit_s, seen):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(deadline - time.monotonic(), 0.1))
        except queue.Empty:
            break
        if line is None:
            lines.put(None)  # the end stays visible to the final drain
            return None
        seen.append(line)
        match = re.search(pattern, line)
        if match:
            return match
    return None


def processes_of(run_dir, display):
    """Processes whose command line names the run folder, and the X server of the display."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and str(run_dir) in command:
            found[int(entry.name)] = command[:200]
    if display:
        try:
            found[int(Path(f"/tmp/.X{display}-lock").read_text().strip())] = f"X server :{display}"
        except (OSError, ValueError):
            pass
    return found


def socket_identity(display):
    """The X socket of `display` as (inode, change time), or None without one."""
    try:
        status = os.stat(f"/tmp/.X11-unix/X{display}")
    except OSError:
        return None
    return status.st_ino, status.st_ctime_ns


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


def shared_memory_of(pids):
    try:
        lines = Path("/proc/sysvipc/shm").read_text().splitlines()[1:]
    except OSError:
        return []
    return [line.split()[1] for line in lines if int(line.split()[4]) in pids]


def play(chromium, url, report_file, limit_s):
    """Headless Chromium on the page until its report is in the run folder."""
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--mute-audio", "--autoplay-policy=no-user-gesture-required",
             "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
             f"--user-data-dir={profile}", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + limit_s
            while time.monotonic() < deadline:
                if report_file.exists() and report_file.read_text().strip():
                    return json.loads(report_file.read_text().splitlines()[0])
                time.sleep(0.5)
            return None
        finally:
            browser.terminate()
            try:
                browser.wait(60)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--time-scale", type=float, default=1.0)
    args = parser.parse_args()
    chromium = find_chromium("the run script's session test")
    if chromium is None:
        return SKIPPED
    scale = args.time_scale
    repo = Path(__file__).resolve().parent.parent.parent
    check = Checks()
    output = []
    with tempfile.TemporaryDirectory(prefix="zeb-run-", ignore_cleanup_errors=True) as folder:
        run_dir = Path(folder) / "run"
        env = dict(os.environ, ZEB_RUN_DIR=str(run_dir), ZEB_BUILD_DIR=str(Path(args.build).resolve()),
                   ZEB_SKIP_BUILD="1",
                   # No sound server of the machine's answers here: the session brings its own.
                   PULSE_SERVER=f"unix:{folder}/no-sound-server")
        env.pop("DISPLAY", None)
        for name in ("ZEB_INDEXER_URL", "ZEB_REFRESH_URL"):
            env.pop(name, None)
        # Its own process group, as a terminal's foreground job: the
        # interrupt goes to the group, as Ctrl+C does.
        session = subprocess.Popen([str(repo / "scripts" / "run.sh")], cwd=repo, env=env, start_new_session=True,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        lines = output_lines(session)
        display, seen, x_socket = None, {}, None
        try:
            match = wait_for_line(lines, r"Player page: (http://127\.0\.0\.1:\d+/)", START_LIMIT_S * scale, output)
            check(match is not None, "run.sh printed no player page address")
            display_line = next((l for l in output if "private Xvfb" in l), "")
            display_match = re.search(r"display: :(\d+)", display_line)
            display = display_match.group(1) if display_match else None
            check(display is not None, "run.sh started no private X server without DISPLAY")
            # The session's own socket: once it is gone, another test's
            # server may take the same display number and make a new one.
            x_socket = socket_identity(display)
            check(any("private PulseAudio" in l for l in output), "run.sh started no private sound server")
            if match:
                seen = processes_of(run_dir, display)
                report = play(chromium, match.group(1) + f"?check=1&limit={int(PAGE_LIMIT_S * scale)}",
                              run_dir / "player-reports.jsonl", (PAGE_LIMIT_S + 30) * scale)
                print("page report:", json.dumps(report))
                report = report or {}
                check(bool(report), "the page sent no report")
                check(not report.get("error"), f"page error: {report.get('error')}")
                check(report.get("framesDecoded", 0) >= 30, "fewer than 30 pictures decoded")
                check((report.get("width"), report.get("height")) == (1280, 720), "the picture is not 1280x720")
                check("H264" in report.get("codec", ""), "the video is not H.264")
                bars = report.get("bars") or []
                check(len(bars) == 4 and all(all(abs(a - b) <= BAR_TOLERANCE for a, b in zip(got, want))
                                             for got, want in zip(bars, BAR_COLOURS)),
                      f"the test game's bars are not on the page: {bars}")
                check(report.get("audioPackets", 0) > 0, "no sound packets arrived")
                check(report.get("statsReports", 0) >= 2, "fewer than 2 reports of the agent on the data channel")
                typed = run_dir / "typed.txt"
                deadline = time.monotonic() + 30 * scale
                while time.monotonic() < deadline and "char:a" not in (typed.read_text() if typed.exists() else ""):
                    time.sleep(0.2)
                typed_text = typed.read_text() if typed.exists() else ""
                check("char:a" in typed_text, "the key typed on the page did not reach the game")
                while time.monotonic() < deadline and "click:1 " not in typed_text:
                    time.sleep(0.2)
                    typed_text = typed.read_text() if typed.exists() else ""
                check("click:1 " in typed_text, f"the click on the page did not reach the game: {typed_text!r}")
                seen.update(processes_of(run_dir, display))
        finally:
            if session.poll() is None:
                os.killpg(session.pid, signal.SIGINT)
            try:
                code = session.wait(END_LIMIT_S * scale)
            except subprocess.TimeoutExpired:
                code = None
                os.killpg(session.pid, signal.SIGKILL)
                session.wait()
            output_open = True
            while output_open:
                try:
                    line = lines.get(timeout=30 * scale)
                except queue.Empty:
                    # A process the session left behind still holds its output.
                    break
                output_open = line is not None
                if output_open:
                    output.append(line)
        check(not output_open, "the session's output stays open after its end: a process of it is left")
        check(code == 0, f"the session did not end with 0 on the interrupt: {code}")
        left = {pid: what for pid, what in seen.items() if alive(pid)}
        check(not left, f"processes left behind: {left}")
        check(not display or x_socket is None or socket_identity(display) != x_socket,
              "the X server's socket is left")
        segments = shared_memory_of(set(seen))
        check(not segments, f"shared memory left behind: {segments}")
        if check:
            print("run.sh output:\n" + "".join(output))
            for log in sorted((run_dir / "logs").rglob("ZEBID*")):
                print(f"agent log {log.name} (tail):\n" + log.read_text(errors="replace")[-6000:])
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
