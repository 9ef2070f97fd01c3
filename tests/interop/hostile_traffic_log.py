#!/usr/bin/python3
"""Clients whose credentials the traffic log must never write: each sends its secret in two TCP writes with a
pause (HTTP/1.1 header lines and a WebSocket handshake cut inside the credential), or as HTTP/2 header fields
(HPACK literals without Huffman coding, the same fields indexed from the dynamic table by a later request, a
cookie in a CONTINUATION frame, a Huffman-coded value).

Usage: hostile_traffic_log.py PORT SECRET  Each case's secret is SECRET + a case tag, written in two halves;
prints one "sent <case> <first half> <second half> [<hex of Huffman octets>]" line per case for the caller,
which greps the log file for them once the server has stopped."""
import socket
import sys
import time

from hpack import Encoder
from hpack.huffman import HuffmanEncoder
from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH
from hyperframe.frame import ContinuationFrame, HeadersFrame, SettingsFrame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PAUSE = 0.15  # long enough for the server to read the first write alone


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_for(s, seconds):
    """Whatever the server answers within the time (the answers are not what is tested)."""
    end = time.time() + seconds
    got = b""
    while time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            chunk = s.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        got += chunk
    return got


def split_send(port, first, second):
    s = connect(port)
    s.sendall(first)
    time.sleep(PAUSE)
    try:
        s.sendall(second)
    except OSError:
        pass
    read_for(s, 0.5)
    s.close()


def h1_cases(port, secret):
    head = b"GET /hostile-log HTTP/1.1\r\nHost: localhost\r\n"
    ws = (b"GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
    cases = [
        ("h1-authorization", head + b"Authorization: Basic ", b"\r\n\r\n"),
        ("h1-cookie", head + b"Cookie: theme=dark; sid=", b"\r\n\r\n"),
        ("h1-proxy-authorization", head + b"Proxy-Authorization: Bearer ", b"\r\n\r\n"),
        ("ws-handshake-authorization", ws + b"Authorization: Bearer ", b"\r\n\r\n"),
    ]
    for tag, before, after in cases:
        a, b = secret + tag[:2] + "A", tag.replace("-", "") + secret[::-1]
        split_send(port, before + a.encode(), b.encode() + after)
        print("sent", tag, a, b, flush=True)
    # The header name itself cut: the second write starts inside "Authorization".
    a, b = secret + "nmA", "nm" + secret[::-1] + "B"
    split_send(port, head + b"Author", ("ization: Basic " + a + b + "\r\n\r\n").encode())
    print("sent h1-authorization-name-cut", a, b, flush=True)


def h2_cases(port, secret):
    s = connect(port)
    enc = Encoder()
    base = [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"), (":path", "/hostile-log")]
    auth_a, auth_b = secret + "h2A", "h2auth" + secret[::-1]
    cookie_a, cookie_b = secret + "ckA", "h2cookie" + secret[::-1]
    huff_a, huff_b = secret + "hfA", "h2huff" + secret[::-1]
    # Stream 1: literals without Huffman coding, added to the dynamic table; its cookie in a CONTINUATION.
    block1 = enc.encode(base + [("authorization", "Basic " + auth_a + auth_b)], huffman=False)
    block1b = enc.encode([("cookie", "sid=" + cookie_a + cookie_b)], huffman=False)
    # Stream 3: the same fields, now indexed from the dynamic table.
    block3 = enc.encode(base + [("authorization", "Basic " + auth_a + auth_b), ("cookie", "sid=" + cookie_a + cookie_b)],
                        huffman=False)
    # Stream 5: a Huffman-coded credential.
    huff_value = "Bearer " + huff_a + huff_b
    block5 = enc.encode(base + [("proxy-authorization", huff_value)], huffman=True)
    out = PREFACE + SettingsFrame(0).serialize()
    h1 = HeadersFrame(1)
    h1.flags.add("END_STREAM")
    h1.data = block1
    c1 = ContinuationFrame(1)
    c1.flags.add("END_HEADERS")
    c1.data = block1b
    out += h1.serialize() + c1.serialize()
    for sid, block in ((3, block3), (5, block5)):
        f = HeadersFrame(sid)
        f.flags.add("END_STREAM")
        f.flags.add("END_HEADERS")
        f.data = block
        out += f.serialize()
    # The first HEADERS frame's block in two writes, cut inside the authorization literal.
    cut = out.index(auth_a.encode()) + 4
    s.sendall(out[:cut])
    time.sleep(PAUSE)
    s.sendall(out[cut:])
    s.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
    read_for(s, 1.0)
    s.close()
    huff = HuffmanEncoder(REQUEST_CODES, REQUEST_CODES_LENGTH).encode(huff_value.encode())
    print("sent h2-authorization-literal", auth_a, auth_b, flush=True)
    print("sent h2-cookie-continuation", cookie_a, cookie_b, flush=True)
    print("sent h2-proxy-authorization-huffman", huff_a, huff_b, huff[:-1].hex(), flush=True)


def main():
    port, secret = int(sys.argv[1]), sys.argv[2]
    h1_cases(port, secret)
    h2_cases(port, secret)


if __name__ == "__main__":
    main()
