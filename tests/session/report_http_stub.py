#!/usr/bin/env python3
"""Loopback stand-in of the business and online-duration web services.

Listens on 127.0.0.1 (port written to --port-file), records each request as
one JSON line (method, path with query, body) in --record and answers the
n-th request with the n-th entry of the JSON list in --replies (the last
entry repeats). An entry {"drop": true} closes the connection unanswered;
otherwise {"status": 200, "body": "..."}.
"""
import argparse
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with self.server.lock:
            index = self.server.count
            self.server.count += 1
            with open(self.server.record, "a") as out:
                out.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")
        replies = self.server.replies
        reply = replies[min(index, len(replies) - 1)]
        if reply.get("drop"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        data = reply.get("body", "").encode()
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_POST = answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--replies", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.count = 0
    server.record = args.record
    with open(args.replies) as f:
        server.replies = json.load(f)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
