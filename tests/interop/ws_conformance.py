#!/usr/bin/python3
"""WebSocket conformance suite for the echo server, over raw sockets with hand-made frames.

Groups follow the well-known conformance suite: framing, pings/pongs, reserved bits, opcodes, fragmentation,
UTF-8 (with fail-fast), close handling, limits, compression. Every case opens a connection, sends masked
frames built here byte by byte and checks the exact answer: the echoed messages (frame sequence checked as a
client must), pongs, or the close code followed by the end of the TCP connection. Echo cases end with a
closing handshake started by the client, so a server that went quiet or broke the stream fails them too.

The suite starts the server itself, once per set of flags, on a free loopback port:
    ws_conformance.py [--group G] [--case TEXT] [--stand-in] PROGRAM [ARGS...]
PROGRAM ARGS --port N FLAGS... is run for each set. --stand-in expects the answers of the stand-in server
(ws_reference_echo.py) where they differ from ours; STAND_IN_DIFFERENCES lists them.
Prints "ok   - ..." or "FAIL - ..." per case and a final "N passed, N failed"; exits 1 on a failure.
"""
import argparse
import base64
import hashlib
import os
import random
import struct
import sys
import tempfile
import threading
import time
import zlib

from conformance_runner import CaseFailure, RawConn, Server, fail, number_cases, run_cases, stopped_cleanly

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
OP_NAMES = {OP_CONT: "continuation", OP_TEXT: "text", OP_BINARY: "binary", OP_CLOSE: "close",
            OP_PING: "ping", OP_PONG: "pong"}
RSV1, RSV2, RSV3 = 0x4, 0x2, 0x1  # as 3-bit value: RSV1 is the highest
KIB, MIB = 1024, 1024 * 1024
MAX_MESSAGE = 16 * MIB  # our server's default largest message; one byte more is refused with 1009
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Where the stand-in (Python websockets) answers differently from our server. Only used with --stand-in.
STAND_IN_DIFFERENCES = {
    "utf8_default": "text is always checked for UTF-8; ours echoes it unchecked without --validate-utf8",
    "utf8_in_frame": "UTF-8 is checked once a frame is complete; ours fails at the first bad byte",
    "top_bit_length": "a 64-bit length with the top bit set is refused as too big (1009); ours says 1002",
    "pipelined_close": "a message and a close in one write: the close is handled before the handler echoes"
                       " the message; ours echoes each message as it is read (default notification mode)",
}
STAND_IN = False


# ---------------------------------------------------------------------------------------------------------
# Frames


def xor_mask(data, key):
    """Masks (or unmasks) data with a 4-byte key; big integers keep this fast for 16 MiB payloads."""
    n = len(data)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(n, "little")


def header(opcode, length, fin=True, rsv=0, masked=True, key=None, form=None):
    """Frame header. form forces the length encoding: 7, 16 or 64 (None: the shortest)."""
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    m = 0x80 if masked else 0
    if form is None:
        form = 7 if length < 126 else 16 if length < 65536 else 64
    if form == 7:
        h = struct.pack("!BB", b0, m | length)
    elif form == 16:
        h = struct.pack("!BBH", b0, m | 126, length)
    else:
        h = struct.pack("!BBQ", b0, m | 127, length)
    return h + ((key if key is not None else os.urandom(4)) if masked else b"")


def frame(opcode, payload=b"", fin=True, rsv=0, masked=True, key=None):
    key = key if key is not None else os.urandom(4)
    body = xor_mask(payload, key) if masked else payload
    return header(opcode, len(payload), fin, rsv, masked, key) + body


def close_body(code, reason=b""):
    return struct.pack("!H", code) + reason


def text_of(n, seed=0):
    """Exactly n bytes of valid UTF-8 mixing 1- to 4-byte sequences, so reads split them anywhere."""
    unit = "Corvane κόσμε €ह 𝄞 ".encode()
    rot = seed % len(unit)
    data = (unit[rot:] + unit * (n // len(unit) + 2))[:n]
    while True:  # drop a cut sequence at the end, pad with ASCII
        try:
            data.decode()
            break
        except UnicodeDecodeError:
            data = data[:-1]
    return data + b"x" * (n - len(data))


def words_of(n, seed=0):
    """n bytes of random lower-case words: text that compresses, but not to nothing."""
    r = random.Random(n * 31 + seed)
    return bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz     ") for _ in range(n))


def binary_of(n, seed=0):
    return random.Random(n * 7919 + seed).randbytes(n)


# ---------------------------------------------------------------------------------------------------------
# permessage-deflate, client side


def parse_extensions(value):
    """'a; x=1, b' -> [('a', {'x': '1'}), ('b', {})]"""
    out = []
    for ext in filter(None, (e.strip() for e in value.split(","))):
        parts = [p.strip() for p in ext.split(";")]
        params = {}
        for p in parts[1:]:
            if not p:
                continue
            k, _, v = p.partition("=")
            params[k.strip()] = v.strip().strip('"') if _ else None
        out.append((parts[0], params))
    return out


class Deflate:
    """The client's half of a negotiated permessage-deflate: compress what we send, inflate what we get."""

    def __init__(self, params, client_bits=15, client_takeover=True):
        self.params = params
        self.client_bits = client_bits
        self.client_takeover = client_takeover and "client_no_context_takeover" not in params
        self.server_bits = int(params.get("server_max_window_bits") or 15)
        self.comp = None
        self.inflater = None

    def compress(self, data, level=6):
        if self.comp is None or not self.client_takeover:
            self.comp = zlib.compressobj(level, zlib.DEFLATED, -max(self.client_bits, 9))
        out = self.comp.compress(data) + self.comp.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(b"\x00\x00\xff\xff")
        return out[:-4]

    def inflate(self, payload, fresh=False):
        """Inflates one message; fresh=True uses a new window, as a message without context takeover allows."""
        if fresh or self.inflater is None or self.inflater.eof:
            self.inflater = zlib.decompressobj(-self.server_bits)
        d = self.inflater
        try:
            out = d.decompress(payload + b"\x00\x00\xff\xff", MAX_MESSAGE + 1)
        except zlib.error as e:
            fail(f"the server's compressed message does not inflate with a {self.server_bits}-bit window"
                 f"{' and no history' if fresh else ''}: {e}")
        if len(out) > MAX_MESSAGE or d.unconsumed_tail:
            fail("the server's compressed message inflates beyond 16 MiB")
        return out


# ---------------------------------------------------------------------------------------------------------
# A client connection driven by hand


class Event:
    def __init__(self, kind, payload=b"", **kw):
        self.kind = kind  # "text", "binary", "ping", "pong", "close", "eof"
        self.payload = payload
        self.__dict__.update(kw)

    def describe(self):
        if self.kind == "eof":
            return "the connection ended" + (" (reset)" if getattr(self, "reset", False) else "")
        if self.kind == "close":
            return f"a close with {self.code if self.code is not None else 'no code'}"
        return f"a {self.kind} message of {len(self.payload)} bytes"


class Conn(RawConn):
    def __init__(self, port, deadline, offer=None):
        self.msg = None  # data message being gathered: [opcode, compressed, [payloads]]
        self.senders = []
        self.deflate = None
        super().__init__(port, deadline)
        self.handshake(port, offer)

    def close(self):
        super().close()
        for t in self.senders:
            t.join(timeout=5)

    def send_background(self, data, chunk=1 << 20):
        """Writes a large amount while the caller reads (the server may answer or fail before the end)."""
        def run():
            try:
                self.sock.settimeout(None)
                for i in range(0, len(data), chunk):
                    self.sock.sendall(data[i:i + chunk])
            except OSError:
                pass
        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.senders.append(t)

    def send_frame(self, opcode, payload=b"", fin=True, rsv=0, **kw):
        self.send(frame(opcode, payload, fin, rsv), **kw)

    def send_close(self, code=None, reason=b""):
        self.send_frame(OP_CLOSE, b"" if code is None else close_body(code, reason))

    # --- handshake
    def handshake(self, port, offer):
        key = base64.b64encode(os.urandom(16))
        lines = [b"GET / HTTP/1.1", b"Host: 127.0.0.1:%d" % port, b"Upgrade: websocket",
                 b"Connection: Upgrade", b"Sec-WebSocket-Key: " + key, b"Sec-WebSocket-Version: 13"]
        if offer:
            lines.append(b"Sec-WebSocket-Extensions: " + offer.encode())
        self.send(b"\r\n".join(lines) + b"\r\n\r\n")
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 65536 or not self.recv_more("the handshake answer"):
                fail(f"no complete handshake answer: {bytes(self.buf[:200])!r}")
        end = self.buf.index(b"\r\n\r\n") + 4
        head = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        del self.buf[:end]
        if not head[0].startswith("HTTP/1.1 101"):
            fail(f"handshake answered {head[0]!r}")
        self.headers = {}
        for line in head[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                k = k.strip().lower()
                self.headers[k] = (self.headers[k] + ", " if k in self.headers else "") + v.strip()
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
        if self.headers.get("sec-websocket-accept") != accept:
            fail(f"wrong Sec-WebSocket-Accept {self.headers.get('sec-websocket-accept')!r}")
        if self.headers.get("upgrade", "").lower() != "websocket":
            fail(f"handshake Upgrade header is {self.headers.get('upgrade')!r}")
        self.extensions = parse_extensions(self.headers.get("sec-websocket-extensions", ""))
        offered = {name for name, _ in parse_extensions(offer or "")}
        for name, params in self.extensions:
            if name not in offered:
                fail(f"the server accepted an extension that was not offered: {name}")
            if name == "permessage-deflate":
                self.deflate = Deflate(params)
        if len(self.extensions) > 1:
            fail(f"more than one extension accepted: {self.headers['sec-websocket-extensions']!r}")

    # --- reading what the server sends
    def read_frame(self, waiting_for):
        if not self.need(2, waiting_for):
            if self.buf:
                fail(f"the connection ended inside a frame header while waiting for {waiting_for}")
            return None
        b0, b1 = self.buf[0], self.buf[1]
        if b1 & 0x80:
            fail("the server sent a masked frame")
        n, pos = b1 & 0x7F, 2
        if n == 126:
            if not self.need(4, waiting_for):
                fail("the connection ended inside a frame header")
            n, pos = struct.unpack_from("!H", self.buf, 2)[0], 4
            if n < 126:
                fail(f"the server encoded a length of {n} in 16 bits")
        elif n == 127:
            if not self.need(10, waiting_for):
                fail("the connection ended inside a frame header")
            n, pos = struct.unpack_from("!Q", self.buf, 2)[0], 10
            if n < 65536 or n >> 63:
                fail(f"the server encoded a length of {n} in 64 bits")
        if n > MAX_MESSAGE + 64 * KIB:
            fail(f"the server sent a frame of {n} bytes")
        if not self.need(pos + n, waiting_for):
            fail(f"the connection ended inside a frame of {n} bytes")
        payload = bytes(self.buf[pos:pos + n])
        del self.buf[:pos + n]
        return (bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0xF, payload)

    def next_event(self, waiting_for="an answer"):
        """The next message, control frame or the end of the connection, checking the server's framing."""
        while True:
            f = self.read_frame(waiting_for)
            if f is None:
                if self.msg:
                    fail("the connection ended inside a fragmented message from the server")
                return Event("eof", reset=self.reset)
            fin, rsv, op, payload = f
            if op in (OP_CLOSE, OP_PING, OP_PONG):
                if not fin or rsv or len(payload) > 125:
                    fail(f"malformed {OP_NAMES[op]} frame from the server (fin={fin} rsv={rsv} len={len(payload)})")
                if op == OP_CLOSE:
                    self.msg = None  # a message the server left unfinished ends with the connection
                    return self.parse_close(payload)
                return Event(OP_NAMES[op], payload)
            if op == OP_CONT:
                if self.msg is None:
                    fail("the server sent a continuation frame with no message started")
                if rsv:
                    fail(f"the server set RSV bits {rsv:03b} on a continuation frame")
            elif op in (OP_TEXT, OP_BINARY):
                if self.msg is not None:
                    fail("the server started a message inside a fragmented one")
                if rsv & ~RSV1 or (rsv and not self.deflate):
                    fail(f"the server set RSV bits {rsv:03b} that no extension allows")
                self.msg = [op, bool(rsv), [], 0]
            else:
                fail(f"the server sent reserved opcode {op:#x}")
            self.msg[2].append(payload)
            self.msg[3] += 1
            if fin:
                op, compressed, parts, frames = self.msg
                self.msg = None
                raw = b"".join(parts)
                data = self.deflate.inflate(raw, fresh=getattr(self, "fresh_inflate", False)) if compressed else raw
                if op == OP_TEXT and not getattr(self, "allow_bad_text", False):
                    try:
                        data.decode("utf-8")
                    except UnicodeDecodeError:
                        fail("the server sent a text message that is not UTF-8")
                return Event(OP_NAMES[op], data, compressed=compressed, raw=raw, frames=frames)

    @staticmethod
    def parse_close(payload):
        if len(payload) == 1:
            fail("the server sent a close frame with a 1-byte body")
        if not payload:
            return Event("close", b"", code=None, reason=b"")
        code = struct.unpack("!H", payload[:2])[0]
        try:
            payload[2:].decode("utf-8")
        except UnicodeDecodeError:
            fail("the server's close reason is not UTF-8")
        return Event("close", payload, code=code, reason=payload[2:])

    # --- expectations
    def expect(self, kind, payload, what=None):
        ev = self.next_event(what or f"a {kind} message")
        if ev.kind != kind:
            fail(f"expected a {kind} message of {len(payload)} bytes, got {ev.describe()}")
        if ev.payload != payload:
            at = next((i for i, (x, y) in enumerate(zip(payload, ev.payload)) if x != y),
                      min(len(payload), len(ev.payload)))
            fail(f"{kind} message differs from byte {at}: expected {len(payload)} bytes "
                 f"{short(payload[at:])}, got {len(ev.payload)} bytes {short(ev.payload[at:])}")
        return ev

    def expect_echo(self, opcode, payload):
        return self.expect(OP_NAMES[opcode], payload)

    def expect_pong(self, payload):
        return self.expect("pong", payload)

    def expect_close(self, codes, reply=True):
        """The server closes with one of `codes` (None: a close without a body) and then ends the TCP
        connection. As a client must, we answer its close with one of our own first."""
        codes = codes if isinstance(codes, (set, tuple, list)) else (codes,)
        want = " or ".join("no code" if c is None else str(c) for c in codes)
        ev = self.next_event(f"a close with {want}")
        if ev.kind != "close":
            fail(f"expected a close with {want}, got {ev.describe()}")
        if ev.code not in codes:
            fail(f"expected a close with {want}, got {ev.code}"
                 + (f" ({ev.reason.decode(errors='replace')!r})" if ev.reason else ""))
        if reply:
            self.send_close(ev.code)
        self.expect_end()
        return ev

    def expect_end(self):
        ev = self.next_event("the end of the TCP connection")
        if ev.kind != "eof":
            fail(f"expected the TCP connection to end after the close, got {ev.describe()}")

    def close_cleanly(self):
        """Client-initiated closing handshake: the answer is a close with the same code (RFC 6455 5.5.1), then
        the server ends TCP."""
        self.send_close(1000)
        self.expect_close(1000, reply=False)


def short(b):
    return repr(b[:24]) + ("..." if len(b) > 24 else "")


# ---------------------------------------------------------------------------------------------------------
# Case table


class Case:
    def __init__(self, group, title, fn, flags=(), offer=None, timeout=5.0):
        self.group, self.title, self.fn = group, title, fn
        self.flags, self.offer, self.timeout = tuple(flags), offer, timeout


CASES = []


def add(group, title, fn, **kw):
    CASES.append(Case(group, title, fn, **kw))


# A good message is echoed first; the ping written together with the fault is never answered: the server
# fails at the faulty frame, not later.
def fault_between(bad, code):
    def run(c):
        c.send_frame(OP_TEXT, b"Hello, world!")
        c.expect_echo(OP_TEXT, b"Hello, world!")
        c.send(bad + frame(OP_PING, b"after"))
        c.expect_close(code)
    return run


def echo(opcode, payload, key=None, **send_kw):
    def run(c):
        c.send(frame(opcode, payload, key=key), **send_kw)
        c.expect_echo(opcode, payload)
        c.close_cleanly()
    return run


def closes(data, code, **send_kw):
    def run(c):
        c.send(data, **send_kw)
        c.expect_close(code)
    return run


def fragments(opcode, parts, rsv_first=0):
    """Frames of one message: the first with `opcode`, the rest continuations, FIN on the last."""
    out = b""
    for i, p in enumerate(parts):
        out += frame(opcode if i == 0 else OP_CONT, p, fin=i == len(parts) - 1, rsv=rsv_first if i == 0 else 0)
    return out


def split_every(data, n):
    return [data[i:i + n] for i in range(0, len(data), n)] or [b""]


# --- 1 framing -------------------------------------------------------------------------------------------
SIZES = [0, 1, 125, 126, 127, 128, 65535, 65536, 65537, MIB]
for n in SIZES:
    big = n >= MIB
    add("framing", f"text message of {n} bytes", echo(OP_TEXT, text_of(n)), timeout=20 if big else 5)
    add("framing", f"binary message of {n} bytes", echo(OP_BINARY, binary_of(n)), timeout=20 if big else 5)

# The same frames, written in pieces: (size, bytes per write, pause between writes)
for n, chunk, pause in [(1, 1, 0.002), (126, 1, 0.001), (125, 7, 0.002), (65536, 997, 0.0005),
                        (65536, 65535, 0.01), (MIB, 65537, 0.001)]:
    add("framing", f"text of {n} bytes written {chunk} bytes at a time",
        echo(OP_TEXT, text_of(n, seed=3), chunk=chunk, pause=pause), timeout=20)


def many_in_one_write(count, size):
    def run(c):
        msgs = [(OP_TEXT if i % 2 else OP_BINARY, binary_of(size, i) if i % 2 == 0 else text_of(size, i))
                for i in range(count)]
        c.send(b"".join(frame(op, p) for op, p in msgs))
        for op, p in msgs:
            c.expect_echo(op, p)
        c.close_cleanly()
    return run


add("framing", "two messages in one write are echoed in order", many_in_one_write(2, 20))
add("framing", "100 messages in one write are echoed in order", many_in_one_write(100, 300), timeout=10)
add("framing", "a zero masking key is a valid key", echo(OP_TEXT, b"zero key", key=b"\0\0\0\0"))
add("framing", "binary message with every byte value", echo(OP_BINARY, bytes(range(256)) * 4))
add("framing", "an unmasked frame is refused with 1002",
    closes(frame(OP_TEXT, b"not masked", masked=False), 1002))
add("framing", "an unmasked frame after a good one: echo, then 1002",
    fault_between(frame(OP_TEXT, b"not masked", masked=False), 1002))


def pipelined_large(c):
    """Several 1 MiB messages written while the echoes come back: neither side may stall."""
    msgs = [binary_of(MIB, i) for i in range(4)]
    c.send_background(b"".join(frame(OP_BINARY, m) for m in msgs), chunk=64 * KIB)
    for m in msgs:
        c.expect_echo(OP_BINARY, m)
    c.close_cleanly()


add("framing", "four 1 MiB messages written back to back while echoes are read", pipelined_large, timeout=30)

# The same echo in the other notification modes (events through the dispatcher, in and out of order).
for mode in ("async", "sync"):
    for title, fn in [("text message of 125 bytes", echo(OP_TEXT, text_of(125))),
                      ("binary message of 65536 bytes", echo(OP_BINARY, binary_of(65536))),
                      ("100 messages in one write are echoed in order", many_in_one_write(100, 300)),
                      ("text of 1 MiB", echo(OP_TEXT, text_of(MIB)))]:
        add(f"framing (--notify {mode})", title, fn, flags=("--notify", mode), timeout=20)

# --- 2 pings and pongs -----------------------------------------------------------------------------------


def ping_pong(payload, **send_kw):
    def run(c):
        c.send_frame(OP_PING, payload, **send_kw)
        c.expect_pong(payload)
        c.close_cleanly()
    return run


for title, payload in [("empty ping", b""), ("ping with text payload", b"Hello, world!"),
                       ("ping with 125 binary bytes", bytes(range(256))[131:]),
                       ("ping with 125 bytes of 0xFE", b"\xfe" * 125)]:
    add("pings", f"{title} is answered by a pong with the same payload", ping_pong(payload))
add("pings", "ping written one byte at a time", ping_pong(b"slow ping", chunk=1, pause=0.002))
add("pings", "ping of 126 bytes is refused with 1002", closes(frame(OP_PING, b"\x01" * 126), 1002))
add("pings", "ping of 64 KiB is refused with 1002", closes(frame(OP_PING, b"\x02" * 65536), 1002))
add("pings", "ping without FIN is refused with 1002", closes(frame(OP_PING, b"frag", fin=False), 1002))


def unsolicited_pong(payload):
    def run(c):
        c.send(frame(OP_PONG, payload) + frame(OP_TEXT, b"after the pong"))
        c.expect_echo(OP_TEXT, b"after the pong")
        c.close_cleanly()
    return run


for title, payload in [("empty", b""), ("with payload", b"unsolicited"), ("of 125 bytes", b"u" * 125)]:
    add("pings", f"unsolicited pong {title} is ignored", unsolicited_pong(payload))


def ten_pings(c):
    payloads = [b"ping %d" % i for i in range(10)]
    c.send(b"".join(frame(OP_PING, p) for p in payloads))
    for p in payloads:
        c.expect_pong(p)
    c.close_cleanly()


add("pings", "ten pings in one write: ten pongs in order", ten_pings)


def ping_then_close(c):
    c.send(frame(OP_PING, b"last") + frame(OP_CLOSE, close_body(1000)))
    c.expect_pong(b"last")
    c.expect_close(1000, reply=False)


add("pings", "ping then close: the pong comes before the close answer", ping_then_close)

# --- 3 reserved bits -------------------------------------------------------------------------------------
for rsv in range(1, 8):
    bits = "/".join(f"RSV{i}" for i, b in ((1, RSV1), (2, RSV2), (3, RSV3)) if rsv & b)
    add("reserved bits", f"{bits} on a text frame: 1002", fault_between(frame(OP_TEXT, b"rsv", rsv=rsv), 1002))
for op in (OP_BINARY, OP_PING, OP_PONG, OP_CLOSE):
    body = close_body(1000) if op == OP_CLOSE else b"rsv"
    add("reserved bits", f"RSV1 on a {OP_NAMES[op]} frame: 1002",
        fault_between(frame(op, body, rsv=RSV1), 1002))
add("reserved bits", "RSV2 on a continuation frame: 1002",
    closes(frame(OP_TEXT, b"first", fin=False) + frame(OP_CONT, b"second", rsv=RSV2), 1002))
add("reserved bits", "RSV1 on a text frame after deflate was offered but not accepted: 1002",
    closes(frame(OP_TEXT, b"\x4a\x4c\x4a\x06\x00", rsv=RSV1), 1002), offer="permessage-deflate")

# --- 4 opcodes -------------------------------------------------------------------------------------------
for op in (3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF):
    add("opcodes", f"reserved opcode {op:#x} after a good frame: echo, then 1002", fault_between(frame(op), 1002))
    add("opcodes", f"reserved opcode {op:#x} with a payload: 1002", closes(frame(op, b"reserved"), 1002))
add("opcodes", "reserved opcode 0x3 without FIN: 1002", closes(frame(3, b"x", fin=False), 1002))
add("opcodes", "reserved opcode 0xB inside a fragmented message: 1002",
    closes(frame(OP_TEXT, b"part", fin=False) + frame(0xB, b"x"), 1002))

# --- 5 fragmentation -------------------------------------------------------------------------------------


def fragmented_echo(opcode, parts, between=None, between_answers=(), **send_kw):
    """A message in fragments (control frames from `between` slipped in after the first); the answers to
    those come first, then the whole message."""
    def run(c):
        data = b""
        for i, p in enumerate(parts):
            data += frame(opcode if i == 0 else OP_CONT, p, fin=i == len(parts) - 1)
            if i == 0 and between:
                data += between
        c.send(data, **send_kw)
        for kind, payload in between_answers:
            c.expect(kind, payload)
        c.expect_echo(opcode, b"".join(parts))
        c.close_cleanly()
    return run


add("fragmentation", "text in two fragments", fragmented_echo(OP_TEXT, [b"fragment1", b"fragment2"]))
add("fragmentation", "binary in two fragments", fragmented_echo(OP_BINARY, [b"\x00\x01\x02", b"\xff\xfe"]))
add("fragmentation", "text of 64 bytes in one-byte fragments", fragmented_echo(OP_TEXT, split_every(text_of(64), 1)))
add("fragmentation", "three empty fragments make an empty text", fragmented_echo(OP_TEXT, [b"", b"", b""]))
add("fragmentation", "binary of 1 MiB in 64 fragments",
    fragmented_echo(OP_BINARY, split_every(binary_of(MIB), 16 * KIB)), timeout=20)
add("fragmentation", "fragments written one byte at a time",
    fragmented_echo(OP_TEXT, [b"slow", b"ly", b" done"], chunk=1, pause=0.001))
add("fragmentation", "a ping between fragments is answered first",
    fragmented_echo(OP_TEXT, [b"frag", b"ment"], frame(OP_PING, b"in between"), [("pong", b"in between")]))
add("fragmentation", "three pings between fragments, answered in order",
    fragmented_echo(OP_BINARY, [b"a", b"b", b"c"], b"".join(frame(OP_PING, b"p%d" % i) for i in range(3)),
                    [("pong", b"p0"), ("pong", b"p1"), ("pong", b"p2")]))
add("fragmentation", "an unsolicited pong between fragments is ignored",
    fragmented_echo(OP_TEXT, [b"frag", b"ment"], frame(OP_PONG, b"ignored")))


def fragments_with_pauses(c):
    parts = [b"one ", b"two ", b"three"]
    for i, p in enumerate(parts):
        c.send_frame(OP_TEXT if i == 0 else OP_CONT, p, fin=i == 2)
        time.sleep(0.2)
    c.expect_echo(OP_TEXT, b"".join(parts))
    c.close_cleanly()


add("fragmentation", "fragments with pauses between them", fragments_with_pauses)


def close_inside_fragmented(c):
    c.send(frame(OP_TEXT, b"never finished", fin=False) + frame(OP_CLOSE, close_body(1000)))
    c.expect_close(1000, reply=False)


add("fragmentation", "a close inside a fragmented message ends it unanswered", close_inside_fragmented)

FRAGMENT_FAULTS = [
    ("continuation with FIN and no message started", frame(OP_CONT, b"orphan")),
    ("continuation without FIN and no message started", frame(OP_CONT, b"orphan", fin=False)),
    ("new text frame inside a fragmented text", frame(OP_TEXT, b"a", fin=False) + frame(OP_TEXT, b"b")),
    ("new binary frame inside a fragmented binary", frame(OP_BINARY, b"a", fin=False) + frame(OP_BINARY, b"b")),
    ("new binary frame inside a fragmented text", frame(OP_TEXT, b"a", fin=False) + frame(OP_BINARY, b"b")),
    ("new text start (no FIN) inside a fragmented text",
     frame(OP_TEXT, b"a", fin=False) + frame(OP_TEXT, b"b", fin=False)),
    ("fragmented ping", frame(OP_PING, b"a", fin=False) + frame(OP_CONT, b"b")),
    ("fragmented pong", frame(OP_PONG, b"a", fin=False) + frame(OP_CONT, b"b")),
    ("fragmented close", frame(OP_CLOSE, close_body(1000), fin=False) + frame(OP_CONT, b"b")),
    ("fragmented ping inside a fragmented text",
     frame(OP_TEXT, b"a", fin=False) + frame(OP_PING, b"p", fin=False) + frame(OP_CONT, b"b")),
]
for flags in [(), ("--fragmented", "fragmented"), ("--fragmented", "all")]:
    group = "fragmentation" + (f" ({' '.join(flags)})" if flags else "")
    if flags:  # however the server delivers fragments to itself, what comes back is the same message
        add(group, "text in three fragments is echoed", fragmented_echo(OP_TEXT, [b"frag", b"men", b"ted"]), flags=flags)
        add(group, "binary in 64 fragments with a ping inside",
            fragmented_echo(OP_BINARY, split_every(binary_of(64 * KIB), KIB), frame(OP_PING, b"in"), [("pong", b"in")]),
            flags=flags)
        add(group, "unfragmented text is echoed", echo(OP_TEXT, text_of(300)), flags=flags)
    for title, data in FRAGMENT_FAULTS:
        add(group, f"{title}: 1002", closes(data, 1002), flags=flags)
    add(group, "continuation after a finished message: echo, then 1002",
        fault_between(frame(OP_CONT, b"late"), 1002), flags=flags)

# --- 6 UTF-8 ---------------------------------------------------------------------------------------------
VALID_UTF8 = [
    ("empty text", b""),
    ("Latin text", "Hello-µ@ßöäüàá-UTF-8!!".encode()),
    ("Greek kosme", "κόσμε".encode()),
    ("U+0000", b"\x00"), ("U+007F", b"\x7f"), ("U+0080", b"\xc2\x80"), ("U+07FF", b"\xdf\xbf"),
    ("U+0800", b"\xe0\xa0\x80"), ("U+D7FF", b"\xed\x9f\xbf"), ("U+E000", b"\xee\x80\x80"),
    ("U+FFFD", b"\xef\xbf\xbd"), ("U+FFFE (noncharacter)", b"\xef\xbf\xbe"), ("U+FFFF", b"\xef\xbf\xbf"),
    ("U+FEFF byte order mark", b"\xef\xbb\xbf"), ("U+10000", b"\xf0\x90\x80\x80"),
    ("U+10FFFF", b"\xf4\x8f\xbf\xbf"), ("U+1D11E musical symbol", b"\xf0\x9d\x84\x9e"),
    ("mixed text of 4 KiB", text_of(4096, 5)),
]
INVALID_UTF8 = [
    ("lone continuation 0x80", b"\x80"), ("lone continuation 0xBF", b"ab\xbfcd"),
    ("all 64 continuation bytes", bytes(range(0x80, 0xC0))),
    ("2-byte lead then space", b"\xc3 x"), ("3-byte lead then space", b"\xe2\x82 x"),
    ("overlong / as C0 AF", b"\xc0\xaf"), ("overlong C1 BF", b"\xc1\xbf"),
    ("overlong E0 80 AF", b"\xe0\x80\xaf"), ("overlong E0 9F BF", b"\xe0\x9f\xbf"),
    ("overlong F0 80 80 AF", b"\xf0\x80\x80\xaf"), ("overlong F0 8F BF BF", b"\xf0\x8f\xbf\xbf"),
    ("surrogate U+D800", b"\xed\xa0\x80"), ("surrogate U+DBFF", b"\xed\xaf\xbf"),
    ("surrogate U+DC00", b"\xed\xb0\x80"), ("surrogate U+DFFF", b"\xed\xbf\xbf"),
    ("surrogate pair D800 DC00", b"\xed\xa0\x80\xed\xb0\x80"),
    ("above U+10FFFF: F4 90 80 80", b"\xf4\x90\x80\x80"), ("lead F5", b"\xf5\x80\x80\x80"),
    ("5-byte form", b"\xf8\x88\x80\x80\x80"), ("6-byte form", b"\xfc\x84\x80\x80\x80\x80"),
    ("bytes FE FF", b"\xfe\xfe\xff\xff"),
    ("kosme then a cut 2-byte sequence", "κόσμε".encode() + b"\xce"),
    ("text ending in E2 82", b"price: \xe2\x82"), ("text ending in F0 9D 84", b"clef \xf0\x9d\x84"),
    ("a lone F4 as the very last byte", b"last byte \xf4"),
    ("surrogate in the middle of text", "κόσμε".encode() + b"\xed\xa0\x80edited"),
]
UTF8 = ("--validate-utf8",)


def utf8_parts(data, how):
    if how == "whole":
        return [data]
    if how == "one-byte fragments":
        return split_every(data, 1)
    return [data[:len(data) // 2], data[len(data) // 2:]]  # "two fragments" (a sequence may be cut)


for title, data in VALID_UTF8:
    for how in ("whole", "one-byte fragments") if len(data) > 1 else ("whole",):
        add("utf8", f"valid {title}, {how}: echoed", fragmented_echo(OP_TEXT, utf8_parts(data, how)), flags=UTF8)
for title, data in INVALID_UTF8:
    for how in ("whole", "two fragments", "one-byte fragments") if len(data) > 1 else ("whole",):
        add("utf8", f"invalid: {title}, {how}: 1007", closes(fragments(OP_TEXT, utf8_parts(data, how)), 1007),
            flags=UTF8)
add("utf8", "binary messages are not checked: invalid UTF-8 as binary is echoed",
    echo(OP_BINARY, b"\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf"), flags=UTF8)


def fail_fast_fragments(c):
    """The message never ends: only a check at the faulty fragment can answer."""
    c.send(frame(OP_TEXT, "κόσμε".encode(), fin=False) + frame(OP_CONT, b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc"
                                                                   b"\xce\xb5\xed\xa0\x80edited", fin=False))
    c.expect_close(1007)


def fail_fast_in_frame(c):
    """A frame of 1000 bytes whose first 20 arrive with a bad byte among them; the rest is withheld."""
    payload = b"valid text \xf4\x90\x80\x80" + b"x" * 985
    key = os.urandom(4)
    data = header(OP_TEXT, len(payload), key=key) + xor_mask(payload, key)
    head = len(data) - len(payload) + 20
    c.send(data[:head])
    if STAND_IN:  # checks frame by frame: the rest must come first
        time.sleep(0.2)
        c.send(data[head:])
    c.expect_close(1007)


def fail_fast_before_rest(c):
    """Bad bytes in the second fragment of three; the third is sent only after the close could come."""
    c.send(frame(OP_TEXT, b"good start ", fin=False) + frame(OP_CONT, b"\xc0\xaf bad", fin=False))
    ev = c.next_event("a close with 1007")
    c.send(frame(OP_CONT, b" end"))
    if ev.kind != "close" or ev.code != 1007:
        fail(f"expected a close with 1007 before the message ended, got {ev.describe()}")
    c.send_close(1007)
    c.expect_end()


add("utf8", "fail fast: a bad second fragment of an unfinished message: 1007", fail_fast_fragments, flags=UTF8)
add("utf8", "fail fast: bad bytes early in a frame whose rest is withheld: 1007", fail_fast_in_frame, flags=UTF8)
add("utf8", "fail fast: the close comes before the final fragment is sent", fail_fast_before_rest, flags=UTF8)


def unchecked_text(c):
    c.allow_bad_text = True
    bad = b"not checked \xed\xa0\x80\xc0\xaf"
    c.send_frame(OP_TEXT, bad)
    if STAND_IN:
        c.expect_close(1007)
        return
    c.expect_echo(OP_TEXT, bad)
    c.close_cleanly()


add("utf8 (default)", "without --validate-utf8 invalid text is echoed unchanged", unchecked_text)
add("utf8 (default)", "without --validate-utf8 valid text is echoed", echo(OP_TEXT, "κόσμε 𝄞".encode()))

# --- 7 close handling ------------------------------------------------------------------------------------


def close_answered(code, reason=b""):
    """A valid close is answered with a close carrying the same code (none for a close without a body)."""
    def run(c):
        c.send_close(code, reason)
        c.expect_close(code, reply=False)
    return run


add("close", "close without a body is answered and the connection ends", close_answered(None))
add("close", "close 1000 with a reason", close_answered(1000, b"Hello, world!"))
add("close", "close 1000 with a UTF-8 reason", close_answered(1000, "κόσμε 𝄞".encode()))
add("close", "close 1000 with a reason of 123 bytes (largest)", close_answered(1000, b"r" * 123))
for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999):
    add("close", f"valid close code {code} is answered", close_answered(code))
for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535):
    add("close", f"invalid close code {code}: 1002", closes(frame(OP_CLOSE, close_body(code)), 1002))
for code in (1005, 1004, 5000):
    add("close", f"invalid close code {code} with a reason: 1002",
        closes(frame(OP_CLOSE, close_body(code, b"with a reason")), 1002))
add("close", "close with a 1-byte body: 1002", closes(frame(OP_CLOSE, b"\x03"), 1002))
add("close", "close with a reason of 124 bytes (body over 125): 1002",
    closes(frame(OP_CLOSE, close_body(1000, b"r" * 124)), 1002))
add("close", "close with an invalid UTF-8 reason: 1007",
    closes(frame(OP_CLOSE, close_body(1000, b"bad \xed\xa0\x80 reason")), 1007), flags=UTF8)
add("close", "close with a reason cut inside a sequence: 1007",
    closes(frame(OP_CLOSE, close_body(1000, "κόσμε".encode()[:-1])), 1007), flags=UTF8)


def nothing_after_close(c):
    c.send(frame(OP_CLOSE, close_body(1000)) + frame(OP_TEXT, b"after close") + frame(OP_PING, b"after"))
    c.expect_close(1000, reply=False)


def message_then_close(c):
    c.send(frame(OP_TEXT, b"before close") + frame(OP_CLOSE, close_body(1000)))
    if not STAND_IN:
        c.expect_echo(OP_TEXT, b"before close")
    c.expect_close(1000, reply=False)


def two_closes(c):
    c.send(frame(OP_CLOSE, close_body(1000)) + frame(OP_CLOSE, close_body(1001)))
    c.expect_close(1000, reply=False)


def close_split(c):
    c.send(frame(OP_CLOSE, close_body(1000, b"split")), chunk=1, pause=0.002)
    c.expect_close(1000, reply=False)


add("close", "a message then a close in one write: echo, then the close answer", message_then_close)
add("close", "frames after a close are not answered", nothing_after_close)
add("close", "a second close is not answered again", two_closes)
add("close", "close written one byte at a time", close_split)

# --- 9 limits --------------------------------------------------------------------------------------------


def big_echo(opcode, payload, frag=None):
    def run(c):
        parts = split_every(payload, frag) if frag else [payload]
        c.send_background(fragments(opcode, parts))
        c.expect_echo(opcode, payload)
        c.close_cleanly()
    return run


def too_big(declared, sent):
    """A frame that declares `declared` bytes; `sent` of them are written (the server may refuse at the
    header, or once the bytes pass the limit)."""
    def run(c):
        key = os.urandom(4)
        c.send_background(header(OP_BINARY, declared, key=key) + xor_mask(b"\x55" * sent, key))
        c.expect_close(1009)
    return run


add("limits", "binary of exactly 16 MiB is echoed", big_echo(OP_BINARY, binary_of(MAX_MESSAGE)), timeout=60)
add("limits", "text of exactly 16 MiB in 16 fragments is echoed",
    big_echo(OP_TEXT, text_of(MAX_MESSAGE), frag=MIB), timeout=60)
add("limits", "binary of 16 MiB + 1 byte in one frame: 1009", too_big(MAX_MESSAGE + 1, MAX_MESSAGE + 1), timeout=30)


def too_big_fragmented(c):
    parts = [b"\x11" * MIB] * 16 + [b"\x22"]
    c.send_background(fragments(OP_BINARY, parts))
    c.expect_close(1009)


add("limits", "binary of 16 MiB + 1 byte in 17 fragments: 1009", too_big_fragmented, timeout=30)
add("limits", "64-bit length 2^32 + 5 (not 5): 1009", too_big((1 << 32) + 5, MAX_MESSAGE + 64 * KIB), timeout=30)
add("limits", "64-bit length 2^63 - 1: 1009", too_big((1 << 63) - 1, MAX_MESSAGE + 64 * KIB), timeout=30)


def top_bit_length(c):
    c.send(header(OP_BINARY, 1 << 63) + b"\0" * 16)
    c.expect_close(1009 if STAND_IN else 1002)


add("limits", "64-bit length with the top bit set: 1002", top_bit_length)

# --- 12/13 compression -----------------------------------------------------------------------------------
PMD = ("--permessage-deflate",)
PMD_OFFER = "permessage-deflate; client_max_window_bits"


def need_deflate(c):
    if not c.deflate:
        fail(f"permessage-deflate was not accepted (answer: {c.headers.get('sec-websocket-extensions')!r})")
    return c.deflate


def deflate_echo(opcode, payload, compress=True, split=None, level=6):
    """Sends one (optionally compressed, optionally fragmented) message; the echo must inflate to it."""
    def run(c):
        d = need_deflate(c)
        wire = d.compress(payload, level) if compress else payload
        parts = split_every(wire, max(1, -(-len(wire) // split))) if split else [wire]
        c.send_background(fragments(opcode, parts, rsv_first=RSV1 if compress else 0))
        c.expect_echo(opcode, payload)
        c.close_cleanly()
    return run


def check_answer(params_wanted):
    def run(c):
        d = need_deflate(c)
        for k, v in params_wanted.items():
            if k not in d.params or (v is not None and d.params[k] != v):
                fail(f"answer lacks {k}{'=' + v if v else ''}: {c.headers.get('sec-websocket-extensions')!r}")
        c.send_frame(OP_TEXT, d.compress(b"negotiated"), rsv=RSV1)
        c.expect_echo(OP_TEXT, b"negotiated")
        c.close_cleanly()
    return run


add("compression", "offer permessage-deflate: accepted", check_answer({}), flags=PMD, offer="permessage-deflate")
add("compression", "offer with bare client_max_window_bits: accepted", check_answer({}), flags=PMD, offer=PMD_OFFER)
add("compression", "offer after an unknown extension, with blanks: permessage-deflate only",
    check_answer({}), flags=PMD, offer="x-corvane-unknown; a=1 ,  permessage-deflate ; client_max_window_bits")
add("compression", "server_no_context_takeover is answered", check_answer({"server_no_context_takeover": None}),
    flags=PMD, offer="permessage-deflate; server_no_context_takeover")


def no_offer_no_extension(c):
    if c.headers.get("sec-websocket-extensions"):
        fail(f"an extension was answered without an offer: {c.headers['sec-websocket-extensions']!r}")
    c.send_frame(OP_TEXT, b"\x4a\x4c\x4a\x06\x00", rsv=RSV1)
    c.expect_close(1002)


add("compression", "no offer: no extension, and RSV1 is refused with 1002", no_offer_no_extension, flags=PMD)

for n in (0, 1, 125, 126, 64 * KIB, MIB):
    add("compression", f"compressed text of {n} bytes round trip", deflate_echo(OP_TEXT, text_of(n, 1)),
        flags=PMD, offer=PMD_OFFER, timeout=20)
    add("compression", f"compressed binary of {n} bytes round trip", deflate_echo(OP_BINARY, binary_of(n, 1)),
        flags=PMD, offer=PMD_OFFER, timeout=20)
add("compression", "compressed zeros of 1 MiB round trip", deflate_echo(OP_BINARY, bytes(MIB), level=9),
    flags=PMD, offer=PMD_OFFER, timeout=20)
add("compression", "uncompressed text on a compressed connection", deflate_echo(OP_TEXT, text_of(300), compress=False),
    flags=PMD, offer=PMD_OFFER)
add("compression", "uncompressed binary on a compressed connection",
    deflate_echo(OP_BINARY, binary_of(300), compress=False), flags=PMD, offer=PMD_OFFER)
add("compression", "compressed text in 3 fragments, RSV1 on the first only",
    deflate_echo(OP_TEXT, text_of(5000, 2), split=3), flags=PMD, offer=PMD_OFFER)
add("compression", "compressed binary of 1 MiB in 64 fragments",
    deflate_echo(OP_BINARY, bytes(range(256)) * 4096, split=64), flags=PMD, offer=PMD_OFFER, timeout=20)
add("compression", "compressed text of exactly 16 MiB (zeros) round trip",
    deflate_echo(OP_TEXT, b"a" * MAX_MESSAGE, level=9), flags=PMD, offer=PMD_OFFER, timeout=60)


def rsv_fault(build):
    def run(c):
        d = need_deflate(c)
        c.send_frame(OP_TEXT, d.compress(b"first"), rsv=RSV1)
        c.expect_echo(OP_TEXT, b"first")
        c.send(build(d) + frame(OP_PING, b"after"))
        c.expect_close(1002)
    return run


add("compression", "RSV1 on a continuation frame: 1002",
    rsv_fault(lambda d: frame(OP_TEXT, b"ab", fin=False) + frame(OP_CONT, b"cd", rsv=RSV1)),
    flags=PMD, offer=PMD_OFFER)
add("compression", "RSV1 on both frames of a compressed fragmented message: 1002",
    rsv_fault(lambda d: (lambda w: frame(OP_TEXT, w[:2], fin=False, rsv=RSV1) + frame(OP_CONT, w[2:], rsv=RSV1))(
        d.compress(b"abcdef"))), flags=PMD, offer=PMD_OFFER)
add("compression", "RSV1 on a ping: 1002", rsv_fault(lambda d: frame(OP_PING, b"p", rsv=RSV1)),
    flags=PMD, offer=PMD_OFFER)
add("compression", "RSV1 on a close: 1002", rsv_fault(lambda d: frame(OP_CLOSE, close_body(1000), rsv=RSV1)),
    flags=PMD, offer=PMD_OFFER)
add("compression", "RSV2 on a text frame: 1002", rsv_fault(lambda d: frame(OP_TEXT, b"x", rsv=RSV2)),
    flags=PMD, offer=PMD_OFFER)
add("compression", "RSV3 on a compressed text frame: 1002",
    rsv_fault(lambda d: frame(OP_TEXT, d.compress(b"x"), rsv=RSV1 | RSV3)), flags=PMD, offer=PMD_OFFER)


def takeover_both_ways(c):
    """Our messages lean on earlier ones (one compressor); the server's, by default, on its own history."""
    d = need_deflate(c)
    msg = words_of(3000, 9)
    sizes = []
    for i in range(3):
        wire = d.compress(msg)
        if i and len(wire) > 40:
            fail(f"test setup: repeated message compressed to {len(wire)} bytes")
        c.send_frame(OP_TEXT, wire, rsv=RSV1)
        sizes.append(len(c.expect_echo(OP_TEXT, msg).raw))
    if not sizes[1] < sizes[0] or not sizes[2] < sizes[0]:
        fail(f"with context takeover the repeated echo should shrink; compressed sizes {sizes}")
    c.close_cleanly()


def no_server_takeover(c):
    """Each echo must inflate on its own, and the same message compresses the same way each time."""
    d = need_deflate(c)
    if "server_no_context_takeover" not in d.params:
        fail(f"server_no_context_takeover was not answered: {c.headers.get('sec-websocket-extensions')!r}")
    c.fresh_inflate = True
    msg = words_of(3000, 9)
    raws = []
    for _ in range(3):
        c.send_frame(OP_TEXT, d.compress(msg), rsv=RSV1)
        raws.append(c.expect_echo(OP_TEXT, msg).raw)
    if len(set(raws)) != 1:
        fail(f"without context takeover the same message compressed differently: sizes {[len(r) for r in raws]}")
    c.close_cleanly()


def no_client_takeover(c):
    d = need_deflate(c)
    d.client_takeover = False
    for i in range(3):
        msg = words_of(2000, 4) + b" %d" % i
        c.send_frame(OP_TEXT, d.compress(msg), rsv=RSV1)
        c.expect_echo(OP_TEXT, msg)
    c.close_cleanly()


add("compression", "context takeover both ways (default)", takeover_both_ways, flags=PMD, offer=PMD_OFFER)
add("compression", "server_no_context_takeover: every echo stands alone", no_server_takeover, flags=PMD,
    offer="permessage-deflate; server_no_context_takeover; client_max_window_bits")
add("compression", "client_no_context_takeover: each message compressed alone", no_client_takeover, flags=PMD,
    offer="permessage-deflate; client_no_context_takeover; client_max_window_bits")
add("compression", "no context takeover either way", no_server_takeover, flags=PMD,
    offer="permessage-deflate; server_no_context_takeover; client_no_context_takeover")


def server_window(bits):
    """A block repeated just beyond 2^bits: a larger window than agreed would reach back to it and fail to
    inflate here with `bits`."""
    def run(c):
        d = need_deflate(c)
        got = d.params.get("server_max_window_bits")
        if got is None or not got.isdigit() or not 9 <= int(got) <= bits:
            fail(f"server_max_window_bits={bits} answered as {got!r}: {c.headers.get('sec-websocket-extensions')!r}")
        block = binary_of(700, bits)
        msg = block + binary_of(1 << bits, bits + 100) + block + block
        c.send_frame(OP_BINARY, d.compress(msg), rsv=RSV1)
        c.expect_echo(OP_BINARY, msg)
        c.send_frame(OP_BINARY, d.compress(msg), rsv=RSV1)  # and with the history of the first
        c.expect_echo(OP_BINARY, msg)
        c.close_cleanly()
    return run


for bits in range(9, 16):
    add("compression", f"server_max_window_bits={bits}: answered, and the echoes fit the window",
        server_window(bits), flags=PMD, offer=f"permessage-deflate; server_max_window_bits={bits}")


def client_window(bits):
    def run(c):
        d = need_deflate(c)
        got = d.params.get("client_max_window_bits")
        if got is not None and (not got.isdigit() or not 8 <= int(got) <= bits):
            fail(f"client_max_window_bits={bits} answered as {got!r}")
        d.client_bits = bits
        msg = text_of(4000, bits) * 3
        c.send_frame(OP_TEXT, d.compress(msg), rsv=RSV1)
        c.expect_echo(OP_TEXT, msg)
        c.close_cleanly()
    return run


for bits in (9, 12):
    add("compression", f"client_max_window_bits={bits}: our small window is inflated", client_window(bits),
        flags=PMD, offer=f"permessage-deflate; client_max_window_bits={bits}")


def bomb(parts):
    def run(c):
        need_deflate(c)
        comp = zlib.compressobj(9, zlib.DEFLATED, -15)
        wire = b"".join(comp.compress(bytes(MIB)) for _ in range(parts)) + comp.flush(zlib.Z_SYNC_FLUSH)[:-4]
        pieces = split_every(wire, max(1, len(wire) // 4))
        c.send(fragments(OP_BINARY, pieces, rsv_first=RSV1))
        if len(wire) > 64 * KIB:
            fail(f"test setup: the bomb is {len(wire)} bytes")
        c.expect_close(1009)
    return run


add("compression", "deflate bomb: 17 MiB of zeros in 17 KiB: 1009", bomb(17), flags=PMD, offer=PMD_OFFER, timeout=20)
add("compression", "deflate bomb: 64 MiB of zeros in fragments: 1009", bomb(64), flags=PMD, offer=PMD_OFFER,
    timeout=20)


def garbage(c):
    need_deflate(c)
    c.send_frame(OP_BINARY, b"\xff\xff\xff\xff not deflate data", rsv=RSV1)
    c.expect_close({1002, 1007})


add("compression", "data that does not inflate: 1002 or 1007", garbage, flags=PMD, offer=PMD_OFFER)


def compressed_bad_utf8(c):
    d = need_deflate(c)
    c.send_frame(OP_TEXT, d.compress(b"compressed \xed\xa0\x80 text"), rsv=RSV1)
    c.expect_close(1007)


add("compression", "compressed text that is not UTF-8: 1007", compressed_bad_utf8,
    flags=PMD + UTF8, offer=PMD_OFFER)
add("compression", "compressed valid UTF-8 with checks on", deflate_echo(OP_TEXT, text_of(10000, 3)),
    flags=PMD + UTF8, offer=PMD_OFFER)


# ---------------------------------------------------------------------------------------------------------
# Running


def run_case(case, port):
    conn = None
    try:
        conn = Conn(port, time.monotonic() + case.timeout, offer=case.offer)
        case.fn(conn)
        return None
    except CaseFailure as e:
        return str(e)
    except Exception as e:  # a socket error, or a fault in the case itself: either way the case failed
        return f"{type(e).__name__}: {e}"
    finally:
        if conn:
            conn.close()


def main():
    global STAND_IN
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--group", action="append", help="run only groups whose name contains this")
    p.add_argument("--case", help="run only cases whose title contains this")
    p.add_argument("--stand-in", action="store_true", help="expect the stand-in server's known differences")
    p.add_argument("--list", action="store_true", help="list the cases and exit")
    p.add_argument("program", nargs=argparse.REMAINDER)
    a = p.parse_args()
    STAND_IN = a.stand_in
    cases = [c for c in CASES if (not a.group or any(g in c.group for g in a.group))
             and (not a.case or a.case in c.title)]
    numbered = number_cases(cases)
    if a.list:
        for num, c in numbered:
            print(f"{num} [{c.group}] {c.title}  {' '.join(c.flags)}")
        return 0
    if not a.program:
        p.error("the server program is missing")
    if STAND_IN:
        print("stand-in mode; expected differences:")
        for k, v in STAND_IN_DIFFERENCES.items():
            print(f"  {k}: {v}")

    counts = {"passed": 0, "failed": 0}
    with tempfile.TemporaryDirectory(prefix="ws-conformance-") as logdir:
        by_flags = {}
        for num, c in numbered:
            by_flags.setdefault(c.flags, []).append((num, c))
        for flags, group_cases in by_flags.items():
            server = Server(a.program, flags, logdir)
            print(f"# server flags: {' '.join(flags) or '(none)'}", flush=True)
            started = False
            try:
                started = run_cases(server, group_cases, counts, lambda c, port: (run_case(c, port), []))
            finally:
                # (also when the suite itself fails: no server is left behind)
                stopped_cleanly(server, started, counts, f"the server with flags [{' '.join(flags)}]")
    print(f"{counts['passed']} passed, {counts['failed']} failed")
    return 0 if counts["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
