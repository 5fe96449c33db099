"""A UDP relay on loopback between the browser and the engine that loses
single video packets, as a real network does now and then. Each side is
shown the relay in place of the other: the offer handed to the browser names
the relay's browser-side port as the engine's only candidate, the answer
handed to the engine names the relay's engine-side port as the browser's
only one, so no direct path is left for ICE to find. Of the engine's RTP
packets with the video payload type, every `every`-th one is dropped (never
a retransmission: those carry the RTX payload type). The packets' headers
are readable through SRTP: byte 1 holds the marker bit and the payload type,
and RTCP types (200-206) never look like a video one."""
import re
import select
import socket
import threading

IPV4 = re.compile(r"^\d+\.\d+\.\d+\.\d+$")
CANDIDATE = re.compile(r"^a=candidate:(\S+) (\d+) (UDP|TCP) (\d+) (\S+) (\d+) typ host(.*)$", re.IGNORECASE)


def _bound_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def _with_one_candidate(sdp, port):
    """The description with its first IPv4 UDP host candidate moved to
    127.0.0.1 `port` and every other candidate left out; gives it and the
    address that candidate had. (The engine's is on loopback; the browser
    names the machine's own addresses, which loopback reaches as well.)"""
    lines = []
    found_address = None
    for line in sdp.split("\r\n"):
        found = CANDIDATE.match(line)
        if not found:
            if not line.startswith("a=candidate:"):
                lines.append(line)
            continue
        if found_address is None and found.group(3).upper() == "UDP" and IPV4.match(found.group(5)):
            found_address = (found.group(5), int(found.group(6)))
            lines.append(f"a=candidate:{found.group(1)} {found.group(2)} {found.group(3)} {found.group(4)} "
                         f"127.0.0.1 {port} typ host{found.group(7)}")
    if found_address is None:
        raise AssertionError("the description has no IPv4 UDP candidate to relay")
    return "\r\n".join(lines), found_address


class LossyRelay:
    def __init__(self, every, video_payload=96):
        self.every = every
        self.video_payload = video_payload
        self.to_browser = _bound_socket()  # the engine as the browser sees it
        self.to_engine = _bound_socket()  # the browser as the engine sees it
        self.engine = None
        self.browser = None
        self.video_packets = 0
        self.dropped = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def route_offer(self, offer):
        """The engine's offer as the browser is to see it."""
        sdp, self.engine = _with_one_candidate(offer, self.to_browser.getsockname()[1])
        if not self.thread.is_alive():
            self.thread.start()
        return sdp

    def route_answer(self, answer):
        """The browser's answer as the engine is to see it."""
        sdp, address = _with_one_candidate(answer, self.to_engine.getsockname()[1])
        if self.browser is None:
            self.browser = address
        return sdp

    def _is_video_rtp(self, data):
        return len(data) >= 12 and 0x80 <= data[0] <= 0xBF and data[1] & 0x7F == self.video_payload

    def _run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.to_browser, self.to_engine], [], [], 0.2)
            for side in ready:
                try:
                    data, source = side.recvfrom(65536)
                except OSError:
                    return
                if side is self.to_browser:
                    self.browser = source
                    if self.engine is not None:
                        self.to_engine.sendto(data, self.engine)
                    continue
                if self.browser is None:
                    continue
                if self._is_video_rtp(data):
                    self.video_packets += 1
                    if self.video_packets % self.every == 0:
                        self.dropped += 1
                        continue
                self.to_browser.sendto(data, self.browser)

    def stop(self):
        self.stopping.set()
        if self.thread.is_alive():
            self.thread.join(timeout=2)
        self.to_browser.close()
        self.to_engine.close()
