#!/usr/bin/env python3
"""Checks bench/balancer against small fake servers that greet as a
database server does (with a session id of their own) and answer every
command but one: connections go to the servers in turn, a connection whose
server stays silent past the timeout is cut and one that answers is not,
and the hook runs at the armed sending of the watched statement only,
before it reaches the server and after, with the session it went to.

    python3 bench/balancer_test.py build-bench/bench/balancer
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BALANCER = None
HOLD = b'SELECT SLEEP(60)'  # the fake servers never answer it


def packet(seq, payload):
    return struct.pack('<I', len(payload))[:3] + bytes([seq]) + payload


def read_packet(sock):
    head = b''
    while len(head) < 4:
        got = sock.recv(4 - len(head))
        if not got:
            return None
        head += got
    n = int.from_bytes(head[:3], 'little')
    body = b''
    while len(body) < n:
        got = sock.recv(n - len(body))
        if not got:
            return None
        body += got
    return body


class FakeServer:
    """Greets with session ids base+1, base+2, ...; answers each packet with
    an OK packet, except HOLD; notes the queries it got, and their count
    in the file given."""

    def __init__(self, base, count_file=None):
        self.base, self.sessions, self.queries, self.count_file = base, 0, [], count_file
        self.sock = socket.socket()
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            c, _ = self.sock.accept()
            self.sessions += 1
            threading.Thread(target=self._serve, args=(c, self.base + self.sessions), daemon=True).start()

    def _serve(self, c, session):
        c.sendall(packet(0, b'\x0a5.5.5-fake\x00' + struct.pack('<I', session) + b'\x00' * 20))
        while (p := read_packet(c)) is not None:
            self.queries.append(p[1:])
            if self.count_file:
                with open(self.count_file, 'w') as f:
                    f.write(str(len(self.queries)))
            if p[1:] != HOLD:
                c.sendall(packet(1, b'\x00\x00\x00\x02\x00\x00\x00'))
        c.close()


class Balancer:
    def __init__(self, servers, *args):
        self.proc = subprocess.Popen([BALANCER, '--to', ','.join(str(s.port) for s in servers), *args],
                                     stdout=subprocess.PIPE, text=True)
        m = re.match(r'listening 127\.0\.0\.1:(\d+)$', self.proc.stdout.readline().strip())
        assert m, 'no listening line'
        self.port = int(m[1])

    def connect(self):
        c = socket.create_connection(('127.0.0.1', self.port))
        greeting = read_packet(c)
        session = struct.unpack('<I', greeting[greeting.index(b'\x00', 1) + 1:][:4])[0]
        return c, session

    def stop(self):
        self.proc.terminate()
        return self.proc.communicate(timeout=10)[0]


def query(c, text):
    c.sendall(packet(0, b'\x03' + text))
    return read_packet(c)


class BalancerTest(unittest.TestCase):
    def test_connections_go_round_the_servers(self):
        servers = [FakeServer(100), FakeServer(200), FakeServer(300)]
        b = Balancer(servers)
        connections = [b.connect() for _ in range(4)]
        log = b.stop()
        sessions = [session for c, session in connections]
        for c, _ in connections:
            c.close()
        self.assertEqual(sessions, [101, 201, 301, 102])
        for s, session in zip(servers + servers[:1], sessions):
            self.assertIn(f'to {s.port}: session {session}', log)

    def test_a_silent_server_is_cut_and_an_answering_one_is_not(self):
        b = Balancer([FakeServer(0)], '--timeout-server-ms', '500')
        busy, _ = b.connect()
        held, _ = b.connect()
        ended = []
        t0 = time.monotonic()
        held.sendall(packet(0, b'\x03' + HOLD))
        threading.Thread(target=lambda: ended.append((read_packet(held), time.monotonic())), daemon=True).start()
        for _ in range(10):  # a second of statements each answered at once
            self.assertIsNotNone(query(busy, b'SELECT 1'))
            time.sleep(0.1)
        self.assertIsNotNone(query(busy, b'SELECT 1'))
        log = b.stop()
        busy.close()
        held.close()
        self.assertEqual(len(ended), 1)
        self.assertIsNone(ended[0][0])
        cut_after = ended[0][1] - t0
        self.assertGreaterEqual(cut_after, 0.5)
        self.assertLess(cut_after, 1.0)
        self.assertEqual(len(re.findall(r'^cut connection 2 ', log, re.M)), 1, log)
        self.assertNotIn('cut connection 1 ', log)

    def test_the_hook_runs_around_the_armed_statement_only(self):
        with tempfile.TemporaryDirectory() as d:
            server = FakeServer(40, os.path.join(d, 'count'))
            notes = os.path.join(d, 'notes')
            hook = (f'echo "$BALANCER_PHASE $BALANCER_PORT $BALANCER_CONN_ID $BALANCER_SEEN '
                    f'$(cat {d}/count 2>/dev/null)" >>{notes}')
            b = Balancer([server], '--watch', 'COMMIT', '--arm', '2', '--hook', hook)
            c, session = b.connect()
            for text in (b'COMMIT', b'SELECT 1', b'COMMIT', b'COMMIT'):
                self.assertIsNotNone(query(c, text))
            log = b.stop()
            c.close()
            with open(notes) as f:
                lines = f.read().splitlines()
        # Before: the server has the two statements ahead of it, not it.
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], f'before {server.port} {session} 2 2')
        self.assertRegex(lines[1], f'^after {server.port} {session} 2 [23]$')
        self.assertIn(f'statement 2 on connection 1 (server {server.port}, session {session}): armed', log)
        self.assertEqual(server.queries, [b'COMMIT', b'SELECT 1', b'COMMIT', b'COMMIT'])


if __name__ == '__main__':
    BALANCER = sys.argv.pop(1) if len(sys.argv) > 1 else 'build-bench/bench/balancer'
    unittest.main()
