"""A private network for a browser test. The test process moves into a
network namespace of its own (the agent's side: the harness, the agent and
everything they start inherit it), a second namespace holds the player's
side (Chromium runs there), and a veth pair joins the two. What the agent
sends to the player can be capped (a token bucket on the agent's end of the
pair) or cut off (that end taken down). Nothing of the machine's own
network is touched: every device and address lives and dies with the two
namespaces."""
import ctypes
import os
import subprocess
import time

CLONE_NEWNET = 0x40000000
AGENT_ADDRESS = "10.39.0.1"
PLAYER_ADDRESS = "10.39.0.2"
AGENT_DEVICE = "zeb-agent"
PLAYER_DEVICE = "zeb-player"
# How long the player's namespace may take to appear.
NAMESPACE_WAIT_S = 10


def _run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)


def enter_private_network():
    """Moves this process into a network namespace of its own, loopback up.
    Must run before any thread starts (a namespace belongs to the thread
    that made it). Gives None, or why the machine does not allow it."""
    for tool in ("ip", "tc", "unshare", "nsenter"):
        if subprocess.run(["which", tool], stdout=subprocess.DEVNULL).returncode != 0:
            return f"'{tool}' is not installed (Debian packages iproute2 and util-linux)"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return f"no private network namespace ({os.strerror(ctypes.get_errno())}); the test needs CAP_NET_ADMIN"
    try:
        _run(["ip", "link", "set", "lo", "up"])
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
        return f"the private namespace's loopback does not come up: {error}"
    return None


def _namespace_of(pid):
    return os.readlink(f"/proc/{pid}/ns/net")


class PrivateLink:
    """The veth pair between this namespace and the player's."""

    def __init__(self):
        # The player's namespace lives as long as this process that holds it.
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
        own = _namespace_of(os.getpid())
        deadline = time.monotonic() + NAMESPACE_WAIT_S
        while _namespace_of(self.holder.pid) == own:
            if time.monotonic() > deadline or self.holder.poll() is not None:
                self.close()
                raise RuntimeError("the player's network namespace did not appear")
            time.sleep(0.01)
        try:
            _run(["ip", "link", "add", AGENT_DEVICE, "type", "veth", "peer", "name", PLAYER_DEVICE,
                  "netns", str(self.holder.pid)])
            _run(["ip", "addr", "add", f"{AGENT_ADDRESS}/24", "dev", AGENT_DEVICE])
            _run(["ip", "link", "set", AGENT_DEVICE, "up"])
            for command in (["ip", "link", "set", "lo", "up"],
                            ["ip", "addr", "add", f"{PLAYER_ADDRESS}/24", "dev", PLAYER_DEVICE],
                            ["ip", "link", "set", PLAYER_DEVICE, "up"]):
                _run(self.on_player_side(command))
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
            self.close()
            raise

    def on_player_side(self, command):
        """`command` to run in the player's namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--"] + command

    def cap(self, kbit, queue_ms, burst_kb=16):
        """What the agent sends is held to `kbit` kbit/s behind a queue of up
        to `queue_ms` milliseconds, as a home link's router does, after a
        burst of `burst_kb` kilobytes (none left for it: cross traffic took
        the link)."""
        _run(["tc", "qdisc", "replace", "dev", AGENT_DEVICE, "root", "tbf", "rate", f"{kbit}kbit",
              "burst", f"{burst_kb}kb", "latency", f"{queue_ms}ms"])

    def release(self, queue_ms):
        """The cap opens up (to the veth's own speed): what waits in its queue
        goes on at once rather than being dropped. `lift` then takes it away."""
        _run(["tc", "qdisc", "change", "dev", AGENT_DEVICE, "root", "tbf", "rate", "10gbit", "burst", "16kb",
              "latency", f"{queue_ms}ms"])

    def lift(self):
        _run(["tc", "qdisc", "del", "dev", AGENT_DEVICE, "root"])

    def cut(self):
        _run(["ip", "link", "set", AGENT_DEVICE, "down"])

    def restore(self):
        _run(["ip", "link", "set", AGENT_DEVICE, "up"])

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()
