#!/usr/bin/env python3
"""Checks bench/delay_proxy against a local echo server: the delay is paid
once per round trip however many messages are in flight, bytes arrive whole
and in order, closes pass through, and the proxy refuses other targets and
ends by itself.

    python3 bench/delay_proxy_test.py build-bench/bench/delay_proxy

Timing bounds below are one-sided where the proxy guarantees them (a chunk
never leaves early) and loose where other load on the machine can stretch
them.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest

PROXY = None


class EchoServer:
    """Echoes every connection until it closes, then closes its side."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)

    def close(self):
        self.sock.close()


class Proxy:
    def __init__(self, target, delay_us, extra=(), stdin=subprocess.PIPE):
        self.p = subprocess.Popen([PROXY, "--to", str(target), "--delay-us", str(delay_us),
                                   "--max-seconds", "60", *extra],
                                  stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        m = re.fullmatch(r"listening 127\.0\.0\.1:(\d+)\n", line)
        assert m, "no listening line: %r" % line
        self.port = int(m.group(1))

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self):
        """Ends it as the scripts do (SIGTERM) and returns its counts."""
        self.p.terminate()
        _, err = self.p.communicate(timeout=10)
        m = re.search(r"delay_proxy: (connections .*)", err)
        assert m, "no counts line: %r" % err
        f = m.group(1).split()
        return {k: float(v) for k, v in zip(f[0::2], f[1::2])}


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        b = s.recv(n - len(buf))
        if not b:
            raise EOFError("closed after %d of %d bytes" % (len(buf), n))
        buf += b
    return bytes(buf)


class DelayProxyTest(unittest.TestCase):
    def setUp(self):
        self.echo = EchoServer()

    def tearDown(self):
        self.echo.close()

    def test_refuses_targets_off_the_loopback_interface(self):
        for target in ["10.0.0.5:3306", "192.168.1.1:3306", "0.0.0.0:3306", "localhost:3306",
                       "[::1]:3306", "127.0.0.1:0", "127.0.0.1:70000", "3306x", ""]:
            with self.subTest(target=target):
                r = subprocess.run([PROXY, "--to", target, "--delay-us", "0"], capture_output=True,
                                   text=True, timeout=10)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_delay_is_paid_once_per_round_trip_not_per_message(self):
        d = 20000  # µs each way: large against scheduling noise
        p = Proxy(self.echo.port, d)
        try:
            s = p.connect()
            t0 = time.monotonic()
            s.sendall(b"ping")
            self.assertEqual(recv_exact(s, 4), b"ping")
            one = time.monotonic() - t0
            self.assertGreaterEqual(one, 2 * d / 1e6)
            # 32 messages in flight, sent as separate writes: one round trip
            # for all, not 32 (which would be 1.28 s).
            msgs = [b"m%02d" % i for i in range(32)]
            t0 = time.monotonic()
            for m in msgs:
                s.send(m)
            got = recv_exact(s, sum(map(len, msgs)))
            many = time.monotonic() - t0
            self.assertEqual(got, b"".join(msgs))
            self.assertGreaterEqual(many, 2 * d / 1e6)
            self.assertLess(many, 4 * 2 * d / 1e6, "the proxy serialised the messages")
            s.close()
        finally:
            counts = p.stop()
        self.assertEqual(counts["connections"], 1)
        self.assertEqual(counts["bytes_up"], 4 + 3 * 32)
        self.assertEqual(counts["bytes_down"], 4 + 3 * 32)

    def test_round_trip_at_half_a_millisecond(self):
        # The benchmark's case: a ping-pong client must see 1 ms per round
        # trip, never less, and not much more.
        p = Proxy(self.echo.port, 500)
        try:
            s = p.connect()
            rtts, bursts = [], []
            for _ in range(200):
                t0 = time.monotonic()
                s.sendall(b"x")
                recv_exact(s, 1)
                rtts.append(time.monotonic() - t0)
            # A pipelining client: 32 requests written one by one, then the
            # 32 replies read; one round trip for the lot.
            for _ in range(50):
                t0 = time.monotonic()
                for i in range(32):
                    s.send(b"%02d" % i)
                recv_exact(s, 64)
                bursts.append(time.monotonic() - t0)
            s.close()
        finally:
            counts = p.stop()
        self.assertGreaterEqual(min(rtts), 0.001)
        self.assertGreaterEqual(min(bursts), 0.001)
        med, burst = statistics.median(rtts), statistics.median(bursts)
        print("\n  0.5 ms each way: median round trip %.3f ms, of 32 in flight %.3f ms; proxy: sent late p50 %d µs "
              "p99 %d µs, read after arrival p50 %d µs, CPU %.3f s"
              % (1e3 * med, 1e3 * burst, counts["late_p50_us"], counts["late_p99_us"], counts["read_wait_p50_us"],
                 counts["user_s"] + counts["sys_s"]), file=sys.stderr)
        self.assertLess(med, 0.002)
        self.assertLess(burst, 0.003)

    def test_bulk_data_arrives_whole_and_in_order_both_ways(self):
        # More than the proxy queues per direction, so it has to stop reading
        # and resume.
        data = os.urandom(24 * 1024 * 1024)
        p = Proxy(self.echo.port, 1000)
        try:
            s = p.connect()
            t = threading.Thread(target=s.sendall, args=(data,))
            t.start()
            got = recv_exact(s, len(data))
            t.join()
            self.assertEqual(got, data)
            # A close passes through: the echo server sees the end and
            # closes, and that end comes back.
            s.shutdown(socket.SHUT_WR)
            s.settimeout(10)
            self.assertEqual(s.recv(1), b"")
            s.close()
        finally:
            counts = p.stop()
        self.assertEqual(counts["bytes_up"], len(data))
        self.assertEqual(counts["bytes_down"], len(data))

    def test_refused_server_closes_the_client(self):
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
        free.close()  # nothing listens there now
        p = Proxy(port, 0)
        try:
            s = p.connect()
            s.settimeout(10)
            try:
                self.assertEqual(s.recv(1), b"")
            except ConnectionResetError:
                pass
            s.close()
        finally:
            p.stop()

    def test_ends_by_itself(self):
        cases = [
            ("lifetime", ["--max-seconds", "1"], None),
            ("stdin closed", [], "close-stdin"),
            ("parent gone", ["--parent", str(self._dead_pid())], None),
        ]
        for name, extra, action in cases:
            with self.subTest(name):
                args = [PROXY, "--to", str(self.echo.port), "--delay-us", "100"] + extra
                if "--max-seconds" not in extra:
                    args += ["--max-seconds", "30"]
                p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
                self.assertTrue(p.stdout.readline().startswith("listening "))
                t0 = time.monotonic()
                if action == "close-stdin":
                    p.stdin.close()
                p.wait(timeout=10)
                err = p.stderr.read()
                for f in (p.stdin, p.stdout, p.stderr):
                    f.close()
                self.assertEqual(p.returncode, 0)
                self.assertLess(time.monotonic() - t0, 5)
                self.assertIn("delay_proxy: connections 0 ", err)

    @staticmethod
    def _dead_pid():
        q = subprocess.Popen(["true"])
        q.wait()
        return q.pid


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: delay_proxy_test.py PATH_TO_DELAY_PROXY")
    PROXY = sys.argv.pop(1)
    unittest.main()
