#!/usr/bin/env python3
"""The README's run command, as a newcomer runs it, on the build under test,
in a private run folder, without a display and without a sound server.

--scenario play: `scripts/run.sh --help` (and -h) prints the usage with 0,
and a command line with an option but not its value ends with 2 and names
the option. `scripts/run.sh` with no arguments, on a checkout built before,
must print a player page address without installing or configuring anything
(the build folder's CMake files stay as they were); a second
`scripts/run.sh` in the same run folder then says that a session runs there
and ends with 1 before building anything, leaving the first one's output,
page address and sound server as they were. Headless Chromium plays that
page in its checking mode: decoded H.264 pictures at 1280x720 showing the
test game's bars, sound packets, the agent's reports, a typed key and a
click that reach the game, and a click after a locked mouse's move where
that move took the pointer. Then, while a player's page (not checking)
watches, an interrupt, as Ctrl+C sends it to the terminal's process group,
must end the session with 0, without waiting for that page, and leave no
process, X server, sound server or shared memory behind. In a private
network namespace (where the machine gives one) that also has a second
address, the agent binds what the session tells it: no socket of the agent
or its game on another address than loopback, and no SSDP packet on any
interface during the whole session.

--scenario crash: `scripts/run.sh -- sh -c SCRIPT`, whose game crashes three
seconds after the page plays, while a bystander runs the same program
outside the session: the session prints the crash, ends by itself with the
crash's status, the page says that the game has ended and why, the game's
process that left in a session of its own is ended, and the bystander
lives on. Before the crash a second page of the session's address takes the
stream from the first one, which says so at once while the session goes on.
An ended page shows no figures.

--scenario idle: `scripts/run.sh` with ZEB_NO_INPUT_S set and the agent's
play token renewed a few seconds after the start (ZEB_TOKEN_EXPIRE_S): a
session that no page opens outlives the no-input time; then a page opened
after the renewal plays, types one key and gives no more input: the agent's
no-input report (116030) makes the indexer send the stop order, the session
ends by itself with 0 and the page, still open, says why, and does not hold
the session's end.

--scenario kill: on an X display of the test's own (as a user's DISPLAY),
with neither a sound server nor a runtime folder of the user's (their
configuration and temporary folders the test's own): `kill -9` of the agent
while the game runs (its key repeat off) ends the session with 137, and the
console says that a signal ended the agent and that it left the display's
key repeat off and its lock keys as they may be; the next session in the
same run folder says that its agent put the key repeat and the lock keys
back, and the key repeat is on again. The search for a sound server
made nothing in the user's configuration or temporary folder.

--scenario hangup: `scripts/run.sh` on a terminal of the test's own, which
closes while the game runs (a hang-up, and every later console line fails):
the session still sends the stop order and ends everything it started, with
the agent's exit status 0.

Exit status 77 (skipped) only when Chromium is not installed."""
import argparse
import contextlib
import json
import os
import pty
import queue
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from browser_support import BAR_COLOURS, BAR_TOLERANCE, Checks, SKIPPED, find_chromium
from private_network import PrivateLink, enter_private_network

# Limits a loaded two-core machine keeps: the session's start (X, sound,
# agent, game, encoder) and the page's report, then the end.
START_LIMIT_S = 150
PAGE_LIMIT_S = 90
END_LIMIT_S = 120
SSDP_PORT = 1900
EXIT_CRASHED = 3
EXIT_BUSY = 1
EXIT_USAGE = 2
EXIT_KILLED = 128 + signal.SIGKILL
# The idle scenario's no-input time: well over what a loaded machine takes
# from the game's start to the page's input; the play token's lifetime, well
# under the time the session waits unopened.
NO_INPUT_S = 20
TOKEN_EXPIRE_S = 5
# From the agent's end to the session's: the session ends what it started
# (a few processes) and nothing else holds it; a page that was waiting for
# the end held it 5 s.
END_AFTER_AGENT_S = 4


def output_lines(process, stamps=None):
    """The process's output lines as they come; with `stamps`, each is also
    noted there with the time it came."""
    lines = queue.Queue()

    def pump():
        for line in process.stdout:
            if stamps is not None:
                stamps.append((time.monotonic(), line))
            lines.put(line)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


def drain(lines, seen):
    """The lines the session printed so far, without waiting."""
    while True:
        try:
            line = lines.get_nowait()
        except queue.Empty:
            return
        if line is None:
            lines.put(None)
            return
        seen.append(line)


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


def process_tree(root):
    """root and its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry.name))
    tree, todo = [root], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            tree.append(child)
            todo.append(child)
    return tree


def bound_addresses(pids):
    """(process, address:port) of every bound IPv4 and IPv6 socket the processes hold."""
    owners = {}
    for pid in pids:
        try:
            for fd in Path(f"/proc/{pid}/fd").iterdir():
                target = os.readlink(fd)
                if target.startswith("socket:["):
                    owners[target[8:-1]] = pid
        except OSError:
            continue
    found = []
    for table in ("tcp", "tcp6", "udp", "udp6"):
        try:
            lines = Path(f"/proc/self/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            columns = line.split()
            local, inode = columns[1], columns[9]
            address, port = local.split(":")
            if inode in owners and int(port, 16) != 0:
                found.append((owners[inode], address, int(port, 16)))
    return found


def loopback(hex_address):
    """127/8, ::1 or ::ffff:127/8 as /proc/net shows them."""
    a = hex_address
    return ((len(a) == 8 and a.endswith("7F")) or a == "00000000000000000000000001000000"
            or (len(a) == 32 and a.startswith("0000000000000000FFFF0000") and a.endswith("7F")))


class SsdpWatch:
    """Counts SSDP packets (UDP to or from port 1900) on every interface of
    this network namespace while it runs."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
        self.sock.settimeout(0.5)
        self.seen = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopping.is_set():
            try:
                frame, where = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            kind = int.from_bytes(frame[12:14], "big")
            if kind == 0x0800 and len(frame) > 23 and frame[23] == 17:
                at = 14 + (frame[14] & 0x0F) * 4
            elif kind == 0x86DD and len(frame) > 20 and frame[20] == 17:
                at = 54
            else:
                continue
            ports = (int.from_bytes(frame[at:at + 2], "big"), int.from_bytes(frame[at + 2:at + 4], "big"))
            if SSDP_PORT in ports:
                self.seen.append((where[0], frame[at + 8:at + 60]))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


def shared_memory_of(pids):
    try:
        lines = Path("/proc/sysvipc/shm").read_text().splitlines()[1:]
    except OSError:
        return []
    return [line.split()[1] for line in lines if int(line.split()[4]) in pids]


def reports_in(report_file):
    if not report_file.exists():
        return []
    return [json.loads(line) for line in report_file.read_text().splitlines() if line.strip()]


@contextlib.contextmanager
def browser_on(chromium, url):
    """Headless Chromium on the page while the block runs."""
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--mute-audio", "--autoplay-policy=no-user-gesture-required",
             "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
             f"--user-data-dir={profile}", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            yield browser
        finally:
            browser.terminate()
            try:
                browser.wait(60)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()


def reports_until(report_file, enough, limit_s):
    """The reports in the run folder once enough(reports) holds, or at the limit."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        reports = reports_in(report_file)
        if enough(reports):
            return reports
        time.sleep(0.5)
    return reports_in(report_file)


def play(chromium, url, report_file, limit_s):
    """Headless Chromium on the page until its report is in the run folder."""
    with browser_on(chromium, url):
        return reports_until(report_file, bool, limit_s)


# Page reports by what they say.
def playing(reports):
    return [r for r in reports if r.get("framesDecoded", 0) > 0 and not r.get("ended") and not r.get("error")]


def ended_with(start, reports):
    return [r for r in reports if r.get("ended", "").startswith(start)]


def session_environment(folder, build, **more):
    """The session's environment: `more` over the defaults, a None in it
    unsets that variable."""
    env = dict(os.environ, ZEB_RUN_DIR=str(Path(folder) / "run"), ZEB_BUILD_DIR=str(Path(build).resolve()),
               ZEB_SKIP_BUILD="1",
               # No sound server of the machine's answers here: the session brings its own.
               PULSE_SERVER=f"unix:{folder}/no-sound-server")
    for name in ("DISPLAY", "ZEB_INDEXER_URL", "ZEB_REFRESH_URL", "ZEB_NO_INPUT_S", "ZEB_TOKEN_EXPIRE_S"):
        env.pop(name, None)
    env.update(more)
    return {name: value for name, value in env.items() if value is not None}


def start_session(repo, folder, build, arguments, **more):
    env = session_environment(folder, build, **more)
    # Its own process group, as a terminal's foreground job: an interrupt
    # goes to the group, as Ctrl+C does.
    session = subprocess.Popen([str(repo / "scripts" / "run.sh"), *arguments], cwd=repo, env=env,
                               start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    return session, Path(env["ZEB_RUN_DIR"])


def check_command_line(repo, folder, build, check):
    """--help, and command lines that run.sh refuses before it starts anything."""
    for option in ("--help", "-h"):
        shown = subprocess.run([str(repo / "scripts" / "run.sh"), option], cwd=repo, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=60)
        check(shown.returncode == 0 and "./scripts/run.sh [--lan] [--port N] [-- PROGRAM ARGS...]" in shown.stdout
              and "--indexer" in shown.stdout and not shown.stderr,
              f"run.sh {option} did not print its usage with 0: {shown.returncode} {shown.stdout[:200]!r} "
              f"{shown.stderr[:200]!r}")
    for arguments, named in ((["--port"], "--port"), (["--indexer"], "--indexer"), (["--token-url"], "--token-url"),
                             (["--port", "--lan"], "--port"), (["--lan", "--port", "x1"], "--port"),
                             (["--indexer", "ws://127.0.0.1:9/", "--token-url"], "--token-url")):
        refused = subprocess.run([str(repo / "scripts" / "run.sh"), *arguments], cwd=repo,
                                 env=session_environment(folder, build), stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=60, start_new_session=True)
        check(refused.returncode == EXIT_USAGE and named in refused.stderr and not refused.stdout
              and "unbound variable" not in refused.stderr and "line " not in refused.stderr,
              f"run.sh {' '.join(arguments)} did not end with a usage error naming {named}: {refused.returncode} "
              f"{refused.stdout[:300]!r} {refused.stderr[:300]!r}")


def file_identity(path):
    """(inode, size) of path, or None without it."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_ino, status.st_size


def check_built_start(build, configured, output, check):
    """What run.sh did before the session on a checkout built before."""
    text = "".join(output)
    check("[run] build: up to date" in text and "[run] built" in text,
          "run.sh did not find the build up to date")
    check("installing" not in text and "configuring" not in text,
          "run.sh installed packages or configured the build folder of a checkout built before")
    now = {name: file_stamp(Path(build) / name) for name in configured}
    check(now == configured, f"the build folder was configured again: {configured} {now}")


def file_stamp(path):
    """(inode, size, modification time) of path, or None without it."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


def check_second_run_refused(repo, folder, build, run_dir, session, check, scale):
    """A second run.sh in the running session's folder (its build not
    skipped): it says so before it builds anything, ends, and the first
    session's files stay its own."""
    watched = {name: run_dir / name for name in ("agent.out", "player-url.txt", "pulse/native", "run.lock")}
    before = {name: file_identity(path) for name, path in watched.items()}
    url_before = (run_dir / "player-url.txt").read_text()
    started = time.monotonic()
    second = subprocess.run([str(repo / "scripts" / "run.sh")], cwd=repo,
                            env=session_environment(folder, build, ZEB_SKIP_BUILD="0"), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60 * scale)
    print(f"second run.sh, refused after {time.monotonic() - started:.2f} s:", second.returncode,
          (second.stdout + second.stderr).strip())
    check(second.returncode == EXIT_BUSY and f"a session is already running in {run_dir} (pid {session.pid})"
          in second.stderr and not second.stdout, f"the second run.sh in the same folder was not refused at once: "
          f"{second.returncode} {second.stdout[:300]!r}")
    after = {name: file_identity(path) for name, path in watched.items()}
    # The agent may write more meanwhile: its output keeps its file and grows.
    check(all(after[name] is not None and after[name][0] == before[name][0] for name in watched)
          and after["agent.out"][1] >= before["agent.out"][1], f"the first session's files changed: {before} {after}")
    check((run_dir / "player-url.txt").read_text() == url_before, "the first session's page address was replaced")
    check(session.poll() is None, "the first session ended")


def signal_and_wait(session, signal_number, limit_s):
    """Sends the signal to the session's group (when given and the session
    runs) and waits for its end; its exit status, None when it had to be killed."""
    if signal_number is not None and session.poll() is None:
        os.killpg(session.pid, signal_number)
    try:
        return session.wait(limit_s)
    except subprocess.TimeoutExpired:
        os.killpg(session.pid, signal.SIGKILL)
        session.wait()
        return None


def end_session(session, lines, output, scale, interrupt):
    """Interrupts the session (when asked) and waits for its end; its exit
    status (None when it had to be killed) and whether its output closed."""
    code = signal_and_wait(session, signal.SIGINT if interrupt else None, END_LIMIT_S * scale)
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
    return code, not output_open


def printed_page(lines, output, scale, check):
    """The player page's address that the session printed, or None."""
    match = wait_for_line(lines, r"Player page: (http://127\.0\.0\.1:\d+/\?key=\S+)", START_LIMIT_S * scale, output)
    check(match is not None, "run.sh printed no player page address with its access key")
    return match.group(1) if match else None


def watching(address, scale):
    """The page's address in its checking mode, watching until the session ends."""
    return address + f"&check=1&wait-end=1&limit={int(PAGE_LIMIT_S * scale)}"


def check_page_played(check, report):
    print("page report:", json.dumps(report))
    report = report or {}
    check(bool(report), "the page sent no report")
    check(not report.get("error"), f"page error: {report.get('error')}")
    check(report.get("framesDecoded", 0) >= 30, "fewer than 30 pictures decoded")
    check((report.get("width"), report.get("height")) == (1280, 720), "the picture is not 1280x720")
    check("H264" in report.get("codec", ""), "the video is not H.264")


def play_scenario(args, chromium, repo, check, output):
    scale = args.time_scale
    # The network checks need a namespace of their own, entered before any thread starts.
    why_not = enter_private_network()
    link = ssdp = None
    if why_not is None:
        link = PrivateLink()  # a second address beside loopback
        try:
            ssdp = SsdpWatch()
        except OSError as error:
            print(f"SKIPPED (the SSDP check only): no packet socket ({error}); it needs CAP_NET_RAW")
    else:
        print(f"SKIPPED (the network checks only): {why_not}")
    try:
        with tempfile.TemporaryDirectory(prefix="zeb-run-", ignore_cleanup_errors=True) as folder:
            check_command_line(repo, folder, args.build, check)
            # As a newcomer's second run.sh: the build is not skipped, and
            # nothing is left to install, configure or build.
            configured = {name: file_stamp(Path(args.build) / name) for name in ("CMakeCache.txt", "build.ninja")}
            started = time.monotonic()
            session, run_dir = start_session(repo, folder, args.build, [], ZEB_SKIP_BUILD="0")
            stamps = []
            lines = output_lines(session, stamps)
            display, seen, x_socket = None, {}, None
            watcher = contextlib.ExitStack()
            try:
                address = printed_page(lines, output, scale, check)
                print(f"a built checkout: the page line after {time.monotonic() - started:.1f} s")
                check_built_start(args.build, configured, output, check)
                display_line = next((l for l in output if "private Xvfb" in l), "")
                display_match = re.search(r"display: :(\d+)", display_line)
                display = display_match.group(1) if display_match else None
                check(display is not None, "run.sh started no private X server without DISPLAY")
                # The session's own socket: once it is gone, another test's
                # server may take the same display number and make a new one.
                x_socket = socket_identity(display)
                check(any("private PulseAudio" in l for l in output), "run.sh started no private sound server")
                agent = re.search(r"agent started \(pid (\d+)\)", "".join(output))
                if address:
                    seen = processes_of(run_dir, display)
                    check_second_run_refused(repo, folder, args.build, run_dir, session, check, scale)
                    reports = play(chromium, address + f"&check=1&limit={int(PAGE_LIMIT_S * scale)}",
                                   run_dir / "player-reports.jsonl", (PAGE_LIMIT_S + 30) * scale)
                    report = reports[0] if reports else {}
                    check_page_played(check, report)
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
                    # A locked mouse's move of a quarter of the picture to the
                    # right, then a right click: at x 960 of 1280, where the
                    # player's pointer went (not at the screen's corner).
                    while time.monotonic() < deadline and "click:3 " not in typed_text:
                        time.sleep(0.2)
                        typed_text = typed.read_text() if typed.exists() else ""
                    locked_click = re.search(r"click:3 (-?\d+),(-?\d+)", typed_text)
                    check(locked_click is not None and abs(int(locked_click.group(1)) - 960) <= 8
                          and abs(int(locked_click.group(2)) - 360) <= 8,
                          f"the click after a locked move is not where the pointer went: {typed_text!r}")
                    seen.update(processes_of(run_dir, display))
                    if link is not None and agent:
                        # While the game plays to the page: the agent's sockets.
                        elsewhere = [f"pid {pid} on {address}:{port}" for pid, address, port
                                     in bound_addresses(process_tree(int(agent.group(1)))) if not loopback(address)]
                        check(not elsewhere, f"the agent binds other addresses than loopback: {elsewhere}")
                    # A player's page (not checking) watches the session at its end.
                    joins = token_checks(run_dir)
                    watcher.enter_context(browser_on(chromium, address))
                    deadline = time.monotonic() + PAGE_LIMIT_S * scale
                    while time.monotonic() < deadline and token_checks(run_dir) <= joins:
                        time.sleep(0.2)
                    check(token_checks(run_dir) > joins, "the watching page did not join")
                    time.sleep(3)  # it plays a moment
            finally:
                code, closed = end_session(session, lines, output, scale, interrupt=True)
                watcher.close()
            check(closed, "the session's output stays open after its end: a process of it is left")
            check(code == 0, f"the session did not end with 0 on the interrupt: {code}")
            check_end_not_held(stamps, check, scale)
            left = {pid: what for pid, what in seen.items() if alive(pid)}
            check(not left, f"processes left behind: {left}")
            check(not display or x_socket is None or socket_identity(display) != x_socket,
                  "the X server's socket is left")
            segments = shared_memory_of(set(seen))
            check(not segments, f"shared memory left behind: {segments}")
            if ssdp is not None:
                ssdp.stop()
                check(not ssdp.seen, f"SSDP packets during the session: {ssdp.seen[:3]}")
            if check:
                for log in sorted((run_dir / "logs").rglob("ZEBID*")):
                    print(f"agent log {log.name} (tail):\n" + log.read_text(errors="replace")[-6000:])
    finally:
        if link is not None:
            link.close()


def crash_scenario(args, chromium, repo, check, output):
    scale = args.time_scale
    # The same program as the session's game, outside the session.
    bystander = subprocess.Popen(["sh", "-c", "sleep 600"], start_new_session=True, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with tempfile.TemporaryDirectory(prefix="zeb-run-", ignore_cleanup_errors=True) as folder:
            run_dir = Path(folder) / "run"
            go, escaped = run_dir / "go", run_dir / "escaped.pid"
            # A game that leaves a process in a session of its own, without
            # the game's environment, and crashes three seconds after the go.
            game = (f"setsid env -i sleep 600 & echo $! > '{escaped}'; i=0; "
                    f"while [ ! -e '{go}' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done; "
                    "sleep 3; kill -SEGV $$")
            session, run_dir = start_session(repo, folder, args.build, ["--", "sh", "-c", game])
            lines = output_lines(session)
            went = False
            try:
                address = printed_page(lines, output, scale, check)
                if address:
                    url = watching(address, scale)
                    report_file = run_dir / "player-reports.jsonl"
                    taken = lambda reports: ended_with("Another page took the stream", reports)
                    crashed = lambda reports: [r for r in ended_with("The game has ended", reports)
                                               if "crashed" in r["ended"]]
                    with browser_on(chromium, url):
                        reports = reports_until(report_file, playing, PAGE_LIMIT_S * scale)
                        check(playing(reports), f"the first page did not play: {reports}")
                        # A second page of the same address takes the stream.
                        with browser_on(chromium, url):
                            reports = reports_until(report_file, lambda r: taken(r) and len(playing(r)) >= 2,
                                                    PAGE_LIMIT_S * scale)
                            drain(lines, output)
                            going_on = session.poll() is None and not any("stop order" in l for l in output)
                            print("page reports once the second plays:", json.dumps(reports))
                            check(len(playing(reports)) >= 2, "the second page did not play")
                            check(taken(reports) and going_on,
                                  "the first page did not say that another one took the stream while the session "
                                  "went on")
                            check(all(r.get("figures") == "" for r in taken(reports)),
                                  f"the page whose stream was taken still shows figures: {taken(reports)}")
                            go.touch()
                            went = True
                            reports = reports_until(report_file, crashed, END_LIMIT_S * scale)
                    final = crashed(reports)
                    print("page report at the end:", json.dumps(final))
                    check(final, "the page did not say that the game crashed")
                    check(all(r.get("figures") == "" for r in final),
                          f"the ended page still shows figures: {final}")
            finally:
                # Nothing but the game's crash ends the session.
                code, closed = end_session(session, lines, output, scale, interrupt=not went)
            text = "".join(output)
            check("game state: 116031 Game process crashes" in text, "the session did not print the crash report")
            check("the game crashed" in text, "the session did not say that the game crashed")
            check(code == EXIT_CRASHED, f"the session did not end by itself with {EXIT_CRASHED}: {code}")
            check(closed, "the session's output stays open after its end: a process of it is left")
            escaped_pid = int(escaped.read_text()) if escaped.exists() else None
            check(escaped_pid is not None and not alive(escaped_pid),
                  f"the game's process in a session of its own is left: {escaped_pid}")
            left = processes_of(run_dir, None)
            check(not left, f"processes left behind: {left}")
            check(bystander.poll() is None, "the bystander running the same program outside the session was ended")
    finally:
        os.killpg(bystander.pid, signal.SIGKILL)  # its group: the shell and its sleep
        bystander.wait()


def idle_scenario(args, chromium, repo, check, output):
    scale = args.time_scale
    no_input_s = int(NO_INPUT_S * scale)
    why = f"the player gave no input for {no_input_s} s"
    stamps = []
    with tempfile.TemporaryDirectory(prefix="zeb-run-", ignore_cleanup_errors=True) as folder:
        session, run_dir = start_session(repo, folder, args.build, [], ZEB_NO_INPUT_S=str(no_input_s),
                                         ZEB_TOKEN_EXPIRE_S=str(TOKEN_EXPIRE_S))
        lines = output_lines(session, stamps)
        report_file = run_dir / "player-reports.jsonl"
        address = None
        code = closed = None
        try:
            address = printed_page(lines, output, scale, check)
            if address:
                # Nobody opens the page for longer than the no-input time and
                # the play token's lifetime together.
                time.sleep(no_input_s + TOKEN_EXPIRE_S + 5)
                drain(lines, output)
                check(session.poll() is None and not any("stop order" in line for line in output),
                      "the session ended for want of input before any page opened it")
                # The page joins with the token the agent has now, types its
                # one key, then gives no more input; it is open at the end.
                with browser_on(chromium, watching(address, scale)):
                    reports = reports_until(report_file, playing, PAGE_LIMIT_S * scale)
                    check(playing(reports), f"the page opened after the play token's renewal did not play: {reports}")
                    code, closed = end_session(session, lines, output, scale, interrupt=not playing(reports))
                    reports = reports_until(report_file, lambda r: ended_with("The session has ended", r),
                                            30 * scale)
                final = ended_with("The session has ended", reports)
                print("page report at the end:", json.dumps(final))
                check(any(r["ended"] == f"The session has ended: {why}" and r.get("figures") == "" for r in final),
                      "the page did not say, without figures, that the session ended for want of input")
        finally:
            if code is None and closed is None:
                # Nothing but the missing input ends the session.
                code, closed = end_session(session, lines, output, scale, interrupt=address is None)
        text = "".join(output)
        check("game state: 116030 Exit without action for a long time" in text,
              "the session did not print the no-input report")
        check(f"{why}: the indexer sends the stop order" in text,
              "the session did not say that the indexer stops it for want of input")
        check(code == 0, f"the session did not end by itself with 0: {code}")
        check(closed, "the session's output stays open after its end: a process of it is left")
        check_end_not_held(stamps, check, scale)
        left = processes_of(run_dir, None)
        check(not left, f"processes left behind: {left}")


def token_checks(run_dir):
    """How many player links the agent let in with their play token."""
    return sum(path.read_text(errors="replace").count("Token verification successful")
               for path in (run_dir / "logs").rglob("ZEBID*"))


def check_end_not_held(stamps, check, scale):
    """A page open at the end does not hold the session's: from the agent's
    end to the session's last line."""
    agent_end = next((at for at, line in stamps if "[run] the agent ended" in line), None)
    check(agent_end is not None, "the session did not say that the agent ended")
    if agent_end is not None:
        after = stamps[-1][0] - agent_end
        print(f"with a page open: {after:.2f} s from the agent's end to the session's")
        check(after < END_AFTER_AGENT_S * scale,
              f"the session's end waited {after:.1f} s after the agent's with a page open")


def private_display():
    """An X server of the test's own, as a user's display: (process, its name)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                               "-noreset"], pass_fds=(write_end,), start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        number = pipe.readline().strip()
    if not number:
        server.kill()
        server.wait()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number.decode()


def key_repeat_on(display):
    shown = subprocess.run(["xset", "-display", display, "q"], capture_output=True, text=True, timeout=60)
    match = re.search(r"auto repeat:\s+(on|off)", shown.stdout)
    return match.group(1) == "on" if match else None


def kill_scenario(args, chromium, repo, check, output):
    scale = args.time_scale
    server, display = private_display()
    try:
        with tempfile.TemporaryDirectory(prefix="zeb-run-", ignore_cleanup_errors=True) as folder:
            # The user's configuration and temporary folders, with no sound
            # server and no runtime folder.
            config, temporary = Path(folder) / "config", Path(folder) / "tmp"
            config.mkdir()
            temporary.mkdir()
            user = dict(DISPLAY=display, XDG_CONFIG_HOME=str(config), TMPDIR=str(temporary), XDG_RUNTIME_DIR=None,
                        PULSE_SERVER=None, PULSE_RUNTIME_PATH=None, PULSE_CLIENTCONFIG=None)
            record = None
            session, run_dir = start_session(repo, folder, args.build, [], **user)
            lines = output_lines(session)
            try:
                if printed_page(lines, output, scale, check):
                    record = run_dir / "logs" / f"x-key-repeat-off-{display}"
                    deadline = time.monotonic() + 60 * scale
                    while time.monotonic() < deadline and not record.exists():
                        time.sleep(0.2)
                    check(record.exists() and key_repeat_on(display) is False,
                          "the game's key repeat is not off while it runs")
                    check((run_dir / "logs" / f"x-lock-keys-{display}").exists(),
                          "no record of the lock keys as the game found them while it runs")
                    agent = re.search(r"agent started \(pid (\d+)\)", "".join(output))
                    os.kill(int(agent.group(1)), signal.SIGKILL)
            finally:
                code, closed = end_session(session, lines, output, scale, interrupt=record is None)
            text = "".join(output)
            check(code == EXIT_KILLED and closed, f"the session of a killed agent did not end with {EXIT_KILLED}: {code}")
            check("the agent was ended by SIGKILL: the session ends with 137" in text,
                  "the console did not say that a signal ended the agent")
            check(f"it left the key repeat of display {display} off" in text,
                  "the console did not say that the killed agent left the key repeat off")
            check(f"it left the lock keys of display {display} as its player may have toggled them" in text,
                  "the console did not say that the killed agent left the lock keys as they may be")
            if not check:
                del output[:]
                session, run_dir = start_session(repo, folder, args.build, [], **user)
                lines = output_lines(session)
                try:
                    printed_page(lines, output, scale, check)
                    repaired = (f"the key repeat of display {display}, left off by an earlier session's agent that "
                                "was killed, is on again")
                    check(any(repaired in line for line in output)
                          or wait_for_line(lines, re.escape(repaired), 30 * scale, output) is not None,
                          "the next session did not say that its agent put the key repeat back")
                    keys_repaired = "lock keys .*are as that agent found them"
                    check(any(re.search(keys_repaired, line) for line in output)
                          or wait_for_line(lines, keys_repaired, 30 * scale, output) is not None,
                          "the next session did not say that its agent put the lock keys back")
                finally:
                    code, closed = end_session(session, lines, output, scale, interrupt=True)
                check(code == 0 and closed, f"the next session did not end with 0 on the interrupt: {code}")
                check(key_repeat_on(display) is True, "the display's key repeat is not on after the sessions")
            made = sorted(str(path) for path in [*config.rglob("*"), *temporary.glob("pulse-*")])
            check(not made, f"the sessions made files of a sound server in the user's folders: {made}")
            left = processes_of(run_dir, None)
            check(not left, f"processes left behind: {left}")
    finally:
        server.terminate()
        server.wait()


def read_terminal_until(terminal, pattern, limit_s, seen):
    """Reads the terminal's output until a line matches; the match or None."""
    text = ""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            break
        try:
            chunk = os.read(terminal, 4096).decode(errors="replace")
        except OSError:  # the session closed its side
            break
        if not chunk:
            break
        text += chunk
        match = re.search(pattern, text)
        if match:
            seen.append(text)
            return match
    seen.append(text)
    return None


def hangup_scenario(args, chromium, repo, check, output):
    scale = args.time_scale
    with tempfile.TemporaryDirectory(prefix="zeb-run-", ignore_cleanup_errors=True) as folder:
        env = session_environment(folder, args.build)
        run_dir = Path(env["ZEB_RUN_DIR"])
        terminal, its_side = pty.openpty()
        session = subprocess.Popen([str(repo / "scripts" / "run.sh")], cwd=repo, env=env, start_new_session=True,
                                   stdin=subprocess.DEVNULL, stdout=its_side, stderr=its_side)
        os.close(its_side)
        try:
            page = read_terminal_until(terminal, r"Player page: ", START_LIMIT_S * scale, output)
            check(page is not None, "run.sh printed no player page on its terminal")
        finally:
            os.close(terminal)  # the terminal's window closes
            code = signal_and_wait(session, signal.SIGHUP, END_LIMIT_S * scale)
        agent = re.search(r"agent started \(pid (\d+)\)", "".join(output))
        check(code == 0, f"the session whose terminal closed ended with {code}, not the agent's 0")
        check(agent is None or not alive(int(agent.group(1))), "the agent outlived its session's terminal")
        left = processes_of(run_dir, None)
        check(not left, f"processes left behind when the terminal closed: {left}")
        for pid in left:  # all started under the test's run.sh, in its run folder
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--scenario", choices=("play", "crash", "idle", "kill", "hangup"), default="play")
    parser.add_argument("--time-scale", type=float, default=1.0)
    args = parser.parse_args()
    chromium = find_chromium("the run script's session test")
    if chromium is None:
        return SKIPPED
    repo = Path(__file__).resolve().parent.parent.parent
    check = Checks()
    output = []
    scenarios = {"play": play_scenario, "crash": crash_scenario, "idle": idle_scenario, "kill": kill_scenario,
                 "hangup": hangup_scenario}
    scenarios[args.scenario](args, chromium, repo, check, output)
    if check:
        print("run.sh output:\n" + "".join(output))
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
