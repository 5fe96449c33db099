#!/usr/bin/env python3
"""Valid streaming requests that restart or reconfigure the running video
channel leave the picture playing, without the player asking for a key
frame: a whole local session of the real agent (tools/local_session.py)
plays to Debian's aiortc, whose picture-loss requests are held back (the
count is printed) and which never sends the key-frame message, so only the
agent's own start of a peer asks for one. On the player's websocket it sends
one after the other a streaming request naming only a GOP of 1 (an all-intra
stream), a small GOP with a smaller picture, a large GOP at half the frame
rate, no periodic key frames with another bit rate, and the first settings
again; between 3 and 9 s after each the decoded pictures must come at a good
part of the stream's rate (each figure is printed). The agent must log no
key-frame request of the player or of its peer.

Exit status 77 (skipped) only when aiortc is not installed."""
import asyncio
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
from aiortc_player_test import APP_ID, WebSocketClient, ask_offer, framed  # noqa: E402
from aiortc_session import run_session_test  # noqa: E402
from local_indexer import field  # noqa: E402

# Limits a loaded two-core machine keeps; sanitized builds stretch them.
STEP_LIMIT_S = 60
# The window after each request in which the rate is counted.
MEASURE_FROM_S = 3
MEASURE_TO_S = 9
# A playing stream gives about its own rate even on a loaded two-core machine
# (the test game's picture is cheap to encode); a frozen one gives 0 or 1.
# The floor is this part of the stream's rate, divided by a sanitized
# build's time scale.
RATE_PART = 0.25

# (what the request changes, its media_settings fields, the stream's rate after it)
# MediaSettings: image_width 1, image_height 2, video_bit_rate 4,
# video_max_bit_rate 5, video_fps 6, video_gop 14.
REQUESTS = [
    ("a GOP of 1", {14: 1}, 60),
    ("a GOP of 30 at 960x540", {14: 30, 1: 960, 2: 540}, 60),
    ("a GOP of 3000 at 30 fps", {14: 3000, 6: 30}, 30),
    ("no periodic key frames at 4000 kbit/s", {14: 0, 4: 4000, 5: 8000}, 30),
    ("the first settings again", {14: 0, 1: 1280, 2: 720, 6: 60, 4: 6000, 5: 9000}, 60),
]


def streaming_request(sid, settings):
    """GSMStartStreaming: cid 1, game_id 2, media_settings 3."""
    body = b"".join(field(number, value) for number, value in settings.items())
    return framed(10, 7, field(1, sid) + field(2, APP_ID) + field(3, body))


class Player:
    def __init__(self):
        self.pictures = []  # monotonic times of the decoded pictures
        self.sizes = set()
        self.held_back_plis = 0
        self.sent = []  # (monotonic time, what, rate) of each request


def hold_back_picture_loss_requests(player):
    """aiortc asks for a key frame when its jitter buffer loses packets; this
    player never does: it counts them instead."""
    from aiortc.rtcrtpreceiver import RTCRtpReceiver

    async def held_back(receiver, media_ssrc):
        player.held_back_plis += 1

    RTCRtpReceiver._send_rtcp_pli = held_back


async def consume(track, player):
    try:
        while True:
            frame = await track.recv()
            if track.kind == "video":
                player.pictures.append(time.monotonic())
                player.sizes.add((frame.width, frame.height))
    except Exception:  # noqa: BLE001 - the track ended with the connection
        return


async def play(coordinates, step_limit_s):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    player = Player()
    hold_back_picture_loss_requests(player)
    link = await WebSocketClient.connect(
        coordinates["port"], f"/?sid={coordinates['sid']}&playToken={coordinates['token']}")
    pc = RTCPeerConnection()
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(consume(track, player)))

    try:
        offer = await ask_offer(link, step_limit_s)
        await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await link.send(framed(4, 1, field(5, 2) + field(6, pc.localDescription.sdp)))
        deadline = time.monotonic() + step_limit_s
        while not player.pictures and time.monotonic() < deadline:
            await asyncio.sleep(0.2)
        if not player.pictures:
            raise RuntimeError("no picture before the first streaming request")
        await asyncio.sleep(2)
        for what, settings, rate in REQUESTS:
            player.sent.append((time.monotonic(), what, rate))
            await link.send(streaming_request(coordinates["sid"], settings))
            await asyncio.sleep(MEASURE_TO_S + 0.5)
    finally:
        await pc.close()
        for task in tasks:
            task.cancel()
        link.close()
    return player


def check_restarts(session, args, check):
    scale = args.time_scale
    player = asyncio.run(play(session.coordinates, STEP_LIMIT_S * scale))
    span = MEASURE_TO_S - MEASURE_FROM_S
    for sent_at, what, rate in player.sent:
        counted = [t for t in player.pictures if sent_at + MEASURE_FROM_S <= t <= sent_at + MEASURE_TO_S]
        fps = len(counted) / span
        print(f"FIGURE after a streaming request with {what}: {fps:.1f} decoded pictures a second "
              f"{MEASURE_FROM_S}-{MEASURE_TO_S} s after it (the stream's rate {rate})")
        floor = RATE_PART * rate / scale
        check(fps >= floor, f"{fps:.1f} decoded pictures a second after the request with {what}, "
                            f"fewer than {floor:.1f}")
    log = "".join(path.read_text(errors="replace") for path in (session.run_dir / "logs").rglob("ZEBID*"))
    peer_requests = session.rtc_log().count("peer asks for a key frame")
    print(f"FIGURE player: {len(player.pictures)} pictures, sizes {sorted(player.sizes)}, "
          f"{player.held_back_plis} picture-loss requests held back; the agent logged {peer_requests} "
          f"key-frame requests of the peer")
    check("[cc] require idr frame" not in log, "the player's key-frame message reached the agent")
    check(peer_requests == 0, f"the peer asked for {peer_requests} key frames")
    check((960, 540) in player.sizes, f"no 960x540 picture decoded: {sorted(player.sizes)}")


def main():
    return run_session_test("zeb-restart-", check_restarts)


if __name__ == "__main__":
    sys.exit(main())
