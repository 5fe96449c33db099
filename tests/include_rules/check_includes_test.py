#!/usr/bin/env python3
"""Runs the include checker over a small tree with one violation among
allowed includes of every kind (schema header, program top, library header),
and expects exactly that one line and exit status 1.

    check_includes_test.py <checker> <fixture root>
"""
import subprocess
import sys

EXPECTED = ("ClientBusinessHandler/session.h:4: ClientBusinessHandler includes "
            "'GameProxy/FBCObjectEx/grabber.h' (GameProxy/FBCObjectEx)")


def main(checker, fixture):
    run = subprocess.run([sys.executable, checker, fixture], capture_output=True, text=True,
                         timeout=60)
    lines = run.stdout.splitlines()
    if run.returncode != 1 or lines != [EXPECTED]:
        print(f"exit {run.returncode}, output:\n{run.stdout}{run.stderr}")
        print(f"expected exit 1 and only:\n{EXPECTED}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
