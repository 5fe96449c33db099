"""An X authority file of one fresh cookie, for a private Xvfb server
started with "-auth FILE": only processes that name the file in XAUTHORITY
reach the server. A display number is taken again as soon as its server
ends, so without it a process that still names the number (a game left
running elsewhere) would reach whichever server took it next."""
import os
import struct

FAMILY_WILD = 0xFFFF  # any address, and with no display number any display


def write_x_authority(path):
    """Writes the file (mode 0600) at `path`, replacing one that is there."""
    entry = struct.pack(">H", FAMILY_WILD)
    for field in (b"", b"", b"MIT-MAGIC-COOKIE-1", os.urandom(16)):
        entry += struct.pack(">H", len(field)) + field
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(entry)
    return str(path)
