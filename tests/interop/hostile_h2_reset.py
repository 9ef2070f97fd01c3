#!/usr/bin/python3
"""Hostile HTTP/2 clients in raw frames (hyperframe, hpack) against a server on 127.0.0.1.

  hostile_h2_reset.py PORT PID reset PAIRS [count]
      Rapid reset: HEADERS (a complete GET) then RST_STREAM CANCEL, PAIRS times on one connection, sent in
      batches. The server must answer GOAWAY ENHANCE_YOUR_CALM and close the connection, having taken no more
      streams than it should; with "count" (the program was started with --count) its handler must have run for
      few of them and must not go on running once the connection is over.
  hostile_h2_reset.py PORT PID bodies STREAMS MIB LIMIT_MIB
      STREAMS POST streams on one connection, each sending MIB MiB as the windows allow and never ending. The
      server's resident memory (VmRSS of PID) must not grow by more than LIMIT_MIB while they are held.

Prints "ok - ..." or "FAIL - ..." lines; exits non-zero on a failure.
"""
import socket
import sys
import time

import hpack
from h2_frames import take_frames
from hyperframe.frame import (DataFrame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ENHANCE_YOUR_CALM = 11
failed = 0


def check(ok, what):
    global failed
    print(("ok   - " if ok else "FAIL - ") + what, flush=True)
    if not ok:
        failed += 1


class Reader:
    """Frames from a socket, without blocking longer than asked."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.closed = False

    def poll(self, timeout):
        """Frames that arrive within `timeout` seconds (at least one read is tried)."""
        frames = []
        deadline = time.monotonic() + timeout
        while not self.closed:
            self.sock.settimeout(max(0.0, deadline - time.monotonic()) or 0.0001)
            try:
                chunk = self.sock.recv(1 << 16)
            except (socket.timeout, BlockingIOError):
                break
            except (ConnectionResetError, BrokenPipeError):
                self.closed = True
                break
            if not chunk:
                self.closed = True
                break
            self.buf += chunk
            frames += take_frames(self.buf)
            if time.monotonic() >= deadline:
                break
        return frames


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(PREFACE + SettingsFrame(0).serialize())
    return sock


def http11_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n\r\n", 1)[1].decode() if b"\r\n\r\n" in data else ""


def vmrss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rapid_reset(port, pid, pairs, count):
    sock = connect(port)
    reader = Reader(sock)
    enc = hpack.Encoder()
    goaway = None
    sent = 0
    stream = 1
    batch = 250
    started = time.monotonic()
    send_failed = False
    while sent < pairs and goaway is None and not reader.closed and time.monotonic() - started < 30:
        out = bytearray()
        for _ in range(min(batch, pairs - sent)):
            h = HeadersFrame(stream)
            h.data = enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/"),
                                 (":authority", "127.0.0.1")])
            h.flags.add("END_HEADERS")
            h.flags.add("END_STREAM")
            r = RstStreamFrame(stream)
            r.error_code = 8  # CANCEL
            out += h.serialize() + r.serialize()
            stream += 2
            sent += 1
        try:
            sock.sendall(out)
        except (BrokenPipeError, ConnectionResetError):
            send_failed = True
            break
        for f in reader.poll(0.0):
            if isinstance(f, GoAwayFrame):
                goaway = f
    # What the server still says; a closed connection ends the wait.
    deadline = time.monotonic() + 5
    while not reader.closed and time.monotonic() < deadline:
        for f in reader.poll(0.2):
            if isinstance(f, GoAwayFrame) and goaway is None:
                goaway = f
    sock.close()
    print(f"  client sent {sent} HEADERS+RST_STREAM pairs in {time.monotonic() - started:.1f} s", flush=True)
    check(goaway is not None and goaway.error_code == ENHANCE_YOUR_CALM,
          "rapid reset: the server answers GOAWAY ENHANCE_YOUR_CALM" +
          (f" (got GOAWAY code {goaway.error_code})" if goaway is not None else " (no GOAWAY)"))
    if goaway is not None:
        # nghttpd here ends such a connection after about 1,800 streams.
        taken = (goaway.last_stream_id + 1) // 2
        check(taken <= 1800, f"rapid reset: the server took {taken} streams before ending the connection (<= 1800)")
    check(reader.closed or send_failed, "rapid reset: the server closed the connection")
    if count:
        first = int(http11_get(port, "/count") or -1)
        time.sleep(1.0)
        second = int(http11_get(port, "/count") or -1)
        print(f"  handler runs: {first}, a second later {second}", flush=True)
        check(0 <= first <= 1000, f"rapid reset: the handler ran for {first} of {sent} reset requests (<= 1000)")
        check(second == first, "rapid reset: no handler runs once the connection is over")
    else:
        check(False, "rapid reset: the program cannot count its handler runs (no --count)")
    # The server still serves.
    check(http11_get(port, "/") != "", "rapid reset: the server answers a new connection afterwards")


def bodies(port, pid, streams, mib, limit_mib):
    before = vmrss_kib(pid)
    sock = connect(port)
    reader = Reader(sock)
    enc = hpack.Encoder()
    ids = [1 + 2 * i for i in range(streams)]
    out = bytearray()
    for sid in ids:
        h = HeadersFrame(sid)
        h.data = enc.encode([(":method", "POST"), (":scheme", "http"), (":path", "/"), (":authority", "127.0.0.1"),
                             ("content-type", "application/octet-stream")])
        h.flags.add("END_HEADERS")
        out += h.serialize()
    sock.sendall(out)
    conn_window = 65535
    windows = {sid: 65535 for sid in ids}
    left = {sid: mib << 20 for sid in ids}
    live = set(ids)
    peer_initial = 65535
    chunk = 16384
    payload = b"m" * chunk
    started = time.monotonic()
    stalled_since = None
    peak = before
    sampled = started

    def take(frames):
        nonlocal conn_window, peer_initial
        for f in frames:
            if isinstance(f, WindowUpdateFrame):
                if f.stream_id == 0:
                    conn_window += f.window_increment
                elif f.stream_id in windows:
                    windows[f.stream_id] += f.window_increment
            elif isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                new = f.settings.get(SettingsFrame.INITIAL_WINDOW_SIZE)
                if new is not None:
                    for s in windows:
                        windows[s] += new - peer_initial
                    peer_initial = new
                ack = SettingsFrame(0)
                ack.flags.add("ACK")
                sock.sendall(ack.serialize())
            elif isinstance(f, (RstStreamFrame,)) or (isinstance(f, HeadersFrame) and "END_STREAM" in f.flags):
                live.discard(f.stream_id)
            elif isinstance(f, PingFrame) and "ACK" not in f.flags:
                p = PingFrame(0, f.opaque_data)
                p.flags.add("ACK")
                sock.sendall(p.serialize())

    while live and not reader.closed and time.monotonic() - started < 60:
        take(reader.poll(0.0))
        out = bytearray()
        for sid in list(live):
            n = min(chunk, left[sid] - 1, windows[sid], conn_window)  # the last octet never goes: no END_STREAM
            if n <= 0:
                continue
            d = DataFrame(sid)
            d.data = payload[:n]
            out += d.serialize()
            windows[sid] -= n
            conn_window -= n
            left[sid] -= n
            if left[sid] <= 1:
                live.discard(sid)
        if out:
            try:
                sock.sendall(out)
            except (BrokenPipeError, ConnectionResetError):
                break
            stalled_since = None
        else:
            stalled_since = stalled_since or time.monotonic()
            if time.monotonic() - stalled_since > 2:
                break  # no window: the server holds the rest back
            take(reader.poll(0.05))
        if time.monotonic() - sampled > 0.1:
            peak = max(peak, vmrss_kib(pid))
            sampled = time.monotonic()
    sent = sum((mib << 20) - v for v in left.values())
    take(reader.poll(0.5))
    time.sleep(0.5)
    held = vmrss_kib(pid)
    peak = max(peak, held)
    growth = (peak - before) / 1024
    print(f"  client sent {sent / (1 << 20):.1f} MiB on {streams} streams; server VmRSS {before} KiB before, "
          f"{held} KiB while held, peak growth {growth:.1f} MiB", flush=True)
    check(not reader.closed, "bodies: the connection stays open while the streams are held")
    check(growth <= limit_mib, f"bodies: the server grew by {growth:.1f} MiB (<= {limit_mib} MiB)")
    sock.close()
    check(http11_get(port, "/") != "", "bodies: the server answers a new connection afterwards")


def main():
    port, pid, case = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    if case == "reset":
        rapid_reset(port, pid, int(sys.argv[4]), len(sys.argv) > 5 and sys.argv[5] == "count")
    elif case == "bodies":
        bodies(port, pid, int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    else:
        sys.exit("unknown case " + case)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
