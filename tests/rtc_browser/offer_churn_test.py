#!/usr/bin/env python3
"""Offers and players come and go, and the agent keeps what it had: a whole
local session of the real agent (tools/local_session.py) held to the usual
limit of 1024 open files answers 150 offers asked one after the other on
the player's websocket, then plays 10 rounds to Debian's aiortc (each round a
new link, an offer, an answer, decoded pictures, and the player leaves).
After the 150 offers and after the 10 rounds the agent's descriptors and
threads (/proc/<pid>/fd, /proc/<pid>/task) are back to within a few of their
level after the first offer or round, and its resident memory within tens
of MB; the agent lives throughout and ends with 0 on the stop order. The
figures per offer and per round are printed.

Exit status 77 (skipped) only when aiortc is not installed."""
import asyncio
import re
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
from aiortc_player_test import WebSocketClient, ask_offer, framed  # noqa: E402
from aiortc_session import run_session_test  # noqa: E402
from local_indexer import field  # noqa: E402

OPEN_FILES_LIMIT = 1024
OFFERS = 150
ROUNDS = 10
PICTURES_PER_ROUND = 10
# Limits a loaded two-core machine keeps; sanitized builds stretch them.
STEP_LIMIT_S = 60
SETTLE_LIMIT_S = 30
# What "back to where it was" allows: a peer's streaming threads winding
# down, a pooled thread more, the allocator's own growth (--spare-resident-mb,
# 0 for none checked).
SPARE_DESCRIPTORS = 5
SPARE_THREADS = 5
SPARE_RESIDENT_MB = 32


class Usage:
    """What the agent holds now."""

    def __init__(self, pid):
        self.descriptors = len(list(Path(f"/proc/{pid}/fd").iterdir()))
        self.threads = len(list(Path(f"/proc/{pid}/task").iterdir()))
        status = Path(f"/proc/{pid}/status").read_text()
        self.resident_kb = int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1))

    def __str__(self):
        return f"{self.descriptors} descriptors, {self.threads} threads, {self.resident_kb} kB resident"


async def repeat(what, count, step, at_first):
    """Awaits `step()` `count` times, a failure named with its number;
    `at_first()` right after the first."""
    for number in range(1, count + 1):
        try:
            await step()
        except (RuntimeError, ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError) as error:
            raise RuntimeError(f"{what} {number}: {type(error).__name__}: {error}") from error
        if number == 1:
            at_first()


async def offers(coordinates, count, limit_s, at_first):
    """`count` offers asked one after the other on one link, each reply awaited."""
    link = await WebSocketClient.connect(
        coordinates["port"], f"/?sid={coordinates['sid']}&playToken={coordinates['token']}")
    try:
        await repeat("offer", count, lambda: ask_offer(link, limit_s), at_first)
    finally:
        link.close()


async def play_round(coordinates, limit_s):
    """One player: a new link and peer connection, decoded pictures, then it leaves."""
    from aiortc import RTCPeerConnection, RTCSessionDescription

    link = await WebSocketClient.connect(
        coordinates["port"], f"/?sid={coordinates['sid']}&playToken={coordinates['token']}")
    pc = RTCPeerConnection()
    pictures = []
    channels = []
    tasks = []

    async def consume(track):
        try:
            while True:
                await track.recv()
                if track.kind == "video":
                    pictures.append(time.monotonic())
        except Exception:  # noqa: BLE001 - the track ended with the connection
            return

    pc.on("track", lambda track: tasks.append(asyncio.ensure_future(consume(track))))
    pc.on("datachannel", channels.append)
    try:
        offer = await ask_offer(link, limit_s)
        await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await link.send(framed(4, 1, field(5, 2) + field(6, pc.localDescription.sdp)))
        deadline = time.monotonic() + limit_s
        while len(pictures) < PICTURES_PER_ROUND and time.monotonic() < deadline:
            # The channel selection, which the channel's first moments may
            # lose, and a key frame, which starts the picture.
            if not pictures and channels and channels[0].readyState == "open":
                channels[0].send(framed(0, 6, field(1, 1)))
                channels[0].send(framed(2, 1))
            await asyncio.sleep(0.5)
        if len(pictures) < PICTURES_PER_ROUND:
            raise RuntimeError(f"{len(pictures)} pictures decoded in {limit_s:.0f} s")
    finally:
        await pc.close()
        for task in tasks:
            task.cancel()
        link.close()


async def rounds(coordinates, count, limit_s, at_first):
    await repeat("round", count, lambda: play_round(coordinates, limit_s), at_first)


def settled(pid, first, limit_s):
    """What the agent holds once it is back within the spares of `first`, or at the limit."""
    deadline = time.monotonic() + limit_s
    while True:
        now = Usage(pid)
        back = (now.descriptors <= first.descriptors + SPARE_DESCRIPTORS and
                now.threads <= first.threads + SPARE_THREADS)
        if back or time.monotonic() >= deadline:
            return now
        time.sleep(0.5)


def compare(what, count, pid, first, args, check):
    """Checks that what the agent holds after `count` is back to within the spares of what it held after the first."""
    now = settled(pid, first, SETTLE_LIMIT_S * args.time_scale)
    print(f"FIGURE {what}: after the first {first}; after {count} {now}; per {what[:-1]} "
          f"{(now.descriptors - first.descriptors) / (count - 1):+.2f} descriptors, "
          f"{(now.threads - first.threads) / (count - 1):+.2f} threads, "
          f"{(now.resident_kb - first.resident_kb) / (count - 1):+.0f} kB")
    check(now.descriptors <= first.descriptors + SPARE_DESCRIPTORS,
          f"{what}: {now.descriptors} descriptors after {count}, {first.descriptors} after the first")
    check(now.threads <= first.threads + SPARE_THREADS,
          f"{what}: {now.threads} threads after {count}, {first.threads} after the first")
    spare_kb = args.spare_resident_mb * 1024
    check(spare_kb == 0 or now.resident_kb <= first.resident_kb + spare_kb,
          f"{what}: {now.resident_kb} kB resident after {count}, {first.resident_kb} kB after the first")


def churn(session, args, check):
    scale = args.time_scale
    pid = session.agent_pid
    print(f"agent {pid}: {Usage(pid)}")
    first = {}
    asyncio.run(offers(session.coordinates, OFFERS, STEP_LIMIT_S * scale,
                       lambda: first.setdefault("offer", Usage(pid))))
    compare("offers", OFFERS, pid, first["offer"], args, check)
    asyncio.run(rounds(session.coordinates, ROUNDS, STEP_LIMIT_S * scale,
                       lambda: first.setdefault("round", Usage(pid))))
    compare("rounds", ROUNDS, pid, first["round"], args, check)


def main():
    return run_session_test(
        "zeb-churn-", churn, open_files_limit=OPEN_FILES_LIMIT,
        add_arguments=lambda parser: parser.add_argument("--spare-resident-mb", type=int, default=SPARE_RESIDENT_MB))


if __name__ == "__main__":
    sys.exit(main())
