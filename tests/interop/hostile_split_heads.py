#!/usr/bin/python3
"""Requests whose head (or first frame) arrives in two writes with a pause between them, against
examples/echo_server (run with --http2): every one must be answered as if it had come in one piece.

Usage: hostile_split_heads.py PORT [PAUSE_MS]. Prints one "ok   - ..." or "FAIL - ..." line per case."""
import base64
import hashlib
import os
import socket
import struct
import sys
import time

import h2.connection
import h2.events

PORT = int(sys.argv[1])
PAUSE = (int(sys.argv[2]) if len(sys.argv) > 2 else 200) / 1000.0
failed = 0


def report(ok, what, detail=""):
    global failed
    if not ok:
        failed += 1
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok or not detail else " (" + detail + ")"), flush=True)


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_split(s, data, cut):
    # Two writes with a pause: the server sees the first one alone.
    s.sendall(data[:cut])
    time.sleep(PAUSE)
    s.sendall(data[cut:])


def read_until(s, marker, limit=65536):
    got = b""
    deadline = time.monotonic() + 5
    while marker not in got and len(got) < limit:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    return got


def ws_frame(payload, opcode=1):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_ws_frame(s, buf):
    # One unmasked server frame: (opcode, payload, rest of the buffer), or None.
    deadline = time.monotonic() + 5
    while True:
        if len(buf) >= 2:
            n = buf[1] & 0x7F
            off = 2
            if n == 126 and len(buf) >= 4:
                n, off = struct.unpack("!H", buf[2:4])[0], 4
            if n < 126 or off == 4:
                if len(buf) >= off + n:
                    return buf[0] & 0x0F, buf[off:off + n], buf[off + n:]
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            return None
        if not chunk:
            return None
        buf += chunk


KEY = base64.b64encode(os.urandom(16)).decode()
ACCEPT = base64.b64encode(hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
UPGRADE = ("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + KEY + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def upgrade_case(name, cut, then_frame_cut=None, frame_with_head=False):
    """The upgrade split at cut; then a text message, itself split at then_frame_cut when given. With
    frame_with_head the first part of the frame goes out in the same write as the end of the head."""
    try:
        s = connect()
        frame = ws_frame(b"split " + name.encode())
        if frame_with_head:
            s.sendall(UPGRADE + frame[:then_frame_cut])
            time.sleep(PAUSE)
            s.sendall(frame[then_frame_cut:])
            answer = read_until(s, b"\r\n\r\n")
        else:
            send_split(s, UPGRADE, cut)
            answer = read_until(s, b"\r\n\r\n")
        head, _, rest = answer.partition(b"\r\n\r\n")
        ok = head.startswith(b"HTTP/1.1 101") and (b"Sec-WebSocket-Accept: " + ACCEPT) in head
        if not ok:
            report(False, name, "answer %r" % answer[:80])
            return
        if not frame_with_head:
            if then_frame_cut is None:
                s.sendall(frame)
            else:
                send_split(s, frame, then_frame_cut)
        got = read_ws_frame(s, rest)
        report(got is not None and got[0] == 1 and got[1] == b"split " + name.encode(), name,
               "echo %r" % (got,))
        s.sendall(ws_frame(struct.pack("!H", 1000), opcode=8))
        s.close()
    except OSError as e:
        report(False, name, str(e))


def http_case(name, request, cut):
    try:
        s = connect()
        send_split(s, request, cut)
        answer = read_until(s, b"hello anonymous\n")
        report(answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"hello anonymous\n"), name,
               "answer %r" % answer[:80])
        s.close()
    except OSError as e:
        report(False, name, str(e))


HIXIE_HEAD = (b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
              b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n")


def hixie_case(name, cut):
    # The draft's own example: the eight challenge octets follow the head, here after a pause.
    try:
        s = connect()
        send_split(s, HIXIE_HEAD + b"^n:ds[4U", cut)
        answer = read_until(s, b"8jKS'y:G*Co,Wxa-")
        if not (answer.startswith(b"HTTP/1.1 101") and answer.endswith(b"8jKS'y:G*Co,Wxa-")):
            report(False, name, "answer %r" % answer[:80])
            return
        s.sendall(b"\x00hixie\xff")
        echo = read_until(s, b"\xff")
        report(echo == b"\x00hixie\xff", name, "echo %r" % echo)
        s.close()
    except OSError as e:
        report(False, name, str(e))


def h2_case(name, cut):
    try:
        s = connect()
        conn = h2.connection.H2Connection()
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"), (":authority", "127.0.0.1")],
                          end_stream=True)
        send_split(s, conn.data_to_send(), cut)
        status, body, deadline = None, b"", time.monotonic() + 5
        done = False
        while not done and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict(ev.headers).get(b":status")
                elif isinstance(ev, h2.events.DataReceived):
                    body += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    done = True
            s.sendall(conn.data_to_send())
        report(status == b"200" and body == b"hello anonymous\n", name, "status %r body %r" % (status, body))
        s.close()
    except OSError as e:
        report(False, name, str(e))


request_line = UPGRADE.index(b"\r\n") + 2
upgrade_case("upgrade split after its request line", request_line)
upgrade_case("upgrade split inside its Upgrade header", UPGRADE.index(b"Upgrade:") + 4)
upgrade_case("upgrade split before its empty line", len(UPGRADE) - 2)
upgrade_case("upgrade split before its last line feed", len(UPGRADE) - 1)
upgrade_case("frame split after the handshake", len(UPGRADE), then_frame_cut=3)
upgrade_case("frame begun in the head's write, ended later", 0, then_frame_cut=4, frame_with_head=True)
get = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n"
http_case("GET split after its request line", get, get.index(b"\r\n") + 2)
http_case("GET split inside a header", get, get.index(b"Accept") + 3)
http_case("GET split before its empty line", get, len(get) - 2)
hixie_case("Hixie-76 challenge octets late", len(HIXIE_HEAD))
hixie_case("Hixie-76 split inside its head", 60)
h2_case("HTTP/2 preface split", 10)
h2_case("HTTP/2 preface split after PRI line", 16)
sys.exit(1 if failed else 0)
