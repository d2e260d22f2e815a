#!/usr/bin/env python3
"""A TCP relay that holds every byte for a fixed time in each direction: a link with a round
trip of twice the delay, in front of a server on this machine.

  delay_proxy.py --delay-ms 0.5 LISTEN_PORT TARGET_HOST:TARGET_PORT [LISTEN:TARGET ...]

Each pair listens on 127.0.0.1:LISTEN_PORT (0: any free port) and relays every connection to
its target. What one side sends is read as it arrives and written to the other side DELAY
after it was read, in order, so the link's round trip grows by 2 x DELAY and its throughput is
not bound by the delay (a reply can be in flight while the next request is read). Both sockets
have TCP_NODELAY, so the relay adds no Nagle wait of its own. Two threads a direction: one
reads and stamps, one sleeps until each chunk is due and writes it (time.sleep, whose wake-up
is within some tens of microseconds here; a selector's timeout would round to milliseconds).

Once listening, prints one line per pair, `LISTEN_PORT TARGET_HOST:TARGET_PORT`, then
`ready`, and relays until it gets SIGTERM or SIGINT. With --stats FILE it writes, when it
stops, the connections it relayed and the chunks and bytes of each direction (a chunk is one
read: an upper bound of the round trips, which the servers count themselves).

  delay_proxy.py --measure 0,0.5,2.5

measures the relay itself: a one-byte ping-pong through it to an echo server of its own, 1,000
times at each one-way delay, and prints the median and 90th percentile round trip.
"""

import argparse
import json
import queue
import signal
import socket
import sys
import threading
import time


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.chunks = {"up": 0, "down": 0}
        self.bytes = {"up": 0, "down": 0}

    def add(self, direction, n):
        with self.lock:
            self.chunks[direction] += 1
            self.bytes[direction] += n


def pipe(src, dst, delay, stats, direction):
    """Relays src to dst, each chunk written `delay` seconds after it was read."""
    due = queue.SimpleQueue()

    def writer():
        try:
            while True:
                when, data = due.get()
                if data is None:
                    break
                wait = when - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            # The other side sees the end of the stream once everything before it arrived.
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    w = threading.Thread(target=writer, daemon=True)
    w.start()
    try:
        while True:
            data = src.recv(1 << 16)
            if not data:
                break
            due.put((time.monotonic() + delay, data))
            stats.add(direction, len(data))
    except OSError:
        pass
    finally:
        due.put((0.0, None))
    w.join()


def serve(listener, target, delay, stats):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        try:
            server = socket.create_connection(target)
        except OSError:
            client.close()
            continue
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with stats.lock:
            stats.connections += 1

        def relay(c=client, s=server):
            up = threading.Thread(target=pipe, args=(c, s, delay, stats, "up"), daemon=True)
            up.start()
            pipe(s, c, delay, stats, "down")
            up.join()
            c.close()
            s.close()

        threading.Thread(target=relay, daemon=True).start()


def measure(delays_ms):
    """The round trip through the relay at each one-way delay, against an echo server."""
    echo = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    echo.bind(("127.0.0.1", 0))
    echo.listen(8)

    def answer():
        while True:
            c, _ = echo.accept()
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                data = c.recv(64)
                if not data:
                    break
                c.sendall(data)
            c.close()

    threading.Thread(target=answer, daemon=True).start()
    for d in delays_ms:
        relay = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        relay.bind(("127.0.0.1", 0))
        relay.listen(8)
        threading.Thread(target=serve, args=(relay, echo.getsockname(), d / 1000.0, Stats()),
                         daemon=True).start()
        s = socket.create_connection(relay.getsockname())
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for _ in range(1000):
            t0 = time.perf_counter()
            s.sendall(b"x")
            s.recv(64)
            times.append(time.perf_counter() - t0)
        s.close()
        relay.close()
        times.sort()
        print("one-way %g ms: round trip median %.3f ms, p90 %.3f ms" % (
            d, 1e3 * times[len(times) // 2], 1e3 * times[len(times) * 9 // 10]), flush=True)
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--measure":
        return measure([float(x) for x in sys.argv[2].split(",")])
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--delay-ms", type=float, required=True, help="one-way delay, milliseconds")
    ap.add_argument("--stats", help="file the relay's counts are written to when it stops")
    ap.add_argument("pairs", nargs="+", metavar="LISTEN_PORT TARGET_HOST:TARGET_PORT")
    a = ap.parse_args()
    if len(a.pairs) % 2:
        ap.error("the pairs come as LISTEN_PORT TARGET_HOST:TARGET_PORT")
    delay = a.delay_ms / 1000.0
    stats = {}
    for k in range(0, len(a.pairs), 2):
        host, _, port = a.pairs[k + 1].rpartition(":")
        target = (host, int(port))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", int(a.pairs[k])))
        listener.listen(64)
        name = "%s:%d" % target
        stats[name] = Stats()
        threading.Thread(target=serve, args=(listener, target, delay, stats[name]),
                         daemon=True).start()
        print("%d %s" % (listener.getsockname()[1], name), flush=True)
    print("ready", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    while not stop.wait(3600):
        pass
    if a.stats:
        with open(a.stats, "w") as f:
            json.dump({k: {"connections": s.connections, "chunks": s.chunks, "bytes": s.bytes}
                       for k, s in stats.items()}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
