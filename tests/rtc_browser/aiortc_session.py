"""What the tests that play a whole local session (local_session_run.py) to
Debian's aiortc share: their arguments, the skip when aiortc is missing (it
imports only into Debian's own python3), the session's run with its
failures, the session's end (with 0, or it is a failure) and the report."""
import argparse
import asyncio
import tempfile
import time
from pathlib import Path

from browser_support import Checks
from local_session_run import LocalSession

SKIPPED = 77
# Limits a loaded two-core machine keeps; sanitized builds stretch them.
START_LIMIT_S = 150
END_LIMIT_S = 120
# The option file's no-input time: a sanitized agent may take longer than
# that between a test's steps, and a player that only pings gives no input.
NO_INPUT_S = 120


def run_session_test(prefix, play, add_arguments=None, open_files_limit=None):
    """Parses --build and --time-scale (and what `add_arguments` adds),
    runs `play(session, args, check)` in a new local session, ends the
    session and reports; the exit status (77 when aiortc is missing)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--time-scale", type=float, default=1.0)
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    try:
        import aiortc  # noqa: F401
    except ImportError:
        print("SKIPPED: aiortc is not installed for this python (Debian package 'python3-aiortc', installed by "
              "scripts/install-deps.sh, for /usr/bin/python3)")
        return SKIPPED
    scale = args.time_scale
    check = Checks()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix=prefix, ignore_cleanup_errors=True) as folder:
        run = Path(folder) / "run"
        session = None
        try:
            session = LocalSession(args.build, run, START_LIMIT_S * scale, open_files_limit=open_files_limit,
                                   no_input_s=int(NO_INPUT_S * scale))
            print(f"session ready after {time.monotonic() - started:.1f} s")
            play(session, args, check)
        except (RuntimeError, ConnectionError, OSError, asyncio.TimeoutError) as error:
            check(False, f"{type(error).__name__}: {error}")
        finally:
            code = session.end(END_LIMIT_S * scale) if session else None
        check(session is None or code == 0, f"the session did not end with 0: {code}")
        if check and session is not None:
            print("session output:\n" + "".join(session.output[-30:]))
            for log in sorted((run / "logs").rglob("ZEBID*")):
                print(f"agent log {log.name} (tail):\n" + log.read_text(errors="replace")[-4000:])
            if (run / "agent.out").exists():
                print("agent output (tail):\n" + (run / "agent.out").read_text(errors="replace")[-3000:])
    print(f"test time: {time.monotonic() - started:.1f} s")
    return check.result()
