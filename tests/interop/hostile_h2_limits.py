"""HTTP/2 peers that stop half-way or stay idle, against a server whose time limits are LIMIT_MS (head, keep-alive
and body idle time alike). Each must be let go within the limit (plus a little slack), not before it: preface
only, half a header block (HEADERS without END_HEADERS, or a HEADERS frame cut short), idle after a request (GOAWAY
NO_ERROR), a body that stops (RST_STREAM CANCEL). A normal request is answered meanwhile. Cases run side by side.

Usage: hostile_h2_limits.py PORT LIMIT_MS [--tls]   Prints "ok   - ..." / "FAIL - ..." lines; exit 1 on a failure.
"""
import socket
import ssl
import sys
import threading
import time

import hpack
from h2_frames import take_frames
from hyperframe.frame import (DataFrame, GoAwayFrame, HeadersFrame, RstStreamFrame, SettingsFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NO_ERROR, CANCEL = 0, 8
SLACK_S = 2.0  # beyond the limit: what the server may take to act on it


class Peer:
    """One raw connection: bytes out, the server's frames in, with the time they came."""

    def __init__(self, port, tls):
        # The server's head time limit runs from the TCP accept, so the clock starts before the TLS handshake.
        self.start = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
            if sock.selected_alpn_protocol() != "h2":
                raise RuntimeError("ALPN did not give h2")
        self.sock = sock
        self.buf = bytearray()
        self.frames = []  # (seconds since start, frame)
        self.closed_at = None
        self.enc = hpack.Encoder()

    def send(self, data):
        self.sock.sendall(data)

    def headers(self, sid, fields, end_stream=True, end_headers=True):
        flags = (["END_STREAM"] if end_stream else []) + (["END_HEADERS"] if end_headers else [])
        return HeadersFrame(sid, data=self.enc.encode(fields), flags=flags).serialize()

    def read_until(self, cond, seconds):
        """Reads until cond(self) holds, the server closes, or the time is up; cond's value."""
        deadline = time.monotonic() + seconds
        while not cond(self) and self.closed_at is None:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(min(left, 0.2))
            try:
                got = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            except (ConnectionError, ssl.SSLError, OSError):
                got = b""
            if not got:
                self.closed_at = time.monotonic() - self.start
                break
            self.buf += got
            now = time.monotonic() - self.start
            self.frames += [(now, f) for f in take_frames(self.buf)]
        return cond(self)

    def first(self, kind, sid=None):
        for at, f in self.frames:
            if isinstance(f, kind) and (sid is None or f.stream_id == sid):
                return at, f
        return None

    def ended(self, sid):
        return any(isinstance(f, (HeadersFrame, DataFrame)) and f.stream_id == sid and "END_STREAM" in f.flags
                   for _, f in self.frames)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def request(path, method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "localhost"), (":path", path)] + list(extra)


def closed_after(p, since, limit):
    """The connection closed at least about `limit` after `since` and within the slack; (ok, what)."""
    p.read_until(lambda _: False, since + limit + SLACK_S - (time.monotonic() - p.start))
    if p.closed_at is None:
        return False, "still open %.1f s after it began waiting (limit %.1f s)" % (time.monotonic() - p.start - since,
                                                                                 limit)
    waited = p.closed_at - since
    if waited < limit * 0.8:
        return False, "closed after %.2f s, before the limit of %.1f s" % (waited, limit)
    return True, "closed after %.2f s" % waited


def goaway(p, code=None):
    g = p.first(GoAwayFrame)
    if g is None:
        return False, "no GOAWAY before the close"
    if code is not None and g[1].error_code != code:
        return False, "GOAWAY with error %d, not %d" % (g[1].error_code, code)
    return True, "GOAWAY %d" % g[1].error_code


def case_preface_only(port, tls, limit):
    p = Peer(port, tls)
    p.send(PREFACE)
    ok, what = closed_after(p, 0, limit)
    if ok:
        ok, g = goaway(p)
        what += ", " + g
    return ok, what


def case_header_block_open(port, tls, limit):
    p = Peer(port, tls)
    p.send(PREFACE + SettingsFrame(0).serialize())
    p.send(p.headers(1, request("/"), end_headers=False))  # CONTINUATION owed, never sent
    since = time.monotonic() - p.start
    ok, what = closed_after(p, since, limit)
    if ok:
        ok, g = goaway(p)
        what += ", " + g
    return ok, what


def case_headers_frame_cut(port, tls, limit):
    p = Peer(port, tls)
    p.send(PREFACE + SettingsFrame(0).serialize())
    frame = p.headers(1, request("/"))
    p.send(frame[:len(frame) - 4])  # the frame's last octets never come
    since = time.monotonic() - p.start
    ok, what = closed_after(p, since, limit)
    if ok:
        ok, g = goaway(p)
        what += ", " + g
    return ok, what


def case_idle_after_request(port, tls, limit):
    p = Peer(port, tls)
    p.send(PREFACE + SettingsFrame(0).serialize() + p.headers(1, request("/")))
    if not p.read_until(lambda q: q.ended(1), 5):
        return False, "the request was not answered"
    since = time.monotonic() - p.start
    ok, what = closed_after(p, since, limit)
    if ok:
        ok, g = goaway(p, NO_ERROR)
        what += ", " + g
    return ok, what


def case_body_stops(port, tls, limit):
    p = Peer(port, tls)
    p.send(PREFACE + SettingsFrame(0).serialize() +
           p.headers(1, request("/upload", "POST", [("content-length", "1000")]), end_stream=False) +
           DataFrame(1, data=b"x" * 100).serialize())
    since = time.monotonic() - p.start
    got = p.read_until(lambda q: q.first(RstStreamFrame, 1) is not None, limit + SLACK_S)
    if not got:
        state = "closed" if p.closed_at is not None else "still open"
        return False, "no RST_STREAM on the stalled stream within %.1f s (limit %.1f s; %s)" % (limit + SLACK_S, limit,
                                                                                           state)
    at, rst = p.first(RstStreamFrame, 1)
    if at - since < limit * 0.8:
        return False, "reset after %.2f s, before the limit" % (at - since)
    if rst.error_code != CANCEL:
        return False, "RST_STREAM with error %d, not CANCEL" % rst.error_code
    return True, "RST_STREAM CANCEL after %.2f s" % (at - since)


def case_normal_request(port, tls, _limit):
    p = Peer(port, tls)
    p.send(PREFACE + SettingsFrame(0).serialize() + p.headers(1, request("/")))
    ok = p.read_until(lambda q: q.ended(1), 5)
    body = b"".join(f.data for _, f in p.frames if isinstance(f, DataFrame) and f.stream_id == 1)
    return ok and body == b"Hello, World!", "answered %r" % body


CASES = [
    ("preface only: closed at the head time limit", case_preface_only),
    ("HEADERS without END_HEADERS: closed at the head time limit", case_header_block_open),
    ("a HEADERS frame cut short: closed at the head time limit", case_headers_frame_cut),
    ("idle after a request: GOAWAY NO_ERROR at the keep-alive limit", case_idle_after_request),
    ("a body that stops: its stream reset at the body idle limit", case_body_stops),
    ("a normal request meanwhile is answered", case_normal_request),
]


def main():
    port, limit = int(sys.argv[1]), int(sys.argv[2]) / 1000.0
    tls = "--tls" in sys.argv[3:]
    results = {}

    def run(name, fn):
        try:
            results[name] = fn(port, tls, limit)
        except Exception as e:  # a case that cannot run is a failed case
            results[name] = (False, "%s: %s" % (type(e).__name__, e))

    threads = [threading.Thread(target=run, args=c) for c in CASES]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    failed = 0
    for name, _ in CASES:
        ok, what = results.get(name, (False, "did not finish"))
        failed += not ok
        print("%s - %s (%s)" % ("ok  " if ok else "FAIL", name, what))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
