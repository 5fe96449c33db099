#!/usr/bin/env python3
"""Loopback HTTP(S) peer for the network tests.

Listens on 127.0.0.1 (port chosen by the system, written to --port-file),
records every request as one JSON line in --record and answers with the reply
described by the JSON file --script, read afresh for every request:

  status, headers, body       the scripted reply
  stall_ms                    wait this long before answering
  check: "xtoken"             act as the link-token service: recompute the
                              HS256 x-token with "secret", check base64url
                              without padding, the claims and the expiry window
  check: "oss"                act as object storage: recompute the request
                              signature with "key_id"/"secret", check the Host
                              (bucket as host prefix, or the path form on an
                              address), Content-Length and body
  crc: "right" | "wrong"      add the storage CRC-64 header of the body

A failed check answers 401 (token) or 403 (storage); the record's "verdict"
is "ok" or the reason.
"""
import argparse
import base64
import ctypes
import email.utils
import hashlib
import hmac
import json
import os
import re
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CRC64_POLY = 0xC96C5795D7870F42
CRC64_TABLE = []
for n in range(256):
    crc = n
    for _ in range(8):
        crc = (crc >> 1) ^ CRC64_POLY if crc & 1 else crc >> 1
    CRC64_TABLE.append(crc)


def crc64(data):
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc = CRC64_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


B64URL = re.compile(r"^[A-Za-z0-9_-]+$")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check_xtoken(token, script):
    if token is None:
        return "no x-token header"
    parts = token.split(".")
    if len(parts) != 3:
        return "not three segments"
    if not all(B64URL.match(p) for p in parts):
        return "segment is not unpadded base64url"
    if unb64url(parts[0]) != b'{"alg":"HS256","typ":"JWT"}\n':
        return "unexpected header"
    payload_text = unb64url(parts[1])
    payload = json.loads(payload_text)
    canonical = json.dumps(payload, separators=(",", ":"), sort_keys=True).encode() + b"\n"
    if payload_text != canonical:
        return "payload is not compact, sorted and line-fed"
    if sorted(payload) != ["ak", "cid", "exp", "nonce"]:
        return "unexpected claims"
    if payload["ak"] != script.get("key_id") or payload["cid"] != script.get("cid"):
        return "claims do not match"
    if not (payload["nonce"].isdigit() and 0 <= int(payload["nonce"]) <= 32767):
        return "bad nonce"
    expected_exp = (int(time.time()) + 600) * 1000
    if payload["exp"] % 1000 != 0 or abs(payload["exp"] - expected_exp) > 5000:
        return "expiry outside the ten-minute window"
    mac = hmac.new(script["secret"].encode(), (parts[0] + "." + parts[1]).encode(), hashlib.sha256)
    if not hmac.compare_digest(b64url(mac.digest()), parts[2]):
        return "bad signature"
    return "ok"


def check_oss(handler, body, script, port):
    bucket = script["bucket"]
    host = handler.headers.get("Host", "")
    raw_path = handler.path.split("?", 1)[0]
    if host == "%s.localhost:%d" % (bucket, port):
        key = urllib.parse.unquote(raw_path[1:])
    elif host == "127.0.0.1:%d" % port and raw_path.startswith("/%s/" % bucket):
        key = urllib.parse.unquote(raw_path[len(bucket) + 2:])
    else:
        return "unexpected host or path: %s %s" % (host, raw_path), None
    if handler.command != "PUT":
        return "not a PUT", key
    if handler.headers.get("Transfer-Encoding") or handler.headers.get("Expect"):
        return "chunked body or Expect header", key
    if handler.headers.get("Content-Length") != str(len(body)):
        return "Content-Length does not match the body", key
    date = handler.headers.get("Date", "")
    try:
        sent = email.utils.parsedate_to_datetime(date).timestamp()
    except (TypeError, ValueError):
        return "unreadable Date", key
    if abs(sent - time.time()) > 900:
        return "Date too far from now", key
    auth = handler.headers.get("Authorization", "")
    match = re.match(r"^OSS ([^:]+):(.+)$", auth)
    if not match or match.group(1) != script["key_id"]:
        return "bad Authorization form or key id", key
    oss_headers = sorted(
        (k.lower(), v.strip()) for k, v in handler.headers.items() if k.lower().startswith("x-oss-"))
    canonical = "".join("%s:%s\n" % kv for kv in oss_headers)
    to_sign = "\n".join([
        "PUT",
        handler.headers.get("Content-MD5", ""),
        handler.headers.get("Content-Type", ""),
        date,
        canonical + "/%s/%s" % (bucket, key),
    ])
    mac = hmac.new(script["secret"].encode(), to_sign.encode(), hashlib.sha1)
    if not hmac.compare_digest(base64.b64encode(mac.digest()).decode(), match.group(2)):
        return "bad signature", key
    return "ok", key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def handle_any(self):
        body = self.read_body()
        with open(self.server.script_path) as f:
            script = json.load(f)
        status = script.get("status", 200)
        reply = script.get("body", "").encode()
        verdict, key = "ok", None
        if script.get("check") == "xtoken":
            verdict = check_xtoken(self.headers.get("x-token"), script)
            if verdict != "ok":
                status, reply = 401, json.dumps({"code": 401, "msg": verdict}).encode()
        elif script.get("check") == "oss":
            verdict, key = check_oss(self, body, script, self.server.server_address[1])
            if verdict != "ok":
                status, reply = 403, b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "verdict": verdict,
            "key": key,
        }
        with self.server.record_lock, open(self.server.record_path, "a") as f:
            f.write(json.dumps(record) + "\n")
        time.sleep(script.get("stall_ms", 0) / 1000.0)
        headers = dict(script.get("headers", {}))
        if script.get("crc") in ("right", "wrong"):
            value = crc64(body) ^ (1 if script["crc"] == "wrong" else 0)
            headers["x-oss-hash-crc64ecma"] = str(value)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(reply)
        self.close_connection = True

    do_GET = do_POST = do_PUT = handle_any


def end_with_parent():
    """Ends the server when the test that started it dies: a test ended by a
    sanitizer's report or a crash runs no destructor, and a server left
    behind keeps the test's output pipe open, so CTest would wait for it."""
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if os.getppid() == 1:  # the test died before the call
        sys.exit(0)


def main():
    end_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script_path = args.script
    server.record_path = args.record
    server.record_lock = threading.Lock()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
