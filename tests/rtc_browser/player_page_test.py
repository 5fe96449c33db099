#!/usr/bin/env python3
"""The player page (tools/player_page.html) tells its player plainly why a
session cannot play. Headless Chromium runs the page in its checking mode
twice, each time with a script of the test's in front of the page's own:

  no-h264   the browser's RTCRtpReceiver.getCapabilities('video') lists no
            H.264: the page says so, shows it and asks for no session;
  refused   the browser answers the agent's real offer with the video
            refused (its video receiver takes VP8 only, which the offer does
            not name: m=video 0, as a browser without an H.264 decoder
            answers). The harness runs the session
            handler on the WebRTC engine behind the local websocket; the
            agent refuses the answer, logs why at error level and says so on
            the player's websocket, and the page shows it.

Exit status 77 (skipped) only when Chromium is not installed."""
import json
import sys
import time

from agent_browser_test import Harness
from browser_support import Checks, driver_arguments, find_chromium, page_url, read_page, run_chromium, \
    seconds_left, serve, SKIPPED

# Limits for a plain build; sanitized builds stretch them (--time-scale).
TEST_LIMIT_S = 90
STEP_LIMIT_S = 30

# Run before the page's own script.
WITHOUT_H264 = """<script>
{
  const real = RTCRtpReceiver.getCapabilities.bind(RTCRtpReceiver);
  RTCRtpReceiver.getCapabilities = kind => {
    const capabilities = real(kind);
    if (capabilities && kind === "video") {
      capabilities.codecs = capabilities.codecs.filter(c => c.mimeType.toLowerCase() !== "video/h264");
    }
    return capabilities;
  };
}
</script>"""
VIDEO_REFUSED = """<script>
{
  const real = RTCPeerConnection.prototype.createAnswer;
  RTCPeerConnection.prototype.createAnswer = function (...args) {
    const vp8 = RTCRtpReceiver.getCapabilities("video").codecs.filter(c => c.mimeType === "video/VP8");
    for (const transceiver of this.getTransceivers()) {
      if (transceiver.receiver.track.kind === "video") transceiver.setCodecPreferences(vp8);
    }
    return real.apply(this, args);
  };
}
</script>"""


def with_script(page, script):
    return page.replace("<head>", "<head>\n" + script, 1)


def main():
    args = driver_arguments(with_picture=False).parse_args()
    chromium = find_chromium("the player page's test")
    if chromium is None:
        return SKIPPED
    started = time.monotonic()
    step_limit = STEP_LIMIT_S * args.time_scale
    test_limit = TEST_LIMIT_S * args.time_scale
    page = read_page(args.page)
    check = Checks()
    harness = Harness([args.harness, args.engine], step_limit)
    try:
        ready = harness.wait_for("ready", step_limit)
        asked = []

        def session():
            asked.append(time.monotonic())
            return json.dumps({"port": ready["port"], "sid": 1, "token": ready["token"]}), "application/json"

        reports = {}
        for name, script in (("no-h264", WITHOUT_H264), ("refused", VIDEO_REFUSED)):
            server, queue = serve(with_script(page, script), {"/session": session})
            try:
                reports[name] = run_chromium(chromium, page_url(server, "check=1&limit=20"), queue,
                                             seconds_left(started, test_limit), step_limit) or {}
            finally:
                server.shutdown()
            print(f"{name}: page shows {reports[name].get('shown')!r}")
            if name == "no-h264":
                check(not asked, "the page without H.264 asked for a session")
        harness.finish()
        done = harness.wait_for("done", step_limit)
    finally:
        harness.finish()

    no_h264 = reports.get("no-h264", {})
    check("no H.264 video decoder" in no_h264.get("error", ""), f"no H.264 message: {no_h264}")
    check(no_h264.get("shown") == no_h264.get("error"), "the page does not show its H.264 message")
    refused = reports.get("refused", {})
    check("could not take this browser's answer: Failed to set answer (code 116022)" in refused.get("error", ""),
          f"no refusal message: {refused}")
    check(refused.get("shown") == refused.get("error"), "the page does not show the refusal")
    check(refused.get("framesDecoded", 0) == 0, "frames were decoded over a refused answer")
    lines = done.get("log_lines", [])
    check(any("answer refused: it rejects the video" in line for line in lines),
          f"the engine's reason is not in the log: {lines}")
    check(any("the player's answer is refused" in line for line in lines), f"no refusal in the log: {lines}")
    print(f"test time: {time.monotonic() - started:.1f} s")
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
