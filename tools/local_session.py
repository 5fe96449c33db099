#!/usr/bin/env python3
"""One whole session on this machine: a private X display when DISPLAY is
not set, a private sound server when none answers, the local indexer, and
the agent in a private system root. The indexer orders one game (the test
game unless a program is given after "--"); once the play token is there,
one line gives the player page's address, with its access key. Every
game-state report of the agent is printed; when the game ends or crashes,
or the agent reports that the player gave no input for the no-input time
(ZEB_NO_INPUT_S seconds, else the option file's; counted from the first
page's join at the earliest), the indexer sends the stop order and the
session ends by itself. Ctrl+C (or SIGTERM) sends the stop order as well.
ZEB_TOKEN_EXPIRE_S sets after how many seconds the agent renews its play
token (the option file's 180 otherwise). Then the session waits for the agent
and ends what it started, and only that: this process adopts every orphan
of its children (a child subreaper), so the agent, the game and whatever
they started, even in sessions of their own, stay its descendants, and only
its descendants are ended (the game and its helpers first, then the sound
and X servers). The sound server's lines added for the session are unloaded
and the System V shared memory segments that the session's processes made
and nobody holds any more are removed.

  local_session.py --build DIR --run DIR [--lan] [--port N] [-- PROGRAM ARGS...]
  local_session.py --check [-- PROGRAM ARGS...]   checks PROGRAM only

Exit status: 0 when the game exited by itself or the session was stopped,
3 when the game crashed, 2 when PROGRAM cannot be run or ZEB_NO_INPUT_S or
ZEB_TOKEN_EXPIRE_S is not a number of seconds, 1 when the session could not
run, the agent's own status when it ended with another, and 128 + N when a
signal N ended the agent (137 for a kill)."""
import argparse
import ctypes
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

from x_authority import write_x_authority

sys.path.insert(0, str(Path(__file__).resolve().parent))
from local_indexer import Credentials, LocalIndexer, Order, free_port  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
WIDTH, HEIGHT, FPS = 1280, 720, 60
APP_ID, INSTALL_DIR = 812, "game"
CONTAINER_ID = "1"
# Bounds a crowded machine reaches.
START_BOUND_S = 90
EXIT_BOUND_S = 60
END_BOUND_S = 5       # for what is left after the agent, per signal
PAGE_BOUND_S = 1      # for the answers to the pages waiting for the end to go out
LINES = [("line1", "Line 1 (Virtual Audio Cable)"), ("line2", "Line 2 (Virtual Audio Cable)")]
EXIT_CRASHED, EXIT_UNUSABLE = 3, 2
EXIT_SIGNAL_BASE = 128  # as a shell reports a process that a signal ended
PR_SET_CHILD_SUBREAPER = 36
# Where a program is often installed out of a user's PATH.
GAME_FOLDERS = ("/usr/games", "/usr/local/games")
SECONDS_BOUND_S = 86400
# The agent's records of what it changed on a display for its game's time:
# the key repeat it switched off, the lock keys as it found them.
KEY_REPEAT_RECORD = "x-key-repeat-off-"
LOCK_KEYS_RECORD = "x-lock-keys-"


def say(text):
    console(f"[run] {text}")


def console(line):
    """Writes a line on the console. When the console is gone (its terminal
    closed, its reader ended) the rest goes to /dev/null: the session still
    has to end everything it started."""
    try:
        print(line, flush=True)
    except OSError:
        quiet = os.open(os.devnull, os.O_WRONLY)
        os.dup2(quiet, sys.stdout.fileno())
        os.close(quiet)


def lan_address():
    """The address this machine leaves by towards other machines (no packet is sent)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))
            return s.getsockname()[0]
        except OSError:
            return None


class UsageError(Exception):
    """What was asked cannot be run: the program, or a setting."""


def resolve_program(name):
    """The absolute path of the program to run as the game (a name is
    looked up on PATH, as a shell would); UsageError says why not."""
    if "/" in name:
        path = Path(name).expanduser()
        if not path.exists():
            raise UsageError(f"{name}: no such file")
    else:
        found = shutil.which(name)
        if found is None:
            elsewhere = [f"{folder}/{name}" for folder in GAME_FOLDERS
                         if os.access(f"{folder}/{name}", os.X_OK) and os.path.isfile(f"{folder}/{name}")]
            hint = f" (there is {elsewhere[0]}: give its full path)" if elsewhere else ""
            raise UsageError(f"{name}: not found on PATH{hint}")
        path = Path(found)
    path = path.resolve()
    if not path.is_file() or not os.access(path, os.X_OK):
        raise UsageError(f"{name} is not a program that can be run")
    return path


def seconds_from(name):
    """The whole seconds that the environment variable `name` gives, None
    when it is not set; UsageError for anything else."""
    given = os.environ.get(name)
    if given is None:
        return None
    if not given.isdigit() or not 1 <= int(given) <= SECONDS_BOUND_S:
        raise UsageError(f"{name} must be a whole number of seconds from 1 to {SECONDS_BOUND_S}")
    return int(given)


def no_input_seconds():
    """How long the player may give no input before the session ends:
    ZEB_NO_INPUT_S, else the option file's limit (0: never)."""
    given = seconds_from("ZEB_NO_INPUT_S")
    if given is not None:
        return given
    option = (REPO / "config" / "option.xml").read_text()
    limit = re.search(r'<alive_check_time_limit value="(\d+)"/>', option)
    return int(limit.group(1)) if limit else 0


def exit_status(code):
    """The session's exit status for the agent's: a signal's as a shell says it."""
    return EXIT_SIGNAL_BASE - code if code < 0 else code


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def display_record(logs, prefix, display):
    """Where the agent keeps its record named `prefix` of what it changed on
    the display (the display's name as part of a file name)."""
    return Path(logs) / (prefix + re.sub(r"[^A-Za-z0-9.:_-]", "_", display))


def read_record(path):
    """The text of a record (it names its agent), None without one."""
    try:
        return path.read_text(errors="replace")
    except OSError:
        return None


# --- the sound server ------------------------------------------------------
def machine_id():
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            return Path(path).read_text().strip()
        except OSError:
            continue
    return None


def pulse_config_home(env):
    return Path(env.get("XDG_CONFIG_HOME") or Path(env.get("HOME", "/")) / ".config") / "pulse"


def client_config_sets(env, key):
    """Whether the sound clients' configuration of the user sets `key`."""
    configs = [Path(env["PULSE_CLIENTCONFIG"])] if env.get("PULSE_CLIENTCONFIG") else [
        Path("/etc/pulse/client.conf"), *sorted(Path("/etc/pulse/client.conf.d").glob("*.conf")),
        pulse_config_home(env) / "client.conf"]
    for config in configs:
        try:
            if re.search(rf"^\s*{key}\s*=\s*\S", config.read_text(errors="replace"), re.M):
                return True
        except OSError:
            continue
    return False


def has_own_cookie(env):
    """Whether the user's sound clients have a cookie to show a server: one
    without it makes one in the user's configuration when it connects."""
    return bool(env.get("PULSE_COOKIE")) or client_config_sets(env, "cookie-file") or any(
        path.exists() for path in (pulse_config_home(env) / "cookie", Path(env.get("HOME", "/")) / ".pulse-cookie"))


def sound_server_addresses(env):
    """The addresses where the user's sound server may answer, as its
    clients look for it, without making anything on the way (asked with no
    address, a client makes a runtime folder and links the user's
    configuration to it); None when the user's own configuration names the
    server, which is then asked as it is."""
    if env.get("PULSE_SERVER"):
        return [env["PULSE_SERVER"]]
    if client_config_sets(env, "default-server"):
        return None
    config_home = pulse_config_home(env).parent
    candidates = []
    if env.get("PULSE_RUNTIME_PATH"):
        candidates.append(Path(env["PULSE_RUNTIME_PATH"]) / "native")
    elif env.get("XDG_RUNTIME_DIR"):
        candidates.append(Path(env["XDG_RUNTIME_DIR"]) / "pulse" / "native")
    elif machine_id():
        candidates.append(config_home / "pulse" / f"{machine_id()}-runtime" / "native")
    candidates.append(Path("/var/run/pulse/native"))
    return [f"unix:{path}" for path in candidates if path.is_socket()]


# --- the processes below this one -----------------------------------------
def process_table():
    """pid -> (parent pid, state) of every process that can be read."""
    table = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            fields = Path(f"/proc/{entry.name}/stat").read_text().rsplit(")", 1)[1].split()
            table[int(entry.name)] = (int(fields[1]), fields[0])
        except (OSError, IndexError, ValueError):
            continue
    return table


def descendants(root, table):
    children = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def is_descendant(pid):
    me = os.getpid()
    for _ in range(4096):
        try:
            parent = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return False
        if parent == me:
            return True
        if parent <= 1:
            return False
        pid = parent
    return False


def signal_descendant(pid, sig):
    """Signals pid only while it is one of this process's descendants: the
    process is pinned (a pidfd) before it is checked, so a pid that ended
    and was given to a stranger meanwhile is left alone."""
    try:
        pinned = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    except OSError:
        pinned = None  # a kernel without pidfds: the check and the signal come close together
    try:
        if not is_descendant(pid):
            return
        if pinned is None:
            os.kill(pid, sig)
        else:
            signal.pidfd_send_signal(pinned, sig)
    except ProcessLookupError:
        pass
    finally:
        if pinned is not None:
            os.close(pinned)


def become_subreaper():
    """Orphans of this process's descendants become its children, not init's:
    whatever the session starts stays below it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise RuntimeError(f"cannot adopt the session's orphans: {os.strerror(ctypes.get_errno())}")


class StopFlag:
    """What Ctrl+C, SIGTERM and a hang-up set. Its handler runs in the main
    thread between two of its steps: had it to take a lock, as an Event's
    set() does, it would wait for ever whenever that thread held the lock at
    that moment (inside its own wait on the Event). A plain attribute needs none."""

    def __init__(self):
        self._set = False

    def set(self):
        self._set = True

    def is_set(self):
        return self._set

    def wait(self, timeout_s):
        deadline = time.monotonic() + timeout_s
        while not self._set and time.monotonic() < deadline:
            time.sleep(min(0.05, max(deadline - time.monotonic(), 0)))
        return self._set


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
        self.credentials = Credentials(CONTAINER_ID)
        self.stopping = StopFlag()
        self.program = None
        self.text_log = None
        self.private_display = False
        self.repeat_record = None  # the agent's record of the display's key repeat, switched off
        self.lock_keys_record = None  # the agent's record of the display's lock keys as its game found them
        self.left_records = {}  # the records an agent that was killed left, before this session: their texts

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
        # Only the session's processes reach its display.
        self.env["XAUTHORITY"] = write_x_authority(self.run / "xauthority")
        read_end, write_end = os.pipe()
        self.spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-auth", self.env["XAUTHORITY"], "-screen", "0",
                            f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode()
        self.private_display = True
        say(f"display: {self.env['DISPLAY']} (private Xvfb, {WIDTH}x{HEIGHT}; "
            f"XAUTHORITY={self.env['XAUTHORITY']} reaches it)")

    def pactl(self, *command, env=None):
        return subprocess.run(["pactl", *command], env=env or self.env, capture_output=True, text=True, timeout=30)

    def find_sound_server(self):
        """Whether the user's sound server answers; the session's processes
        then take the address where it did."""
        if not has_own_cookie(self.env):
            # Theirs would be made in the user's configuration.
            self.env["PULSE_COOKIE"] = str(self.run / "pulse-cookie")
        addresses = sound_server_addresses(self.env)
        if addresses is None:
            return self.pactl("info").returncode == 0
        for address in addresses:
            if self.pactl("info", env=dict(self.env, PULSE_SERVER=address)).returncode == 0:
                self.env["PULSE_SERVER"] = address
                return True
        return False

    def start_sound(self):
        if shutil.which("pactl") is None or shutil.which("pulseaudio") is None:
            say("sound: pulseaudio is not installed; the session has no sound")
            return
        answers = self.find_sound_server()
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
        """The program the agent starts, inside the games root, with its
        arguments, and the name of the game's process."""
        if self.program is not None:
            # The user's program stays where it is: a starter in the game's
            # folder takes its place, so its own files stay beside it.
            starter = game / "start-game.sh"
            starter.write_text("#!/bin/sh\nexec " + shlex.join([str(self.program), *self.args.program[1:]]) + "\n")
            starter.chmod(0o755)
            return starter, [], self.program.name
        program = game / "ZebTestGame"
        try:
            os.link(self.build / "tools" / "ZebTestGame", program)
        except OSError:
            shutil.copy2(self.build / "tools" / "ZebTestGame", program)
        self.text_log = self.run / "typed.txt"
        self.text_log.unlink(missing_ok=True)
        return program, [f"--display={self.env['DISPLAY']}", f"--draw-fps={FPS}", f"--width={WIDTH}",
                         f"--height={HEIGHT}", "--tone-hz=440", "--show-input", f"--text-log={self.text_log}"], program.name

    def option_file(self):
        """The agent's option file: the checkout's, with the session's folders,
        listen address and play-token lifetime."""
        option = (REPO / "config" / "option.xml").read_text()
        # The player websocket listens on loopback only, unless players come from the LAN.
        listen = "" if self.args.lan else "127.0.0.1"
        changes = [(r'<games_root path="/opt/zephorama/games"/>',
                    f"<games_root path={quoteattr(str(self.run / 'games'))}/>"),
                   (r'<python_script_path value="/opt/zephorama/scripts/"/>',
                    f"<python_script_path value={quoteattr(str(self.run / 'scripts') + '/')}/>"),
                   (r'<python_script file="gs_script.py"/>', '<python_script file="session_script.py"/>'),
                   (r'<ws_listen_address value=""/>', f"<ws_listen_address value={quoteattr(listen)}/>")]
        token_expire_s = seconds_from("ZEB_TOKEN_EXPIRE_S")
        if token_expire_s is not None:
            changes.append((r'<token_expire_time value="180"/>', f'<token_expire_time value="{token_expire_s}"/>'))
        for old, new in changes:
            if old not in option:
                raise RuntimeError(f"config/option.xml has no {old}")
            option = option.replace(old, new)
        return option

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
        # The container's keys, fresh for each session: the agent signs its
        # link-token request with them and the indexer checks the signature.
        container = root / "qz-config" / "container_config.xml"
        container.unlink(missing_ok=True)
        fd = os.open(container, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<container>"
                    f"<access_key_id>{escape(self.credentials.access_key_id)}</access_key_id>"
                    f"<secret_access_key>{escape(self.credentials.secret)}</secret_access_key></container>\n")
        registry = root / "etc" / "registry" / "HKLM" / "SOFTWARE" / "zephorama"
        registry.mkdir(parents=True, exist_ok=True)
        (registry / "indexer.sz").write_text(f"ws://127.0.0.1:{indexer_port}/indexer")
        (registry / "refresh_token.sz").write_text(f"http://127.0.0.1:{indexer_port}/token")

        game = self.run / "games" / f"{APP_ID}-{INSTALL_DIR}"
        game.mkdir(parents=True)
        program, program_args, process_name = self.place_game(game)
        (game / "Game.xml").write_text(
            f"<set><local><exe_name value={quoteattr(str(program))} exit_code=\"0\"/>"
            f"<exe_args value={quoteattr(' '.join(program_args))}/></local>"
            f"<extra_node><kill_proc_list><proc name={quoteattr(process_name)}/></kill_proc_list>"
            "</extra_node></set>")
        # The agent's start script has nothing to prepare here.
        (self.run / "scripts" / "session_script.py").write_text("import sys\nsys.stdin.read()\n")
        (bin_dir / "config" / "option.xml").write_text(self.option_file())

    def start_agent(self):
        logs = self.run / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        self.repeat_record = display_record(logs, KEY_REPEAT_RECORD, self.env["DISPLAY"])
        self.lock_keys_record = display_record(logs, LOCK_KEYS_RECORD, self.env["DISPLAY"])
        for record in (self.repeat_record, self.lock_keys_record):
            if self.private_display:
                # A new X server repeats its keys and has its lock keys off: a
                # record of an older one of that number is stale.
                record.unlink(missing_ok=True)
            text = read_record(record)
            if text is not None:
                self.left_records[record] = text
        env = dict(self.env, ZEB_SYSTEM_ROOT=str(self.run / "root"))
        self.agent_out = open(self.run / "agent.out", "wb")
        # Its own session: the terminal's Ctrl+C is the script's to handle.
        self.agent = self.spawn("agent", [str(self.run / "bin" / "GameServer"), "--start_mode", "START_IDLE",
                                          "--proc_mode", "PROC_NORMAL", "--container_id", CONTAINER_ID,
                                          "--logdir", str(logs)],
                                env=env, stdin=subprocess.PIPE, stdout=self.agent_out, stderr=subprocess.STDOUT,
                                cwd=self.run)

    # --- the run ----------------------------------------------------------
    def main(self):
        if self.args.program:
            self.program = resolve_program(self.args.program[0])
        no_input_s = no_input_seconds()
        become_subreaper()
        self.run.mkdir(parents=True, exist_ok=True)
        # It holds the container's keys and the page's address with its key.
        self.run.chmod(0o700)
        for stale in ("player-url.txt", "player-reports.jsonl"):
            (self.run / stale).unlink(missing_ok=True)
        self.start_display()
        self.start_sound()
        bind = "0.0.0.0" if self.args.lan else "127.0.0.1"
        lan = lan_address() if self.args.lan else None
        if self.args.lan and lan is None:
            say("--lan: this machine has no route to other machines; the page is served on loopback only")
        addresses = "127.0.0.1" + (f",{lan}" if lan else "")
        order = Order(APP_ID, INSTALL_DIR, free_port(bind), WIDTH, HEIGHT, FPS, addresses=addresses,
                      no_input_s=no_input_s)
        self.indexer = LocalIndexer(str(REPO / "tools" / "player_page.html"), order, self.credentials, bind,
                                    self.args.port, hosts=["127.0.0.1"] + ([lan] if lan else []), log=say,
                                    report_path=str(self.run / "player-reports.jsonl"),
                                    no_input_why=f"the player gave no input for {no_input_s} s")
        self.indexer.start()
        say(f"local indexer on {bind}:{self.indexer.port}")
        self.prepare_agent(self.indexer.port)
        self.start_agent()
        say(f"agent started (pid {self.agent.pid}); its log: {self.run / 'logs'}, its output: {self.run / 'agent.out'}")

        ready = False
        deadline = time.monotonic() + START_BOUND_S
        while not ready and time.monotonic() < deadline:
            ready = self.indexer.wait(lambda: self.indexer.play_token or self.indexer.start_error
                                      or self.stopping.is_set() or self.agent.poll() is not None, 0.5)
            self.tell_display_repaired()
            self.look_after_processes()
        if self.stopping.is_set():
            return self.finish()
        if not ready or not self.indexer.play_token:
            reason = self.indexer.start_error or ("the agent ended" if self.agent.poll() is not None else "no reply")
            say(f"the game did not start: {reason}; see {self.run / 'logs'}")
            self.finish()
            return 1
        urls = self.indexer.page_urls()
        fd = os.open(self.run / "player-url.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(urls[0] + "\n")
        console("Player page: " + "  ".join(urls) + "   (Ctrl+C ends the session)")
        while not self.stopping.is_set() and self.agent.poll() is None:
            self.tell_display_repaired()
            self.stopping.wait(0.5)
            self.look_after_processes()
        return self.finish()

    def tell_display_repaired(self):
        """An agent killed while its game ran left records of the display's
        key repeat that it switched off and of the lock keys as it found them,
        and the next agent puts them back at its start (and makes records of
        its own when its game starts)."""
        repaired = {record for record, text in self.left_records.items() if read_record(record) != text}
        if not repaired:
            return
        for record in repaired:
            del self.left_records[record]
        display = self.env["DISPLAY"]
        if self.repeat_record in repaired and self.lock_keys_record in repaired:
            say(f"the key repeat of display {display}, left off by an earlier session's agent that was killed, is on "
                "again and its lock keys are as that agent found them: this session's agent put them back")
        elif self.repeat_record in repaired:
            say(f"the key repeat of display {display}, left off by an earlier session's agent that was killed, is on "
                "again: this session's agent put it back")
        else:
            say(f"the lock keys of display {display}, left as they were by an earlier session's agent that was "
                "killed, are as that agent found them again: this session's agent put them back")

    def tell_agent_end(self, code):
        """Says how the agent ended, and what a killed one left."""
        if code >= 0:
            say(f"the agent ended with {code}")
            return
        say(f"the agent was ended by {signal_name(-code)}: the session ends with {exit_status(code)}")
        if self.private_display:
            for record in (self.repeat_record, self.lock_keys_record):
                if record is not None:
                    record.unlink(missing_ok=True)  # its X server ends with the session
            return
        if self.repeat_record is not None and self.repeat_record.exists():
            say(f"it left the key repeat of display {self.env['DISPLAY']} off: the next ./scripts/run.sh puts "
                f"it back (or now: xset -display {self.env['DISPLAY']} r on)")
        if self.lock_keys_record is not None and self.lock_keys_record.exists():
            say(f"it left the lock keys of display {self.env['DISPLAY']} as its player may have toggled them: the "
                "next ./scripts/run.sh puts them back as it found them")

    def look_after_processes(self):
        """Notes the session's processes (for the shared memory they may
        leave) and reaps the orphans this process adopted."""
        table = process_table()
        self.pids_seen.update(descendants(os.getpid(), table))
        known = {process.pid for _, process in self.started}
        for pid, (parent, state) in table.items():
            if parent == os.getpid() and state == "Z" and pid not in known:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass

    def finish(self):
        code = 1
        outcome = None
        if self.agent is not None:
            if self.agent.poll() is None and self.indexer is not None:
                # A watching page learns why while the agent ends.
                self.indexer.mark_ended("the session was stopped on the host")
                if self.indexer.stop_session("the session was stopped on the host"):
                    say("stop order sent")
            try:
                code = self.agent.wait(EXIT_BOUND_S)
            except subprocess.TimeoutExpired:
                say("the agent did not end on the stop order; killing it")
                self.agent.kill()
                code = self.agent.wait()
            self.tell_display_repaired()
            self.tell_agent_end(code)
        if self.indexer is not None:
            outcome = self.indexer.game_outcome
            # Unless the end was marked before.
            self.indexer.mark_ended(f"the agent ended ({code})" if code >= 0
                                    else f"the agent was ended by {signal_name(-code)}")
            self.indexer.page_took_end(PAGE_BOUND_S)
        self.end_processes()
        if self.indexer is not None:
            self.indexer.close()
        for module in reversed(self.pulse_modules):
            self.pactl("unload-module", module)
        self.remove_shared_memory()
        say("everything started here has ended")
        if outcome == "crashed":
            say("the session ends with the game's crash")
            return EXIT_CRASHED
        return exit_status(code)

    def leftovers(self, keep):
        """This process's descendants still running, but those in keep."""
        table = process_table()
        return [pid for pid in descendants(os.getpid(), table) if pid not in keep and table[pid][1] != "Z"]

    def end_descendants(self, keep):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.leftovers(keep):
                self.pids_seen.add(pid)
                signal_descendant(pid, sig)
            for _ in range(int(END_BOUND_S / 0.05)):
                self.look_after_processes()
                if not self.leftovers(keep):
                    return
                time.sleep(0.05)

    def end_processes(self):
        # The game and whatever else ran below the agent or was left by it
        # first, while X and sound are still there for them to end cleanly.
        servers = {process.pid for name, process in self.started if process is not self.agent}
        self.end_descendants(keep=servers)
        for name, process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        # Whatever a server started while it ended.
        self.end_descendants(keep=set())

    def remove_shared_memory(self):
        """System V segments that processes of this session made and nobody holds."""
        try:
            lines = Path("/proc/sysvipc/shm").read_text().splitlines()[1:]
        except OSError:
            return
        for line in lines:
            columns = line.split()
            shmid, creator, attached, owner = int(columns[1]), int(columns[4]), int(columns[6]), int(columns[7])
            if creator in self.pids_seen and attached == 0 and owner == os.geteuid():
                subprocess.run(["ipcrm", "-m", str(shmid)], capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--run", default=str(REPO / "run"))
    parser.add_argument("--lan", action="store_true", help="serve the player page on the LAN address too")
    parser.add_argument("--port", type=int, default=0, help="the local indexer's port (0: any free one)")
    parser.add_argument("--check", action="store_true", help="only check that PROGRAM can be run")
    parser.add_argument("program", nargs=argparse.REMAINDER, help="-- PROGRAM ARGS: your game instead")
    args = parser.parse_args()
    if args.program[:1] == ["--"]:
        args.program = args.program[1:]
    if args.check:
        try:
            no_input_seconds()
            seconds_from("ZEB_TOKEN_EXPIRE_S")
            if args.program:
                resolve_program(args.program[0])
        except UsageError as error:
            say(str(error))
            return EXIT_UNUSABLE
        return 0
    session = Session(args)

    def stop(signum, frame):
        session.stopping.set()

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        return session.main()
    except UsageError as error:
        say(str(error))
        return EXIT_UNUSABLE
    except Exception as error:  # noqa: BLE001 - said once, then everything started is ended
        say(f"the session cannot run: {error}")
        session.finish()
        return 1


if __name__ == "__main__":
    sys.exit(main())
