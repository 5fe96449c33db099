#!/usr/bin/env python3
"""The sound as headless Chromium plays it over loopback, the agent beside a
plain GStreamer Opus sender (pulsesrc ! opusenc ! rtpopuspay ! webrtcbin:
bench/gst_webrtc_sender --sound-device), measured the same way in one run.
One local session (tools/local_session.py: private X and sound servers, the
local indexer, the agent, the test game with its 440 Hz tone into the audio
cable's first line); Chromium plays the agent's stream, lets the sound settle
and reads the inbound audio statistics over --measure-s seconds; then the
plain sender sends the same display and the same line's sound, measured
alike. Prints one FIGURE line per sender: concealed samples as a share of
those received, discarded packets as a share of those received, the
jitter-buffer delay, and the samples the receiver stretched or cut.

  sound_figures.py --build DIR [--measure-s N] [--engine PATH]

--engine runs the agent with another build of the WebRTC engine (the
engine before a change, to compare with)."""
import argparse
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "rtc_browser"))
from browser_support import find_chromium, page_url, run_chromium, SKIPPED  # noqa: E402
from local_session_run import LocalSession  # noqa: E402
from plain_sender import PlainSender, serve_bench_page  # noqa: E402

STEP_LIMIT_S = 60
START_LIMIT_S = 150
WARM_S = 3
SOUND_SOURCE = "line1.monitor"  # the cable line the test game plays into


def shadow_build(build, engine, folder):
    """A build folder whose agent takes `engine` as its WebRTC engine: copies
    (the agent finds its companions beside its own real path), the rest as
    in `build`."""
    shadow = Path(folder) / "build"
    (shadow / "app").mkdir(parents=True)
    for item in (Path(build) / "app").iterdir():
        if item.is_file():
            shutil.copy2(Path(engine) if item.name == "jqrtc.so" else item, shadow / "app" / item.name)
    (shadow / "tools").mkdir()
    shutil.copy2(Path(build) / "tools" / "ZebTestGame", shadow / "tools" / "ZebTestGame")
    return shadow


def figure(name, report):
    if not report or report.get("error"):
        return f"FAILED {name}: {(report or {}).get('error', 'no report')}"
    received = max(report["totalSamplesReceived"], 1)
    packets = max(report["packetsReceived"], 1)
    delay = report["jitterBufferDelay"] / max(report["jitterBufferEmittedCount"], 1) * 1000
    video_delay = report["video_jitterBufferDelay"] / max(report["video_jitterBufferEmittedCount"], 1) * 1000
    return (f"FIGURE {name}: concealed {100 * report['concealedSamples'] / received:.2f} % of samples, "
            f"discarded {100 * report['packetsDiscarded'] / packets:.2f} % of {report['packetsReceived']} packets "
            f"({report['packetsLost']} lost) over {report['seconds']:.0f} s; {report['concealmentEvents']} "
            f"concealment events; jitter-buffer delay {delay:.0f} ms; "
            f"stretched {report['insertedSamplesForDeceleration']}, cut {report['removedSamplesForAcceleration']} "
            f"samples; the picture: {report['video_framesDecoded']} "
            f"decoded, jitter {report['videoJitterMs']} ms, jitter-buffer delay {video_delay:.0f} ms, "
            f"{report['video_freezeCount']} freezes")


def measure(chromium, server, reports, query, measure_s):
    url = page_url(server, query + f"&warm_ms={WARM_S * 1000}&measure_ms={int(measure_s * 1000)}")
    return run_chromium(chromium, url, reports, lambda: measure_s + WARM_S + STEP_LIMIT_S, STEP_LIMIT_S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--measure-s", type=float, default=20)
    parser.add_argument("--engine", help="another build of the WebRTC engine for the agent")
    args = parser.parse_args()
    chromium = find_chromium("the sound benchmark")
    if chromium is None:
        return SKIPPED
    build = str(Path(args.build).resolve())
    with tempfile.TemporaryDirectory(prefix="zeb-sound-", ignore_cleanup_errors=True) as folder:
        session_build = shadow_build(build, args.engine, folder) if args.engine else build
        session = None
        sender = None
        plain_routes = {}
        server, reports = serve_bench_page("sound_page.html", {
            "/offer": lambda body: plain_routes["/offer"](body), "/answer": lambda body: plain_routes["/answer"](body)})
        try:
            session = LocalSession(session_build, Path(folder) / "run", START_LIMIT_S)
            c = session.coordinates
            agent = measure(chromium, server, reports, f"port={c['port']}&token={c['token']}&sid={c['sid']}",
                            args.measure_s)
            print(figure("agent" + (f" (engine {args.engine})" if args.engine else ""), agent))
            print("  agent's log:", session.rtc_log().count("sound resynchronised"), "resynchronisations")

            os.environ["PULSE_SERVER"] = session.pulse_server
            sender = PlainSender(build, session.display, 6000, 0, 60, args.measure_s + 4 * STEP_LIMIT_S,
                                 STEP_LIMIT_S, sound_device=SOUND_SOURCE)
            sender.wait_offer()
            plain_routes.update(sender.routes())
            plain = measure(chromium, server, reports, "sender=plain", args.measure_s)
            print(figure("plain GStreamer sender", plain))
            print("raw:", json.dumps({"agent": agent, "plain": plain}))
        except (RuntimeError, AssertionError, OSError) as error:
            print(f"FAILED: {error}")
        finally:
            if sender is not None:
                sender.finish()
            if session is not None:
                session.end(STEP_LIMIT_S)
            server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
