#!/usr/bin/env python3
"""Stress run of the socket engine against hostile and clumsy clients, over loopback.

Starts build/bench/http_engine_bench (gzip registered; "/" answers 120 bytes, "/mid" 1 MB, "/big"
8 MB), then
runs each attack below for a bounded time with N attackers at once while a normal client keeps
sending small requests (a new connection every 5th one). For every attack it prints the normal
client's worst and median latency and its failures, and the server's peak resident memory above
the start, its threads and descriptors; at the end, the resident memory once the attacks are
over. Everything stops by itself: attacks last --seconds each, sockets have time-outs.

Usage: bench/http_stress.py [--build build] [--attackers 32] [--seconds 6] [--only NAME,...]
Goals: normal client's worst latency under 100 ms during every attack, peak memory under 200 MB
above the start with 32 attackers, back within 20 MB of the start once the attacks end.
"""
import argparse
import gzip
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def proc_figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def connect(port, timeout=10.0, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(s):
    """Reads one answer framed by Content-Length; returns (status line, body length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = 0
    for h in lines[1:]:
        if h.lower().startswith(b"content-length:"):
            length = int(h.split(b":", 1)[1])
    got = len(rest)
    while got < length:
        chunk = s.recv(min(1 << 20, length - got))
        if not chunk:
            raise ConnectionError("cut after %d of %d bytes" % (got, length))
        got += len(chunk)
    return lines[0].decode(), length


class NormalClient(multiprocessing.Process):
    """Small keep-alive GETs every 20 ms; a fresh connection every 5th request. A process of its
    own, so that the attackers' threads do not delay it in this interpreter."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.latencies, self.failures = port, multiprocessing.Event(), [], 0
        self.results, self.sink = multiprocessing.Pipe(duplex=False)

    def join(self, timeout=None):
        self.latencies, self.failures = self.results.recv()
        super().join(timeout)

    def run(self):
        self.serve()
        self.sink.send((self.latencies, self.failures))

    def serve(self):
        s, n = None, 0
        while not self.stop.is_set():
            try:
                start = time.monotonic()
                if s is None or n % 5 == 0:
                    if s:
                        s.close()
                    s = connect(self.port, timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: normal\r\n\r\n")
                status, _ = read_answer(s)
                if not status.endswith("200 OK"):
                    raise ConnectionError(status)
                self.latencies.append(time.monotonic() - start)
            except Exception:
                self.failures += 1
                s = None
            n += 1
            time.sleep(0.02)
        if s:
            s.close()


# ------------------------------------------------------------------------------------------------
# Attacks: each function runs one attacker until `stop` is set.

BIG_BODY = b"x" * (1 << 20)
BOMB = gzip.compress(b"\0" * (100 << 20), 9)  # 100 MB of zeros: past the 64 MB cap


def big_body(port, stop):
    """A 48 MB body sent as fast as the server takes it."""
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (48 << 20))
            for _ in range(48):
                if stop.is_set():
                    break
                s.sendall(BIG_BODY)
            if not stop.is_set():
                read_answer(s)
            s.close()
        except Exception:
            time.sleep(0.05)


def non_reader(port, stop):
    """Pipelines requests for 1 MB answers and never reads them."""
    try:
        s = connect(port, rcvbuf=4096)
        s.sendall(b"GET /mid HTTP/1.1\r\n\r\n" * 64)
        stop.wait()
        s.close()
    except Exception:
        pass


def slow_body(port, stop):
    """Announces 1 MB and trickles it one byte every 4 s (5 s stall limit never trips)."""
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n")
            while not stop.wait(4):
                s.sendall(b"x")
        except Exception:
            pass


def slow_headers(port, stop):
    """Slowloris: a header byte every second, and idle connections that send nothing."""
    conns = []
    try:
        while not stop.is_set():
            s = connect(port)
            s.sendall(b"GET / HTTP/1.1\r\n")
            conns.append(s)
            idle = connect(port)
            conns.append(idle)
            for c in conns[:]:
                try:
                    c.send(b"X")
                except Exception:
                    conns.remove(c)
            stop.wait(1)
    except Exception:
        pass
    for c in conns:
        c.close()


MALFORMED = [
    b"POST / HTTP/1.1\r\nContent-Length: -49\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
    b"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET /\0 HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nA: b\rC: d\r\n\r\n",
    b"GET / HTTP/1.1\r\nno colon\r\n\r\n",
    b"GET\r\n\r\n",
    b"GET / HTTP/1.1\r\nX: 1\r\n folded\r\n\r\n",
]


def malformed(port, stop):
    """Framing and syntax a proxy might read differently, on fresh connections."""
    i = 0
    while not stop.is_set():
        try:
            s = connect(port, timeout=3)
            s.sendall(MALFORMED[i % len(MALFORMED)])
            while s.recv(65536):
                pass
            s.close()
        except Exception:
            pass
        i += 1


def gzip_bomb(port, stop):
    """A 100 KB gzip body that inflates to 100 MB."""
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(b"POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                      % len(BOMB) + BOMB)
            read_answer(s)
            s.close()
        except Exception:
            time.sleep(0.05)


class Counter:
    def __init__(self):
        self.lock, self.cut, self.whole, self.reasons = threading.Lock(), 0, 0, {}


CUT = Counter()


def stray_close(port, stop):
    """HTTP/1.0 request for 8 MB with a stray CR LF after it, read slowly: the answer must be whole."""
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(b"GET /big HTTP/1.0\r\n\r\n\r\n")
            time.sleep(0.2)
            read_answer(s)
            with CUT.lock:
                CUT.whole += 1
            s.close()
        except Exception as e:
            with CUT.lock:
                CUT.cut += 1
                reason = type(e).__name__ + (": " + str(e).split(" after")[0] if str(e) else "")
                CUT.reasons[reason] = CUT.reasons.get(reason, 0) + 1


def expect_stall(port, stop):
    """Asks for 100 Continue on a 1 MB body and never sends it."""
    while not stop.is_set():
        try:
            s = connect(port)
            s.sendall(b"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n")
            s.recv(100)
            stop.wait(6)
            s.close()
        except Exception:
            pass


ATTACKS = [
    ("big-body", big_body),
    ("non-reader", non_reader),
    ("slow-body", slow_body),
    ("slow-headers", slow_headers),
    ("malformed", malformed),
    ("gzip-bomb", gzip_bomb),
    ("stray-close", stray_close),
    ("expect-stall", expect_stall),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--attackers", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--only", default="")
    parser.add_argument("--workers", type=int, default=32)
    args = parser.parse_args()
    engine = os.path.join(args.build, "bench", "http_engine_bench")
    proc = subprocess.Popen([engine, "127.0.0.1:0", str(args.workers), "gzip"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        warm = NormalClient(port)
        warm.start()
        time.sleep(1)
        warm.stop.set()
        warm.join()
        start_rss, start_threads, start_fds = proc_figures(proc.pid)
        print(f"engine pid {proc.pid} port {port}, {args.workers} workers; {args.attackers} attackers, "
              f"{args.seconds:g} s per attack; load average {os.getloadavg()[0]:.2f}")
        print(f"start: RSS {start_rss / 1e6:.1f} MB, {start_threads} threads, {start_fds} descriptors")
        print(f"{'attack':<13} {'worst ms':>8} {'median ms':>9} {'fails':>5} {'peak RSS+MB':>11} "
              f"{'threads':>7} {'fds max':>7}")
        only = set(filter(None, args.only.split(",")))
        worst_all, peak_all = 0.0, 0
        for name, attack in ATTACKS:
            if only and name not in only:
                continue
            stop = threading.Event()
            attackers = [threading.Thread(target=attack, args=(port, stop), daemon=True)
                         for _ in range(args.attackers)]
            for t in attackers:
                t.start()
            time.sleep(0.5)  # the attack is under way before the measure starts
            normal = NormalClient(port)
            normal.start()
            peak_rss, peak_threads, peak_fds = 0, 0, 0
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                rss, threads, fds = proc_figures(proc.pid)
                peak_rss, peak_threads, peak_fds = max(peak_rss, rss), max(peak_threads, threads), max(peak_fds, fds)
                time.sleep(0.05)
            normal.stop.set()
            normal.join()
            stop.set()
            for t in attackers:
                t.join(timeout=15)
            lat = normal.latencies or [float("nan")]
            worst = max(lat) * 1000
            worst_all, peak_all = max(worst_all, worst), max(peak_all, peak_rss - start_rss)
            extra = ""
            if name == "stray-close":
                extra = f"  (answers whole {CUT.whole}, failed {CUT.cut}: {CUT.reasons or 'none'})"
            print(f"{name:<13} {worst:8.1f} {statistics.median(lat) * 1000:9.1f} {normal.failures:5d} "
                  f"{(peak_rss - start_rss) / 1e6:11.1f} {peak_threads:7d} {peak_fds:7d}{extra}",
                  flush=True)
            time.sleep(1)
        time.sleep(3)  # drains, time-outs and keep-alive ends
        rss, threads, fds = proc_figures(proc.pid)
        print(f"end:   RSS {rss / 1e6:.1f} MB ({(rss - start_rss) / 1e6:+.1f} MB), {threads} threads, "
              f"{fds} descriptors")
        print(f"worst normal latency {worst_all:.1f} ms (goal < 100), peak RSS +{peak_all / 1e6:.1f} MB "
              f"(goal < 200), final {(rss - start_rss) / 1e6:+.1f} MB (goal within 20)")
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
