"""Hostile posts to event streams against examples/chat_server --sse: clients posting publishes to several streams
at once (every post's handler broadcasts to all streams), posts whose bodies never come while plain requests go
on, and posts whose bodies come late and in pieces.

Against examples/echo_server --sse (case echo), every post's handler writes the text back to its stream.

Usage: hostile_sse_posts.py PORT CASE...   (cases: broadcast, stalled, split, echo)
Prints "ok   - ..." / "FAIL - ..." lines; exits 1 when one failed. Every wait is bounded.
"""
import json
import re
import socket
import sys
import threading
import time

port = int(sys.argv[1])
cases = sys.argv[2:]
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   - " if ok else "FAIL - ") + what + (f" -- {detail}" if detail and not ok else ""), flush=True)
    failures += 0 if ok else 1


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(s, timeout):
    """What the server sends until it closes, or until timeout seconds pass."""
    out, end = b"", time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return out
        s.settimeout(left)
        try:
            got = s.recv(65536)
        except socket.timeout:
            return out
        except OSError:
            return out
        if not got:
            return out
        out += got


class Stream:
    """An event stream whose bytes a thread keeps reading, as a browser does."""

    def __init__(self):
        self.sock = connect()
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
        self.data, self.lock, self.stop = b"", threading.Lock(), False
        self.guid = None
        end = time.monotonic() + 5
        while self.guid is None and time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                got = self.sock.recv(65536)
            except socket.timeout:
                break
            if not got:
                break
            self.data += got
            m = re.search(rb"\r\ndata: ([0-9A-F]{32})\r\n", self.data)
            if m:
                self.guid = m.group(1).decode()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.sock.settimeout(0.1)
        while not self.stop:
            try:
                got = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not got:
                return
            with self.lock:
                self.data += got

    def count(self, what):
        with self.lock:
            return self.data.count(what)

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.sock.close()


def post(guid, body, pieces=None, gap=0.0, timeout=5):
    """A post to the stream's /kfx/xhr/ path; its status line (b"" when none came within timeout)."""
    body = body.encode()
    head = f"POST /kfx/xhr/{guid} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode()
    s = connect()
    try:
        if pieces is None:
            s.sendall(head + body)
        else:
            s.sendall(head)
            for piece in pieces:
                time.sleep(gap)
                s.sendall(piece.encode())
        answer = read_all(s, timeout)
    except OSError:
        answer = b""  # dropped by the server before the body was all sent
    finally:
        s.close()
    return answer.split(b"\r\n", 1)[0]


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def case_broadcast():
    streams_n, posters_n, posts_n = 4, 2, 25
    streams = [Stream() for _ in range(streams_n)]
    check("broadcast: every stream opened with its id", all(s.guid for s in streams))
    if not all(s.guid for s in streams):
        return
    bad, lock = [], threading.Lock()

    def poster(si, pi):
        for i in range(posts_n):
            text = f"s{si}p{pi}n{i}"
            status = post(streams[si].guid, json.dumps({"op": "publish", "text": text}), timeout=3)
            if status != b"HTTP/1.1 200 OK":
                with lock:
                    bad.append(f"{text}: {status!r}")
                return  # a stuck server: the rest would only wait out their time limits

    t0 = time.monotonic()
    threads = [threading.Thread(target=poster, args=(si, pi)) for si in range(streams_n) for pi in range(posters_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    total = streams_n * posters_n * posts_n
    check(f"broadcast: {total} concurrent posts to {streams_n} streams all answered 200", not bad,
          f"{len(bad)} not answered, first {bad[:1]}")
    ok = wait_for(lambda: all(s.count(b'"op":"message"') >= total for s in streams), 5)
    check(f"broadcast: every stream received all {total} broadcasts ({time.monotonic() - t0:.2f} s)", ok,
          str([s.count(b'"op":"message"') for s in streams]))
    ok = wait_for(lambda: all(s.count(b'"op":"published"') >= posters_n * posts_n for s in streams), 2)
    check("broadcast: every stream received the answers to its own posts", ok,
          str([s.count(b'"op":"published"') for s in streams]))
    for s in streams:
        s.close()


def plain_get():
    s = connect()
    t0 = time.monotonic()
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = read_all(s, 5)
    finally:
        s.close()
    return time.monotonic() - t0, answer.split(b"\r\n", 1)[0]


def case_stalled():
    stream = Stream()
    check("stalled: the stream opened with its id", stream.guid is not None)
    if not stream.guid:
        return
    stalled = []
    for _ in range(40):
        s = connect()
        s.sendall(f"POST /kfx/xhr/{stream.guid} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
                  '{"op":"whoami"'.encode())  # and the rest never comes
        stalled.append(s)
    time.sleep(0.2)
    latencies, statuses = [], set()
    for _ in range(20):
        took, status = plain_get()
        latencies.append(took)
        statuses.add(status)
        time.sleep(0.02)
    check("stalled: plain GETs answered 200 while 40 post bodies stall", statuses == {b"HTTP/1.1 200 OK"},
          str(statuses))
    worst = max(latencies)
    check(f"stalled: GET latency stays low (worst {worst * 1000:.0f} ms)", worst < 0.5,
          f"median {sorted(latencies)[len(latencies) // 2] * 1000:.0f} ms")
    status = post(stream.guid, '{"op":"whoami"}', timeout=3)
    check("stalled: a whole post is still served meanwhile", status == b"HTTP/1.1 200 OK", repr(status))
    for s in stalled:
        s.close()
    stream.close()


def case_split():
    stream = Stream()
    check("split: the stream opened with its id", stream.guid is not None)
    if not stream.guid:
        return
    for n, (pieces, gap) in enumerate([(['{"op":"whoami"}'], 0.3), (['{"op":', '"who', 'ami"}'], 0.2)]):
        before = stream.count(b'"op":"whoami"')
        status = post(stream.guid, "".join(pieces), pieces=pieces, gap=gap)
        check(f"split: post {n + 1} with its body after its head, in {len(pieces)} piece(s), answered 200",
              status == b"HTTP/1.1 200 OK", repr(status))
        ok = wait_for(lambda: stream.count(b'"op":"whoami"') > before, 2)
        check(f"split: post {n + 1}'s body arrived whole (the stream got its answer)", ok,
              "errors: %d" % stream.count(b'"op":"error"'))
    stream.close()


def case_echo():
    streams_n, posters_n, posts_n = 3, 2, 15
    streams = [Stream() for _ in range(streams_n)]
    check("echo: every stream opened with its id", all(s.guid for s in streams))
    if not all(s.guid for s in streams):
        return
    bad, lock = [], threading.Lock()

    def poster(si, pi):
        for i in range(posts_n):
            status = post(streams[si].guid, f"s{si}p{pi}n{i}", timeout=3)
            if status != b"HTTP/1.1 200 OK":
                with lock:
                    bad.append(f"s{si}p{pi}n{i}: {status!r}")
                return

    threads = [threading.Thread(target=poster, args=(si, pi)) for si in range(streams_n) for pi in range(posters_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    total = streams_n * posters_n * posts_n
    check(f"echo: {total} concurrent posts to {streams_n} streams all answered 200", not bad,
          f"{len(bad)} not answered, first {bad[:1]}")
    each = posters_n * posts_n
    ok = wait_for(lambda: all(s.count(b"\r\ndata: s") >= each for s in streams), 5)
    check(f"echo: every stream got its {each} texts back", ok, str([s.count(b"\r\ndata: s") for s in streams]))
    in_order = True
    for si, s in enumerate(streams):
        with s.lock:
            got = re.findall(rb"\r\ndata: s(\d+)p(\d+)n(\d+)\r\n", s.data)
        for pi in range(posters_n):
            seq = [int(n) for (a, b, n) in got if int(a) == si and int(b) == pi]
            in_order &= seq == list(range(posts_n))
    check("echo: each poster's texts came back in the order it posted them", in_order)
    for s in streams:
        s.close()


for case in cases:
    {"broadcast": case_broadcast, "stalled": case_stalled, "split": case_split, "echo": case_echo}[case]()
sys.exit(1 if failures else 0)
