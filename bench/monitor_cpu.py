#!/usr/bin/env python3
"""The game process monitor's CPU: the monitor is started as the agent
starts it (the private link on descriptor 3) and its CPU time is read from
/proc over the measured seconds, in its two phases: before any watched
process exists (a /proc scan once a second) and while it follows a running
stand-in game. At the end the game ends and the time until the monitor says
"games-exited" is printed.

    bench/monitor_cpu.py [build folder] [seconds measured]
"""
import fcntl
import os
import socket
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def receive(link, limit_s):
    link.settimeout(limit_s)
    try:
        return link.recv(256).decode()
    except socket.timeout:
        return None


def lifted(sock):
    """The socket moved above descriptor 9, clear of the one handed down."""
    fd = fcntl.fcntl(sock.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
    sock.close()
    return socket.socket(fileno=fd)


def measure(monitor, seconds, with_game):
    ours, theirs = (lifted(s) for s in socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET))
    game = subprocess.Popen(["sleep", str(seconds + 30)])
    arguments = [monitor, f"--ParentID={os.getpid()}", "--gameID=1", "--gamepath=/", "--gameXmlPath=/"]
    os.dup2(theirs.fileno(), 3, inheritable=True)
    child = subprocess.Popen(arguments, pass_fds=(3,), stderr=subprocess.DEVNULL)
    os.close(3)
    theirs.close()
    try:
        if receive(ours, 10) != "ready":
            raise SystemExit("the monitor did not say ready")
        if with_game:
            ours.send(f"watch {game.pid}".encode())
        time.sleep(1)
        before = cpu_seconds(child.pid)
        time.sleep(seconds)
        used = cpu_seconds(child.pid) - before
        game.kill()
        ended_at = time.monotonic()
        game.wait()
        said = receive(ours, 30) if with_game else None
        told_ms = (time.monotonic() - ended_at) * 1000
        return used / seconds * 100, said, told_ms
    finally:
        game.kill()
        child.kill()
        child.wait()
        ours.close()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    monitor = os.path.join(build, "app", "GameProcessMonitor")
    if not os.path.exists(monitor):
        raise SystemExit(f"no monitor at {monitor}")
    print(f"{'phase':<28} {'% of a core':>12} {'exit told after':>16}")
    for label, with_game in (("no game yet (scans)", False), ("following a running game", True)):
        share, said, told_ms = measure(monitor, seconds, with_game)
        told = "-" if not with_game else f"{told_ms:.0f} ms" if said == "games-exited" else f"not told ({said})"
        print(f"{label:<28} {share:>11.2f}% {told:>16}")


if __name__ == "__main__":
    main()
