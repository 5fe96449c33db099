"""A local indexer for one game-host agent on this machine, in one HTTP
server: it hands out the link token (/token), takes the agent's link on the
websocket /indexer (only with that token), sends one start order once the
agent has registered, keeps the play token of the reply, serves the player
page (/) and the session's coordinates (/session), and sends the stop order
when asked. Only the standard library: the websocket framing is the little
of RFC 6455 a server needs."""
import base64
import hashlib
import http.server
import json
import os
import secrets
import socket
import struct
import threading
import urllib.parse

INDEXER_SIDE = 2
# The agent answers the start order on its own link side.
START_REPLY = (3, 0, 0)
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLIENT_TRIGGERED = 1001
H264 = 1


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
    """Field number -> last value (int or bytes)."""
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
    return found


def framed(major, minor, body, side=INDEXER_SIDE):
    """The agent's framing: flag, version, length, link side, major, minor."""
    return b"QUAV" + struct.pack("<HIBBH", 0, 14 + len(body), side, major, minor) + body


def frame_ids(frame):
    if len(frame) < 14:
        return None
    side, major, minor = struct.unpack_from("<BBH", frame, 10)
    return side, major, minor


class Order:
    """What the start order asks for."""

    def __init__(self, app_id, install_dir, ws_port, width=1280, height=720, fps=60, kbps=6000, max_kbps=9000,
                 addresses="127.0.0.1", sid=1):
        self.app_id, self.install_dir, self.ws_port = app_id, install_dir, ws_port
        self.width, self.height, self.fps, self.kbps, self.max_kbps = width, height, fps, kbps, max_kbps
        self.addresses, self.sid = addresses, sid

    def start_frame(self):
        spec = field(1, self.app_id) + field(2, self.install_dir)
        encode = (field(1, H264) + field(7, self.width) + field(6, self.height) + field(10, self.fps)
                  + field(16, self.kbps) + field(14, self.max_kbps))
        # The players reach the engine on these addresses only; the signalling
        # may take a minute on a slow machine.
        rtc = field(1, f"Zeb-IceLocalAddresses/{self.addresses}/Zeb-SignalingLimitMs/60000/") + field(2, self.ws_port)
        body = field(1, self.sid) + field(3, spec) + field(5, rtc) + field(7, encode)
        return framed(0, 0, body)

    @staticmethod
    def stop_frame():
        return framed(0, 1, field(2, "session over") + field(4, CLIENT_TRIGGERED))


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
    def __init__(self, page_path, order, bind="127.0.0.1", port=0, log=print, report_path=None):
        self.page_path, self.order, self.log, self.report_path = page_path, order, log, report_path
        self.link_token = "LT-" + secrets.token_hex(12)
        self.play_token = None
        self.start_error = None
        self.agent = None
        self.reports = []
        self.changed = threading.Condition()
        indexer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, body, kind="text/plain"):
                data = body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/indexer" and self.headers.get("Upgrade", "").lower() == "websocket":
                    indexer._serve_agent(self, urllib.parse.parse_qs(url.query))
                elif url.path == "/token":
                    self._token()
                elif url.path == "/":
                    with open(indexer.page_path, "rb") as f:
                        self._answer(200, f.read(), "text/html; charset=utf-8")
                elif url.path == "/session":
                    self._answer(200, json.dumps(indexer.session()), "application/json")
                else:
                    self._answer(404, "not found")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                path = urllib.parse.urlsplit(self.path).path
                if path == "/token":
                    self._token()
                elif path == "/report":
                    # What a checking page saw; kept for whoever started the session.
                    with indexer.changed:
                        indexer.reports.append(json.loads(body or b"{}"))
                        if indexer.report_path:
                            with open(indexer.report_path, "a", encoding="utf-8") as f:
                                f.write(json.dumps(indexer.reports[-1]) + "\n")
                        indexer.changed.notify_all()
                    self._answer(200, "ok")
                else:
                    self._answer(404, "not found")

            def _token(self):
                self._answer(200, json.dumps({"code": 0, "msg": "", "data": indexer.link_token}), "application/json")

        self.server = http.server.ThreadingHTTPServer((bind, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        agent = self.agent
        if agent is not None:
            try:
                agent.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def session(self):
        return {"port": self.order.ws_port, "sid": self.order.sid, "token": self.play_token or "",
                "width": self.order.width, "height": self.order.height, "fps": self.order.fps,
                "error": self.start_error or ""}

    def wait(self, predicate, timeout):
        with self.changed:
            return self.changed.wait_for(predicate, timeout)

    def stop_session(self):
        """Sends the stop order; False without an agent link."""
        agent = self.agent
        if agent is None:
            return False
        try:
            agent.send(2, Order.stop_frame())
            return True
        except OSError:
            return False

    def _serve_agent(self, handler, query):
        key = handler.headers.get("Sec-WebSocket-Key", "")
        if query.get("x-linkToken", [""])[0] != self.link_token or not key:
            handler._answer(401, "link token refused")
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
        handler.send_response(101)
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept)
        handler.end_headers()
        handler.wfile.flush()
        handler.close_connection = True
        link = WebSocket(handler.connection)
        with self.changed:
            self.agent = link
            self.changed.notify_all()
        self.log("indexer: the agent is linked")
        ordered = False
        try:
            while True:
                opcode, message = link.receive()
                if opcode != 2:
                    continue
                # The first frame is the agent's registration: then it can take an order.
                if not ordered:
                    ordered = True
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
        if ids != START_REPLY:
            return
        reply = fields(message[14:])
        with self.changed:
            if reply.get(4, 0) == 0 and reply.get(3):
                self.play_token = reply[3].decode()
            else:
                self.start_error = f"{reply.get(4, 0)} {reply.get(2, b'').decode(errors='replace')}"
            self.changed.notify_all()


def free_port(bind="127.0.0.1"):
    with socket.socket() as s:
        s.bind((bind, 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    raise SystemExit("used by tools/local_session.py")
