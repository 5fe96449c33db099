#!/usr/bin/env python3
"""Checks every #include "..." line of the project's sources against the
floor table of docs/architecture.md: which folder may include which; and
that the agent's own code starts its threads through the one helper that
gives each an alternate signal stack (platform/agent_thread.h).

    check_includes.py <source root>

Prints one line per violation ("file:line: zone includes 'path' (zone)",
"file:line: starts a thread outside platform/agent_thread.h") and exits 1
when there is any, 0 otherwise. Includes that name no folder of ours
(third-party headers) are not checked; generated schema headers ("*.pb.h")
belong to protocol/.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
# Folders that hold no product code of ours, or whole other trees.
SKIPPED_DIRS = {".git", "build", "fixture"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# A thread made directly: a std::thread constructed (temporary or named),
# and the other ways to get one. A thread built in place (emplace_back, a
# member initialiser) escapes this pattern; review catches those.
THREAD_START = re.compile(r'std::thread\s*[({]|std::thread\s+\w+\s*[({]|\bstd::jthread\b'
                          r'|\bpthread_create\s*\(|\bboost::thread\b|\bstd::async\s*\(')
THREAD_HELPER = "platform/agent_thread.h"
# Programs and code that are not the agent start their threads as they like.
THREADS_UNCHECKED = {"tools", "tests", "bench"}

# Folder zones, the more specific prefix first.
ZONES = [
    "platform/media",
    "platform/input",
    "platform/x11",
    "platform",
    "common",
    "protocol",
    "main",
    "net",
    "audio",
    "GameProxy/FBCObjectEx",
    "GameProxy",
    "ClientBusinessHandler",
    "src",
    "app",
    "tools",
    "tests",
    "bench",
]
ANYTHING = "*"
LIBS = "libs/*"  # any of our run-time libraries' headers

BELOW_PROTOCOL = ["protocol", "common", "platform"]
MEDIA_SIDE = BELOW_PROTOCOL + ["platform/media", LIBS]

# zone -> zones it may include (besides itself).
ALLOWED = {
    "platform": [],
    "platform/x11": ["platform"],
    "platform/media": ["platform", "platform/x11"],
    "platform/input": ["platform", "platform/x11"],
    "common": ["platform"],
    "protocol": ["common", "platform"],
    "main": BELOW_PROTOCOL,
    # The network endpoints load our run-time libraries (message-SDK host).
    "net": ["main", LIBS] + BELOW_PROTOCOL,
    "audio": MEDIA_SIDE,
    "GameProxy/FBCObjectEx": MEDIA_SIDE,
    "GameProxy": ["GameProxy/FBCObjectEx", "audio", "platform/input"] + MEDIA_SIDE,
    "ClientBusinessHandler": ["net", "main", LIBS] + BELOW_PROTOCOL,
    "src": ["main", "net", "audio", "GameProxy/FBCObjectEx", "GameProxy",
            "ClientBusinessHandler", "platform/media", "platform/input", LIBS]
           + BELOW_PROTOCOL,
    # The program's top drives the core and everything below it.
    "app": [ANYTHING],
    "tools": [ANYTHING],
    # Nothing above includes tests/: the test doubles there are for tests
    # and benchmarks only.
    "tests": [ANYTHING],
    "bench": [ANYTHING],
}


def zone_of(path):
    """The zone of a path relative to the root, or None when it is not ours."""
    parts = path.split("/")
    if parts[0] == "libs" and len(parts) > 2:
        return "libs/" + parts[1]
    for zone in ZONES:
        if path.startswith(zone + "/"):
            return zone
    return None


def included_zone(root, including, target):
    """The zone that an include names: by its own path, as a generated schema
    header, or relative to the including file's folder."""
    normalized = os.path.normpath(target).replace(os.sep, "/")
    zone = zone_of(normalized)
    if zone is not None:
        return zone, normalized
    if target.endswith(".pb.h") and "/" not in target:
        return "protocol", "protocol/" + target
    beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
    beside = beside.replace(os.sep, "/")
    if not beside.startswith("..") and os.path.exists(os.path.join(root, beside)):
        return zone_of(beside), beside
    return None, normalized


def may_include(zone, target_zone):
    if target_zone is None or target_zone == zone:
        return True
    allowed = ALLOWED.get(zone, [])
    if ANYTHING in allowed:
        return True
    if zone.startswith("libs/"):
        return target_zone == "platform"
    if target_zone.startswith("libs/"):
        return LIBS in allowed
    return target_zone in allowed


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(folder, name)
                yield os.path.relpath(full, root).replace(os.sep, "/")


def violations(root):
    found = []
    for path in source_files(root):
        zone = zone_of(path)
        if zone is None:
            continue
        check_threads = zone not in THREADS_UNCHECKED and path != THREAD_HELPER
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, start=1):
                if check_threads and THREAD_START.search(line.split("//", 1)[0]):
                    found.append(f"{path}:{number}: starts a thread outside {THREAD_HELPER}")
                match = INCLUDE.match(line)
                if not match:
                    continue
                target_zone, shown = included_zone(root, path, match.group(1))
                if not may_include(zone, target_zone):
                    found.append(f"{path}:{number}: {zone} includes '{shown}' ({target_zone})")
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: check_includes.py <source root>", file=sys.stderr)
        return 2
    found = violations(argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} finding(s): includes against the folder table, threads past the helper", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
