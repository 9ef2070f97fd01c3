"""A close the server starts, seen by two Python peers: the websockets package, and a raw socket that checks the
wire. The echo server runs with --close-after 2 --log-events: after two echoes it closes with 1000 "done".

Usage: ws_close_py.py PORT SERVER_LOG
Prints "ok   - ..." / "FAIL - ..." per check; exits 1 when one failed.
"""
import asyncio
import base64
import os
import socket
import struct
import sys
import time

import websockets

port, server_log = int(sys.argv[1]), sys.argv[2]
failures = 0


def check(what, ok, detail=""):
    global failures
    if ok:
        print(f"ok   - {what}")
    else:
        failures += 1
        print(f"FAIL - {what}" + (f" -- {detail}" if detail else ""))


def disconnects():
    with open(server_log, encoding="utf-8", errors="replace") as f:
        return [line.split() for line in f if line.startswith("disconnect ")]


async def with_websockets():
    # A long close_timeout: had the server left the TCP connection for the client to end, closing would take it.
    async with websockets.connect(f"ws://127.0.0.1:{port}/", close_timeout=20) as ws:
        for text in ("one", "two"):
            await ws.send(text)
            check(f"websockets: echo of {text!r}", await ws.recv() == text)
        start = time.monotonic()
        try:
            await ws.recv()
            check("websockets: the server closes after two echoes", False, "a message came instead")
        except websockets.ConnectionClosedOK:
            pass
        await ws.wait_closed()
        took = time.monotonic() - start
    check("websockets: close code 1000 and reason 'done'", (ws.close_code, ws.close_reason) == (1000, "done"),
          f"{ws.close_code} {ws.close_reason!r}")
    check("websockets: the server ends the TCP connection right after the close answer", took < 5, f"{took:.2f} s")


def frame(opcode, payload):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    def exact(n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", exact(2))[0]
    return b0 & 0x0F, exact(n)


def with_raw_socket():
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    check("raw: handshake answered 101", head.startswith(b"HTTP/1.1 101"))
    before = len(disconnects())
    for text in (b"a", b"b"):
        sock.sendall(frame(1, text))
        check(f"raw: echo of {text!r}", read_frame(sock) == (1, text))
    op, body = read_frame(sock)
    check("raw: close frame 1000 'done'", op == 8 and body == struct.pack("!H", 1000) + b"done", repr(body))
    sock.sendall(frame(8, struct.pack("!H", 1000)))  # the answer; this side keeps its socket open
    sock.settimeout(5)
    try:
        rest = sock.recv(100)
        check("raw: the server closes the TCP connection after the answer (end of stream, nothing more)",
              rest == b"", repr(rest))
    except socket.timeout:
        check("raw: the server closes the TCP connection after the answer", False, "still open after 5 s")
    except ConnectionResetError:
        check("raw: the server closes the TCP connection without a reset", False, "reset")
    deadline = time.monotonic() + 5
    while len(disconnects()) == before and time.monotonic() < deadline:
        time.sleep(0.02)
    seen = disconnects()
    check("raw: OnDisconnect ran, with code 1000, while this client still held its socket",
          len(seen) > before and seen[-1][3] == "1000", str(seen[-1:]))
    sock.close()


asyncio.run(with_websockets())
with_raw_socket()
sys.exit(1 if failures else 0)
