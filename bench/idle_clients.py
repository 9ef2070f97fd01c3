"""Opens N idle connections to a server and holds them: WebSocket upgrades ("ws") or kept-alive HTTP/1.1
connections that made one request ("http"). Prints "ready" once all are set up, then holds them until its
standard input closes or the time is up. Loopback only.

Usage: idle_clients.py PORT N ws|http SECONDS
"""
import base64
import os
import resource
import select
import socket
import sys
import time

port, count, mode, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

socks = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    if mode == "ws":
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(f"GET /idle HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        want = b"\r\n\r\n"
    else:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        want = b"Hello"
    got = b""
    while want not in got:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(f"connection {i} was closed during set-up")
        got += chunk
    socks.append(s)
print("ready", flush=True)
end = time.monotonic() + hold
while time.monotonic() < end:
    r, _, _ = select.select([sys.stdin], [], [], min(1.0, max(0.0, end - time.monotonic())))
    if r and not sys.stdin.readline():
        break
alive = sum(1 for s in socks if s.fileno() >= 0)
print(f"held {alive}", flush=True)
