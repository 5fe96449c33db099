"""What the browser benchmarks need to hold the agent against bench's plain
GStreamer sender (gst_webrtc_sender): a private Xvfb, the test game on it,
and the sender itself with the signalling relayed to the page: the page
polls POST /offer until the sender's offer is there (its "sdp" is empty
before) and posts its answer, candidates inside, to /answer. The pages of
both benchmarks are served with their shared script (bench_player.js)."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "rtc_browser"))
sys.path.insert(0, os.path.join(REPO, "tools"))

from agent_browser_test import Harness  # noqa: E402
from browser_support import read_page, serve  # noqa: E402
from x_authority import write_x_authority  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def serve_bench_page(name, post_routes):
    """Serves bench/`name` as browser_support.serve does, with the script the
    benchmark pages share at "/bench_player.js"."""
    script = read_page(os.path.join(HERE, "bench_player.js"))
    return serve(read_page(os.path.join(HERE, name)),
                 get_routes={"/bench_player.js": lambda: (script, "text/javascript")}, post_routes=post_routes)


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def process_x_authority():
    """The X authority of this process, made on first use and named in
    XAUTHORITY for the process and its children (the harness, the game, the
    sender); removed at the process's end."""
    if not getattr(process_x_authority, "path", None):
        folder = tempfile.mkdtemp(prefix="zeb-xauth-")
        atexit.register(shutil.rmtree, folder, True)
        process_x_authority.path = write_x_authority(os.path.join(folder, "authority"))
        os.environ["XAUTHORITY"] = process_x_authority.path
    return process_x_authority.path


class Xvfb:
    """A private X server of one screen `width`x`height`, reachable only by
    this process and its children; Xvfb picks the display number and writes
    it back."""

    def __init__(self, width, height):
        authority = process_x_authority()
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-auth", authority, "-screen", "0",
                                         f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
                                        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode()

    def stop(self):
        stop_process(self.process)


def start_game(build, display, arguments):
    """The test game on `display`, as the agent would start it."""
    return subprocess.Popen([os.path.join(build, "tools", "ZebTestGame"), f"--display={display}"] + arguments,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class PlainSender:
    """gst_webrtc_sender on `display`, talking JSON lines; `routes` are the
    page's signalling."""

    def __init__(self, build, display, bitrate, threads, fps, limit_s, step_limit, sound_device=None):
        command = [os.path.join(build, "bench", "gst_webrtc_sender"), "--display", display, "--bitrate",
                   str(bitrate), "--fps", str(fps), "--limit-s", str(int(limit_s))]
        if threads > 0:
            command += ["--threads", str(threads)]
        if sound_device:
            command += ["--sound-device", sound_device]
        self.step_limit = step_limit
        self.sender = Harness(command, step_limit)
        self.offer = ""

    @property
    def pid(self):
        return self.sender.process.pid

    def wait_offer(self):
        self.offer = self.sender.wait_for("offer", self.step_limit)["sdp"]

    def routes(self):
        return {"/offer": lambda _: (json.dumps({"sdp": self.offer}), "application/json"),
                "/answer": self._answer}

    def _answer(self, body):
        try:
            self.sender.process.stdin.write(json.dumps({"cmd": "answer", "sdp": json.loads(body)["sdp"]}) + "\n")
            self.sender.process.stdin.flush()
        except BrokenPipeError:
            pass
        return "{}", "application/json"

    def finish(self):
        """Ends the sender; its last words (the done or error events)."""
        self.sender.finish()
        return [e for e in self.sender.events if e.get("event") in ("done", "error")]
