#!/usr/bin/python3
"""HTTP/2 conformance suite for http_hello --http2, over raw sockets with hand-made frames.

Groups follow the sections of RFC 9113 (HTTP/2) and RFC 7541 (HPACK). Every case opens a connection, sends
the client preface and frames built here byte by byte (field blocks from the hpack package, or raw octets
where the block itself is the fault), and checks the exact answer:
  - a connection error: GOAWAY with the exact code, then the end of the TCP connection. A PING written
    behind the faulty frame must never be answered: the server fails at the fault, not later;
  - a stream error: RST_STREAM with the exact code on that stream, then a new request on the same
    connection is answered 200 (so the server kept its HPACK context and its streams in step);
  - a frame that must be ignored: the PING behind it is answered, nothing is reset, a new request works;
  - a normal answer: :status, fields and body.
RFC 9113 5.4 lets any stream error be escalated to a connection error. We hold the server to the stream
error where the RFC names one, since ending every stream for one bad request hurts the others; cases
where the text itself offers both (e.g. 5.1 "closed" state, 4.2 for DATA) accept both and say so.

The server's own SETTINGS are read first and respected (MAX_FRAME_SIZE, MAX_CONCURRENT_STREAMS,
INITIAL_WINDOW_SIZE, HEADER_TABLE_SIZE). The suite starts the server itself on a free loopback port, with
a document root it fills (a.txt, b.txt and two binary files; other paths answer "Hello, World!"):
    h2_conformance.py [--tls] [--group G] [--case TEXT] [--list] PROGRAM [ARGS...]
runs PROGRAM ARGS --port N --http2 --document-root DIR (and, with --tls, a throwaway certificate and
ALPN "h2"). Prints "ok   - ..." or "FAIL - ..." per case and a final "N passed, N failed"; exits 1 on a
failure.
"""
import argparse
import functools
import os
import random
import ssl
import struct
import subprocess
import sys
import tempfile
import time

import hpack
from hpack.hpack import decode_integer, encode_integer
from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH
from conformance_runner import CaseFailure, RawConn, Server, fail, number_cases, run_cases, stopped_cleanly
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PushPromiseFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS, PADDED, PRIORITY_FLAG = 0x4, 0x8, 0x20

HEADER_TABLE_SIZE, ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE, \
    MAX_HEADER_LIST_SIZE = range(1, 7)
SETTING_NAMES = {HEADER_TABLE_SIZE: "HEADER_TABLE_SIZE", ENABLE_PUSH: "ENABLE_PUSH",
                 MAX_CONCURRENT_STREAMS: "MAX_CONCURRENT_STREAMS", INITIAL_WINDOW_SIZE: "INITIAL_WINDOW_SIZE",
                 MAX_FRAME_SIZE: "MAX_FRAME_SIZE", MAX_HEADER_LIST_SIZE: "MAX_HEADER_LIST_SIZE"}
SETTING_DEFAULTS = {HEADER_TABLE_SIZE: 4096, ENABLE_PUSH: 1, INITIAL_WINDOW_SIZE: 65535, MAX_FRAME_SIZE: 16384}

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, SETTINGS_TIMEOUT, STREAM_CLOSED, \
    FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, CONNECT_ERROR, ENHANCE_YOUR_CALM = range(12)
ERROR_NAMES = {NO_ERROR: "NO_ERROR", PROTOCOL_ERROR: "PROTOCOL_ERROR", INTERNAL_ERROR: "INTERNAL_ERROR",
               FLOW_CONTROL_ERROR: "FLOW_CONTROL_ERROR", SETTINGS_TIMEOUT: "SETTINGS_TIMEOUT",
               STREAM_CLOSED: "STREAM_CLOSED", FRAME_SIZE_ERROR: "FRAME_SIZE_ERROR",
               REFUSED_STREAM: "REFUSED_STREAM", CANCEL: "CANCEL", COMPRESSION_ERROR: "COMPRESSION_ERROR",
               CONNECT_ERROR: "CONNECT_ERROR", ENHANCE_YOUR_CALM: "ENHANCE_YOUR_CALM"}
MAX_WINDOW = 2 ** 31 - 1
HELLO = b"Hello, World!"

# The document root the suite serves; other paths answer HELLO.
FILES = {"a.txt": b"AAA", "b.txt": b"BBBB", "mid.bin": random.Random(1).randbytes(20000),
         "big.bin": random.Random(2).randbytes(200000)}


def err(code):
    return ERROR_NAMES.get(code, f"error code {code:#x}")


def setting_name(k):
    return SETTING_NAMES.get(k, f"setting {k:#x}")


def names(codes):
    return " or ".join(err(c) for c in codes)


# ---------------------------------------------------------------------------------------------------------
# Frames as octets. Everything we send is built here, so a fault is exactly the octets we mean; what the
# server sends is parsed by hyperframe.


def frame(ftype, flags, stream, payload=b"", length=None):
    """One frame. `stream` is the raw 32-bit field (the reserved bit included); `length` may lie."""
    n = len(payload) if length is None else length
    return struct.pack("!I", n)[1:] + bytes([ftype, flags]) + struct.pack("!I", stream) + payload


def padded(body, pad):
    """PADDED payload: the pad length octet, the body, `pad` zero octets."""
    return bytes([pad]) + body + bytes(pad)


def data(stream, body=b"", end=False, pad=None, flags=0):
    if pad is None:
        return frame(DATA, flags | (END_STREAM if end else 0), stream, body)
    return frame(DATA, flags | PADDED | (END_STREAM if end else 0), stream, padded(body, pad))


def headers(stream, block, end=True, end_headers=True, pad=None, prio=None, flags=0):
    """prio: (dependency, weight, exclusive) puts the priority fields in front of the block."""
    f = flags | (END_STREAM if end else 0) | (END_HEADERS if end_headers else 0)
    body = block
    if prio is not None:
        dep, weight, excl = prio
        body = struct.pack("!IB", dep | (0x80000000 if excl else 0), weight - 1) + block
        f |= PRIORITY_FLAG
    if pad is not None:
        body = padded(body, pad)
        f |= PADDED
    return frame(HEADERS, f, stream, body)


def continuation(stream, block, end_headers=True):
    return frame(CONTINUATION, END_HEADERS if end_headers else 0, stream, block)


def priority(stream, dep=0, weight=16, excl=False):
    return frame(PRIORITY, 0, stream, struct.pack("!IB", dep | (0x80000000 if excl else 0), weight - 1))


def rst(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack("!I", code))


def settings(*pairs, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0, b"".join(struct.pack("!HI", k, v) for k, v in pairs))


def ping(payload=b"12345678", ack=False, stream=0):
    return frame(PING, ACK if ack else 0, stream, payload)


def goaway(last=0, code=NO_ERROR, debug=b"", stream=0):
    return frame(GOAWAY, 0, stream, struct.pack("!II", last, code) + debug)


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack("!I", increment))


# ---------------------------------------------------------------------------------------------------------
# HPACK octets by hand (RFC 7541), for blocks that must be exactly so.


def hint(value, prefix, first=0):
    b = encode_integer(value, prefix)
    b[0] |= first
    return bytes(b)


def huffman(s):
    bits = "".join(format(REQUEST_CODES[c], f"0{REQUEST_CODES_LENGTH[c]}b") for c in s)
    return bits_to_octets(bits + "1" * (-len(bits) % 8))


def bits_to_octets(bits):
    assert len(bits) % 8 == 0
    return int(bits, 2).to_bytes(len(bits) // 8, "big") if bits else b""


def hstr(s, huff=False):
    if isinstance(s, str):
        s = s.encode()
    if huff:
        h = huffman(s)
        return hint(len(h), 7, 0x80) + h
    return hint(len(s), 7) + s


def idx(i):
    """Indexed field (6.1)."""
    return hint(i, 7, 0x80)


def lit(name, value, kind="plain", huff=False):
    """Literal field (6.2): `name` a table index or a string; kind "index" (incremental indexing), "plain"
    (without indexing) or "never" (never indexed)."""
    prefix, first = {"index": (6, 0x40), "plain": (4, 0x00), "never": (4, 0x10)}[kind]
    if isinstance(name, int):
        return hint(name, prefix, first) + hstr(value, huff)
    return hint(0, prefix, first) + hstr(name, huff) + hstr(value, huff)


def size_update(n):
    return hint(n, 5, 0x20)


# ---------------------------------------------------------------------------------------------------------
# A client connection driven by hand


class Stream:
    def __init__(self):
        self.blocks = []   # decoded field lists, in order
        self.body = bytearray()
        self.data_frames = []  # DATA payload sizes (without padding)
        self.ended = False
        self.reset = None


class Response:
    def __init__(self, sid, st):
        self.sid = sid
        self.fields = st.blocks[0]
        self.status = self.fields[0][1] if self.fields and self.fields[0][0] == ":status" else None
        self.body = bytes(st.body)
        self.data_frames = st.data_frames

    def field(self, name):
        return next((v for k, v in self.fields if k == name), None)


class Conn(RawConn):
    def __init__(self, target, deadline, settings_=(), handshake=True):
        self.target = target
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.server = dict(SETTING_DEFAULTS)  # the server's SETTINGS as they apply
        self.ours = dict(SETTING_DEFAULTS)    # ours as the server has them once it ACKs
        self.ours.update(dict(settings_))
        self.server_acks = 0                  # ACKs of our SETTINGS
        self.streams = {}
        self.highest = 0                      # highest stream id we used for HEADERS
        self.conn_send = 65535                # what we may send (DATA) before the server's WINDOW_UPDATE
        self.stream_send = {}
        self.auto_window = True               # give back what the server's DATA used, as it arrives
        self.goaway = None
        self.barrier = None                   # payload of the PING written behind a fault
        self.barrier_acked = False
        self.pending_frames = []              # frames read (in order) since the caller last cleared it
        self.notes = []                       # which of the allowed answers came, for the report line
        wrap = None
        if target.tls:
            ctx = ssl.create_default_context(cafile=target.cert)
            ctx.set_alpn_protocols(["h2"])
            wrap = functools.partial(ctx.wrap_socket, server_hostname="localhost")
        super().__init__(target.port, deadline, wrap)
        if target.tls and self.sock.selected_alpn_protocol() != "h2":
            fail(f"ALPN chose {self.sock.selected_alpn_protocol()!r}, not h2")
        self.authority = f"127.0.0.1:{target.port}"
        self.scheme = "https" if target.tls else "http"
        if handshake:
            self.send(PREFACE + settings(*settings_))
            self.read_server_preface()

    def read_frame(self, waiting_for):
        """The next frame as hyperframe parses it (raw_flags and length added), or None at the end."""
        if not self.need(9, waiting_for):
            if self.buf:
                fail(f"the connection ended inside a frame header ({bytes(self.buf)!r}) waiting for {waiting_for}")
            return None
        hdr = bytes(self.buf[:9])
        if hdr.startswith(b"HTTP/1."):
            fail(f"the server answered in HTTP/1.x: {bytes(self.buf[:60])!r}")
        length = int.from_bytes(hdr[:3], "big")
        raw_stream = int.from_bytes(hdr[5:9], "big")
        if raw_stream >> 31:
            fail(f"the server set the reserved bit of a stream identifier (frame type {hdr[3]})")
        if length > self.ours[MAX_FRAME_SIZE]:
            fail(f"the server sent a frame of {length} octets, over our MAX_FRAME_SIZE {self.ours[MAX_FRAME_SIZE]}")
        if not self.need(9 + length, waiting_for):
            fail(f"the connection ended inside a frame of {length} octets (type {hdr[3]})")
        body = bytes(self.buf[9:9 + length])
        del self.buf[:9 + length]
        try:
            f, _ = Frame.parse_frame_header(memoryview(hdr))
            f.parse_body(memoryview(body))
        except Exception as e:
            fail(f"malformed frame from the server (type {hdr[3]}, flags {hdr[4]:#x}, {length} octets): {e!r}")
        f.raw_flags, f.length = hdr[4], length
        return f

    # --- reading with the bookkeeping every frame needs
    def stream(self, sid):
        return self.streams.setdefault(sid, Stream())

    def next_frame(self, waiting_for):
        f = self.read_frame(waiting_for)
        if f is None:
            return None
        if isinstance(f, SettingsFrame):
            if f.stream_id != 0:
                fail("the server sent SETTINGS on a stream")
            if "ACK" in f.flags:
                if f.length:
                    fail("the server's SETTINGS ACK has a payload")
                self.server_acks += 1
            else:
                self.apply_server_settings(f)
                self.send(settings(ack=True))
        elif isinstance(f, WindowUpdateFrame):
            if f.window_increment == 0:
                fail(f"the server sent a WINDOW_UPDATE of 0 on stream {f.stream_id}")
            if f.stream_id == 0:
                self.conn_send += f.window_increment
            elif f.stream_id in self.stream_send:
                self.stream_send[f.stream_id] += f.window_increment
        elif isinstance(f, PingFrame):
            if "ACK" not in f.flags:
                self.send(ping(f.opaque_data, ack=True))
            elif self.barrier is not None and f.opaque_data == self.barrier:
                self.barrier_acked = True
        elif isinstance(f, HeadersFrame):
            self.read_block(f)
        elif isinstance(f, ContinuationFrame):
            fail(f"the server sent CONTINUATION on stream {f.stream_id} with no field block open")
        elif isinstance(f, DataFrame):
            st = self.stream(f.stream_id)
            if st.ended or not st.blocks:
                where = "after END_STREAM" if st.ended else "before HEADERS"
                fail(f"the server sent DATA on stream {f.stream_id} {where}")
            st.body += f.data
            st.data_frames.append(len(f.data))
            if "END_STREAM" in f.flags:
                st.ended = True
            n = f.flow_controlled_length
            if self.auto_window and n:
                self.send(window_update(0, n) + (b"" if st.ended else window_update(f.stream_id, n)))
        elif isinstance(f, RstStreamFrame):
            self.stream(f.stream_id).reset = f.error_code
        elif isinstance(f, GoAwayFrame):
            if self.goaway is None or f.error_code != NO_ERROR:
                self.goaway = f
        elif isinstance(f, PushPromiseFrame):
            fail("the server sent PUSH_PROMISE although we set ENABLE_PUSH 0")
        self.pending_frames.append(f)
        return f

    def read_block(self, f):
        block, flags = f.data, f.flags
        while "END_HEADERS" not in flags:
            g = self.read_frame("a CONTINUATION")
            if not isinstance(g, ContinuationFrame) or g.stream_id != f.stream_id:
                fail(f"the server's field block on stream {f.stream_id} was followed by {g!r}, not its CONTINUATION")
            block += g.data
            flags = g.flags
        if f.stream_id % 2 == 0 or f.stream_id > self.highest:
            fail(f"the server sent HEADERS on stream {f.stream_id}, which we never opened")
        f.block = block
        try:
            f.fields = self.dec.decode(block)
        except Exception as e:
            fail(f"the server's field block on stream {f.stream_id} does not decode: {e!r}")
        st = self.stream(f.stream_id)
        if st.ended:
            fail(f"the server sent HEADERS on stream {f.stream_id} after END_STREAM")
        st.blocks.append(f.fields)
        if "END_STREAM" in f.flags:
            st.ended = True

    def apply_server_settings(self, f):
        for k, v in f.settings.items():
            if k == INITIAL_WINDOW_SIZE:
                if v > MAX_WINDOW:
                    fail(f"the server announced INITIAL_WINDOW_SIZE {v}")
                delta = v - self.server[INITIAL_WINDOW_SIZE]
                for s in self.stream_send:
                    self.stream_send[s] += delta
            elif k == MAX_FRAME_SIZE and not 16384 <= v <= 2 ** 24 - 1:
                fail(f"the server announced MAX_FRAME_SIZE {v}")
            elif k == ENABLE_PUSH and v != 0:
                fail(f"the server announced ENABLE_PUSH {v} (RFC 9113 6.5.2: a server sends 0 or nothing)")
            self.server[k] = v

    def read_server_preface(self):
        f = self.read_frame("the server's SETTINGS")
        if f is None:
            fail("the connection ended before the server's SETTINGS")
        if not isinstance(f, SettingsFrame) or "ACK" in f.flags:
            fail(f"the server's first frame is {f!r}, not its SETTINGS (RFC 9113 3.4)")
        self.apply_server_settings(f)
        self.send(settings(ack=True))

    # --- requests
    def new_stream(self):
        sid = self.highest + 1 if self.highest % 2 == 0 else self.highest + 2
        return self.open(sid)

    def open(self, sid):
        self.highest = max(self.highest, sid & 0x7FFFFFFF)
        self.stream_send.setdefault(sid & 0x7FFFFFFF, self.server[INITIAL_WINDOW_SIZE])
        return sid

    def fields(self, method="GET", path="/", extra=(), authority=True):
        out = [(":method", method), (":scheme", self.scheme), (":path", path)]
        if authority:
            out.append((":authority", self.authority))
        return out + list(extra)

    def block(self, fields):
        return self.enc.encode(fields)

    def request(self, method="GET", path="/", extra=(), end=True, sid=None):
        """HEADERS for a new stream, encoded with our HPACK context. Returns the stream id."""
        sid = self.open(sid) if sid else self.new_stream()
        self.send(headers(sid, self.block(self.fields(method, path, extra)), end=end))
        return sid

    def send_body(self, sid, body, end=True, pad=None):
        """DATA within the server's MAX_FRAME_SIZE and both of its windows, waiting for WINDOW_UPDATEs."""
        pos = 0
        overhead = 0 if pad is None else 1 + pad
        while True:
            room = min(self.conn_send, self.stream_send[sid], self.server[MAX_FRAME_SIZE]) - overhead
            n = min(len(body) - pos, max(room, 0))
            if n > 0 or (pos == len(body) and room >= 0):
                last = pos + n == len(body)
                self.send(data(sid, body[pos:pos + n], end=end and last, pad=pad))
                self.conn_send -= n + overhead
                self.stream_send[sid] -= n + overhead
                pos += n
                if last:
                    return
                continue
            st = self.stream(sid)
            if st.reset is not None:
                fail(f"stream {sid} was reset with {err(st.reset)} while we sent its body")
            if self.goaway is not None:
                fail(f"GOAWAY {err(self.goaway.error_code)} while we sent the body on stream {sid}")
            if self.next_frame(f"a WINDOW_UPDATE for the body on stream {sid}") is None:
                fail(f"the connection ended while we sent the body on stream {sid}")

    def response(self, sid, what=None):
        """Reads until the stream ends; checks the shape of the answer (RFC 9113 8.1, 8.2, 8.3)."""
        st = self.stream(sid)
        while not st.ended:
            if st.reset is not None:
                fail(f"stream {sid} was reset with {err(st.reset)} instead of answered")
            if self.goaway is not None:
                fail(f"GOAWAY {err(self.goaway.error_code)} ({self.goaway.additional_data!r}) instead of the answer "
                     f"on stream {sid}")
            if self.next_frame(what or f"the answer on stream {sid}") is None:
                fail(f"the connection ended before the answer on stream {sid} was complete")
        if not st.blocks:
            fail(f"stream {sid} ended without HEADERS")
        r = Response(sid, st)
        if r.status is None:
            fail(f"the answer on stream {sid} does not start with :status: {r.fields}")
        seen_regular = False
        for k, v in r.fields:
            if k.startswith(":"):
                if seen_regular or k != ":status":
                    fail(f"response pseudo-header {k} out of place: {r.fields}")
            else:
                seen_regular = True
            if k != k.lower():
                fail(f"upper-case response field name {k!r}")
            if k in ("connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"):
                fail(f"connection-specific response field {k!r} (RFC 9113 8.2.2)")
        cl = r.field("content-length")
        if cl is not None and r.status != "304" and int(cl) != len(r.body) and not getattr(st, "head", False):
            fail(f"content-length {cl} but {len(r.body)} body octets on stream {sid}")
        return r

    def expect_answer(self, sid, body, status="200"):
        r = self.response(sid)
        if r.status != status or r.body != body:
            fail(f"stream {sid}: expected {status} with {short(body)}, got {r.status} with {short(r.body)}")
        return r

    # --- expectations
    def fault(self, octets):
        """Writes the faulty octets and a PING behind them."""
        self.barrier = os.urandom(8)
        self.barrier_acked = False
        self.send(octets + ping(self.barrier))

    def expect_goaway(self, codes, last=None):
        """A connection error: GOAWAY with one of `codes` before the PING behind the fault is answered, then
        the end of the connection (RFC 9113 5.4.1)."""
        codes = codes if isinstance(codes, tuple) else (codes,)
        while self.goaway is None or self.goaway.error_code == NO_ERROR:
            f = self.next_frame(f"GOAWAY {names(codes)}")
            if f is None:
                fail(f"the connection ended without GOAWAY {names(codes)}")
            if isinstance(f, RstStreamFrame):
                fail(f"expected GOAWAY {names(codes)} (a connection error), got RST_STREAM {err(f.error_code)} "
                     f"on stream {f.stream_id}")
            if self.barrier_acked:
                fail(f"expected GOAWAY {names(codes)}, but the PING written after the faulty frame was answered: "
                     "the server went on past the fault")
        g = self.goaway
        if g.error_code not in codes:
            fail(f"expected GOAWAY {names(codes)}, got GOAWAY {err(g.error_code)} ({g.additional_data!r})")
        if len(codes) > 1:
            self.notes.append(f"GOAWAY {err(g.error_code)}")
        if g.last_stream_id > self.highest:
            fail(f"GOAWAY names last stream {g.last_stream_id}, but we opened none above {self.highest}")
        if last is not None and g.last_stream_id != last:
            fail(f"GOAWAY names last stream {g.last_stream_id}; stream {last} was the last one processed")
        self.expect_end()

    def expect_end(self):
        while self.read_frame("the end of the connection after GOAWAY") is not None:
            pass

    def expect_reset(self, sid, codes, conn_ok=False, alive=True):
        """A stream error: RST_STREAM with one of `codes` on `sid` (a response before it is allowed), then the
        connection still serves a new request. conn_ok: the RFC also allows a connection error here."""
        codes = codes if isinstance(codes, tuple) else (codes,)
        st = self.stream(sid)
        grace = None
        while st.reset is None:
            if self.goaway is not None and self.goaway.error_code != NO_ERROR:
                g = self.goaway
                if conn_ok and g.error_code in codes:
                    self.expect_end()
                    self.notes.append(f"as a connection error, GOAWAY {err(g.error_code)}")
                    return "connection"
                fail(f"expected RST_STREAM {names(codes)} on stream {sid}, got GOAWAY {err(g.error_code)} "
                     f"({g.additional_data!r}): a connection error")
            if self.barrier_acked and grace is None:
                grace = time.monotonic() + 1.0  # the reset may trail the PING answer a little
            if grace is not None and time.monotonic() > grace:
                fail(f"no RST_STREAM on stream {sid} (expected {names(codes)}); "
                     + (f"the stream was answered {self.streams[sid].blocks[0][:1]}" if st.blocks else "no answer"))
            saved = self.deadline
            if grace is not None:
                self.deadline = min(saved, grace + 0.01)
            try:
                f = self.next_frame(f"RST_STREAM {names(codes)} on stream {sid}")
            except CaseFailure:
                if grace is not None and time.monotonic() >= grace:
                    continue
                raise
            finally:
                self.deadline = saved
            if f is None:
                fail(f"the connection ended without RST_STREAM {names(codes)} on stream {sid}")
            if isinstance(f, RstStreamFrame) and f.stream_id != sid:
                fail(f"RST_STREAM {err(f.error_code)} on stream {f.stream_id}, expected it on stream {sid}")
        if st.reset not in codes:
            fail(f"expected RST_STREAM {names(codes)} on stream {sid}, got RST_STREAM {err(st.reset)}")
        if len(codes) > 1 or conn_ok:
            self.notes.append(f"RST_STREAM {err(st.reset)}")
        if alive:
            self.assert_alive()
        return "stream"

    def expect_ignored(self):
        """The frames just written are ignored: the PING behind them is answered, no error, a request works."""
        if self.barrier is None or self.barrier_acked:
            self.fault(b"")
        while not self.barrier_acked:
            f = self.next_frame("the answer to our PING")
            if f is None:
                fail("the connection ended")
            if self.goaway is not None and self.goaway.error_code != NO_ERROR:
                fail(f"GOAWAY {err(self.goaway.error_code)} ({self.goaway.additional_data!r})")
            if isinstance(f, RstStreamFrame):
                fail(f"RST_STREAM {err(f.error_code)} on stream {f.stream_id}")
        self.assert_alive()

    def sync(self):
        """Everything written so far has been read by the server: the PING behind it is answered."""
        self.fault(b"")
        while not self.barrier_acked:
            if self.next_frame("the answer to our PING") is None:
                fail("the connection ended")
        self.barrier = None

    def assert_alive(self):
        """A new request on a new stream answered 200 "Hello, World!", encoded with our HPACK context: it
        names dynamic entries earlier blocks added, so a server that skipped a block fails here."""
        sid = self.new_stream()
        self.send(headers(sid, self.block(self.fields())))
        if self.ours[INITIAL_WINDOW_SIZE] < len(HELLO):
            self.send(window_update(sid, 100))
        self.expect_answer(sid, HELLO)

    def wait_acks(self, n):
        while self.server_acks < n:
            if self.next_frame(f"{n} SETTINGS ACKs") is None:
                fail(f"the connection ended with {self.server_acks} of {n} SETTINGS ACKs")


def static_get(c, path):
    """A request block that touches no dynamic table: :method GET, :scheme, :path and :authority literals."""
    return idx(2) + idx(7 if c.scheme == "https" else 6) + lit(4, path) + lit(1, c.authority)


def short(b):
    return repr(bytes(b[:24])) + ("..." if len(b) > 24 else "") + f" ({len(b)} octets)"


# ---------------------------------------------------------------------------------------------------------
# Case table


class Case:
    def __init__(self, group, title, fn, settings=(), handshake=True, timeout=5.0):
        self.group, self.title, self.fn = group, title, fn
        self.settings, self.handshake, self.timeout = tuple(settings), handshake, timeout


CASES = []
NO_PUSH = ((ENABLE_PUSH, 0),)


def add(group, title, fn, settings=NO_PUSH, **kw):
    CASES.append(Case(group, title, fn, settings=settings, **kw))


def conn_error(build, codes, last=None):
    """build(c) returns the faulty octets; the answer must be GOAWAY `codes`."""
    def run(c):
        c.fault(build(c))
        c.expect_goaway(codes, last)
    return run


def stream_error(build, codes, conn_ok=False):
    """build(c) returns (octets, stream); the answer must be RST_STREAM `codes` on that stream."""
    def run(c):
        octets, sid = build(c)
        c.fault(octets)
        c.expect_reset(sid, codes, conn_ok=conn_ok)
    return run


def ignored(build):
    def run(c):
        c.fault(build(c))
        c.expect_ignored()
    return run


def answered(build, body=HELLO, status="200"):
    """build(c) writes a request and returns its stream id; the answer is `status` with `body`."""
    def run(c):
        sid = build(c)
        c.expect_answer(sid, body, status)
        c.assert_alive()
    return run


def open_post(c, extra=()):
    """A POST whose body has not started: the stream is open both ways until we end it."""
    return c.request("POST", "/", extra=extra, end=False)


def done_stream(c):
    """A stream answered and closed both ways."""
    sid = c.request()
    c.expect_answer(sid, HELLO)
    return sid


# --- RFC 9113 3.4 connection preface --------------------------------------------------------------------
G = "RFC 9113 3.4 preface"


def settings_first(c):
    # read_server_preface already required the SETTINGS first; the ACK of ours follows
    c.wait_acks(1)
    if c.server.get(MAX_CONCURRENT_STREAMS, 0) < 1:
        fail(f"MAX_CONCURRENT_STREAMS {c.server.get(MAX_CONCURRENT_STREAMS)} leaves no room for a request")
    c.assert_alive()


def preface_bytewise(c):
    c.send(PREFACE + settings((ENABLE_PUSH, 0)), chunk=1, pause=0.0005)
    c.read_server_preface()
    c.assert_alive()


def bad_preface(octets):
    """RFC 9113 3.4: an invalid preface is a connection error PROTOCOL_ERROR, and the GOAWAY MAY be left out
    since the peer may not speak HTTP/2. Only the server's SETTINGS (and its WINDOW_UPDATE) may come before."""
    def run(c):
        c.send(octets)
        while True:
            f = c.next_frame("GOAWAY PROTOCOL_ERROR or the end of the connection")
            if f is None:
                c.notes.append("closed without GOAWAY")
                return
            if isinstance(f, GoAwayFrame):
                if f.error_code != PROTOCOL_ERROR:
                    fail(f"expected GOAWAY PROTOCOL_ERROR, got GOAWAY {err(f.error_code)}")
                c.expect_end()
                c.notes.append("GOAWAY PROTOCOL_ERROR")
                return
            if not isinstance(f, (SettingsFrame, WindowUpdateFrame)):
                fail(f"expected GOAWAY PROTOCOL_ERROR or the end, got {f!r}")
    return run


add(G, "the server's first frame is SETTINGS, and it acknowledges ours", settings_first)
add(G, "preface and SETTINGS written one octet at a time", preface_bytewise, handshake=False)
for title, octets in [
    ("preface garbled after its first line", b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + settings()),
    ("preface followed by PING instead of SETTINGS", PREFACE + ping()),
    ("preface followed by HEADERS instead of SETTINGS", PREFACE + headers(1, idx(2) + idx(6) + idx(4))),
    ("preface followed by a SETTINGS ACK instead of SETTINGS", PREFACE + settings(ack=True)),
]:
    add(G, f"{title}: PROTOCOL_ERROR", bad_preface(octets), handshake=False)

# --- RFC 9113 4.1 frame format --------------------------------------------------------------------------
G = "RFC 9113 4.1 frame format"


def ping_odd_flags(c):
    payload = os.urandom(8)
    c.send(frame(PING, 0xFE, 0, payload))  # every flag but ACK
    while True:
        f = c.next_frame("the PING ACK")
        if f is None:
            fail("the connection ended")
        if isinstance(f, PingFrame) and "ACK" in f.flags:
            break
    if f.opaque_data != payload:
        fail(f"PING ACK carries {f.opaque_data!r}, sent {payload!r}")
    if f.raw_flags != ACK:
        fail(f"PING ACK flags {f.raw_flags:#04x}: undefined flags must be left unset when sending (4.1)")
    c.assert_alive()


def odd_flags_request(c):
    sid = c.new_stream()
    c.send(headers(sid, c.block(c.fields("POST", extra=[("content-length", "2")])), end=False,
                   flags=0x02 | 0x10 | 0x40 | 0x80)
           + data(sid, b"ok", end=True, flags=0x02 | 0x04 | 0x10 | 0x20 | 0x40 | 0x80))
    return sid


def reserved_bit_stream(c):
    sid = c.new_stream()
    c.send(headers(sid | 0x80000000, c.block(c.fields())))
    return sid


def written_bytewise(c):
    sid = c.new_stream()
    c.send(headers(sid, c.block(c.fields("POST", extra=[("content-length", "5")])), end=False)
           + data(sid, b"hello", end=True), chunk=1, pause=0.0005)
    return sid


def continuation_flag_one(c):
    """0x1 means nothing on CONTINUATION: the request goes on with its DATA."""
    sid = c.new_stream()
    block = c.block(c.fields("POST", extra=[("content-length", "2")]))
    c.send(headers(sid, block[:2], end=False, end_headers=False)
           + frame(CONTINUATION, END_HEADERS | 0x1, sid, block[2:]) + data(sid, b"ok", end=True))
    return sid


add(G, "undefined PING flags are ignored; the ACK sets ACK only", ping_odd_flags)
add(G, "undefined HEADERS and DATA flags are ignored", answered(odd_flags_request))
add(G, "flag 0x1 on CONTINUATION is not END_STREAM", answered(continuation_flag_one))
add(G, "reserved bit in a stream identifier is ignored (HEADERS on 2^31+1)", answered(reserved_bit_stream))
add(G, "reserved bit on SETTINGS and PING stream 0 is ignored",
    ignored(lambda c: frame(SETTINGS, 0, 0x80000000, b"") + frame(PING, 0, 0x80000000, b"x" * 8)))
add(G, "reserved bit of a WINDOW_UPDATE increment is ignored",
    ignored(lambda c: window_update(0, 0x80000000 | 1)))
add(G, "WINDOW_UPDATE of 0 with the reserved bit set: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: window_update(0, 0x80000000), PROTOCOL_ERROR))
add(G, "a request written one octet at a time", answered(written_bytewise))

# --- RFC 9113 4.2 frame size ----------------------------------------------------------------------------
G = "RFC 9113 4.2 frame size"


def data_of_max(c):
    n = c.server[MAX_FRAME_SIZE]
    sid = c.request("POST", extra=[("content-length", str(n))], end=False)
    if c.server[INITIAL_WINDOW_SIZE] < n:
        fail(f"test setup: the server's stream window {c.server[INITIAL_WINDOW_SIZE]} is below its frame size")
    c.send(data(sid, b"m" * n, end=True))
    return sid


def data_over_max(c):
    sid = open_post(c)
    return data(sid, b"o" * (c.server[MAX_FRAME_SIZE] + 1), end=True), sid


def headers_over_max(c):
    sid = c.new_stream()
    n = c.server[MAX_FRAME_SIZE]
    block = c.block(c.fields()) + lit("x-big", "v" * (n + 10))  # not indexed: a literal of our own
    return headers(sid, block[:n + 1])


def continuation_over_max(c):
    sid = c.new_stream()
    n = c.server[MAX_FRAME_SIZE]
    block = c.block(c.fields()) + lit("x-big", "v" * (n + 10))
    return headers(sid, block[:10], end_headers=False) + continuation(sid, block[10:10 + n + 1])


def settings_over_max(c):
    n = c.server[MAX_FRAME_SIZE] // 6 + 1  # unknown identifiers: only the size is wrong
    return frame(SETTINGS, 0, 0, struct.pack("!HI", 0xF0F0, 0) * n)


add(G, "DATA of exactly the server's MAX_FRAME_SIZE is accepted", answered(data_of_max))
# 4.2: only frames that can alter the connection's state must be connection errors; for DATA either will do
add(G, "DATA one octet over MAX_FRAME_SIZE: FRAME_SIZE_ERROR (stream or connection error)",
    stream_error(data_over_max, FRAME_SIZE_ERROR, conn_ok=True))
add(G, "HEADERS over MAX_FRAME_SIZE: GOAWAY FRAME_SIZE_ERROR", conn_error(headers_over_max, FRAME_SIZE_ERROR))
add(G, "CONTINUATION over MAX_FRAME_SIZE: GOAWAY FRAME_SIZE_ERROR",
    conn_error(continuation_over_max, FRAME_SIZE_ERROR))
add(G, "SETTINGS over MAX_FRAME_SIZE: GOAWAY FRAME_SIZE_ERROR", conn_error(settings_over_max, FRAME_SIZE_ERROR))

# --- RFC 9113 4.3 field section compression --------------------------------------------------------------
G = "RFC 9113 4.3 field blocks"


def split_literal(c):
    sid = c.new_stream()
    block = static_get(c, "/b.txt") + lit("x-split", "s" * 40)
    cut = len(block) - 20  # inside the last literal's value
    c.send(headers(sid, block[:cut], end_headers=False) + continuation(sid, block[cut:]))
    return sid


def context_after_reset(c):
    """A block on a stream that is refused still feeds the decoder: its indexed :path is used afterwards."""
    sid = c.new_stream()
    c.send(headers(sid, c.block(c.fields(path="/b.txt", extra=[("x-Bad", "1")]))))
    c.expect_reset(sid, PROTOCOL_ERROR, alive=False)
    sid = c.new_stream()
    blk = c.block(c.fields(path="/b.txt"))
    if len(blk) > 6:
        fail(f"test setup: the second block should reference the dynamic table, got {blk.hex()}")
    c.send(headers(sid, blk))
    c.expect_answer(sid, FILES["b.txt"])


add(G, "block that ends inside a literal: GOAWAY COMPRESSION_ERROR",
    conn_error(lambda c: headers(c.new_stream(), static_get(c, "/") + b"\x00\x05x-abc\x0aab"), COMPRESSION_ERROR))
add(G, "block split inside a literal between HEADERS and CONTINUATION is decoded whole",
    answered(split_literal, FILES["b.txt"]))
add(G, "a reset request's block still updates the decoder's table", context_after_reset)

# --- RFC 9113 5.1 stream states -------------------------------------------------------------------------
G = "RFC 9113 5.1 stream states"

for name, build in [
    ("DATA", lambda c: data(1, b"x")),
    ("WINDOW_UPDATE", lambda c: window_update(1, 100)),
    ("CONTINUATION", lambda c: continuation(1, static_get(c, "/"))),
]:
    add(G, f"idle: {name}: GOAWAY PROTOCOL_ERROR", conn_error(build, PROTOCOL_ERROR))


def data_above_open(c):
    open_post(c)  # stream 1 open; stream 3 is still idle
    return data(3, b"x", end=True)


add(G, "idle (above an open stream): DATA: GOAWAY PROTOCOL_ERROR", conn_error(data_above_open, PROTOCOL_ERROR))


def priority_on_idle(c):
    c.send(priority(3, 0, 200))
    sid = c.open(3)
    c.send(headers(sid, c.block(c.fields())))
    return sid


add(G, "idle: PRIORITY is accepted, and HEADERS then opens the stream", answered(priority_on_idle))


def half_closed_remote(extra):
    """HEADERS with END_STREAM and, in the same write, a frame the stream no longer takes."""
    def build(c):
        sid = c.new_stream()
        return headers(sid, c.block(c.fields())) + extra(c, sid), sid
    return build


# 5.1: half-closed (remote) takes only WINDOW_UPDATE, PRIORITY and RST_STREAM: anything else is a stream
# error STREAM_CLOSED. The server may already have answered, making the stream closed, where 5.1 allows a
# connection error STREAM_CLOSED: both are accepted.
add(G, "half-closed (remote): DATA: STREAM_CLOSED",
    stream_error(half_closed_remote(lambda c, s: data(s, b"late", end=True)), STREAM_CLOSED, conn_ok=True))
add(G, "half-closed (remote): HEADERS: STREAM_CLOSED",
    stream_error(half_closed_remote(lambda c, s: headers(s, c.block([("x-late", "1")]))), STREAM_CLOSED,
                 conn_ok=True))


def half_closed_takes_window(c):
    # our window 0 keeps the response body back, so the stream stays half-closed (remote) meanwhile
    sid = c.request(path="/mid.bin")
    c.sync()
    c.send(priority(sid, 0, 100) + window_update(sid, len(FILES["mid.bin"])) + window_update(0, 1))
    c.expect_answer(sid, FILES["mid.bin"])
    c.assert_alive()


add(G, "half-closed (remote): WINDOW_UPDATE and PRIORITY are accepted", half_closed_takes_window,
    settings=NO_PUSH + ((INITIAL_WINDOW_SIZE, 0),))


def after_our_reset(c):
    sid = open_post(c)
    return rst(sid, CANCEL) + data(sid, b"late", end=True), sid


# 5.1: a frame other than PRIORITY after RST_STREAM is a stream error STREAM_CLOSED; the stream is closed,
# where 5.1 also allows the connection error
add(G, "closed by our RST_STREAM: DATA: STREAM_CLOSED",
    stream_error(after_our_reset, STREAM_CLOSED, conn_ok=True))


def after_end(c):
    sid = done_stream(c)
    return data(sid, b"late", end=True), sid


add(G, "closed after END_STREAM both ways: DATA: STREAM_CLOSED",
    stream_error(after_end, STREAM_CLOSED, conn_ok=True))


def headers_on_closed(c):
    sid = done_stream(c)
    return headers(sid, c.block(c.fields()))


# 5.1.1: an identifier not above every opened one is a connection error PROTOCOL_ERROR; 5.1 allows
# STREAM_CLOSED for frames on closed streams
add(G, "closed: HEADERS reopening a finished stream: GOAWAY PROTOCOL_ERROR or STREAM_CLOSED",
    conn_error(headers_on_closed, (PROTOCOL_ERROR, STREAM_CLOSED)))


def late_window_and_reset(c):
    sid = done_stream(c)
    return window_update(sid, 1000) + rst(sid, CANCEL) + priority(sid, 0, 1)


add(G, "closed: WINDOW_UPDATE, RST_STREAM and PRIORITY right after END_STREAM are ignored",
    ignored(late_window_and_reset))

# --- RFC 9113 5.1.1 stream identifiers ------------------------------------------------------------------
G = "RFC 9113 5.1.1 stream identifiers"


def even_stream(c):
    c.open(2)
    return headers(2, c.block(c.fields()))


def lower_than_opened(c):
    sid = c.open(5)
    c.send(headers(sid, c.block(c.fields())))
    c.expect_answer(sid, HELLO)
    return headers(3, c.block(c.fields()))


def skipped_ids(c):
    for sid in (1, 7, 99, 2 ** 31 - 1):
        c.open(sid)
        c.send(headers(sid, c.block(c.fields(path="/a.txt"))))
        c.expect_answer(sid, FILES["a.txt"])


def skipped_then_lower(c):
    for sid in (1, 7):
        c.open(sid)
        c.send(headers(sid, c.block(c.fields())))
        c.expect_answer(sid, HELLO)
    return headers(5, c.block(c.fields()))  # skipped over by 7: closed without ever opening


add(G, "even stream identifier from the client: GOAWAY PROTOCOL_ERROR", conn_error(even_stream, PROTOCOL_ERROR))
add(G, "new stream below the highest opened (5 then 3): GOAWAY PROTOCOL_ERROR or STREAM_CLOSED",
    conn_error(lower_than_opened, (PROTOCOL_ERROR, STREAM_CLOSED)))
add(G, "identifiers may skip (1, 7, 99, 2^31-1)", skipped_ids)
add(G, "a skipped identifier cannot be opened later (1, 7 then 5): GOAWAY PROTOCOL_ERROR or STREAM_CLOSED",
    conn_error(skipped_then_lower, (PROTOCOL_ERROR, STREAM_CLOSED)))

# --- RFC 9113 5.1.2 concurrency -------------------------------------------------------------------------
G = "RFC 9113 5.1.2 concurrency"


def limit(c):
    n = c.server.get(MAX_CONCURRENT_STREAMS)
    if n is None:
        fail("the server announces no MAX_CONCURRENT_STREAMS")
    if n > 1000:
        fail(f"test setup: MAX_CONCURRENT_STREAMS {n} is more than this case opens")
    return n


def open_many(c, n):
    ids = [c.new_stream() for _ in range(n)]
    c.send(b"".join(headers(s, c.block(c.fields("POST")), end=False) for s in ids))
    return ids


def over_limit(c):
    n = limit(c)
    ids = open_many(c, n)
    extra = c.new_stream()
    c.send(headers(extra, c.block(c.fields(path="/b.txt"))))  # indexes /b.txt even though refused
    # 5.1.2: a stream error PROTOCOL_ERROR or REFUSED_STREAM
    c.expect_reset(extra, (REFUSED_STREAM, PROTOCOL_ERROR), alive=False)
    c.send(data(ids[0], b"", end=True))
    c.expect_answer(ids[0], HELLO)
    sid = c.new_stream()
    c.send(headers(sid, c.block(c.fields(path="/b.txt"))))
    c.expect_answer(sid, FILES["b.txt"])


def slots_come_back(c):
    n = limit(c)
    for _ in range(2):
        ids = open_many(c, n)
        c.sync()
        for s in ids:
            if c.stream(s).reset is not None:
                fail(f"stream {s} of {n} was reset with {err(c.stream(s).reset)}")
        c.send(b"".join(data(s, b"", end=True) for s in ids))
        for s in ids:
            c.expect_answer(s, HELLO)


def reset_frees_slot(c):
    n = limit(c)
    ids = open_many(c, n)
    c.send(rst(ids[0], CANCEL))
    c.assert_alive()


add(G, "MAX_CONCURRENT_STREAMS open, one more: RST_STREAM REFUSED_STREAM or PROTOCOL_ERROR", over_limit,
    timeout=15)
add(G, "finished streams free their slots: the limit twice over, one after the other", slots_come_back, timeout=15)
add(G, "our RST_STREAM frees a slot at the limit", reset_frees_slot, timeout=15)

# --- RFC 9113 5.3 priority ------------------------------------------------------------------------------
G = "RFC 9113 5.3 priority"


def headers_self_dep(c):
    sid = c.new_stream()
    return headers(sid, c.block(c.fields()), prio=(sid, 16, False)), sid


def priority_self_dep(c):
    sid = open_post(c)
    return priority(sid, sid, 16), sid


def priority_variety(c):
    first = done_stream(c)
    c.open(13)  # the next request goes above every identifier named here
    # on a closed stream, on idle ones, exclusive, on streams that never exist, the lowest and highest weight
    return (priority(first, 0, 1) + priority(9, 0, 256) + priority(11, 9, 1, excl=True)
            + priority(13, 2 ** 31 - 1, 16) + priority(first, 11, 30, excl=True))


# A stream error (5.3.1) that 5.4.1 lets a server treat as a connection error; ours does, as the block would
# otherwise have to reach the decoder from a frame already refused.
add(G, "HEADERS depending on its own stream: PROTOCOL_ERROR (stream or connection error, 5.3.1)",
    stream_error(headers_self_dep, PROTOCOL_ERROR, conn_ok=True))
add(G, "PRIORITY making an open stream depend on itself: RST_STREAM PROTOCOL_ERROR (5.3.1)",
    stream_error(priority_self_dep, PROTOCOL_ERROR))
add(G, "PRIORITY on closed, idle and unknown streams, exclusive, weights 1 and 256: ignored",
    ignored(priority_variety))

# --- RFC 9113 5.4 error handling ------------------------------------------------------------------------
G = "RFC 9113 5.4 error handling"


def last_stream_named(c):
    done_stream(c)
    done_stream(c)
    c.fault(ping(stream=1))
    c.expect_goaway(PROTOCOL_ERROR, last=3)


def no_reset_for_reset(code):
    def run(c):
        sid = open_post(c)
        c.fault(rst(sid, code))
        c.expect_ignored()
        st = c.stream(sid)
        if st.reset is not None or st.blocks:
            fail(f"the server sent {'RST_STREAM' if st.reset is not None else 'HEADERS'} on stream {sid} after our "
                 "RST_STREAM")
    return run


add(G, "GOAWAY of a connection error names the last stream processed, then the connection ends",
    last_stream_named)
add(G, "no RST_STREAM in answer to our RST_STREAM CANCEL (5.4.2)", no_reset_for_reset(CANCEL))
add(G, "RST_STREAM with an unknown error code is taken as any other (7)", no_reset_for_reset(0xDEADBEEF))

# --- RFC 9113 5.5 extending HTTP/2 ----------------------------------------------------------------------
G = "RFC 9113 5.5 extensions"


def unknown_on_open(c):
    sid = c.request("POST", extra=[("content-length", "4")], end=False)
    c.send(frame(0x21, 0xFF, sid, b"extension") + data(sid, b"body", end=True))
    return sid


add(G, "unknown frame type on stream 0 (empty, and with payload and all flags): ignored",
    ignored(lambda c: frame(0x20, 0, 0) + frame(0xFF, 0xFF, 0, os.urandom(100))))
add(G, "unknown frame type on an open stream, between HEADERS and DATA: ignored", answered(unknown_on_open))
add(G, "unknown frame type inside a field block: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: (lambda sid, b: headers(sid, b[:3], end_headers=False) + frame(0x20, 0, sid, b"x")
                          + continuation(sid, b[3:]))(c.new_stream(), static_get(c, "/")), PROTOCOL_ERROR))

# --- RFC 9113 6.1 DATA ----------------------------------------------------------------------------------
G = "RFC 9113 6.1 DATA"

add(G, "DATA on stream 0: GOAWAY PROTOCOL_ERROR", conn_error(lambda c: data(0, b"x"), PROTOCOL_ERROR))


def bad_data_padding(length, pad_len):
    """A PADDED DATA frame of `length` octets whose pad length octet says `pad_len`."""
    def build(c):
        sid = open_post(c)
        return frame(DATA, PADDED, sid, bytes([pad_len]) + bytes(length - 1))
    return build


# 6.1: padding as long as the payload or longer is a connection error PROTOCOL_ERROR
for length, pad_len in [(1, 1), (6, 6), (6, 200)]:
    add(G, f"PADDED DATA of {length} octets saying {pad_len} octets of padding: GOAWAY PROTOCOL_ERROR",
        conn_error(bad_data_padding(length, pad_len), PROTOCOL_ERROR))
# Too short to hold the pad length octet (4.2 FRAME_SIZE_ERROR), or padding beyond the payload (6.1): either
# reading is fair, as a stream or connection error
add(G, "PADDED DATA of 0 octets: FRAME_SIZE_ERROR or PROTOCOL_ERROR",
    stream_error(lambda c: (lambda sid: (frame(DATA, PADDED, sid, b""), sid))(open_post(c)),
                 (FRAME_SIZE_ERROR, PROTOCOL_ERROR), conn_ok=True))


def padded_body(parts):
    """A POST whose body arrives in padded DATA frames [(body, pad)]: the padding must not count."""
    def build(c):
        total = sum(len(b) for b, _ in parts)
        sid = c.request("POST", extra=[("content-length", str(total))], end=False)
        c.send(b"".join(data(sid, b, end=i == len(parts) - 1, pad=p) for i, (b, p) in enumerate(parts)))
        return sid
    return build


add(G, "PADDED DATA frames: padding 0, 10 and 255, and a frame of padding only, counted out of the body",
    answered(padded_body([(b"hello", 0), (b"world", 10), (b"", 255), (b"!", 254)])))

# --- RFC 9113 6.2 HEADERS -------------------------------------------------------------------------------
G = "RFC 9113 6.2 HEADERS"

add(G, "HEADERS on stream 0: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: headers(0, static_get(c, "/")), PROTOCOL_ERROR))


def bad_headers_padding(with_prio):
    def build(c):
        sid = c.new_stream()
        block = static_get(c, "/")
        body = (struct.pack("!IB", 0, 15) if with_prio else b"") + block
        flags = END_STREAM | END_HEADERS | PADDED | (PRIORITY_FLAG if with_prio else 0)
        # without priority fields: as long as the whole payload; with them: within the payload, but longer
        # than what follows the five priority octets
        return frame(HEADERS, flags, sid, bytes([len(block) + 1]) + body)
    return build


add(G, "padding longer than the HEADERS payload: GOAWAY PROTOCOL_ERROR",
    conn_error(bad_headers_padding(False), PROTOCOL_ERROR))
add(G, "padding longer than what follows the priority fields: GOAWAY PROTOCOL_ERROR",
    conn_error(bad_headers_padding(True), PROTOCOL_ERROR))


def headers_variant(pad, prio):
    def build(c):
        sid = c.new_stream()
        c.send(headers(sid, static_get(c, "/b.txt"), pad=pad, prio=prio))
        return sid
    return build


for pad, prio in [(0, None), (255, None), (None, (0, 256, True)), (17, (0, 1, False))]:
    add(G, f"HEADERS {'padded ' + str(pad) if pad is not None else 'unpadded'}"
           f"{', with priority fields' if prio else ''}: the block is decoded",
        answered(headers_variant(pad, prio), FILES["b.txt"]))

# --- RFC 9113 6.3 PRIORITY ------------------------------------------------------------------------------
G = "RFC 9113 6.3 PRIORITY"

add(G, "PRIORITY on stream 0: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: frame(PRIORITY, 0, 0, struct.pack("!IB", 1, 15)), PROTOCOL_ERROR))
for n in (4, 6):
    # 6.3: a length other than 5 is a stream error FRAME_SIZE_ERROR
    add(G, f"PRIORITY of {n} octets on an open stream: RST_STREAM FRAME_SIZE_ERROR",
        stream_error(lambda c, n=n: (lambda sid: (frame(PRIORITY, 0, sid, bytes(n)), sid))(open_post(c)),
                     FRAME_SIZE_ERROR))

# --- RFC 9113 6.4 RST_STREAM ----------------------------------------------------------------------------
G = "RFC 9113 6.4 RST_STREAM"

add(G, "RST_STREAM on stream 0: GOAWAY PROTOCOL_ERROR", conn_error(lambda c: rst(0, CANCEL), PROTOCOL_ERROR))
add(G, "RST_STREAM on an idle stream: GOAWAY PROTOCOL_ERROR", conn_error(lambda c: rst(1, CANCEL), PROTOCOL_ERROR))
for n in (3, 5):
    add(G, f"RST_STREAM of {n} octets: GOAWAY FRAME_SIZE_ERROR",
        conn_error(lambda c, n=n: frame(RST_STREAM, 0, open_post(c), bytes(n)), FRAME_SIZE_ERROR))


def reset_drops_body(c):
    sid = c.request(path="/mid.bin")  # our window 0: only the HEADERS can come
    c.sync()
    c.send(rst(sid, CANCEL) + settings((INITIAL_WINDOW_SIZE, 65535)))
    c.sync()
    st = c.stream(sid)
    if st.body or st.reset is not None:
        fail(f"after our RST_STREAM the server sent {len(st.body)} body octets"
             + (f" and RST_STREAM {err(st.reset)}" if st.reset is not None else ""))
    c.assert_alive()


add(G, "a stream we reset gets no more DATA, even when the window opens", reset_drops_body,
    settings=NO_PUSH + ((INITIAL_WINDOW_SIZE, 0),))

# --- RFC 9113 6.5 SETTINGS ------------------------------------------------------------------------------
G = "RFC 9113 6.5 SETTINGS"


def acked_in_order(c):
    c.wait_acks(1)
    c.send(settings((INITIAL_WINDOW_SIZE, 1000)) + settings() + settings((0xF00D, 7), (HEADER_TABLE_SIZE, 4096)))
    c.wait_acks(4)
    c.assert_alive()


add(G, "three SETTINGS in one write: three empty ACKs on stream 0", acked_in_order)
add(G, "SETTINGS ACK with a payload: GOAWAY FRAME_SIZE_ERROR",
    conn_error(lambda c: frame(SETTINGS, ACK, 0, struct.pack("!HI", INITIAL_WINDOW_SIZE, 1)), FRAME_SIZE_ERROR))
add(G, "SETTINGS on stream 1: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: frame(SETTINGS, 0, 1, struct.pack("!HI", INITIAL_WINDOW_SIZE, 1)), PROTOCOL_ERROR))
for n in (3, 7, 1):
    add(G, f"SETTINGS of {n} octets: GOAWAY FRAME_SIZE_ERROR",
        conn_error(lambda c, n=n: frame(SETTINGS, 0, 0, (struct.pack("!HI", MAX_FRAME_SIZE, 16384) * 2)[:n]),
                   FRAME_SIZE_ERROR))
for setting, value, code in [
    (ENABLE_PUSH, 2, PROTOCOL_ERROR),
    (ENABLE_PUSH, 0xFFFFFFFF, PROTOCOL_ERROR),
    (INITIAL_WINDOW_SIZE, 2 ** 31, FLOW_CONTROL_ERROR),
    (INITIAL_WINDOW_SIZE, 0xFFFFFFFF, FLOW_CONTROL_ERROR),
    (MAX_FRAME_SIZE, 16383, PROTOCOL_ERROR),
    (MAX_FRAME_SIZE, 0, PROTOCOL_ERROR),
    (MAX_FRAME_SIZE, 2 ** 24, PROTOCOL_ERROR),
]:
    add(G, f"{setting_name(setting)} {value}: GOAWAY {err(code)}",
        conn_error(lambda c, s=setting, v=value: settings((s, v)), code))


def accepted_values(pairs):
    def run(c):
        for k, v in pairs:
            if k == HEADER_TABLE_SIZE:  # the server may now use a table this large for its answers
                c.dec.max_allowed_table_size = v
        c.send(settings(*pairs))
        c.wait_acks(2)
        c.expect_ignored()
    return run


for pairs in [((ENABLE_PUSH, 0), (ENABLE_PUSH, 1)), ((INITIAL_WINDOW_SIZE, MAX_WINDOW),),
              ((MAX_FRAME_SIZE, 16384), (MAX_FRAME_SIZE, 2 ** 24 - 1)),
              ((HEADER_TABLE_SIZE, 0xFFFFFFFF), (MAX_HEADER_LIST_SIZE, 0xFFFFFFFF)),
              ((MAX_CONCURRENT_STREAMS, 0),), ((0, 5), (0xFF, 1), (0xF00D, 0xFFFFFFFF))]:
    add(G, "accepted: " + ", ".join(f"{setting_name(k)} {v}" for k, v in pairs), accepted_values(pairs))


def leading_size_updates(block):
    """The values of the dynamic table size updates a block starts with (RFC 7541 6.3)."""
    out, pos = [], 0
    while pos < len(block) and block[pos] & 0xE0 == 0x20:
        value, n = decode_integer(block[pos:], 5)
        out.append(value)
        pos += n
    return out


def our_table_size(size):
    """6.5.2 / RFC 7541 4.2: a HEADER_TABLE_SIZE below 4096 from us must be met by a size update no larger at
    the start of the server's next block; later blocks keep within it (our decoder refuses more)."""
    def run(c):
        c.dec.max_allowed_table_size = size
        for i in range(4):
            sid = c.request(path="/a.txt" if i % 2 else "/")
            c.expect_answer(sid, FILES["a.txt"] if i % 2 else HELLO)
            if i == 0:
                f = next(f for f in c.pending_frames if isinstance(f, HeadersFrame) and f.stream_id == sid)
                updates = leading_size_updates(f.block)
                if not updates or min(updates) > size:
                    fail(f"the first answer after our HEADER_TABLE_SIZE {size} starts {f.block[:4].hex()}: no size "
                         f"update to {size} or less")
            if c.dec.header_table_size > size:
                fail(f"the server's table is {c.dec.header_table_size} octets after our HEADER_TABLE_SIZE {size}")
    return run


for size in (0, 100):
    add(G, f"our HEADER_TABLE_SIZE {size}: the server's next block starts with a size update within it",
        our_table_size(size), settings=NO_PUSH + ((HEADER_TABLE_SIZE, size),))

# --- RFC 9113 6.6 PUSH_PROMISE --------------------------------------------------------------------------
G = "RFC 9113 6.6 PUSH_PROMISE"

# 8.4: a client cannot push; a server takes a PUSH_PROMISE as a connection error PROTOCOL_ERROR
add(G, "PUSH_PROMISE from the client: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: frame(PUSH_PROMISE, END_HEADERS, open_post(c), struct.pack("!I", 2) + static_get(c, "/")),
               PROTOCOL_ERROR))

# --- RFC 9113 6.7 PING ----------------------------------------------------------------------------------
G = "RFC 9113 6.7 PING"


def ping_answered(c):
    payloads = [os.urandom(8) for _ in range(3)]
    c.send(ping(b"ack-only", ack=True) + b"".join(ping(p) for p in payloads))
    got = []
    while len(got) < 3:
        f = c.next_frame("PING ACKs")
        if f is None:
            fail("the connection ended")
        if isinstance(f, PingFrame):
            if "ACK" not in f.flags:
                continue
            if f.stream_id != 0 or f.raw_flags != ACK:
                fail(f"PING ACK on stream {f.stream_id} with flags {f.raw_flags:#x}")
            got.append(f.opaque_data)
    if got != payloads:
        fail(f"PING ACKs {got} for PINGs {payloads} (an ACK of ours must not be answered, 6.7)")
    c.assert_alive()


add(G, "PINGs are answered in order with their payloads; our PING ACK is not answered", ping_answered)
add(G, "PING on stream 1: GOAWAY PROTOCOL_ERROR", conn_error(lambda c: ping(stream=1), PROTOCOL_ERROR))
for n, flags in [(7, 0), (9, 0), (0, 0), (9, ACK)]:
    add(G, f"PING{' ACK' if flags else ''} of {n} octets: GOAWAY FRAME_SIZE_ERROR",
        conn_error(lambda c, n=n, fl=flags: frame(PING, fl, 0, bytes(n)), FRAME_SIZE_ERROR))

# --- RFC 9113 6.8 GOAWAY --------------------------------------------------------------------------------
G = "RFC 9113 6.8 GOAWAY"

add(G, "GOAWAY on stream 1: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: goaway(stream=1), PROTOCOL_ERROR))
add(G, "GOAWAY of 7 octets: GOAWAY FRAME_SIZE_ERROR",
    conn_error(lambda c: frame(GOAWAY, 0, 0, bytes(7)), FRAME_SIZE_ERROR))


def our_goaway(code, debug):
    """Our GOAWAY concerns streams the server would start; the request before it is still answered."""
    def run(c):
        sid = c.new_stream()
        c.send(headers(sid, c.block(c.fields(path="/a.txt"))) + goaway(0, code, debug))
        c.expect_answer(sid, FILES["a.txt"])
    return run


add(G, "our GOAWAY NO_ERROR: the request written before it is answered", our_goaway(NO_ERROR, b""))
add(G, "our GOAWAY with an unknown code and debug data: the request before it is answered",
    our_goaway(0xABCDEF, b"going away"))

# --- RFC 9113 6.9 WINDOW_UPDATE -------------------------------------------------------------------------
G = "RFC 9113 6.9 WINDOW_UPDATE"

add(G, "increment 0 on the connection: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: window_update(0, 0), PROTOCOL_ERROR))
add(G, "increment 0 on an open stream: RST_STREAM PROTOCOL_ERROR",
    stream_error(lambda c: (lambda sid: (window_update(sid, 0), sid))(open_post(c)), PROTOCOL_ERROR))
for steps in ([MAX_WINDOW], [MAX_WINDOW - 65535, 1]):
    add(G, f"connection window past 2^31-1 ({' + '.join(map(str, steps))}): GOAWAY FLOW_CONTROL_ERROR",
        conn_error(lambda c, s=steps: b"".join(window_update(0, i) for i in s), FLOW_CONTROL_ERROR))
    add(G, f"stream window past 2^31-1 ({' + '.join(map(str, steps))}): RST_STREAM FLOW_CONTROL_ERROR",
        stream_error(lambda c, s=steps: (lambda sid: (b"".join(window_update(sid, i) for i in s), sid))(
            open_post(c)), FLOW_CONTROL_ERROR))
add(G, "connection and stream windows raised to exactly 2^31-1: accepted",
    ignored(lambda c: window_update(0, MAX_WINDOW - 65535) + window_update(open_post(c), MAX_WINDOW - 65535)))
for n, on_stream in [(3, False), (5, False), (3, True)]:
    add(G, f"WINDOW_UPDATE of {n} octets on {'an open stream' if on_stream else 'the connection'}: "
           "GOAWAY FRAME_SIZE_ERROR",
        conn_error(lambda c, n=n, s=on_stream: frame(WINDOW_UPDATE, 0, open_post(c) if s else 0,
                                                     struct.pack("!I", 1)[:n] + bytes(max(0, n - 4))),
                   FRAME_SIZE_ERROR))

# --- RFC 9113 6.9.1 / 6.9.2 flow control ----------------------------------------------------------------
G = "RFC 9113 6.9.1 flow control"


def body_so_far(c, sid):
    c.sync()
    time.sleep(0.05)
    c.sync()  # a second round: DATA the server queued while answering the first PING is in by now
    return bytes(c.stream(sid).body)


def expect_body_len(c, sid, n, why):
    got = body_so_far(c, sid)
    if len(got) != n:
        fail(f"{why}: expected {n} body octets on stream {sid} by now, got {len(got)}")


def stream_window_zero(c):
    c.auto_window = False
    sid = c.request(path="/mid.bin")
    expect_body_len(c, sid, 0, "our INITIAL_WINDOW_SIZE is 0")
    if not c.stream(sid).blocks:
        fail("HEADERS are not flow-controlled, but none came")
    c.send(window_update(sid, 1000))
    expect_body_len(c, sid, 1000, "after a WINDOW_UPDATE of 1000")
    c.send(window_update(sid, len(FILES["mid.bin"])))
    c.expect_answer(sid, FILES["mid.bin"])


def connection_window(c):
    c.auto_window = False
    sid = c.request(path="/big.bin")
    expect_body_len(c, sid, 65535, "the connection window is 65535 whatever INITIAL_WINDOW_SIZE says (6.9.2)")
    c.auto_window = True
    c.send(window_update(0, len(FILES["big.bin"])))
    c.expect_answer(sid, FILES["big.bin"])


def settings_delta(c):
    """6.9.2: a new INITIAL_WINDOW_SIZE moves every open stream's window by the difference, below zero too."""
    c.auto_window = False
    sid = c.request(path="/mid.bin")
    expect_body_len(c, sid, 100, "our INITIAL_WINDOW_SIZE is 100")
    c.send(settings((INITIAL_WINDOW_SIZE, 50)) + window_update(sid, 60))  # -50, then +60: 10 to send
    expect_body_len(c, sid, 110, "after INITIAL_WINDOW_SIZE 100 -> 50 and a WINDOW_UPDATE of 60")
    c.send(settings((INITIAL_WINDOW_SIZE, 50 + 1000)))
    expect_body_len(c, sid, 1110, "after INITIAL_WINDOW_SIZE 50 -> 1050")
    c.send(settings((INITIAL_WINDOW_SIZE, MAX_WINDOW - 60)))
    c.expect_answer(sid, FILES["mid.bin"])


def settings_resume(c):
    c.auto_window = False
    sid = c.request()
    expect_body_len(c, sid, 0, "our INITIAL_WINDOW_SIZE is 0")
    c.send(settings((INITIAL_WINDOW_SIZE, 5)))
    expect_body_len(c, sid, 5, "after INITIAL_WINDOW_SIZE 0 -> 5")
    c.send(settings((INITIAL_WINDOW_SIZE, len(HELLO))))
    c.expect_answer(sid, HELLO)


def settings_overflow(c):
    sid = open_post(c)
    c.send(window_update(sid, MAX_WINDOW - 65535))
    c.sync()
    if c.stream(sid).reset is not None:
        fail(f"a window of exactly 2^31-1 was refused: RST_STREAM {err(c.stream(sid).reset)}")
    c.fault(settings((INITIAL_WINDOW_SIZE, 65536)))
    # 6.9.2: a change that takes any window past 2^31-1 is a connection error FLOW_CONTROL_ERROR
    c.expect_goaway(FLOW_CONTROL_ERROR)


def frame_size_kept(ours):
    def run(c):
        sid = c.request(path="/big.bin")
        r = c.expect_answer(sid, FILES["big.bin"])
        if max(r.data_frames) > ours:
            fail(f"a DATA frame of {max(r.data_frames)} octets, over our MAX_FRAME_SIZE {ours}")
    return run


def big_upload(pad):
    def run(c):
        body = random.Random(5).randbytes(300000)
        sid = c.request("POST", extra=[("content-length", str(len(body)))], end=False)
        c.send_body(sid, body, pad=pad)
        c.expect_answer(sid, HELLO)
        c.assert_alive()
    return run


add(G, "our INITIAL_WINDOW_SIZE 0: HEADERS, then DATA no further than each WINDOW_UPDATE", stream_window_zero,
    settings=NO_PUSH + ((INITIAL_WINDOW_SIZE, 0),))
add(G, "the connection window holds the body at 65535 until our WINDOW_UPDATE", connection_window,
    settings=NO_PUSH + ((INITIAL_WINDOW_SIZE, MAX_WINDOW),), timeout=10)
add(G, "INITIAL_WINDOW_SIZE lowered mid-stream makes the window negative, then raised resumes (6.9.2)",
    settings_delta, settings=NO_PUSH + ((INITIAL_WINDOW_SIZE, 100),))
add(G, "INITIAL_WINDOW_SIZE raised from 0 sends the stalled body (6.9.2)", settings_resume,
    settings=NO_PUSH + ((INITIAL_WINDOW_SIZE, 0),))
add(G, "INITIAL_WINDOW_SIZE taking an open stream's window past 2^31-1: GOAWAY FLOW_CONTROL_ERROR (6.9.2)",
    settings_overflow)
add(G, "the server's DATA frames keep to our MAX_FRAME_SIZE 16384", frame_size_kept(16384), timeout=10)
add(G, "the server's DATA frames keep to our MAX_FRAME_SIZE 20000", frame_size_kept(20000), timeout=10,
    settings=NO_PUSH + ((MAX_FRAME_SIZE, 20000),))
add(G, "a 300000-octet request body sent as the server's windows allow", big_upload(None), timeout=15)
add(G, "a 300000-octet request body in padded frames: the padding is credited back too", big_upload(200),
    timeout=15)

# --- RFC 9113 6.10 CONTINUATION -------------------------------------------------------------------------
G = "RFC 9113 6.10 CONTINUATION"


def many_continuations(c):
    sid = c.new_stream()
    block = c.block(c.fields(path="/a.txt", extra=[("x-long", "l" * 300)]))
    out = headers(sid, block[:1], end_headers=False) + continuation(sid, b"", end_headers=False)
    rest = block[1:]
    pieces = [rest[i:i + 7] for i in range(0, len(rest), 7)]
    for i, p in enumerate(pieces):
        out += continuation(sid, p, end_headers=i == len(pieces) - 1)
    c.send(out)
    return sid


def trailers_in_continuation(c):
    sid = c.request("POST", extra=[("content-length", "3")], end=False)
    block = c.block([("x-trailer", "t" * 100)])
    c.send(data(sid, b"abc") + headers(sid, block[:5], end_headers=False) + continuation(sid, block[5:]))
    return sid


def interrupted(other):
    """HEADERS without END_HEADERS, then `other(c, sid)` before the CONTINUATION."""
    def build(c):
        sid = c.new_stream()
        block = static_get(c, "/")
        return (headers(sid, block[:2], end_headers=False) + other(c, sid) + continuation(sid, block[2:]))
    return build


def end_stream_before_continuation(c):
    sid = c.new_stream()
    block = c.block(c.fields(path="/b.txt"))
    c.send(headers(sid, block[:2], end=True, end_headers=False) + continuation(sid, block[2:]))
    return sid


def block_over_frames(c):
    """A block of some 40000 octets: more than MAX_FRAME_SIZE, so CONTINUATIONs of the largest size."""
    sid = c.new_stream()
    n = c.server[MAX_FRAME_SIZE]
    block = static_get(c, "/a.txt") + b"".join(lit(f"x-f{i}", "f" * 4000) for i in range(10))
    pieces = [block[i:i + n] for i in range(0, len(block), n)]
    c.send(headers(sid, pieces[0], end_headers=False)
           + b"".join(continuation(sid, p, end_headers=i == len(pieces) - 2) for i, p in enumerate(pieces[1:])))
    return sid


add(G, "a block over HEADERS, an empty CONTINUATION and many small ones", answered(many_continuations,
                                                                                  FILES["a.txt"]))
add(G, "trailers over HEADERS and CONTINUATION", answered(trailers_in_continuation))
add(G, "END_STREAM on HEADERS takes effect after its CONTINUATION", answered(end_stream_before_continuation,
                                                                           FILES["b.txt"]))
add(G, "a block larger than MAX_FRAME_SIZE over full-size CONTINUATIONs", answered(block_over_frames,
                                                                                  FILES["a.txt"]))
for title, other in [
    ("CONTINUATION on another stream", lambda c, s: continuation(s + 2, b"\x82", end_headers=False)),
    ("PING", lambda c, s: ping()),
    ("DATA on the same stream", lambda c, s: data(s, b"x")),
    ("PRIORITY on the same stream", lambda c, s: priority(s)),
    ("HEADERS on another stream", lambda c, s: headers(s + 2, static_get(c, "/"))),
    ("SETTINGS", lambda c, s: settings()),
    ("WINDOW_UPDATE", lambda c, s: window_update(0, 10)),
    ("RST_STREAM on the same stream", lambda c, s: rst(s)),
]:
    add(G, f"{title} inside a field block: GOAWAY PROTOCOL_ERROR", conn_error(interrupted(other), PROTOCOL_ERROR))


def continuation_after_end(c):
    sid = c.new_stream()
    return headers(sid, static_get(c, "/"), end=False) + continuation(sid, lit("x-more", "1"))


add(G, "CONTINUATION after END_HEADERS: GOAWAY PROTOCOL_ERROR", conn_error(continuation_after_end, PROTOCOL_ERROR))
add(G, "CONTINUATION on stream 0 inside a block: GOAWAY PROTOCOL_ERROR",
    conn_error(lambda c: (lambda sid, b: headers(sid, b[:2], end_headers=False) + continuation(0, b[2:]))(
        c.new_stream(), static_get(c, "/")), PROTOCOL_ERROR))

# --- RFC 9113 8.1 HTTP message exchange -----------------------------------------------------------------
G = "RFC 9113 8.1 message exchange"


def plain_get(c):
    sid = c.request(path="/a.txt")
    r = c.expect_answer(sid, FILES["a.txt"])
    if r.field("content-type") is None:
        fail(f"no content-type in {r.fields}")


def post_body(frames, end_empty=False):
    def build(c):
        body = b"".join(frames)
        sid = c.request("POST", extra=[("content-length", str(len(body)))], end=False)
        out = b"".join(data(sid, p, end=(i == len(frames) - 1 and not end_empty)) for i, p in enumerate(frames))
        c.send(out + (data(sid, b"", end=True) if end_empty else b""))
        return sid
    return build


def with_trailers(c):
    sid = c.request("POST", extra=[("te", "trailers")], end=False)
    c.send(data(sid, b"body") + headers(sid, c.block([("x-checksum", "abc"), ("x-other", "1")])))
    return sid


def trailers_only(c):
    sid = c.request("POST", extra=[("content-length", "0")], end=False)
    c.send(headers(sid, c.block([("x-trailer", "only")])))
    return sid


def head_request(c):
    sid = c.new_stream()
    c.stream(sid).head = True
    c.send(headers(sid, c.block(c.fields("HEAD", "/b.txt"))))
    r = c.response(sid)
    if r.status != "200" or r.body:
        fail(f"HEAD answered {r.status} with {len(r.body)} body octets")
    if r.field("content-length") not in (None, str(len(FILES["b.txt"]))):
        fail(f"HEAD content-length {r.field('content-length')}")
    c.assert_alive()


def many_in_one_write(c):
    ids = [c.new_stream() for _ in range(20)]
    c.send(b"".join(headers(s, c.block(c.fields(path="/a.txt" if i % 2 else "/b.txt"))) for i, s in enumerate(ids)))
    for i, s in enumerate(ids):
        c.expect_answer(s, FILES["a.txt"] if i % 2 else FILES["b.txt"])


def trailers_without_end(c):
    sid = c.request("POST", end=False)
    return data(sid, b"x") + headers(sid, c.block([("x-trailer", "1")]), end=False), sid


def trailers_with_pseudo(c):
    sid = c.request("POST", end=False)
    return data(sid, b"x") + headers(sid, c.block([(":path", "/again")])), sid


add(G, "GET: :status 200, content-type, the file's octets, END_STREAM", plain_get)
add(G, "POST: body in DATA, END_STREAM on the last DATA", answered(post_body([b"one ", b"two ", b"three"])))
add(G, "POST: END_STREAM on an empty DATA after the body", answered(post_body([b"abc", b"def"], end_empty=True)))
add(G, "POST: empty DATA frames before, within and after the body",
    answered(post_body([b"", b"abc", b"", b"", b"def"], end_empty=True)))
add(G, "POST with trailers after the body", answered(with_trailers))
add(G, "POST with trailers straight after the request fields, no DATA", answered(trailers_only))
add(G, "HEAD: the fields, no body octets", head_request)
add(G, "20 requests in one write, each answered on its own stream", many_in_one_write)
# 8.1: HEADERS after the body without END_STREAM, or trailers with pseudo-headers, make a malformed request
add(G, "trailers without END_STREAM: RST_STREAM PROTOCOL_ERROR", stream_error(trailers_without_end, PROTOCOL_ERROR))
add(G, "a pseudo-header in trailers: RST_STREAM PROTOCOL_ERROR", stream_error(trailers_with_pseudo, PROTOCOL_ERROR))

# --- RFC 9113 8.1.1 malformed messages ------------------------------------------------------------------
G = "RFC 9113 8.1.1 malformed messages"


def content_length(cl, parts, end_on_headers=False):
    def build(c):
        sid = c.request("POST", extra=[("content-length", str(cl))], end=end_on_headers)
        out = b"".join(data(sid, p, end=i == len(parts) - 1) for i, p in enumerate(parts))
        return out, sid
    return build


for cl, parts, eoh in [(3, [b"12345"], False), (10, [b"12345"], False), (6, [b"123", b"4567"], False),
                       (0, [b"1"], False), (5, [], True), (4, [b"12", b"", b"34", b"5"], False)]:
    add(G, f"content-length {cl}, DATA {[len(p) for p in parts]}"
           f"{' (END_STREAM on HEADERS)' if eoh else ''}: RST_STREAM PROTOCOL_ERROR",
        stream_error(content_length(cl, parts, eoh), PROTOCOL_ERROR))
add(G, "content-length 0 on HEADERS with END_STREAM: answered",
    answered(lambda c: c.request("POST", extra=[("content-length", "0")])))

# --- RFC 9113 8.2 fields --------------------------------------------------------------------------------
G = "RFC 9113 8.2 fields"


def with_field(name, value, method="GET"):
    def build(c):
        sid = c.new_stream()
        return headers(sid, c.block(c.fields(method, extra=[(name, value)]))), sid
    return build


for name, value in [
    (b"X-Upper", b"1"), (b"x bad", b"1"), (b"x:bad", b"1"), (b"x\x7fdel", b"1"), (b"x\xe9", b"1"),
    (b"x-nul", b"a\x00b"), (b"x-cr", b"a\rb"), (b"x-lf", b"a\nb"), (b"x-lead", b" a"), (b"x-trail", b"a\t"),
    # 8.2.2: connection-specific fields, and TE other than "trailers"
    (b"connection", b"keep-alive"), (b"keep-alive", b"timeout=5"), (b"proxy-connection", b"keep-alive"),
    (b"transfer-encoding", b"chunked"), (b"upgrade", b"h2c"), (b"te", b"gzip"), (b"te", b"trailers, deflate"),
]:
    add(G, f"field {name!r}: {value!r}: RST_STREAM PROTOCOL_ERROR", stream_error(with_field(name, value),
                                                                                  PROTOCOL_ERROR))


# An empty name is no HTTP token (RFC 9110 5.1). Our decoder refuses it while decoding, as a compression error
# of the whole connection, rather than decoding it and refusing the request (8.1.1); 5.4.1 lets any error end
# the connection, and the table of either side is never left holding the field.
add(G, "empty field name: GOAWAY COMPRESSION_ERROR",
    conn_error(lambda c: with_field(b"", b"1")(c)[0], COMPRESSION_ERROR))


def good_fields(c):
    sid = c.new_stream()
    extra = [("te", "trailers"), ("cookie", "a=1"), ("cookie", "b=2"), ("x-inner", "a b\tc"), ("x-empty", ""),
             ("x-utf8", "caf\u00e9".encode()), ("x-punct", "!#$%&'*+-.^_`|~")]
    c.send(headers(sid, c.block(c.fields(path="/a.txt", extra=extra))))
    return sid


add(G, "te: trailers, split cookies, inner whitespace, empty and non-ASCII values: answered",
    answered(good_fields, FILES["a.txt"]))

# --- RFC 9113 8.3 pseudo-headers ------------------------------------------------------------------------
G = "RFC 9113 8.3 pseudo-headers"


def request_with(fields_of):
    def build(c):
        sid = c.new_stream()
        return headers(sid, c.block(fields_of(c))), sid
    return build


def without(name):
    return lambda c: [f for f in c.fields() if f[0] != name]


def doubled(name):
    def fields_of(c):
        fs = c.fields()
        return fs[:3] + [next(f for f in fs if f[0] == name)] + fs[3:]
    return fields_of


for title, fields_of in [
    ("unknown pseudo-header :foo", lambda c: c.fields()[:3] + [(":foo", "bar")] + c.fields()[3:]),
    ("response pseudo-header :status", lambda c: c.fields()[:3] + [(":status", "200")] + c.fields()[3:]),
    ("pseudo-header after a regular field", lambda c: [f for f in c.fields() if f[0] != ":path"]
     + [("x-a", "1"), (":path", "/")]),
    ("no :method", without(":method")),
    ("no :scheme", without(":scheme")),
    ("no :path", without(":path")),
    ("two :method", doubled(":method")),
    ("two :scheme", doubled(":scheme")),
    ("two :path", doubled(":path")),
    ("two :authority", doubled(":authority")),
    ("empty :path", lambda c: c.fields(path="")),
    # 8.5: CONNECT carries neither :scheme nor :path (no extended CONNECT was agreed)
    ("CONNECT with :scheme and :path", lambda c: c.fields("CONNECT")),
]:
    add(G, f"{title}: RST_STREAM PROTOCOL_ERROR", stream_error(request_with(fields_of), PROTOCOL_ERROR))


def host_for_authority(c):
    sid = c.new_stream()
    c.send(headers(sid, c.block(c.fields(path="/a.txt", authority=False) + [("host", c.authority)])))
    return sid


def options_star(c):
    sid = c.new_stream()
    c.send(headers(sid, c.block(c.fields("OPTIONS", "*"))))
    r = c.response(sid)
    if not r.status or not r.status.isdigit() or int(r.status) < 200:
        fail(f"OPTIONS * answered {r.status}")
    c.assert_alive()


add(G, "host in place of :authority: answered", answered(host_for_authority, FILES["a.txt"]))
add(G, "OPTIONS with :path \"*\": answered with a final status", options_star)

# --- RFC 7541 HPACK -------------------------------------------------------------------------------------
G = "RFC 7541 2.3 / 6.1 table indexes"


def raw_request(c, *fields_octets, path="/b.txt"):
    """Sends HEADERS with a hand-made block (static entries plus `fields_octets`); returns the stream id."""
    sid = c.new_stream()
    c.send(headers(sid, static_get(c, path) + b"".join(fields_octets)))
    return sid


def raw_block_error(*parts):
    return conn_error(lambda c: headers(c.new_stream(), static_get(c, "/") + b"".join(parts)), COMPRESSION_ERROR)


add(G, "indexed field 0: GOAWAY COMPRESSION_ERROR", raw_block_error(idx(0)))
add(G, "index 61, the last static entry, is decoded", answered(lambda c: raw_request(c, idx(61)), FILES["b.txt"]))
add(G, "index 62 with an empty dynamic table: GOAWAY COMPRESSION_ERROR", raw_block_error(idx(62)))
add(G, "literal naming index 70 with an empty dynamic table: GOAWAY COMPRESSION_ERROR",
    raw_block_error(lit(70, "v")))


def dynamic_index(c):
    # :path /b.txt enters the table as entry 62; a later block names it by index alone
    sid = c.new_stream()
    c.send(headers(sid, idx(2) + idx(7 if c.scheme == "https" else 6) + lit(4, "/b.txt", "index")
                   + lit(1, c.authority)))
    c.expect_answer(sid, FILES["b.txt"])
    sid = c.new_stream()
    c.send(headers(sid, idx(2) + idx(7 if c.scheme == "https" else 6) + idx(62) + lit(1, c.authority)))
    c.expect_answer(sid, FILES["b.txt"])
    c.fault(headers(c.new_stream(), static_get(c, "/") + idx(63)))
    c.expect_goaway(COMPRESSION_ERROR)


add(G, "a field added with incremental indexing is entry 62; entry 63 does not exist", dynamic_index)

G = "RFC 7541 4 dynamic table"


def get_with(c, path_field, *more):
    sid = c.new_stream()
    c.send(headers(sid, idx(2) + idx(7 if c.scheme == "https" else 6) + path_field + lit(1, c.authority)
                   + b"".join(more)))
    return sid


def eviction(c):
    """4.4: adding an entry evicts from the oldest end until it fits."""
    # :path /a.txt (32+5+6 = 43) then x-pad (32+5+4030 = 4067): 4110 > 4096 evicts :path /a.txt
    sid = get_with(c, lit(4, "/a.txt", "index"), lit("x-pad", "p" * 4030, "index"))
    c.expect_answer(sid, FILES["a.txt"])
    # :path /b.txt (43) evicts x-pad: the table holds :path /b.txt alone
    sid = get_with(c, lit(4, "/b.txt", "index"))
    c.expect_answer(sid, FILES["b.txt"])
    sid = get_with(c, idx(62))
    c.expect_answer(sid, FILES["b.txt"])
    c.fault(headers(c.new_stream(), static_get(c, "/") + idx(63)))
    c.expect_goaway(COMPRESSION_ERROR)


def oversized_entry(c):
    """4.4: an entry larger than the table empties it and is not added; the field itself still counts."""
    sid = get_with(c, lit(4, "/b.txt", "index"))
    c.expect_answer(sid, FILES["b.txt"])
    sid = get_with(c, idx(62), lit("x-huge", "h" * 5000, "index"))
    c.expect_answer(sid, FILES["b.txt"])
    c.fault(headers(c.new_stream(), static_get(c, "/") + idx(62)))
    c.expect_goaway(COMPRESSION_ERROR)


def size_update_empties(c):
    sid = get_with(c, lit(4, "/b.txt", "index"))
    c.expect_answer(sid, FILES["b.txt"])
    sid = c.new_stream()  # 0 then back to 4096 at the start of a block: the table is emptied
    c.send(headers(sid, size_update(0) + size_update(4096) + static_get(c, "/a.txt")))
    c.expect_answer(sid, FILES["a.txt"])
    c.fault(headers(c.new_stream(), static_get(c, "/") + idx(62)))
    c.expect_goaway(COMPRESSION_ERROR)


def smaller_table(c):
    """A size update to 100 keeps entries that fit; one that needs more room evicts the older."""
    sid = c.new_stream()
    c.send(headers(sid, size_update(100) + idx(2) + idx(7 if c.scheme == "https" else 6)
                   + lit(4, "/a.txt", "index") + lit(1, c.authority)))
    c.expect_answer(sid, FILES["a.txt"])
    sid = get_with(c, lit(4, "/b.txt", "index"))  # 43 + 43 <= 100: both held, /b.txt is 62
    c.expect_answer(sid, FILES["b.txt"])
    sid = get_with(c, idx(63))
    c.expect_answer(sid, FILES["a.txt"])
    sid = get_with(c, idx(62), lit("x-30", "y" * 30, "index"))  # 67 more: /a.txt goes, then /b.txt
    c.expect_answer(sid, FILES["b.txt"])
    c.fault(headers(c.new_stream(), static_get(c, "/") + idx(63)))
    c.expect_goaway(COMPRESSION_ERROR)


def size_update_in_continuation(c):
    """The block starts in the CONTINUATION when the HEADERS fragment is empty: a size update there is first."""
    sid = get_with(c, lit(4, "/a.txt", "index"))
    c.expect_answer(sid, FILES["a.txt"])
    sid = c.new_stream()
    c.send(headers(sid, b"", end_headers=False) + continuation(sid, size_update(0) + static_get(c, "/b.txt")))
    c.expect_answer(sid, FILES["b.txt"])
    c.fault(headers(c.new_stream(), static_get(c, "/") + idx(62)))
    c.expect_goaway(COMPRESSION_ERROR)


add(G, "entries are evicted oldest first when a new one needs room", eviction)
add(G, "an entry larger than the table empties it", oversized_entry)
add(G, "size updates 0 then 4096 at the start of a block empty the table", size_update_empties)
add(G, "size update first in a CONTINUATION after an empty HEADERS fragment", size_update_in_continuation)
add(G, "a size update to 100 bounds the table from then on", smaller_table)
add(G, "size update above SETTINGS_HEADER_TABLE_SIZE: GOAWAY COMPRESSION_ERROR",
    conn_error(lambda c: headers(c.new_stream(), size_update(c.server[HEADER_TABLE_SIZE] + 1) + static_get(c, "/")),
               COMPRESSION_ERROR))
# 4.2: a size update must come first in a block; after a field it is a decoding error
add(G, "size update after the first field: GOAWAY COMPRESSION_ERROR",
    conn_error(lambda c: headers(c.new_stream(), idx(2) + size_update(0) + static_get(c, "/")[1:]),
               COMPRESSION_ERROR))
add(G, "size update at the end of a block: GOAWAY COMPRESSION_ERROR",
    conn_error(lambda c: headers(c.new_stream(), static_get(c, "/") + size_update(4096)), COMPRESSION_ERROR))


def not_indexed(kind):
    def run(c):
        sid = get_with(c, lit(4, "/b.txt", kind), lit("x-k", "v", kind))
        c.expect_answer(sid, FILES["b.txt"])
        c.fault(headers(c.new_stream(), static_get(c, "/") + idx(62)))
        c.expect_goaway(COMPRESSION_ERROR)
    return run


add(G, "literals without indexing leave the table empty", not_indexed("plain"))
add(G, "never-indexed literals leave the table empty", not_indexed("never"))

G = "RFC 7541 5 primitives"


def huff_value(bits):
    data_ = bits_to_octets(bits + "1" * (-len(bits) % 8))
    return b"\x00" + hstr("x-h") + hint(len(data_), 7, 0x80) + data_


def code(ch):
    return format(REQUEST_CODES[ord(ch)], f"0{REQUEST_CODES_LENGTH[ord(ch)]}b")


EOS = "1" * 30
add(G, "Huffman string holding EOS: GOAWAY COMPRESSION_ERROR",
    raw_block_error(huff_value(code("a") + EOS + "1")))
add(G, "Huffman padding of 11 bits: GOAWAY COMPRESSION_ERROR", raw_block_error(huff_value(code("a") + "1" * 11)))
add(G, "Huffman padding of zeros: GOAWAY COMPRESSION_ERROR", raw_block_error(huff_value(code("a") + "000")))
add(G, "integer of 11 continuation octets: GOAWAY COMPRESSION_ERROR",
    raw_block_error(b"\x0f" + b"\xff" * 10 + b"\x01" + hstr("v")))
add(G, "string longer than the rest of the block: GOAWAY COMPRESSION_ERROR",
    raw_block_error(b"\x00" + hstr("x-h") + hint(255, 7) + b"abc"))


def huffman_ok(c):
    sid = c.new_stream()
    c.send(headers(sid, idx(2) + idx(7 if c.scheme == "https" else 6) + lit(4, "/b.txt", huff=True)
                   + lit(1, c.authority, huff=True) + lit("x-huff", "value with 7 bits pad", huff=True)
                   + huff_value(code("a") + "111")))
    return sid


add(G, "Huffman-coded name and values, padding of 1 to 7 bits: decoded", answered(huffman_ok, FILES["b.txt"]))
# Integers right at and past their prefix (5.1): a string length of 127 takes a zero continuation octet, name
# index 15 on a 4-bit prefix as well
add(G, "string lengths 126, 127 and 128, name indexes 15, 16 and 17: decoded",
    answered(lambda c: raw_request(c, lit("x-126", "v" * 126), lit("x-127", "v" * 127), lit("x-128", "v" * 128),
                                   lit(15, "utf-8"), lit(16, "gzip"), lit(17, "en")), FILES["b.txt"]))


# ---------------------------------------------------------------------------------------------------------
# Running


class Target:
    def __init__(self, port, tls, cert):
        self.port, self.tls, self.cert = port, tls, cert


def run_case(case, target):
    """(None, notes) when the case passed, else (the failure, notes)."""
    conn = None
    try:
        conn = Conn(target, time.monotonic() + case.timeout, case.settings, case.handshake)
        case.fn(conn)
        return None, conn.notes
    except CaseFailure as e:
        return str(e), []
    except Exception as e:  # a socket error, or a fault in the case itself: either way the case failed
        return f"{type(e).__name__}: {e}", []
    finally:
        if conn:
            conn.close()


def make_cert(workdir):
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return cert, key


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tls", action="store_true", help="serve over TLS with ALPN h2 (a throwaway certificate)")
    p.add_argument("--group", action="append", help="run only groups whose name contains this")
    p.add_argument("--case", help="run only cases whose title contains this")
    p.add_argument("--list", action="store_true", help="list the cases and exit")
    p.add_argument("program", nargs=argparse.REMAINDER)
    a = p.parse_args()
    cases = [c for c in CASES if (not a.group or any(g in c.group for g in a.group))
             and (not a.case or a.case in c.title)]
    numbered = number_cases(cases)
    if a.list:
        for num, c in numbered:
            print(f"{num} [{c.group}] {c.title}")
        return 0
    if not a.program:
        p.error("the server program is missing")

    counts = {"passed": 0, "failed": 0}
    with tempfile.TemporaryDirectory(prefix="h2-conformance-") as work:
        root = os.path.join(work, "root")
        os.mkdir(root)
        for name, content in FILES.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)
        flags = ["--http2", "--document-root", root]
        cert = None
        if a.tls:
            cert, key = make_cert(work)
            flags += ["--tls-cert", cert, "--tls-key", key]
        server = Server(a.program, flags, work)
        print(f"# server: {' '.join(a.program)}{' over TLS' if a.tls else ''}", flush=True)
        started = False
        try:
            started = run_cases(server, numbered, counts, lambda c, port: run_case(c, Target(port, a.tls, cert)),
                                slack=1.0)
        finally:
            stopped_cleanly(server, started, counts, "the server")  # also when the suite itself fails
    print(f"{counts['passed']} passed, {counts['failed']} failed")
    return 0 if counts["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
