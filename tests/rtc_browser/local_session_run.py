"""One whole local session (tools/local_session.py) as a child of a test or a
benchmark: its own process group, a private run folder, a private X server
and sound server, the local indexer, the real agent and the test game with
its 440 Hz tone. Gives the session's coordinates (the agent's player
websocket port, play token and sid) once the play token is there, and ends
the whole group with an interrupt, as Ctrl+C does. A test may hold the whole
session to an open-files limit (soft and hard), as a host's would be, and
stretch the player's no-input time as it stretches its other limits."""
import json
import os
import queue
import re
import resource
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent


def limit_open_files(count):
    """This process's open-files limit, soft and hard, to `count` (or the hard one's, when lower)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = count if hard == resource.RLIM_INFINITY else min(count, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


class LocalSession:
    def __init__(self, build, run_dir, start_limit_s, open_files_limit=None, no_input_s=None):
        self.run_dir = Path(run_dir)
        self.output = []
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        if no_input_s is not None:
            env["ZEB_NO_INPUT_S"] = str(no_input_s)
        # No sound server of the machine's answers here: the session brings its own.
        env["PULSE_SERVER"] = f"unix:{self.run_dir}/no-sound-server"
        self.process = subprocess.Popen(
            [sys.executable, str(REPO / "tools" / "local_session.py"), "--build", str(Path(build).resolve()),
             "--run", str(self.run_dir)],
            cwd=REPO, env=env, start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True,
            preexec_fn=(lambda: limit_open_files(open_files_limit)) if open_files_limit else None)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        page = self._wait_for(r"Player page: (http://127\.0\.0\.1:\d+/)(\?key=[^\s]+)?", start_limit_s)
        if page is None:
            raise RuntimeError("the local session printed no player page:\n" + "".join(self.output[-40:]))
        shown = next((re.search(r"display: (:\d+)", line) for line in self.output if "display: :" in line), None)
        self.display = shown.group(1) if shown else None
        # The session hands its play token only with the access key of the
        # page's address.
        with urllib.request.urlopen(page.group(1) + "session" + (page.group(2) or ""), timeout=30) as answer:
            self.coordinates = json.load(answer)
        if not self.coordinates.get("token"):
            raise RuntimeError(f"the session has no play token: {self.coordinates}")

    @property
    def agent_pid(self):
        """The agent's process id, as the session printed it; None before."""
        shown = next((re.search(r"agent started \(pid (\d+)\)", line) for line in self.output
                      if "agent started (pid" in line), None)
        return int(shown.group(1)) if shown else None

    @property
    def pulse_server(self):
        """The private sound server's address (local_session.py puts it in the run folder)."""
        return f"unix:{self.run_dir}/pulse/native"

    def rtc_log(self):
        """The agent's RTC log as it stands."""
        return "".join(path.read_text(errors="replace") for path in sorted((self.run_dir / "logs").rglob("RTC-*")))

    def typed(self):
        """What the test game wrote down of the input it received."""
        path = self.run_dir / "typed.txt"
        return path.read_text(errors="replace") if path.exists() else ""

    def end(self, limit_s):
        """Interrupts the session's group and waits for its end; its exit status, None when it had to be killed."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(limit_s)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            return None

    def _pump(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _wait_for(self, pattern, limit_s):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.1))
            except queue.Empty:
                break
            if line is None:
                return None
            self.output.append(line)
            match = re.search(pattern, line)
            if match:
                return match
        return None
