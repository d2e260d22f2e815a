#!/usr/bin/env python3
"""Sends one command to a running tds_peer.py and prints its answer.

  peerctl.py SOCKET COMMAND [ARG...]      e.g.  peerctl.py run/peer/control sql DELETE FROM lotes

The words after SOCKET are joined by spaces into one command line. Exit status: 0 when the
answer is "ok" (or "ok ..."), 1 for an "error: ..." answer, 2 when the peer cannot be reached.
"""

import socket
import sys


def send(path, command, timeout=30.0):
    """Sends one command line and returns the answer line, without its newline."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(command.replace("\n", " ").encode("utf-8") + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            data = s.recv(65536)
            if not data:
                break
            buf += data
    return buf.decode("utf-8", errors="replace").rstrip("\n")


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        answer = send(argv[1], " ".join(argv[2:]))
    except OSError as e:
        print("peerctl: cannot reach %s: %s" % (argv[1], e), file=sys.stderr)
        return 2
    print(answer)
    return 0 if answer == "ok" or answer.startswith("ok ") else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
