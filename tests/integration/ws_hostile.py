#!/usr/bin/env python3
"""A hostile player for the flood tests: opens a websocket on loopback and
sends one binary frame over and over, as fast as the socket takes it, for a
given time or until the server closes the connection ("flood"); or opens
many connections that the server refuses ("knock") or takes and that are
closed at once ("reconnect"); or opens many bare TCP connections that never
send a byte ("bare"), or keeps as many open, opening each again as soon as
the server cuts it ("bareflood"); or sends websocket pings or one binary frame over and
over without ever reading ("unread"); or opens a websocket and then neither
reads nor writes ("stuck").

    ws_hostile.py flood PORT TARGET DELAY SECONDS FRAME_HEX RESULT_PATH
    ws_hostile.py knock|reconnect PORT TARGET COUNT PARALLEL RESULT_PATH
    ws_hostile.py bare PORT - COUNT ADDRESSES HOLD_SECONDS RESULT_PATH
    ws_hostile.py bareflood PORT - ADDRESSES PER_ADDRESS SECONDS RESULT_PATH
    ws_hostile.py unread PORT TARGET ping|FRAME_HEX SECONDS RESULT_PATH
    ws_hostile.py stuck PORT TARGET SECONDS RESULT_PATH

FRAME_HEX may also be "@" and the path of a file holding the frame's bytes
(a frame too long for a command line).

The flood begins DELAY seconds after the handshake.

Writes one line to RESULT_PATH when done, of words and numbers, such as
"sent <frames> closed <code>", the code being -1 while the connection
stayed open.
"""
import base64
import concurrent.futures
import os
import errno
import select
import socket
import struct
import sys
import time


def handshake(sock, port, target):
    """True and the bytes that came after the reply, or False and nothing."""
    key = base64.b64encode(os.urandom(16)).decode()
    request = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
    sock.sendall(request.encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            return False, b""
        reply += chunk
    head, _, rest = reply.partition(b"\r\n\r\n")
    return head.startswith(b"HTTP/1.1 101"), rest


def masked_binary(payload):
    # A zero mask key leaves the payload as it is; the server still sees a
    # masked client frame, as the protocol asks.
    size = len(payload)
    if size < 126:
        header = struct.pack("!BB", 0x82, 0x80 | size)
    elif size < 65536:
        header = struct.pack("!BBH", 0x82, 0x80 | 126, size)
    else:
        header = struct.pack("!BBQ", 0x82, 0x80 | 127, size)
    return header + b"\0\0\0\0" + payload


def close_code(data):
    # The first server frame that is a close frame gives its status code.
    at = 0
    while at + 2 <= len(data):
        opcode = data[at] & 0x0F
        size = data[at + 1] & 0x7F
        at += 2
        if size == 126:
            size = struct.unpack("!H", data[at:at + 2])[0]
            at += 2
        elif size == 127:
            size = struct.unpack("!Q", data[at:at + 8])[0]
            at += 8
        if opcode == 0x8:
            return struct.unpack("!H", data[at:at + 2])[0] if size >= 2 else 1005
        at += size
    return -1


def report(path, line):
    with open(path, "w") as out:
        out.write(line + "\n")


def flood_connection(sock, received, batch, per_batch, end):
    """Floods one open connection until `end` or the server closes it: the
    frames handed to the socket and the close code (-1: still open)."""
    sock.setblocking(False)
    sent = 0
    pending = memoryview(b"")
    closed = close_code(received)
    while time.monotonic() < end and closed == -1:
        readable, writable, _ = select.select([sock], [sock], [], 0.2)
        if readable:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, BlockingIOError):
                chunk = b""
            if not chunk:
                closed = close_code(received) if received else 1006
                break
            received += chunk
            closed = close_code(received)
        if writable and closed == -1:
            if not pending:
                pending = memoryview(batch)
                sent += per_batch
            try:
                pending = pending[sock.send(pending):]
            except (BrokenPipeError, ConnectionResetError):
                closed = close_code(received) if received else 1006
    return sent, closed


def flood(port, target, delay, seconds, frame, result):
    # A closed connection is opened again, as an attacker would, until the
    # time is over.
    per_batch = max(1, 32768 // (len(frame) + 14))
    batch = masked_binary(frame) * per_batch
    sent = 0
    closes = 0
    last_close = -1
    end = None
    failures = 0
    while end is None or time.monotonic() < end:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as error:
            # Before the flood a busy server is asked again; during it, the
            # server has gone (the agent stops) and the flood is over.
            failures += 1
            if end is None and failures < 50:
                time.sleep(0.1)
                continue
            print(f"ws_hostile: no connection to port {port} at {time.time():.3f}: {error}", file=sys.stderr)
            break
        try:
            upgraded, received = handshake(sock, port, target)
        except OSError:
            # Reset while the server closed the last connection: again.
            sock.close()
            failures += 1
            if end is None and failures >= 50:
                break
            continue
        if not upgraded:
            sock.close()
            report(result, f"sent {sent} closed -2 closes {closes}")
            return
        if end is None:
            time.sleep(delay)
            end = time.monotonic() + seconds
        frames, closed = flood_connection(sock, received, batch, per_batch, end)
        sock.close()
        sent += frames
        if closed != -1:
            closes += 1
            last_close = closed
    report(result, f"sent {sent} closed {last_close} closes {closes}")


def knock_once(port, target):
    # True when the server answered the upgrade and then sent a close frame.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            upgraded, received = handshake(sock, port, target)
            if not upgraded:
                return False
            while close_code(received) == -1:
                chunk = sock.recv(4096)
                if not chunk:
                    return False
                received += chunk
            return True
    except OSError:
        return False


def knock(port, target, count, parallel, result):
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        refused = sum(pool.map(lambda _: knock_once(port, target), range(count)))
    report(result, f"refused {refused} seconds {time.monotonic() - start:.3f}")


def reconnect_once(port, target):
    # True when the server took the connection; it is closed at once, as a
    # player whose page reloads over and over would.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            upgraded, _ = handshake(sock, port, target)
            if upgraded:
                sock.sendall(b"\x88\x82\0\0\0\0\x03\xe8")  # close, 1000
            return upgraded
    except OSError:
        return False


def reconnect(port, target, count, parallel, result):
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        opened = sum(pool.map(lambda _: reconnect_once(port, target), range(count)))
    report(result, f"opened {opened} seconds {time.monotonic() - start:.3f}")


def is_closed(sock):
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def settled_closed_count(sockets, steady, most):
    """The count of `sockets` the peer has closed, looked at every 0.2 s, once
    it has grown and then not grown for `steady` seconds, or all are closed,
    or `most` seconds have passed."""
    start = time.monotonic()
    open_ones = list(sockets)
    closed = 0
    grew_at = start
    while True:
        still_open = [sock for sock in open_ones if not is_closed(sock)]
        if len(still_open) < len(open_ones):
            closed += len(open_ones) - len(still_open)
            grew_at = time.monotonic()
        open_ones = still_open
        now = time.monotonic()
        if not open_ones or (closed and now - grew_at >= steady) or now - start >= most:
            return closed
        time.sleep(0.2)


def bare(port, count, addresses, hold, result):
    """Connects `count` times from source addresses 127.0.0.2 on (`addresses`
    of them in turn) and sends nothing. Once the count of connections the
    server has closed has grown and then stopped growing for two seconds (or
    after twenty at most: a loaded server may take a while to cut them all),
    reports "closed <n> held <n> failed <n>" (failed: could not connect) and
    keeps the held ones `hold` seconds."""
    sockets = []
    failed = 0
    for index in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        # The port is picked at the connect, among those no socket is bound
        # to: a port picked at the bind could be one a neighbouring test has
        # reserved on 127.0.0.1 for its server.
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_BIND_ADDRESS_NO_PORT, 1)
        try:
            sock.bind((f"127.0.0.{2 + index % addresses}", 0))
            code = sock.connect_ex(("127.0.0.1", port))
        except OSError:
            code = -1
        if code not in (0, errno.EINPROGRESS):
            failed += 1
            sock.close()
            continue
        sockets.append(sock)
    # Connects complete once the server's kernel has them, accepted or not.
    poller = select.poll()
    for sock in sockets:
        poller.register(sock, select.POLLOUT)
    pending = {sock.fileno(): sock for sock in sockets}
    deadline = time.monotonic() + 10
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            pending.pop(fd, None)
            poller.unregister(fd)
    connected = []
    for sock in sockets:
        if sock.fileno() in pending or sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            failed += 1
            sock.close()
        else:
            connected.append(sock)
    closed = settled_closed_count(connected, steady=2, most=20)
    report(result, f"closed {closed} held {len(connected) - closed} failed {failed}")
    time.sleep(hold)
    for sock in connected:
        sock.close()


def bare_socket(port, address):
    """A non-blocking socket from `address` whose connect to the server has
    begun, or None when it could not begin."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    # The port is picked at the connect (see bare()).
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_BIND_ADDRESS_NO_PORT, 1)
    try:
        sock.bind((address, 0))
        code = sock.connect_ex(("127.0.0.1", port))
    except OSError:
        code = -1
    if code not in (0, errno.EINPROGRESS):
        sock.close()
        return None
    return sock


def bareflood(port, addresses, per_address, seconds, result):
    """Keeps `per_address` bare connections from each of `addresses` source
    addresses (127.0.0.2 on), none of which ever sends a byte, opening each
    one again as soon as the server cuts it, for `seconds` or until a file
    named RESULT_PATH.stop appears. Reports "opened <n> cut <n> failed <n>"
    (failed: could not begin to connect; tried again a moment later)."""
    poller = select.poll()
    held = {}
    waiting = [f"127.0.0.{2 + index}" for index in range(addresses) for _ in range(per_address)]
    opened = cut = failed = 0
    stop_file = result + ".stop"
    end = time.monotonic() + seconds
    while time.monotonic() < end and not os.path.exists(stop_file):
        retry = []
        for address in waiting:
            sock = bare_socket(port, address)
            if sock is None:
                failed += 1
                retry.append(address)
                continue
            opened += 1
            held[sock.fileno()] = (sock, address)
            # The end of the stream or a reset wakes it: the server cut it.
            poller.register(sock, select.POLLIN)
        waiting = retry
        for fd, _ in poller.poll(100):
            sock, address = held.pop(fd)
            poller.unregister(fd)
            sock.close()
            cut += 1
            waiting.append(address)
    for sock, _ in held.values():
        sock.close()
    report(result, f"opened {opened} cut {cut} failed {failed}")


def unread(port, target, what, seconds, result):
    """Opens a websocket with a small receive buffer and, for `seconds` or
    until the server cuts the connection, sends websocket pings ("ping", the
    largest a control frame may carry) or the binary frame given in hex,
    never reading a byte after the handshake. Reports "sent <frames> closed
    <0 or 1>"."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    upgraded, _ = handshake(sock, port, target)
    if not upgraded:
        report(result, "sent 0 closed -2")
        return
    if what == "ping":
        message = struct.pack("!BB", 0x89, 0x80 | 125) + b"\0\0\0\0" + b"p" * 125
    else:
        message = masked_binary(bytes.fromhex(what))
    per_batch = max(1, 32768 // len(message))
    batch = memoryview(message * per_batch)
    sock.settimeout(0.5)
    sent = 0
    closed = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and not closed:
        pending = batch
        while pending and time.monotonic() < end:
            try:
                pending = pending[sock.send(pending):]
            except socket.timeout:
                continue
            except OSError:
                closed = 1
                break
        if not pending:
            sent += per_batch
    sock.close()
    report(result, f"sent {sent} closed {closed}")


def stuck(port, target, seconds, result):
    """Opens a websocket, then neither reads nor writes for `seconds` or until
    the server cuts the connection: a close from the server is never
    answered. Reports "upgraded <0 or 1>"."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        upgraded, _ = handshake(sock, port, target)
        report(result, f"upgraded {1 if upgraded else 0}")
        # Woken by the server's end of the stream or a reset, not by data.
        poller = select.poll()
        poller.register(sock, select.POLLRDHUP)
        poller.poll(seconds * 1000)


def main():
    mode, port, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "flood":
        frame = sys.argv[6]
        if frame.startswith("@"):
            with open(frame[1:], "rb") as source:
                frame = source.read()
        else:
            frame = bytes.fromhex(frame)
        flood(port, target, float(sys.argv[4]), float(sys.argv[5]), frame, sys.argv[7])
    elif mode == "bare":
        bare(port, int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), sys.argv[7])
    elif mode == "bareflood":
        bareflood(port, int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), sys.argv[7])
    elif mode == "unread":
        unread(port, target, sys.argv[4], float(sys.argv[5]), sys.argv[6])
    elif mode == "stuck":
        stuck(port, target, float(sys.argv[4]), sys.argv[5])
    elif mode == "reconnect":
        reconnect(port, target, int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    else:
        knock(port, target, int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])


if __name__ == "__main__":
    main()
