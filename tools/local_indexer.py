"""A local indexer for one game-host agent on this machine, in one HTTP
server: it hands out the link token (/token), takes the agent's link on the
websocket /indexer (only with that token), sends one start order once the
agent has registered, serves the player page (/) and the session's
coordinates (/session, with the play token that the agent accepts now: it is
asked for one as an indexer asks, since the agent renews its token by
itself), tells a watching page of the session's end as soon as it comes
(/session-end), prints the game-state reports the agent sends, sends the
stop order when the game ends, when the agent reports that the player gave
no input for too long (counted from the first page's join at the earliest:
a session nobody has opened waits for its player), or when asked, and keeps
what a checking page saw (/report). Only the standard library: the
websocket framing is the little of RFC 6455 a server needs.

Whoever can reach the server must not take the session:
- /token answers only a peer on loopback that signs its request as the agent
  does (an x-token signed with the container's secret, which the session
  wrote into the agent's private system root);
- /indexer takes one agent link at a time, from loopback, with that token;
- /, /session, /session-end and /report answer only with the access key
  that the printed page address carries;
- every request names this server in its Host header (and, when it carries
  an Origin, comes from a page of this server): a page of another site
  cannot reach it through a name that resolves to this machine;
- /report takes small bodies at a bounded rate, into a file only its owner
  reads."""
import base64
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import secrets
import socket
import struct
import sys
import threading
import time
import urllib.parse

INDEXER_SIDE = 2
# The agent answers the start order on its own link side; its reports
# (heartbeats, game-state events) carry the indexer link's.
START_REPLY = (3, 0, 0)
# The play token asked for (major and minor; the answer comes on the
# indexer link's side).
GET_TOKEN = (0, 4)
GAME_STATE = (1, 1)  # major and minor
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
H264 = 1
# Quit reasons (SessionQuitReason).
CLIENT_TRIGGERED = 1001
GAME_INNER_QUITE = 1003
NO_INPUT_TIMEOUT = 2002
GAME_CRASH = 3001
# The agent's game-state codes for the game's own end, and for a player
# without input.
GAME_CRASHED_CODE = 116031
GAME_EXITED_CODE = 116032
NO_INPUT_CODE = 116030
# What a checking page may post.
REPORT_MAX_BYTES = 64 * 1024
REPORT_BURST = 5
REPORT_EVERY_S = 2.0
REPORT_MAX_COUNT = 50
# How long the agent may take to answer for its play token, and how long a
# watching page's question for the end is held open; a page may hold only a
# few at once.
TOKEN_BOUND_S = 5
END_WATCH_S = 20
END_WATCHERS_MAX = 8
# An x-token lives ten minutes; one signed further ahead is not the agent's.
XTOKEN_LIFETIME_MS = 600_000
CLOCK_SLACK_MS = 60_000


# --- just enough protobuf -------------------------------------------------
def varint(value):
    value &= (1 << 64) - 1  # negative int32/int64 go out as ten bytes
    out = bytearray()
    while value > 127:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def field(number, value):
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    data = value.encode() if isinstance(value, str) else value
    return varint((number << 3) | 2) + varint(len(data)) + data


def fields(data):
    """Field number -> last value (int or bytes); what cannot be read ends the reading."""
    found, at = {}, 0

    def read():
        nonlocal at
        value, shift = 0, 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 127) << shift
            shift += 7
            if not byte & 128:
                return value

    try:
        while at < len(data):
            key = read()
            wire = key & 7
            if wire == 0:
                found[key >> 3] = read()
            elif wire == 2:
                size = read()
                found[key >> 3] = data[at:at + size]
                at += size
            elif wire == 1:
                at += 8
            elif wire == 5:
                at += 4
            else:
                break
    except IndexError:
        pass
    return found


def signed32(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >= 1 << 63 else value


def framed(major, minor, body, side=INDEXER_SIDE):
    """The agent's framing: flag, version, length, link side, major, minor."""
    return b"QUAV" + struct.pack("<HIBBH", 0, 14 + len(body), side, major, minor) + body


def frame_ids(frame):
    if len(frame) < 14:
        return None
    side, major, minor = struct.unpack_from("<BBH", frame, 10)
    return side, major, minor


class Order:
    """What the start order asks for; no_input_s 0 leaves the player's
    silence to the agent's option file."""

    def __init__(self, app_id, install_dir, ws_port, width=1280, height=720, fps=60, kbps=6000, max_kbps=9000,
                 addresses="127.0.0.1", sid=1, no_input_s=0):
        self.app_id, self.install_dir, self.ws_port = app_id, install_dir, ws_port
        self.width, self.height, self.fps, self.kbps, self.max_kbps = width, height, fps, kbps, max_kbps
        self.addresses, self.sid, self.no_input_s = addresses, sid, no_input_s

    def start_frame(self):
        spec = field(1, self.app_id) + field(2, self.install_dir)
        if self.no_input_s:
            spec += field(16, self.no_input_s)
        encode = (field(1, H264) + field(7, self.width) + field(6, self.height) + field(10, self.fps)
                  + field(16, self.kbps) + field(14, self.max_kbps))
        # The players reach the engine on these addresses only; the signalling
        # may take a minute on a slow machine.
        rtc = field(1, f"Zeb-IceLocalAddresses/{self.addresses}/Zeb-SignalingLimitMs/60000/") + field(2, self.ws_port)
        body = field(1, self.sid) + field(3, spec) + field(5, rtc) + field(7, encode)
        return framed(0, 0, body)

    @staticmethod
    def stop_frame(why, quit_reason=CLIENT_TRIGGERED):
        return framed(0, 1, field(2, why) + field(4, quit_reason))

    def token_frame(self):
        return framed(*GET_TOKEN, field(1, self.sid))


def x_token_claims(token, access_key_id, secret, container_id, now_ms):
    """The claims of an x-token that the container's secret signed for this
    container and that has not expired; None for anything else."""
    parts = token.split(".")
    if len(parts) != 3:
        return None
    signed = (parts[0] + "." + parts[1]).encode()
    expected = base64.urlsafe_b64encode(hmac.new(secret.encode(), signed, hashlib.sha256).digest()).rstrip(b"=")
    if not hmac.compare_digest(expected, parts[2].encode()):
        return None
    try:
        payload = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
        expiry = int(payload["exp"])
        claims_ok = payload["ak"] == access_key_id and int(payload["cid"]) == int(container_id)
    except (ValueError, KeyError, TypeError):
        return None
    if not claims_ok or not now_ms < expiry <= now_ms + XTOKEN_LIFETIME_MS + CLOCK_SLACK_MS:
        return None
    return payload


def is_loopback(host):
    try:
        address = ipaddress.ip_address(host.split("%")[0])
    except ValueError:
        return False
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address.is_loopback


class Credentials:
    """What the agent signs its link-token request with: the container's
    access key id and secret, and its container id."""

    def __init__(self, container_id):
        self.access_key_id = "local-" + secrets.token_hex(4)
        # Not hexadecimal text: the agent takes it as it is, not as an encrypted key.
        self.secret = "local-" + secrets.token_urlsafe(24)
        self.container_id = container_id


# --- the websocket ---------------------------------------------------------
class WebSocket:
    """A server-side websocket over an accepted socket."""

    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()

    def _read_exact(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def receive(self):
        """(opcode, payload) of the next whole message; control frames
        are answered here."""
        message, first_opcode = b"", None
        while True:
            head = self._read_exact(2)
            final, opcode = head[0] & 0x80, head[0] & 0x0F
            size = head[1] & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._read_exact(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._read_exact(8))[0]
            mask = self._read_exact(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read_exact(size)))
            if opcode == 8:
                self.send(8, payload[:2])
                raise ConnectionError("closed by peer")
            if opcode == 9:
                self.send(10, payload)
                continue
            if opcode == 10:
                continue
            if opcode != 0:
                first_opcode = opcode
            message += payload
            if final:
                return first_opcode, message

    def send(self, opcode, payload):
        size = len(payload)
        if size < 126:
            head = struct.pack(">BB", 0x80 | opcode, size)
        elif size < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, size)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, size)
        with self.send_lock:
            self.sock.sendall(head + payload)


# --- the indexer -----------------------------------------------------------
class LocalIndexer:
    """`hosts`: the addresses under which pages reach this server (its port
    is added); `credentials`: what the agent signs with."""

    def __init__(self, page_path, order, credentials, bind="127.0.0.1", port=0, hosts=("127.0.0.1",), log=print,
                 report_path=None, clock=time.monotonic, no_input_why="the player gave no input for too long"):
        self.page_path, self.order, self.credentials = page_path, order, credentials
        self.no_input_why = no_input_why
        self.log, self.report_path, self.clock = log, report_path, clock
        self.link_token = "LT-" + secrets.token_hex(16)
        self.access_key = secrets.token_urlsafe(18)
        self.play_token = None  # the last one the agent gave
        self.token_answers = 0  # answers to the question for the play token
        self.asking_token = threading.Lock()  # one question at a time: each answer renews the token
        self.joined_at = None  # when a page first took the play token
        self.start_error = None
        self.agent = None
        self.ordered = False
        self.stop_sent = False
        # {"game": bool, "why": text} once the session is over or going.
        self.ended = None
        self.game_outcome = None  # "crashed" or "exited" when the game ended by itself
        self.last_game_state = None
        self.reports = []
        self.report_allowance = float(REPORT_BURST)
        self.report_refilled = clock()
        self.end_watchers = 0  # pages' questions for the end held open, or being answered
        self.closing = False
        self.changed = threading.Condition()
        indexer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, body, kind="text/plain; charset=utf-8", close=False):
                data = body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("X-Content-Type-Options", "nosniff")
                # The page's address carries the access key: it goes nowhere else.
                self.send_header("Referrer-Policy", "no-referrer")
                if close:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                self.wfile.write(data)

            def _refusal(self, url):
                """Why this request is refused, or None."""
                if not indexer.host_allowed(self.headers.get("Host", "")):
                    return 421, "this server does not answer for that host"
                origin = self.headers.get("Origin")
                if origin is not None and not indexer.origin_allowed(origin):
                    return 403, "requests from other sites are refused"
                if url.path in ("/token", "/indexer") and not is_loopback(self.client_address[0]):
                    return 403, "only the agent on this machine asks here"
                if url.path in ("/", "/session", "/session-end", "/report"):
                    key = urllib.parse.parse_qs(url.query).get("key", [""])[0]
                    if not hmac.compare_digest(key.encode(), indexer.access_key.encode()):
                        return 403, "the page's address must carry its access key: use the one the session printed"
                return None

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                refusal = self._refusal(url)
                if refusal:
                    self._answer(*refusal)
                elif url.path == "/indexer" and self.headers.get("Upgrade", "").lower() == "websocket":
                    indexer._serve_agent(self, urllib.parse.parse_qs(url.query))
                elif url.path == "/token":
                    self._token()
                elif url.path == "/":
                    with open(indexer.page_path, "rb") as f:
                        self._answer(200, f.read(), "text/html; charset=utf-8")
                elif url.path == "/session":
                    self._answer(200, json.dumps(indexer.join()), "application/json")
                elif url.path == "/session-end":
                    wait = urllib.parse.parse_qs(url.query).get("wait", [""])[0] == "1"
                    indexer.answer_end(self, wait)
                else:
                    self._answer(404, "not found")

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                try:
                    length = int(self.headers.get("Content-Length", ""))
                except ValueError:
                    length = -1
                if not 0 <= length <= REPORT_MAX_BYTES:
                    # The body is not read: the connection goes with it.
                    self._answer(413, f"at most {REPORT_MAX_BYTES} bytes, with their length", close=True)
                    return
                body = self.rfile.read(length)
                refusal = self._refusal(url)
                if refusal:
                    self._answer(*refusal)
                elif url.path == "/token":
                    self._token()
                elif url.path == "/report":
                    self._answer(*indexer._take_report(body))
                else:
                    self._answer(404, "not found")

            def _token(self):
                claims = x_token_claims(self.headers.get("x-token", ""), indexer.credentials.access_key_id,
                                        indexer.credentials.secret, indexer.credentials.container_id,
                                        int(time.time() * 1000))
                if claims is None:
                    self._answer(403, json.dumps({"code": 403, "msg": "x-token refused", "data": ""}),
                                 "application/json")
                    return
                self._answer(200, json.dumps({"code": 0, "msg": "", "data": indexer.link_token}), "application/json")

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in bind else socket.AF_INET

            def handle_error(self, request, client_address):
                # A page or an agent that goes away mid-request is no news.
                if not isinstance(sys.exc_info()[1], OSError):
                    super().handle_error(request, client_address)

        self.server = Server((bind, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.hosts = set()  # "host:port" as a Host header names this server
        self.page_hosts = []  # the same, in the order the page's addresses are printed
        for host in hosts:
            self.add_host(host)
        # A short poll: the session's end waits for the server's.
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)

    def add_host(self, host):
        name = f"[{host}]" if ":" in host else host
        self.hosts.add(f"{name}:{self.port}".lower())
        self.page_hosts.append(f"{name}:{self.port}")
        if is_loopback(host):
            self.hosts.add(f"localhost:{self.port}")

    def host_allowed(self, host):
        return host.strip().lower() in self.hosts

    def origin_allowed(self, origin):
        url = urllib.parse.urlsplit(origin)
        return url.scheme == "http" and url.netloc.lower() in self.hosts

    def page_urls(self):
        """The page's addresses, each with the access key."""
        return [f"http://{host}/?key={self.access_key}" for host in self.page_hosts]

    def start(self):
        self.thread.start()

    def close(self):
        with self.changed:
            self.closing = True
            self.changed.notify_all()
        self.server.shutdown()
        self.server.server_close()
        agent = self.agent
        if agent is not None:
            try:
                agent.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def join(self):
        """A page's coordinates of the session, with the play token the agent
        accepts now ("" while it has none to give): the page joins."""
        token = self.current_play_token()
        with self.changed:
            if token and self.joined_at is None:
                self.joined_at = self.clock()
            return {"port": self.order.ws_port, "sid": self.order.sid, "token": token or "",
                    "width": self.order.width, "height": self.order.height, "fps": self.order.fps,
                    "error": self.start_error or "", "ended": self.ended}

    def current_play_token(self):
        """The agent renews its play token by itself after a while (and on a
        wrong one): it is asked for the token, which renews it, as an indexer
        asks. None before the game started, after the end, or when the agent
        does not answer."""
        with self.asking_token:
            with self.changed:
                agent, answered = self.agent, self.token_answers
                if agent is None or self.play_token is None or self.ended is not None:
                    return None
            try:
                agent.send(2, self.order.token_frame())
            except OSError:
                return None
            with self.changed:
                if not self.changed.wait_for(lambda: self.token_answers > answered, TOKEN_BOUND_S):
                    return None
                return self.play_token

    def answer_end(self, handler, wait):
        """What a page knows of the session's end: at once, or (wait) once the
        session has ended, or after a while without."""
        with self.changed:
            held = wait and self.end_watchers < END_WATCHERS_MAX
            if held:
                self.end_watchers += 1
                self.changed.notify_all()
                self.changed.wait_for(lambda: self.ended is not None or self.closing, END_WATCH_S)
            body = json.dumps({"ended": self.ended})
        try:
            handler._answer(200, body, "application/json")
        finally:
            if held:
                with self.changed:
                    self.end_watchers -= 1
                    self.changed.notify_all()

    def wait(self, predicate, timeout):
        with self.changed:
            return self.changed.wait_for(predicate, timeout)

    def mark_ended(self, why, game=False):
        with self.changed:
            if self.ended is None:
                self.ended = {"game": game, "why": why}
            self.changed.notify_all()

    def page_took_end(self, bound_s):
        """After the end is marked: waits (at most bound_s) until the pages
        that were waiting for it have their answer, so that they can say why
        the picture stopped. At once when no page waits."""
        with self.changed:
            if self.ended is None:
                return False
            return self.changed.wait_for(lambda: self.end_watchers == 0, bound_s)

    def stop_session(self, why, quit_reason=CLIENT_TRIGGERED):
        """Sends the stop order once; False without an agent link."""
        with self.changed:
            agent = self.agent
            if agent is None or self.stop_sent:
                return False
            self.stop_sent = True
        try:
            agent.send(2, Order.stop_frame(why, quit_reason))
            return True
        except OSError:
            return False

    def _take_report(self, body):
        with self.changed:
            now = self.clock()
            self.report_allowance = min(REPORT_BURST,
                                        self.report_allowance + (now - self.report_refilled) / REPORT_EVERY_S)
            self.report_refilled = now
            if self.report_allowance < 1 or len(self.reports) >= REPORT_MAX_COUNT:
                return 429, "too many reports"
            try:
                report = json.loads(body or b"{}")
            except ValueError:
                return 400, "not JSON"
            self.report_allowance -= 1
            self.reports.append(report)
            if self.report_path:
                # Only its owner reads what the page saw.
                fd = os.open(self.report_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
                with os.fdopen(fd, "a", encoding="utf-8") as f:
                    f.write(json.dumps(report) + "\n")
            self.changed.notify_all()
        return 200, "ok"

    def _serve_agent(self, handler, query):
        key = handler.headers.get("Sec-WebSocket-Key", "")
        token = query.get("x-linkToken", [""])[0]
        if not hmac.compare_digest(token.encode(), self.link_token.encode()) or not key:
            handler._answer(401, "link token refused")
            return
        with self.changed:
            if self.agent is not None:
                busy = True
            else:
                busy = False
                link = WebSocket(handler.connection)
                self.agent = link
                self.changed.notify_all()
        if busy:
            handler._answer(409, "an agent is linked already")
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
        handler.send_response(101)
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept)
        handler.end_headers()
        handler.wfile.flush()
        handler.close_connection = True
        self.log("indexer: the agent is linked")
        try:
            while True:
                opcode, message = link.receive()
                if opcode != 2:
                    continue
                # The first frame is the agent's registration: then it can take
                # the one start order of this session.
                with self.changed:
                    order_now = not self.ordered
                    self.ordered = True
                if order_now:
                    link.send(2, self.order.start_frame())
                self._take(message)
        except (ConnectionError, OSError):
            pass
        finally:
            with self.changed:
                if self.agent is link:
                    self.agent = None
                self.changed.notify_all()

    def _take(self, message):
        ids = frame_ids(message)
        if ids == START_REPLY:
            reply = fields(message[14:])
            with self.changed:
                if self.play_token is None and self.start_error is None:
                    if reply.get(4, 0) == 0 and reply.get(3):
                        self.play_token = reply[3].decode(errors="replace")
                    else:
                        self.start_error = f"{reply.get(4, 0)} {reply.get(2, b'').decode(errors='replace')}"
                self.changed.notify_all()
        elif ids == (INDEXER_SIDE, *GET_TOKEN):
            reply = fields(message[14:])
            with self.changed:
                token = reply.get(4)
                if reply.get(2, 0) == 0 and isinstance(token, bytes) and token:
                    self.play_token = token.decode(errors="replace")
                self.token_answers += 1
                self.changed.notify_all()
        elif ids is not None and ids[1:] == GAME_STATE:
            self._game_state(fields(message[14:]))

    def _game_state(self, event):
        code = signed32(event.get(3, 0)) if isinstance(event.get(3, 0), int) else 0
        text = event.get(2, b"")
        text = text.decode(errors="replace") if isinstance(text, bytes) else ""
        reason = event.get(6, 0) if isinstance(event.get(6, 0), int) else 0
        no_input = code == NO_INPUT_CODE or reason == NO_INPUT_TIMEOUT
        if no_input and not self._player_silent_long_enough():
            return
        line = f"game state: {code} {text}".rstrip()
        # The agent repeats some reports every few seconds: each is said once in a row.
        if line != self.last_game_state:
            self.last_game_state = line
            self.log(line)
        if no_input:
            self._end_idle_session()
            return
        crashed = code == GAME_CRASHED_CODE or reason == GAME_CRASH
        exited = code == GAME_EXITED_CODE or reason == GAME_INNER_QUITE
        if not (crashed or exited):
            return
        with self.changed:
            if self.game_outcome is not None:
                return
            self.game_outcome = "crashed" if crashed else "exited"
        self.mark_ended(f"the game crashed ({text})" if crashed else f"the game exited ({text})", game=True)
        self.log("the game " + ("crashed" if crashed else "has ended") + ": the indexer sends the stop order")
        # As a real indexer does: the session is over once its game is.
        self.stop_session(text or "the game has ended", GAME_CRASH if crashed else GAME_INNER_QUITE)

    def _player_silent_long_enough(self):
        """The agent counts a player's silence from the game's start: a
        session nobody has opened yet, or one whose page joined less than
        the no-input time ago, is not over (the agent's reports go on while
        the silence lasts)."""
        with self.changed:
            return self.joined_at is not None and self.clock() - self.joined_at >= self.order.no_input_s

    def _end_idle_session(self):
        """As a real indexer does: a session nobody plays is over. The agent
        repeats the report while the silence lasts; the order goes once."""
        self.mark_ended(self.no_input_why)
        if self.stop_session(self.no_input_why, NO_INPUT_TIMEOUT):
            self.log(f"{self.no_input_why}: the indexer sends the stop order")


def free_port(bind="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in bind else socket.AF_INET) as s:
        s.bind((bind, 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    raise SystemExit("used by tools/local_session.py")
