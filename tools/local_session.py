#!/usr/bin/env python3
"""One whole session on this machine: a private X display when DISPLAY is
not set, a private sound server when none answers, the local indexer, and
the agent in a private system root. The indexer orders one game (the test
game unless a program is given after "--"); once the play token is there,
one line gives the player page's address. Ctrl+C (or SIGTERM) sends the
stop order, waits for the agent, and ends everything started here by
process id: the game and whatever else ran in the agent's session, the
sound and X servers, and shared memory they left.

  local_session.py --build DIR --run DIR [--lan] [--port N] [-- PROGRAM ARGS...]
"""
import argparse
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from xml.sax.saxutils import quoteattr

sys.path.insert(0, str(Path(__file__).resolve().parent))
from local_indexer import LocalIndexer, Order, free_port  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
WIDTH, HEIGHT, FPS = 1280, 720, 60
APP_ID, INSTALL_DIR = 812, "game"
CONTAINER_ID = "1"
# Bounds a crowded machine reaches.
START_BOUND_S = 90
EXIT_BOUND_S = 60
LINES = [("line1", "Line 1 (Virtual Audio Cable)"), ("line2", "Line 2 (Virtual Audio Cable)")]


def say(text):
    print(f"[run] {text}", flush=True)


def lan_address():
    """The address this machine leaves by towards other machines (no packet is sent)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))
            return s.getsockname()[0]
        except OSError:
            return None


class Session:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.run = Path(args.run).resolve()
        self.started = []  # (name, Popen), ended in reverse order
        self.pids_seen = set()
        self.env = dict(os.environ)
        self.pulse_modules = []  # modules loaded into a sound server that was already there
        self.agent = None
        self.indexer = None
        self.stopping = threading.Event()
        self.game_program = None
        self.text_log = None

    # --- the parts -------------------------------------------------------
    def spawn(self, name, argv, **kwargs):
        process = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.started.append((name, process))
        self.pids_seen.add(process.pid)
        return process

    def start_display(self):
        if self.env.get("DISPLAY"):
            say(f"display: {self.env['DISPLAY']} (yours)")
            return
        if shutil.which("Xvfb") is None:
            raise RuntimeError("DISPLAY is not set and Xvfb is not installed")
        read_end, write_end = os.pipe()
        self.spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                            "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode()
        say(f"display: {self.env['DISPLAY']} (private Xvfb, {WIDTH}x{HEIGHT})")

    def pactl(self, *command, env=None):
        return subprocess.run(["pactl", *command], env=env or self.env, capture_output=True, text=True, timeout=30)

    def start_sound(self):
        if shutil.which("pactl") is None or shutil.which("pulseaudio") is None:
            say("sound: pulseaudio is not installed; the session has no sound")
            return
        answers = self.pactl("info").returncode == 0
        if not answers:
            folder = self.run / "pulse"
            shutil.rmtree(folder, ignore_errors=True)
            (folder / "run").mkdir(parents=True)
            socket_path = folder / "native"
            env = dict(self.env, HOME=str(folder), XDG_RUNTIME_DIR=str(folder / "run"),
                       XDG_CONFIG_HOME=str(folder / "config"))
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env.pop("DISPLAY", None)
            self.spawn("pulseaudio", ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--system=no", f"--log-target=file:{folder}/log",
                                      "-L", f"module-native-protocol-unix socket={socket_path} auth-anonymous=1"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.env["PULSE_SERVER"] = f"unix:{socket_path}"
            for _ in range(600):
                if socket_path.exists() and self.pactl("info").returncode == 0:
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError(f"the private sound server did not start (see {folder}/log)")
        sinks = self.pactl("list", "short", "sinks").stdout
        for name, description in LINES:
            if any(line.split("\t")[1:2] == [name] for line in sinks.splitlines()):
                continue
            for module in (["module-null-sink", f"sink_name={name}", "format=s16le", "rate=48000", "channels=2",
                            f"sink_properties=\"device.description='{description}'\""],
                           ["module-remap-source", f"source_name={name}_in", f"master={name}.monitor",
                            f"source_properties=\"device.description='{description}'\""]):
                loaded = self.pactl("load-module", *module)
                if loaded.returncode != 0:
                    raise RuntimeError(f"the sound server refused {module[0]}: {loaded.stderr.strip()}")
                if answers:
                    self.pulse_modules.append(loaded.stdout.strip())
        say("sound: " + ("your sound server, with the audio cable's lines added for this session" if answers
                         else "private PulseAudio with the audio cable's lines"))

    def place_game(self, game):
        """The program the agent starts, inside the games root, and what the
        game's process runs (to find it at the end)."""
        if self.args.program:
            # The user's program stays where it is: a starter in the game's
            # folder takes its place, so its own files stay beside it.
            program = Path(shutil.which(self.args.program[0]) or self.args.program[0]).resolve()
            if not program.is_file() or not os.access(program, os.X_OK):
                raise RuntimeError(f"{self.args.program[0]} is not a program that can be run")
            starter = game / "start-game.sh"
            starter.write_text("#!/bin/sh\nexec " + shlex.join([str(program), *self.args.program[1:]]) + "\n")
            starter.chmod(0o755)
            return starter, [], str(program)
        program = game / "ZebTestGame"
        try:
            os.link(self.build / "tools" / "ZebTestGame", program)
        except OSError:
            shutil.copy2(self.build / "tools" / "ZebTestGame", program)
        self.text_log = self.run / "typed.txt"
        self.text_log.unlink(missing_ok=True)
        return program, [f"--display={self.env['DISPLAY']}", f"--draw-fps={FPS}", f"--width={WIDTH}",
                         f"--height={HEIGHT}", "--tone-hz=440", "--show-input", f"--text-log={self.text_log}"], str(program)

    def prepare_agent(self, indexer_port):
        """The agent's files: a private system root, its executable with its
        companions, option file and registry, and the ordered game."""
        root, bin_dir = self.run / "root", self.run / "bin"
        for folder in (bin_dir, self.run / "games", self.run / "scripts"):
            shutil.rmtree(folder, ignore_errors=True)
        (bin_dir / "config").mkdir(parents=True)
        (self.run / "scripts").mkdir()
        # The agent finds its engine, encoder, input and monitor beside it.
        companions = ["GameServer", "GameProcessMonitor"] + sorted(p.name for p in (self.build / "app").glob("*.so"))
        for name in companions:
            source = self.build / "app" / name
            try:
                os.link(source, bin_dir / name)
            except OSError:
                shutil.copy2(source, bin_dir / name)
        (root / "qz-config").mkdir(parents=True, exist_ok=True)
        shutil.copy(REPO / "config" / "container_config.xml", root / "qz-config" / "container_config.xml")
        registry = root / "etc" / "registry" / "HKLM" / "SOFTWARE" / "zephorama"
        registry.mkdir(parents=True, exist_ok=True)
        (registry / "indexer.sz").write_text(f"ws://127.0.0.1:{indexer_port}/indexer")
        (registry / "refresh_token.sz").write_text(f"http://127.0.0.1:{indexer_port}/token")

        game = self.run / "games" / f"{APP_ID}-{INSTALL_DIR}"
        game.mkdir(parents=True)
        program, program_args, self.game_program = self.place_game(game)
        (game / "Game.xml").write_text(
            f"<set><local><exe_name value={quoteattr(str(program))} exit_code=\"0\"/>"
            f"<exe_args value={quoteattr(' '.join(program_args))}/></local>"
            f"<extra_node><kill_proc_list><proc name={quoteattr(Path(self.game_program).name)}/></kill_proc_list>"
            "</extra_node></set>")
        # The agent's start script has nothing to prepare here.
        (self.run / "scripts" / "session_script.py").write_text("import sys\nsys.stdin.read()\n")
        option = (REPO / "config" / "option.xml").read_text()
        for old, new in ((r'<games_root path="/opt/zephorama/games"/>',
                          f"<games_root path={quoteattr(str(self.run / 'games'))}/>"),
                         (r'<python_script_path value="/opt/zephorama/scripts/"/>',
                          f"<python_script_path value={quoteattr(str(self.run / 'scripts') + '/')}/>"),
                         (r'<python_script file="gs_script.py"/>', '<python_script file="session_script.py"/>')):
            if old not in option:
                raise RuntimeError(f"config/option.xml has no {old}")
            option = option.replace(old, new)
        (bin_dir / "config" / "option.xml").write_text(option)

    def start_agent(self):
        logs = self.run / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        env = dict(self.env, ZEB_SYSTEM_ROOT=str(self.run / "root"))
        self.agent_out = open(self.run / "agent.out", "wb")
        # Its own session: the terminal's Ctrl+C is the script's to handle,
        # and every process the agent starts can be found and ended.
        self.agent = self.spawn("agent", [str(self.run / "bin" / "GameServer"), "--start_mode", "START_IDLE",
                                          "--proc_mode", "PROC_NORMAL", "--container_id", CONTAINER_ID,
                                          "--logdir", str(logs)],
                                env=env, stdin=subprocess.PIPE, stdout=self.agent_out, stderr=subprocess.STDOUT,
                                cwd=self.run)

    # --- the run ----------------------------------------------------------
    def main(self):
        self.run.mkdir(parents=True, exist_ok=True)
        for stale in ("player-url.txt", "player-reports.jsonl"):
            (self.run / stale).unlink(missing_ok=True)
        self.start_display()
        self.start_sound()
        bind = "0.0.0.0" if self.args.lan else "127.0.0.1"
        lan = lan_address() if self.args.lan else None
        addresses = "127.0.0.1" + (f",{lan}" if lan else "")
        order = Order(APP_ID, INSTALL_DIR, free_port(bind), WIDTH, HEIGHT, FPS, addresses=addresses)
        self.indexer = LocalIndexer(str(REPO / "tools" / "player_page.html"), order, bind, self.args.port,
                                    log=say, report_path=str(self.run / "player-reports.jsonl"))
        self.indexer.start()
        say(f"local indexer on {bind}:{self.indexer.port}")
        self.prepare_agent(self.indexer.port)
        self.start_agent()
        say(f"agent started (pid {self.agent.pid}); its log: {self.run / 'logs'}, its output: {self.run / 'agent.out'}")

        ready = self.indexer.wait(lambda: self.indexer.play_token or self.indexer.start_error or self.stopping.is_set()
                                  or self.agent.poll() is not None, START_BOUND_S)
        if self.stopping.is_set():
            return self.finish()
        if not ready or not self.indexer.play_token:
            reason = self.indexer.start_error or ("the agent ended" if self.agent.poll() is not None else "no reply")
            say(f"the game did not start: {reason}; see {self.run / 'logs'}")
            self.finish()
            return 1
        urls = [f"http://127.0.0.1:{self.indexer.port}/"]
        if lan:
            urls.append(f"http://{lan}:{self.indexer.port}/")
        (self.run / "player-url.txt").write_text(urls[0] + "\n")
        print("Player page: " + "  ".join(urls) + "   (Ctrl+C ends the session)", flush=True)
        while not self.stopping.is_set() and self.agent.poll() is None:
            self.stopping.wait(0.5)
        return self.finish()

    def finish(self):
        code = 1
        if self.agent is not None:
            if self.agent.poll() is None and self.indexer is not None and self.indexer.stop_session():
                say("stop order sent")
            try:
                code = self.agent.wait(EXIT_BOUND_S)
            except subprocess.TimeoutExpired:
                say("the agent did not end on the stop order; killing it")
                self.agent.kill()
                self.agent.wait()
            say(f"the agent ended with {code}")
        self.end_processes()
        if self.indexer is not None:
            self.indexer.close()
        for module in reversed(self.pulse_modules):
            self.pactl("unload-module", module)
        self.remove_shared_memory()
        say("everything started here has ended")
        return code

    def session_members(self):
        """Processes still running in the sessions started here (the agent's
        game and monitor among them), and the ordered game's processes."""
        sessions = {process.pid for _, process in self.started}
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                exe = os.readlink(entry / "exe") if (entry / "exe").exists() else ""
            except OSError:
                continue
            pid, state, session = int(entry.name), fields[0], int(fields[3])
            if state == "Z":
                continue
            if (session in sessions and session != pid) or (self.game_program and exe == self.game_program):
                found.append(pid)
        return found

    def end_processes(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            members = self.session_members()
            self.pids_seen.update(members)
            for pid in members:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            for _ in range(100):
                if not self.session_members():
                    break
                time.sleep(0.05)
        for name, process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def remove_shared_memory(self):
        """System V segments made by processes of this session that nobody holds."""
        try:
            lines = Path("/proc/sysvipc/shm").read_text().splitlines()[1:]
        except OSError:
            return
        for line in lines:
            columns = line.split()
            shmid, creator, attached = int(columns[1]), int(columns[4]), int(columns[6])
            if creator in self.pids_seen and attached == 0:
                subprocess.run(["ipcrm", "-m", str(shmid)], capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--run", default=str(REPO / "run"))
    parser.add_argument("--lan", action="store_true", help="serve the player page on the LAN address too")
    parser.add_argument("--port", type=int, default=0, help="the local indexer's port (0: any free one)")
    parser.add_argument("program", nargs=argparse.REMAINDER, help="-- PROGRAM ARGS: your game instead")
    args = parser.parse_args()
    if args.program[:1] == ["--"]:
        args.program = args.program[1:]
    session = Session(args)

    def stop(signum, frame):
        session.stopping.set()

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        return session.main()
    except Exception as error:  # noqa: BLE001 - said once, then everything started is ended
        say(f"the session cannot run: {error}")
        session.finish()
        return 1


if __name__ == "__main__":
    sys.exit(main())
