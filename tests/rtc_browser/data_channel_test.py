#!/usr/bin/env python3
"""A hostile player on the data channel of a whole local session of the real
agent (tools/local_session.py), played with Debian's aiortc:

- an empty answer and one that is no session description are refused with
  "Failed to set answer" (116022) before GStreamer sees them: no GStreamer
  CRITICAL line in the agent's output or logs, and the good answer that
  follows is taken;
- the offer announces the largest message the channel takes (65 535 bytes);
  a message of that size is taken, and one of 300 000 bytes and one of
  4 MiB, which the SCTP stack hands over in pieces, are each refused whole
  with one line that gives their size, no piece reaching the agent's frame
  reader;
- a player that selects the data channel, floods round-trip pings over it
  and never reads (aiortc's receive window held at 0: the agent's data is
  neither taken nor acknowledged) leaves the agent holding a bounded amount:
  one line with the figures, the channel closed, and the agent's resident
  memory grows by no more than a generous bound (--spare-resident-mb, 0 for
  none checked) while the flood goes on.

Exit status 77 (skipped) only when aiortc is not installed."""
import asyncio
import os
import re
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
from aiortc_player_test import WebSocketClient, ask_offer, framed, ids_of  # noqa: E402
from aiortc_session import run_session_test  # noqa: E402
from local_indexer import field, fields  # noqa: E402

# Limits a loaded two-core machine keeps; sanitized builds stretch them.
STEP_LIMIT_S = 60
MAX_MESSAGE = 65535
LONG_MESSAGES = (300000, 4 * 1024 * 1024)
ANSWER_REFUSED = 116022
# The flood goes on this long after the agent closed the channel.
FLOOD_AFTER_S = 10
PINGS_PER_TURN = 20
SPARE_RESIDENT_MB = 24
# Lines of the agent's frame reader that a piece of a long message would write.
PIECE_LINES = ("read msg error", "proj_flag ERROR", "read linkSide", "unsupport protocol")


def ping(padding=0):
    """A round-trip ping (SendTime: type PING, ping_time), with an unknown field of `padding` bytes."""
    body = field(1, 1) + field(2, 12345)
    if padding:
        body += field(15, b"p" * padding)
    return framed(0, 3, body)


def ping_of_size(size):
    """A ping of exactly `size` bytes on the wire."""
    for padding in range(size - 40, size):
        if len(ping(padding)) == size:
            return ping(padding)
    raise ValueError(size)


def resident_kb(pid):
    return int(re.search(r"VmRSS:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text()).group(1))


def window_held_at_zero(holding):
    """While `holding["on"]`, aiortc takes none of the agent's data and
    acknowledges none of it, and says its receive window is 0: a player
    that does not read."""
    from aiortc import rtcsctptransport

    receive = rtcsctptransport.RTCSctpTransport._receive_data_chunk
    acknowledge = rtcsctptransport.RTCSctpTransport._send_sack

    async def receive_none(transport, chunk):
        if holding["on"]:
            transport._sack_needed = True
            return
        await receive(transport, chunk)

    async def acknowledge_closed(transport):
        if not holding["on"]:
            await acknowledge(transport)
            return
        window = transport._advertised_rwnd
        transport._advertised_rwnd = 0
        try:
            await acknowledge(transport)
        finally:
            transport._advertised_rwnd = window

    rtcsctptransport.RTCSctpTransport._receive_data_chunk = receive_none
    rtcsctptransport.RTCSctpTransport._send_sack = acknowledge_closed


class Player:
    def __init__(self):
        self.pongs = 0
        self.stats = 0
        self.answer_replies = []  # the agent's replies to refused answers


async def reply_to_answer(link, limit_s):
    """The agent's reply to an answer: its fields."""
    while True:
        reply = await asyncio.wait_for(link.receive(), limit_s)
        if ids_of(reply)[0] == 4:
            return fields(reply[14:])


async def wait_for(condition, limit_s, step_s=0.2):
    deadline = time.monotonic() + limit_s
    while not condition() and time.monotonic() < deadline:
        await asyncio.sleep(step_s)
    return condition()


async def play(session, args, check):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    scale = args.time_scale
    limit_s = STEP_LIMIT_S * scale
    holding = {"on": False}
    window_held_at_zero(holding)
    player = Player()
    coordinates = session.coordinates
    link = await WebSocketClient.connect(
        coordinates["port"], f"/?sid={coordinates['sid']}&playToken={coordinates['token']}")
    pc = RTCPeerConnection()
    box = {}
    ready = asyncio.Event()
    tasks = []

    async def consume(track):
        try:
            while True:
                await track.recv()
        except Exception:  # noqa: BLE001 - the track ended with the connection
            return

    pc.on("track", lambda track: tasks.append(asyncio.ensure_future(consume(track))))

    @pc.on("datachannel")
    def on_datachannel(channel):
        box["channel"] = channel

        @channel.on("message")
        def on_message(message):
            ids = ids_of(message) if isinstance(message, bytes) else None
            if ids == (0, 3):
                player.pongs += 1
            elif ids == (2, 0):
                player.stats += 1

        ready.set()

    try:
        offer = await ask_offer(link, limit_s)
        announced = re.findall(r"a=max-message-size:(\d+)", offer)
        check(announced == [str(MAX_MESSAGE)], f"the offer announces {announced} as the largest message")

        # Answers that are no description: refused, and the offer still waits.
        for bad in ("", "a player's bytes"):
            await link.send(framed(4, 1, field(5, 2) + field(6, bad)))
            reply = await reply_to_answer(link, limit_s)
            check(reply.get(8) == ANSWER_REFUSED and reply.get(4) == b"Failed to set answer",
                  f"the answer {bad!r} was answered {reply}")
        await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await link.send(framed(4, 1, field(5, 2) + field(6, pc.localDescription.sdp)))
        await asyncio.wait_for(ready.wait(), limit_s)
        channel = box["channel"]
        # The channel selection, which the channel's first moments may lose.
        deadline = time.monotonic() + limit_s
        while player.stats == 0 and time.monotonic() < deadline:
            if channel.readyState == "open":
                channel.send(framed(0, 6, field(1, 1)))
            await asyncio.sleep(0.5)
        check(player.stats > 0, "the agent sent no statistics on the data channel")

        # The largest message is taken whole; longer ones are refused whole.
        pongs = player.pongs
        channel.send(ping_of_size(MAX_MESSAGE))
        check(await wait_for(lambda: player.pongs > pongs, limit_s), "the 65 535-byte ping was not answered")
        runtime_before = len(session_runtime_log(session))
        for size in LONG_MESSAGES:
            line = f"data channel message of {size} bytes refused"
            channel.send(ping_of_size(size))
            seen = await wait_for(lambda: line in session.rtc_log(), limit_s)
            check(seen, f"no line refused the {size}-byte message")
            # The engine's lines are paced a second apart.
            await asyncio.sleep(1.1)
        pongs = player.pongs
        channel.send(ping())
        check(await wait_for(lambda: player.pongs > pongs, limit_s), "the ping after the long messages was not answered")
        refusals = [line for line in session.rtc_log().splitlines() if "data channel message of" in line]
        print("FIGURE refusals: " + " | ".join(line[line.find("data channel"):] for line in refusals))
        check(len(refusals) == len(LONG_MESSAGES), f"{len(refusals)} refusal lines for {len(LONG_MESSAGES)} messages")
        pieces = [line for line in session_runtime_log(session)[runtime_before:].splitlines()
                  if any(mark in line for mark in PIECE_LINES)]
        check(not pieces, f"pieces of the long messages reached the frame reader: {pieces[:5]}")

        if args.no_non_reader:
            return
        # A player that floods pings and never reads.
        pid = session.agent_pid
        before_kb = resident_kb(pid)
        holding["on"] = True
        overrun = "data channel send queue overrun"
        flood = ping()
        sent = 0
        closed_at = None
        deadline = time.monotonic() + 2 * limit_s
        while time.monotonic() < deadline and channel.readyState == "open":
            for _ in range(PINGS_PER_TURN):
                channel.send(flood)
            sent += PINGS_PER_TURN
            await asyncio.sleep(0.01)
            if closed_at is None and overrun in session.rtc_log():
                closed_at = time.monotonic()
            if closed_at is not None and time.monotonic() - closed_at > FLOOD_AFTER_S:
                break
        after_kb = resident_kb(pid)
        lines = [line for line in session.rtc_log().splitlines() if overrun in line]
        print(f"FIGURE non-reader: {sent} pings sent, resident memory {before_kb} -> {after_kb} kB "
              f"({(after_kb - before_kb) / 1024:+.1f} MB); " + " | ".join(line[line.find(overrun):] for line in lines))
        check(len(lines) == 1, f"{len(lines)} overrun lines for one non-reading player")
        check(bool(lines) and re.search(r"\d+ bytes held for sending \(\d+ messages\), \d+ more asked; bound 4194304",
                                        lines[0]) is not None, f"the overrun line lacks its figures: {lines}")
        check(await wait_for(lambda: "data channel closing" in session.rtc_log(), limit_s),
              "the agent did not close the non-reader's data channel")
        spare_kb = args.spare_resident_mb * 1024
        check(spare_kb == 0 or after_kb - before_kb <= spare_kb,
              f"the agent's resident memory grew by {after_kb - before_kb} kB under a non-reader")
    finally:
        holding["on"] = False
        await pc.close()
        for task in tasks:
            task.cancel()
        link.close()


def session_runtime_log(session):
    return "".join(path.read_text(errors="replace") for path in sorted((session.run_dir / "logs").rglob("ZEBID*")))


def no_gstreamer_criticals(session, check):
    texts = [path.read_text(errors="replace") for path in session.run_dir.rglob("*")
             if path.is_file() and (path.name == "agent.out" or "logs" in path.parts)]
    criticals = [line for text in texts for line in text.splitlines() if "CRITICAL **" in line]
    check(not criticals, f"GStreamer criticals: {criticals[:5]}")


def check_data_channel(session, args, check):
    try:
        asyncio.run(play(session, args, check))
    finally:
        no_gstreamer_criticals(session, check)


def add_arguments(parser):
    parser.add_argument("--spare-resident-mb", type=int, default=SPARE_RESIDENT_MB)
    parser.add_argument("--no-non-reader", action="store_true",
                        help="leave out the player that floods and never reads (too slow for a ThreadSanitizer agent)")


def main():
    return run_session_test("zeb-datachannel-", check_data_channel, add_arguments=add_arguments)


if __name__ == "__main__":
    sys.exit(main())
