#!/usr/bin/python3
"""The upstream server behind a forwarding front (hostile_forwarding.sh). Usage: hostile_forwarding_upstream.py PORT

Answers by path, from a thread per connection:
  /target...  200, the body is the request target exactly as it arrived
  /headers    200, the body is the request's header lines as they arrived
  /hopresp    200 with fields of one hop (Connection and what it names, Keep-Alive, Upgrade, Trailer, ...)
  /silent     reads the request and never answers
  /stall      a head and part of the body, then nothing
  /pause      a 20-octet body: 10 octets, 0.8 s of silence, the other 10
  /hold       a 4-octet body: 2 octets, 0.6 s of silence, the other 2 (counted while they are in progress)
  /most       200, the body is the most /hold answers in progress at once so far (then set back to 0)
Every connection is closed after 30 s at most.
"""
import socket
import sys
import threading
import time

holding_lock = threading.Lock()
holding = 0
holding_most = 0


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def answer(conn, status, body, extra=""):
    conn.sendall(("HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n%sConnection: close\r\n\r\n"
                  % (status, len(body), extra)).encode("latin-1") + body)


def serve(conn):
    global holding, holding_most
    conn.settimeout(30)
    try:
        head = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) == 3 else ""
        if target.startswith("/target"):
            answer(conn, "200 OK", target.encode("latin-1"))
        elif target == "/headers":
            answer(conn, "200 OK", ("\r\n".join(lines[1:]) + "\r\n").encode("latin-1"))
        elif target == "/hopresp":
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Up-Hop\r\nX-Up-Hop: 1\r\n"
                         b"Keep-Alive: timeout=5\r\nUpgrade: h2c\r\nTrailer: X-T\r\nProxy-Authenticate: Basic\r\n"
                         b"X-Up-End: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")
        elif target == "/pause":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789")
            time.sleep(0.8)
            conn.sendall(b"abcdefghij")
        elif target == "/hold":
            with holding_lock:
                holding += 1
                holding_most = max(holding_most, holding)
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab")
                time.sleep(0.6)
            finally:
                with holding_lock:
                    holding -= 1  # before the end, which lets the front's transfer go
            conn.sendall(b"cd")
        elif target == "/most":
            with holding_lock:
                most, holding_most = holding_most, 0
            answer(conn, "200 OK", str(most).encode("latin-1"))
        elif target == "/silent":
            time.sleep(30)
        elif target == "/stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"b" * 1000)
            time.sleep(30)
        else:
            answer(conn, "404 Not Found", b"no such case")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
