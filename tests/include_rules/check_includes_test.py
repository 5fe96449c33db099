#!/usr/bin/env python3
"""Runs the include checker over a small tree with three violations among
allowed includes of every kind (schema header, program top, library header,
a test double including what it stands in for) and allowed thread starts
(through the helper, in a comment, in a test): a folder including one it may
not, product code including a test double, and product code making a thread
of its own. It expects exactly those three lines and exit status 1.

    check_includes_test.py <checker> <fixture root>
"""
import subprocess
import sys

EXPECTED = [
    "ClientBusinessHandler/session.h:4: ClientBusinessHandler includes "
    "'GameProxy/FBCObjectEx/grabber.h' (GameProxy/FBCObjectEx)",
    "common/worker.cpp:6: starts a thread outside platform/agent_thread.h",
    "platform/clock_choice.cpp:2: platform includes 'tests/doubles/fake_clock.h' (tests)",
]


def main(checker, fixture):
    run = subprocess.run([sys.executable, checker, fixture], capture_output=True, text=True,
                         timeout=60)
    lines = run.stdout.splitlines()
    if run.returncode != 1 or lines != EXPECTED:
        print(f"exit {run.returncode}, output:\n{run.stdout}{run.stderr}")
        print("expected exit 1 and only:\n" + "\n".join(EXPECTED))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
