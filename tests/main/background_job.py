#!/usr/bin/env python3
"""Runs a program as a background job of an interactive terminal.

This script becomes a session leader with a new pseudo-terminal as its
controlling terminal and stays in the terminal's foreground process group; the
program (argv[1:]) gets the terminal as its standard streams and runs in a
process group of its own, as a shell runs `program &`.

Standard output reports "job <pid>" once the program runs and "exit <status>"
when it ends (a negative status is the signal that ended it). Orders arrive
as lines on standard input:
  fg            hand the terminal's foreground to the program's group
  type <text>   type <text> and Enter on the terminal
The end of standard input ends the program (SIGKILL) and this script.
Everything the program writes to the terminal goes to the file named by the
environment variable JOB_TERMINAL_LOG.
"""
import os
import select
import signal
import subprocess
import sys
import termios
import fcntl


def main():
    os.setsid()
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    job = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=slave,
                           process_group=0)
    # Handing the terminal away makes this script a background job itself
    # (set after the start: an ignored signal would be inherited).
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    print(f"job {job.pid}", flush=True)
    log = open(os.environ["JOB_TERMINAL_LOG"], "ab", buffering=0)
    orders = sys.stdin.buffer
    pending = b""
    while True:
        status = job.poll()
        if status is not None:
            break
        ready, _, _ = select.select([master, orders], [], [], 0.05)
        if master in ready:
            try:
                log.write(os.read(master, 65536))
            except OSError:
                pass
        if orders in ready:
            chunk = os.read(orders.fileno(), 4096)
            if not chunk:
                job.kill()
                job.wait()
                return 0
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line == b"fg":
                    os.tcsetpgrp(slave, job.pid)
                    print("fg", flush=True)
                elif line.startswith(b"type "):
                    os.write(master, line[5:] + b"\n")
    # Collect what the program wrote last.
    while select.select([master], [], [], 0.1)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        log.write(data)
    print(f"exit {status}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
