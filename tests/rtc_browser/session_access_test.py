#!/usr/bin/env python3
"""Who may take the local session's tokens: the local indexer of
scripts/run.sh, served on every address as with --lan, asked from loopback
and from a second machine (a private network namespace joined by a veth
pair). Only the agent on this machine gets the link token and links; only
pages that carry the printed access key get the page and the play token;
requests that name another host or come from another site's page are
refused; reports are bounded in size and rate and only their owner reads
them, and a page holds only a few questions for the session's end open, all
answered at the end. Served on loopback only, nothing of it answers the
second machine.

Exit status 77 (skipped) where the machine gives no private network
namespace."""
import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from browser_support import SKIPPED
from private_network import AGENT_ADDRESS, PrivateLink, enter_private_network

PROBE_TIMEOUT_S = 20


def ask(host, port, method, path, headers=None, body=b""):
    """The status of one request, with exactly these headers (Host among
    them); "refused" when nothing answers at that address."""
    try:
        connection = http.client.HTTPConnection(host, port, timeout=PROBE_TIMEOUT_S)
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        if method == "POST":
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body if method == "POST" else None)
        response = connection.getresponse()
        response.read()
        connection.close()
        return response.status
    except ConnectionRefusedError:
        return "refused"
    except (ConnectionResetError, BrokenPipeError):
        # A body refused unread: the server answered and closed.
        return "reset"


def probe():
    """Runs the requests given on standard input (from the other machine)."""
    requests = json.load(sys.stdin)
    results = [ask(r["host"], r["port"], r["method"], r["path"], r.get("headers"), r.get("body", "").encode())
               for r in requests]
    json.dump(results, sys.stdout)
    return 0


def x_token(access_key_id, secret, container_id, expiry_ms):
    """An x-token as the agent signs it."""
    def encoded(text):
        return base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()
    payload = json.dumps({"ak": access_key_id, "cid": int(container_id), "exp": expiry_ms, "nonce": "7"},
                         separators=(",", ":"))
    signed = encoded('{"alg":"HS256","typ":"JWT"}\n') + "." + encoded(payload + "\n")
    signature = hmac.new(secret.encode(), signed.encode(), hashlib.sha256).digest()
    return signed + "." + base64.urlsafe_b64encode(signature).rstrip(b"=").decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, help="the folder of local_indexer.py and player_page.html")
    parser.add_argument("--probe", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        return probe()
    why_not = enter_private_network()
    if why_not is not None:
        print(f"SKIPPED: {why_not}")
        return SKIPPED
    sys.path.insert(0, args.tools)
    from local_indexer import END_WATCH_S, END_WATCHERS_MAX, Credentials, LocalIndexer, Order  # noqa: E402

    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print("FAILED:", what)

    link = PrivateLink()
    try:
        with tempfile.TemporaryDirectory(prefix="zeb-access-") as folder:
            reports = Path(folder) / "player-reports.jsonl"
            credentials = Credentials("1")
            indexer = LocalIndexer(str(Path(args.tools) / "player_page.html"), Order(812, "game", 9),
                                   credentials, bind="0.0.0.0", hosts=["127.0.0.1", AGENT_ADDRESS],
                                   log=lambda text: None, report_path=str(reports),
                                   clock=lambda: 1000.0)  # still: the burst allowance does not refill
            indexer.start()
            port, key = indexer.port, indexer.access_key
            lan_host = {"Host": f"{AGENT_ADDRESS}:{port}"}
            now_ms = int(time.time() * 1000)
            good_token = x_token(credentials.access_key_id, credentials.secret, "1", now_ms + 600_000)

            # From the second machine.
            cases = [
                ("the page without its key", "GET", "/", lan_host, "", 403),
                ("the page with its key", "GET", f"/?key={key}", lan_host, "", 200),
                ("the session without the key", "GET", "/session", lan_host, "", 403),
                ("the session with a wrong key", "GET", "/session?key=x" + key, lan_host, "", 403),
                ("the session with the key", "GET", f"/session?key={key}", lan_host, "", 200),
                ("the session's end without the key", "GET", "/session-end", lan_host, "", 403),
                ("the session's end with the key", "GET", f"/session-end?key={key}", lan_host, "", 200),
                ("the link token, even signed as the agent signs", "GET", "/token",
                 dict(lan_host, **{"x-token": good_token}), "", 403),
                ("the agent's link", "GET", f"/indexer?x-linkToken={indexer.link_token}",
                 dict(lan_host, Upgrade="websocket", Connection="Upgrade", **{"Sec-WebSocket-Key": "a2V5a2V5a2V5a2V5"}),
                 "", 403),
                ("a name that resolves here (DNS rebinding)", "GET", f"/session?key={key}",
                 {"Host": f"games.example:{port}"}, "", 421),
                ("no Host at all", "GET", f"/session?key={key}", {}, "", 421),
                ("another site's page", "GET", f"/session?key={key}",
                 dict(lan_host, Origin="http://games.example"), "", 403),
                ("a report from another site's page", "POST", f"/report?key={key}",
                 dict(lan_host, Origin="http://games.example"), "{}", 403),
                ("a report of 2 MiB", "POST", f"/report?key={key}", lan_host, "x" * (2 << 20), (413, "reset")),
            ] + [("report %d of a burst" % n, "POST", f"/report?key={key}", dict(lan_host, Origin=f"http://{AGENT_ADDRESS}:{port}"),
                  json.dumps({"n": n}), 200 if n <= 5 else 429) for n in range(1, 8)]
            requests = [{"host": AGENT_ADDRESS, "port": port, "method": method, "path": path, "headers": headers,
                         "body": body} for _, method, path, headers, body, _ in cases]
            answered = subprocess.run(link.on_player_side([sys.executable, os.path.abspath(__file__), "--tools",
                                                           args.tools, "--probe"]),
                                      input=json.dumps(requests), capture_output=True, text=True, timeout=120)
            check(answered.returncode == 0, f"the probe on the second machine failed: {answered.stderr[-2000:]}")
            results = json.loads(answered.stdout) if answered.returncode == 0 else []
            for (what, _, _, _, _, expected), got in zip(cases, results):
                allowed = expected if isinstance(expected, tuple) else (expected,)
                check(got in allowed, f"from the second machine, {what}: {got}, expected {expected}")

            # From this machine: the agent's own requests.
            loop = {"Host": f"127.0.0.1:{port}"}
            other_secret = x_token(credentials.access_key_id, "another-secret", "1", now_ms + 600_000)
            other_container = x_token(credentials.access_key_id, credentials.secret, "2", now_ms + 600_000)
            expired = x_token(credentials.access_key_id, credentials.secret, "1", now_ms - 1000)
            for what, token, expected in (("signed as the agent signs", good_token, 200),
                                          ("signed with another secret", other_secret, 403),
                                          ("signed for another container", other_container, 403),
                                          ("expired", expired, 403), ("without an x-token", None, 403)):
                headers = dict(loop, **({"x-token": token} if token else {}))
                got = ask("127.0.0.1", port, "GET", "/token", headers)
                check(got == expected, f"the link token on loopback, {what}: {got}, expected {expected}")

            def link_status():
                with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT_S) as s:
                    s.sendall((f"GET /indexer?x-linkToken={indexer.link_token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
                    status = int(s.recv(64).split()[1])
                    if status == 101:
                        # A second agent while this one is linked.
                        deadline = time.monotonic() + PROBE_TIMEOUT_S
                        while indexer.agent is None and time.monotonic() < deadline:
                            time.sleep(0.05)
                        return status, link_status()
                    return status, None
            first, second = link_status()
            check(first == 101, f"the agent's link with its token: {first}")
            check(second == (409, None), f"a second link while the agent is linked: {second}")

            # Questions for the session's end: a few are held until it comes,
            # one more is answered at once, and the end answers them all.
            def end_question():
                s = socket.create_connection(("127.0.0.1", port), timeout=END_WATCH_S / 2)
                s.sendall(f"GET /session-end?key={key}&wait=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                return s

            def answer_of(s):
                data = b""
                while b"}" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                return data.decode(errors="replace")

            held = [end_question() for _ in range(END_WATCHERS_MAX)]
            try:
                all_held = indexer.wait(lambda: indexer.end_watchers == END_WATCHERS_MAX, PROBE_TIMEOUT_S)
                check(all_held, f"{END_WATCHERS_MAX} questions for the end are not held: {indexer.end_watchers}")
                with end_question() as extra:
                    try:
                        answered = answer_of(extra)
                    except socket.timeout:
                        answered = "no answer"
                check('"ended": null' in answered, f"a question past the held ones was not answered at once: "
                                                   f"{answered[-200:]!r}")
                indexer.mark_ended("the session was stopped on the host")
                check(indexer.page_took_end(PROBE_TIMEOUT_S), "the held questions were not answered at the end")
                answers = [answer_of(s) for s in held]
                check(all('"why": "the session was stopped on the host"' in a for a in answers),
                      f"the held questions were not answered with the end: {answers[:1]}")
            finally:
                for s in held:
                    s.close()

            mode = stat.S_IMODE(os.stat(reports).st_mode) if reports.exists() else None
            check(mode == 0o600, f"the reports file is not its owner's alone: {oct(mode) if mode else 'missing'}")
            check(len(reports.read_text().splitlines()) == 5 if reports.exists() else False,
                  "the reports file does not hold exactly the five reports of the burst")
            indexer.close()

            # Served on loopback only: the second machine reaches nothing.
            private = LocalIndexer(str(Path(args.tools) / "player_page.html"), Order(812, "game", 9), credentials,
                                   log=lambda text: None)
            private.start()
            answered = subprocess.run(link.on_player_side([sys.executable, os.path.abspath(__file__), "--tools",
                                                           args.tools, "--probe"]),
                                      input=json.dumps([{"host": AGENT_ADDRESS, "port": private.port, "method": "GET",
                                                         "path": f"/?key={private.access_key}",
                                                         "headers": {"Host": f"{AGENT_ADDRESS}:{private.port}"}}]),
                                      capture_output=True, text=True, timeout=120)
            check(answered.stdout.strip() == '["refused"]',
                  f"a session without --lan answers the second machine: {answered.stdout.strip()}")
            private.close()
    finally:
        link.close()
    print("PASSED" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
