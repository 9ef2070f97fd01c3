#!/usr/bin/python3
"""x-webkit-deflate-frame against the echo server, with Python's zlib as the peer over a raw socket.

Every data frame is a deflate unit of its own: raw deflate (wbits -15), sync-flushed, its 00 00 FF FF tail
stripped, RSV1 set, the compressor's window kept across frames and messages. We send masked messages of
several frames (text and binary, 0 B to a few hundred KiB, random and repetitive, some frames left plain) and
read the echoes by inflating each of the server's frames the same way (one decompressobj for the connection,
the tail re-added per frame).

    ws_deflate_frame.py BUFFER_PORT FRAGMENTS_PORT ALL_PORT
BUFFER_PORT: a server started with --deflate-frame (whole messages echoed as one frame).
FRAGMENTS_PORT: one with --deflate-frame --fragmented fragmented (each frame echoed as a frame of a streamed
message, so the server compresses continuation frames). ALL_PORT: --fragmented all (fragments are delivered and
the whole message is echoed).
Prints "ok   - ..." or "FAIL - ..." per check and a final "N passed, N failed"; exits 1 on a failure.
"""
import base64
import hashlib
import os
import random
import socket
import struct
import sys
import zlib

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE = 0x0, 0x1, 0x2, 0x8
FIN, RSV1, RSV23 = 0x80, 0x40, 0x30
TAIL = b"\x00\x00\xff\xff"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
KIB = 1024

passed = failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok   - {what}")
    else:
        failed += 1
        print(f"FAIL - {what}" + (f": {detail}" if detail else ""))
    sys.stdout.flush()
    return ok


class Closed(Exception):
    pass


def mask(data, key):
    n = len(data)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(n, "little")


def frame(opcode, payload, fin, rsv1):
    """A masked client frame."""
    b0 = (FIN if fin else 0) | (RSV1 if rsv1 else 0) | opcode
    n = len(payload)
    if n < 126:
        h = struct.pack("!BB", b0, 0x80 | n)
    elif n < 65536:
        h = struct.pack("!BBH", b0, 0x80 | 126, n)
    else:
        h = struct.pack("!BBQ", b0, 0x80 | 127, n)
    key = os.urandom(4)
    return h + key + mask(payload, key)


class Peer:
    """One connection with the client's half of deflate-frame."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n"
                          b"Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n\r\n")
        while b"\r\n\r\n" not in self.buf:
            self.more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = lines[0]
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), []).append(value.strip())
        self.accept_ok = self.headers.get("sec-websocket-accept") == [
            base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()]
        self.comp = zlib.compressobj(6, zlib.DEFLATED, -15)
        self.decomp = zlib.decompressobj(-15)

    def more(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise Closed()
        self.buf += data

    def take(self, n):
        while len(self.buf) < n:
            self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.take(8))[0]
        if b1 & 0x80:
            raise AssertionError("the server masked a frame")
        return b0, self.take(n)

    def pack(self, plain):
        out = self.comp.compress(plain) + self.comp.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(TAIL)
        return out[:-4]

    def unpack(self, payload):
        out = self.decomp.decompress(payload + TAIL)
        if self.decomp.unconsumed_tail or self.decomp.eof:
            raise zlib.error("the frame did not end on a sync point")
        return out

    def send_message(self, opcode, parts):
        """parts: [(plain bytes, compress?)], one frame each."""
        wire = b""
        for i, (plain, compress) in enumerate(parts):
            wire += frame(opcode if i == 0 else OP_CONT, self.pack(plain) if compress else plain,
                          i == len(parts) - 1, compress)
        self.sock.sendall(wire)

    def read_message(self):
        """The next data message: (opcode, [(first byte, inflated payload)])."""
        frames = []
        while True:
            b0, payload = self.read_frame()
            op = b0 & 0x0F
            if op >= 0x8:
                if op == OP_CLOSE:
                    raise Closed(payload)
                continue
            frames.append((b0, self.unpack(payload) if b0 & RSV1 else payload))
            if b0 & FIN:
                return frames[0][0] & 0x0F, frames

    def read_close(self):
        """Close code of the server's close frame (None if the connection just ended), then waits for EOF."""
        code = None
        try:
            while True:
                b0, payload = self.read_frame()
                if b0 & 0x0F == OP_CLOSE:
                    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
                    break
        except Closed:
            return code
        try:
            while True:
                self.more()
        except (Closed, OSError):
            pass
        return code

    def close(self):
        try:
            self.sock.sendall(frame(OP_CLOSE, struct.pack("!H", 1000), True, False))
            self.read_close()
        except OSError:
            pass
        self.sock.close()


def words(n, seed):
    rng = random.Random(seed)
    vocab = [b"alpha ", b"beta ", b"socket ", b"frame ", b"window ", b"deflate ", "κόσμε ".encode(), b"\xe2\x82\xac "]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(vocab)
    return bytes(out[:n])


def split(data, sizes):
    """Cuts data into frames of the given sizes; the last frame takes the rest."""
    parts, at = [], 0
    for s in sizes:
        parts.append(data[at:at + s])
        at += s
    parts.append(data[at:])
    return parts


def cases():
    """(name, opcode, [(plain, compress?)])."""
    rnd = os.urandom(300 * KIB)
    text = words(400 * KIB, 1)
    yield "empty text, one compressed frame", OP_TEXT, [(b"", True)]
    yield "empty binary, one plain frame", OP_BINARY, [(b"", False)]
    yield "short text, one compressed frame", OP_TEXT, [(b"Hello", True)]
    yield "text in 3 compressed frames", OP_TEXT, [(p, True) for p in split(words(3000, 2), [1000, 1000])]
    yield "text: compressed, plain, compressed", OP_TEXT, [
        (words(500, 3), True), (b"a plain frame in the middle", False), (words(700, 4), True)]
    yield "binary: plain first frame, then compressed ones", OP_BINARY, [
        (os.urandom(200), False), (bytes(5000), True), (os.urandom(100), True)]
    yield "binary in 3 plain frames", OP_BINARY, [(p, False) for p in split(os.urandom(900), [300, 300])]
    yield "binary with empty frames between", OP_BINARY, [
        (b"start", True), (b"", True), (b"", False), (b"end", True)]
    yield "400 KiB repetitive text in 5 compressed frames", OP_TEXT, [
        (p, True) for p in split(text, [80 * KIB] * 4)]
    yield "300 KiB random binary in 5 compressed frames", OP_BINARY, [
        (p, True) for p in split(rnd, [64 * KIB] * 4)]
    yield "300 KiB random binary again (context across messages)", OP_BINARY, [
        (p, True) for p in split(rnd, [100 * KIB, 100 * KIB])]
    yield "200 KiB zeros in 2 frames", OP_BINARY, [(p, True) for p in split(bytes(200 * KIB), [100 * KIB])]
    yield "many 1-byte frames", OP_TEXT, [(bytes([c]), True) for c in b"one byte per frame"]


def run_echo(name, port, per_frame_echo):
    try:
        p = Peer(port)
    except (OSError, Closed) as e:
        check(f"[{name}] connect and handshake", False, repr(e))
        return
    ext = p.headers.get("sec-websocket-extensions", [])
    check(f"[{name}] 101 answer with x-webkit-deflate-frame", p.status.startswith("HTTP/1.1 101")
          and p.accept_ok and ext == ["x-webkit-deflate-frame"], f"{p.status!r} {ext!r}")
    try:
        for case, opcode, parts in cases():
            p.send_message(opcode, parts)
            op, frames = p.read_message()
            whole = b"".join(plain for plain, _ in parts)
            echoed = b"".join(data for _, data in frames)
            ok = op == opcode and echoed == whole
            detail = f"opcode {op}, {len(echoed)} bytes back for {len(whole)}" if not ok else ""
            # Our server compresses every frame it sends; never RSV2/RSV3.
            if ok and any(not b0 & RSV1 or b0 & RSV23 for b0, _ in frames):
                ok, detail = False, "a frame without RSV1 or with RSV2/3: " + " ".join(f"{b:02x}" for b, _ in frames)
            if ok and per_frame_echo:
                # Each of our frames comes back as a frame of its own, inflating to exactly that frame.
                ops = [b0 & 0x0F for b0, _ in frames]
                fins = [bool(b0 & FIN) for b0, _ in frames]
                want_ops = [opcode] + [OP_CONT] * (len(parts) - 1)
                want_fins = [False] * (len(parts) - 1) + [True]
                if (ops, fins) != (want_ops, want_fins) or [d for _, d in frames] != [pl for pl, _ in parts]:
                    ok, detail = False, f"frames {len(frames)} for {len(parts)}, opcodes {ops}, fin {fins}"
            elif ok and len(frames) != 1:
                ok, detail = False, f"{len(frames)} frames for a whole-message echo"
            check(f"[{name}] {case}", ok, detail)
    except (OSError, Closed, zlib.error, AssertionError) as e:
        check(f"[{name}] the echoes keep coming", False, repr(e))
    p.close()


def run_corrupt(port):
    """A compressed frame that does not inflate: the server closes with 1007."""
    corrupt = b"\xff\xff\xff\xff"  # block type 3 is reserved
    for what, parts in [("first frame", [(corrupt, None)]),
                        ("continuation frame after a good one", [(b"good start", True), (corrupt, None)])]:
        try:
            p = Peer(port)
            wire = b""
            for i, (plain, compress) in enumerate(parts):
                payload = corrupt if compress is None else p.pack(plain)
                wire += frame(OP_TEXT if i == 0 else OP_CONT, payload, i == len(parts) - 1, True)
            p.sock.sendall(wire)
            code = p.read_close()
            check(f"[corrupt] {what}: closed with 1007", code == 1007, f"close code {code}")
            p.sock.close()
        except OSError as e:
            check(f"[corrupt] {what}: closed with 1007", False, repr(e))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    buffer_port, fragments_port, all_port = map(int, sys.argv[1:])
    run_echo("whole messages", buffer_port, False)
    run_echo("fragments echoed", fragments_port, True)
    run_echo("fragments delivered, whole echoed", all_port, False)
    run_corrupt(buffer_port)
    run_corrupt(fragments_port)
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
