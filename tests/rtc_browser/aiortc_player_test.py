#!/usr/bin/env python3
"""A second, independent WebRTC player plays a whole session of the real
agent: Debian's aiortc (python3-aiortc, run by Debian's own python3) takes
the offer from the agent's player websocket, answers, and plays the local
session's stream (tools/local_session.py: private X and sound servers, the
local indexer, the agent, the test game with its 440 Hz tone). It counts the
decoded 1280x720 pictures (the frame rate over MEASURE_S is printed), the
sound frames and the steps of their RTP timestamps as the packets arrive
(each 20 ms Opus packet is 960 samples after the one before, a lost packet
counted by its sequence number), the agent's statistics reports on the
data channel, a typed key that must reach the game, and a key held for a
second whose browser-like repeats must each type it once in the game; then
the player's own encoder changes far outside the bounds and a streaming
request that names the running picture must leave the picture playing.

Exit status 77 (skipped) only when aiortc is not installed."""
import asyncio
import base64
import collections
import os
import re
import struct
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
from local_indexer import field, fields  # noqa: E402
from aiortc_session import run_session_test  # noqa: E402

WIDTH, HEIGHT = 1280, 720
# Limits a loaded two-core machine keeps; sanitized builds stretch them.
STEP_LIMIT_S = 60
MEASURE_S = 10
# A stream that plays at all gives a quiet machine about 60 decoded pictures a
# second, and two cores shared with two busy loops still 60 (the test game's
# calm picture is cheap to encode): this floor only tells a stream that plays
# from one the player cannot decode (0), with room for a crowded machine.
# Sanitized builds divide it by their time scale.
FPS_FLOOR = 15
SAMPLES_PER_PACKET = 960  # 20 ms at 48 kHz
KEY_A = 65
KEY_Z = 90
DOWN, UP = 1, 2
# A key held for a second as a browser repeats it: the press, then a repeat
# every 33 ms from 500 ms on, then the release.
HOLD_REPEAT_DELAY_S = 0.5
HOLD_REPEAT_EVERY_S = 0.033
HOLD_S = 1.0
APP_ID = 812  # the local session's game (tools/local_session.py)
AFTER_CHANGES_S = 4


def framed(major, minor, body=b""):
    """The player framing: "QUAV", version, length, link side 3, major, minor."""
    return b"QUAV" + struct.pack("<HIBBH", 0, 14 + len(body), 3, major, minor) + body


def ids_of(frame):
    return (frame[11], struct.unpack_from("<H", frame, 12)[0]) if len(frame) >= 14 else (None, None)


def key_frame(vk, state):
    by_type = field(1, 0) + field(3, field(1, vk) + field(2, state))
    return framed(1, 2, field(2, by_type))


def encoder_change(**values):
    """ModifyVideoEnc: image_width 1, image_height 2, video_bit_rate 3, video_max_bit_rate 4, video_fps 6."""
    numbers = {"width": 1, "height": 2, "kbps": 3, "max_kbps": 4, "fps": 6}
    return framed(2, 2, b"".join(field(numbers[name], value) for name, value in values.items()))


def streaming_request(sid, width, height, fps):
    """GSMStartStreaming (cid 1, game_id 2, media_settings 3) naming only the picture and its rate."""
    settings = field(1, width) + field(2, height) + field(6, fps)
    return framed(10, 7, field(1, sid) + field(2, APP_ID) + field(3, settings))


# Encoder changes far outside the start order's bounds, each of which once
# stopped or froze the picture or ended the agent, then a streaming request
# that names the running picture.
def refused_changes(sid):
    return [encoder_change(width=16384, height=16384), encoder_change(width=100000, height=100000),
            encoder_change(fps=1000000), encoder_change(kbps=2147483647, max_kbps=2147483647),
            streaming_request(sid, 16384, 16384, 60), streaming_request(sid, WIDTH, HEIGHT, 1000000),
            streaming_request(sid, WIDTH, HEIGHT, 60)]


class WebSocketClient:
    """Just enough of RFC 6455 for a client: binary messages, masked."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def connect(cls, port, path):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"the agent refused the websocket: {head[:200]!r}")
        return cls(reader, writer)

    async def send(self, payload, opcode=2):
        mask = os.urandom(4)
        size = len(payload)
        head = bytes([0x80 | opcode])
        if size < 126:
            head += bytes([0x80 | size])
        elif size < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", size)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", size)
        self.writer.write(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        await self.writer.drain()

    async def receive(self):
        message = b""
        while True:
            first, second = await self.reader.readexactly(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", await self.reader.readexactly(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", await self.reader.readexactly(8))[0]
            payload = await self.reader.readexactly(size)
            opcode = first & 0x0F
            if opcode == 8:
                raise ConnectionError("the agent closed the websocket")
            if opcode == 9:
                await self.send(payload, 10)
                continue
            if opcode == 10:
                continue
            message += payload
            if first & 0x80:
                return message

    def close(self):
        self.writer.close()


async def ask_offer(link, limit_s):
    """The agent's offer, asked on the player's link; RuntimeError when it refuses."""
    await link.send(framed(4, 0))
    while True:
        reply = await asyncio.wait_for(link.receive(), limit_s)
        if ids_of(reply)[0] == 4:
            break
    offer = fields(reply[14:])
    if offer.get(8, 0) != 0 or not offer.get(6, b"").startswith(b"v=0"):
        raise RuntimeError(f"the agent refused the offer: {offer.get(8)} {offer.get(4)!r}")
    return offer[6].decode()


class Player:
    """What the player saw."""

    def __init__(self):
        self.pictures = []  # (monotonic time, width, height) of each decoded picture
        self.sound_stamps = []  # RTP timestamps of the decoded sound frames
        self.sound_packets = []  # (sequence number, RTP timestamp) of the sound packets as they arrived
        self.stats_reports = 0
        self.key_sent = False
        self.held_presses = 0  # the presses (first and repeats) of the held key sent
        self.changes_sent_at = None  # when the refused changes and the unchanged request went
        self.offer = ""
        self.tasks = []


async def consume(track, player):
    try:
        while True:
            frame = await track.recv()
            if track.kind == "video":
                player.pictures.append((time.monotonic(), frame.width, frame.height))
            else:
                player.sound_stamps.append(frame.pts)
    except Exception:  # noqa: BLE001 - the track ended with the connection
        return


def note_sound_packets(player):
    """Notes each sound packet as it arrives, before aiortc's jitter buffer:
    the sender's stamps are judged there, apart from what a player starved of
    time on a crowded machine loses or its jitter buffer skips."""
    from aiortc.rtcrtpreceiver import RTCRtpReceiver

    handle = RTCRtpReceiver._handle_rtp_packet

    async def noting(receiver, packet, arrival_time_ms):
        if receiver._RTCRtpReceiver__kind == "audio":
            player.sound_packets.append((packet.sequence_number, packet.timestamp))
        await handle(receiver, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = noting


async def play(coordinates, step_limit_s, measure_s, after_changes_s):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    player = Player()
    note_sound_packets(player)
    link = await WebSocketClient.connect(
        coordinates["port"], f"/?sid={coordinates['sid']}&playToken={coordinates['token']}")
    pc = RTCPeerConnection()
    channel_ready = asyncio.Event()
    channel_box = {}

    @pc.on("track")
    def on_track(track):
        player.tasks.append(asyncio.ensure_future(consume(track, player)))

    @pc.on("datachannel")
    def on_datachannel(channel):
        channel_box["channel"] = channel

        @channel.on("message")
        def on_message(message):
            if isinstance(message, bytes) and ids_of(message) == (2, 0):
                player.stats_reports += 1

        channel_ready.set()

    try:
        player.offer = await ask_offer(link, step_limit_s)
        await pc.setRemoteDescription(RTCSessionDescription(player.offer, "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await link.send(framed(4, 1, field(5, 2) + field(6, pc.localDescription.sdp)))

        await asyncio.wait_for(channel_ready.wait(), step_limit_s)
        channel = channel_box["channel"]
        # The agent answers on the channel once it takes the channel
        # selection, which the first moments of a channel may lose.
        deadline = time.monotonic() + step_limit_s
        while player.stats_reports == 0 and time.monotonic() < deadline:
            if channel.readyState == "open":
                channel.send(framed(0, 6, field(1, 1)))
            await asyncio.sleep(0.5)
        channel.send(framed(2, 1))  # a key frame, which starts the picture
        channel.send(key_frame(KEY_A, DOWN))
        await asyncio.sleep(0.05)
        channel.send(key_frame(KEY_A, UP))
        player.key_sent = True
        held_from = time.monotonic()
        next_press = held_from
        while next_press < held_from + HOLD_S:
            await asyncio.sleep(max(0.0, next_press - time.monotonic()))
            channel.send(key_frame(KEY_Z, DOWN))
            player.held_presses += 1
            next_press = held_from + (HOLD_REPEAT_DELAY_S if player.held_presses == 1 else
                                      HOLD_REPEAT_DELAY_S + (player.held_presses - 1) * HOLD_REPEAT_EVERY_S)
        await asyncio.sleep(max(0.0, held_from + HOLD_S - time.monotonic()))
        channel.send(key_frame(KEY_Z, UP))

        deadline = time.monotonic() + step_limit_s
        while not player.pictures and time.monotonic() < deadline:
            await asyncio.sleep(0.2)
        # The rate once the stream has settled.
        await asyncio.sleep(2)
        await asyncio.sleep(measure_s)
        # The picture plays on through the player's own bad changes.
        player.changes_sent_at = time.monotonic()
        for frame in refused_changes(coordinates["sid"]):
            await link.send(frame)
        await asyncio.sleep(after_changes_s)
    finally:
        await pc.close()
        for task in player.tasks:
            task.cancel()
        link.close()
    return player


def h264_format(offer):
    """The offer's H.264 format parameters, as a dict."""
    payload = re.search(r"a=rtpmap:(\d+) H264/90000", offer)
    line = re.search(rf"a=fmtp:{payload.group(1)} ([^\r\n]*)", offer) if payload else None
    return dict(p.split("=", 1) for p in line.group(1).split(";") if "=" in p) if line else {}


def steps_of(stamps):
    return [(b - a) % (1 << 32) for a, b in zip(stamps, stamps[1:])]


def sound_packet_steps(packets):
    """(position, packets on, timestamp step) between each arrived sound packet
    and the one before it; a repeated or late packet is passed over."""
    steps = []
    for i, ((seq_a, ts_a), (seq_b, ts_b)) in enumerate(zip(packets, packets[1:])):
        ahead = (seq_b - seq_a) % (1 << 16)
        if 0 < ahead < (1 << 15):
            steps.append((i, ahead, (ts_b - ts_a) % (1 << 32)))
    return steps


def check_play(session, args, check):
    scale = args.time_scale
    player = asyncio.run(play(session.coordinates, STEP_LIMIT_S * scale, args.measure_s, AFTER_CHANGES_S * scale))

    measured_from = player.pictures[0][0] + 2 if player.pictures else 0
    measured = [p for p in player.pictures if measured_from <= p[0] <= measured_from + args.measure_s]
    fps = len(measured) / args.measure_s
    sizes = collections.Counter((w, h) for _, w, h in player.pictures)
    steps = collections.Counter(steps_of(player.sound_stamps))
    key_requests = session.rtc_log().count("peer asks for a key frame")
    print(f"FIGURE aiortc: {fps:.1f} decoded pictures a second over {args.measure_s:.0f} s "
          f"({len(player.pictures)} in all, sizes {dict(sizes)}), {len(player.sound_stamps)} sound frames, "
          f"RTP timestamp steps {dict(steps.most_common(8))}, {player.stats_reports} statistics reports, "
          f"{key_requests} key-frame requests of the peer")
    check(fps >= FPS_FLOOR / scale, f"{fps:.1f} decoded pictures a second, fewer than {FPS_FLOOR / scale}")
    # After the refused changes and the unchanged request, from a second on.
    after = [p for p in player.pictures if player.changes_sent_at and p[0] >= player.changes_sent_at + 1]
    after_fps = len(after) / (AFTER_CHANGES_S * scale - 1)
    log = "".join(path.read_text(errors="replace") for path in (session.run_dir / "logs").rglob("ZEBID*"))
    print(f"FIGURE aiortc after the refused changes: {after_fps:.1f} decoded pictures a second")
    check(after_fps >= FPS_FLOOR / scale, f"{after_fps:.1f} decoded pictures a second after the refused "
                                          f"changes, fewer than {FPS_FLOOR / scale}")
    check("encoder change refused, the stream is unchanged" in log, "no refused encoder change logged")
    check("keeps streaming, changed in place" in log, "the unchanged streaming request was not kept")
    check("remove video channel account:" not in log, "a streaming request removed the running channel")
    check(set(sizes) == {(WIDTH, HEIGHT)}, f"pictures of other sizes than {WIDTH}x{HEIGHT}: {dict(sizes)}")
    check(len(player.sound_stamps) >= 50 * args.measure_s / 2, "too few sound frames")
    # Each packet is stamped 960 samples after the one before it: only a gap
    # in capture, which the agent logs, may move the stamps.
    packet_steps = sound_packet_steps(player.sound_packets)
    lost = sum(ahead - 1 for _, ahead, _ in packet_steps)
    odd = [(i, ahead, step) for i, ahead, step in packet_steps if step != ahead * SAMPLES_PER_PACKET % (1 << 32)]
    gaps = session.rtc_log().count("sound resynchronised after a gap")
    print(f"FIGURE aiortc sound: {len(player.sound_packets)} packets arrived, {lost} lost on the way")
    check(len(player.sound_packets) >= 50 * args.measure_s / 2, "too few sound packets arrived")
    check(len(odd) <= gaps, f"sound packets stamped other than {SAMPLES_PER_PACKET} samples a packet apart "
                            f"(position, packets on, step): {odd[:20]}, with {gaps} gaps in capture logged")
    check(player.stats_reports >= 2, "fewer than 2 statistics reports on the data channel")
    # The offer names the profile and level the stream's parameter sets carry, and no trickle.
    offered = h264_format(player.offer)
    streamed = re.search(r"the stream's H.264 format: profile-level-id=([0-9a-f]{6})", session.rtc_log())
    print(f"offered H.264 format {offered}; the stream's parameter sets: "
          f"{streamed.group(1) if streamed else None}")
    check(streamed is not None and offered.get("profile-level-id") == streamed.group(1),
          "the offer names another profile-level-id than the stream's")
    check(offered.get("level-asymmetry-allowed") == "1" and offered.get("packetization-mode") == "1",
          f"the offer's H.264 format lacks level asymmetry or packetization mode 1: {offered}")
    check("trickle" not in player.offer, "the offer claims trickle ICE")
    deadline = time.monotonic() + 30 * scale
    while "char:a" not in session.typed() and time.monotonic() < deadline:
        time.sleep(0.2)
    check("char:a" in session.typed(), f"the typed key did not reach the game: {session.typed()!r}")
    # Each press of the held key is typed once in the game, and nothing
    # after its release.
    held_typed = lambda: session.typed().splitlines().count("char:z")  # noqa: E731
    deadline = time.monotonic() + 30 * scale
    while held_typed() < player.held_presses and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(0.5)
    print(f"FIGURE held key: {player.held_presses} presses sent over {HOLD_S:.0f} s, "
          f"{held_typed()} typed in the game")
    check(held_typed() == player.held_presses,
          f"the held key was typed {held_typed()} times for {player.held_presses} presses")


def main():
    return run_session_test(
        "zeb-aiortc-", check_play,
        add_arguments=lambda parser: parser.add_argument("--measure-s", type=float, default=MEASURE_S))


if __name__ == "__main__":
    sys.exit(main())
