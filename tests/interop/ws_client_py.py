#!/usr/bin/python3
"""Python's websockets (Debian python3-websockets, so run with /usr/bin/python3) as a client of the echo
server: text and binary messages of 0 B to 16 MiB go out and must come back unchanged.

Usage: ws_client_py.py URL MODE   with MODE one of
  plain         no extension offered
  declined      permessage-deflate offered to a server without it: no extension, plain frames
  deflate       the library's usual offer (client_max_window_bits), context takeover both ways
  small-window  server_max_window_bits=10, client_max_window_bits=10, no context takeover either way
Prints "ok   - ..." or "FAIL - ..." per check and exits 1 when one failed.
"""
import asyncio
import random
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory, PerMessageDeflate

SIZES = [0, 125, 126, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024]
failures = 0


def check(what, ok, detail=""):
    global failures
    if ok:
        print(f"ok   - python websockets: {what}", flush=True)
    else:
        failures += 1
        print(f"FAIL - python websockets: {what}" + (f" -- {detail}" if detail else ""), flush=True)
    return ok


def text_of(n):
    """n bytes of UTF-8 with 1- to 4-byte sequences, so frames and reads cut them anywhere."""
    unit = "Corvane κόσμε 𝄞 ".encode()
    s = (unit * (n // len(unit) + 1))[:n].decode("utf-8", "ignore")  # drops a sequence cut at the end
    return s + "x" * (n - len(s.encode()))


def offer(mode):
    if mode in ("plain",):
        return None
    if mode == "small-window":
        return [ClientPerMessageDeflateFactory(server_max_window_bits=10, client_max_window_bits=10,
                                               server_no_context_takeover=True, client_no_context_takeover=True)]
    return [ClientPerMessageDeflateFactory(client_max_window_bits=True)]


def negotiated(ws, mode):
    pmd = [e for e in ws.extensions if isinstance(e, PerMessageDeflate)]
    header = ws.response_headers.get("Sec-WebSocket-Extensions")
    if mode in ("plain", "declined"):
        return not ws.extensions, f"extensions {ws.extensions!r}, header {header!r}"
    if not pmd:
        return False, f"no permessage-deflate; header {header!r}"
    e = pmd[0]
    if mode == "small-window":
        ok = (e.remote_max_window_bits == 10 and e.remote_no_context_takeover
              and e.local_no_context_takeover and e.local_max_window_bits <= 10)
        return ok, f"{e!r}; header {header!r}"
    return True, f"{e!r}"


async def main(url, mode):
    rnd = random.Random(6455)
    async with websockets.connect(url, compression=None, extensions=offer(mode), max_size=None,
                                  ping_interval=None, open_timeout=10, close_timeout=10) as ws:
        ok, detail = negotiated(ws, mode)
        check(f"[{mode}] negotiates {'no extension' if mode in ('plain', 'declined') else 'permessage-deflate'}"
              + (" with a 10-bit server window and no context takeover" if mode == "small-window" else ""),
              ok, detail)
        for n in SIZES:
            for kind in ("text", "binary"):
                msg = text_of(n) if kind == "text" else rnd.randbytes(n)
                try:
                    await ws.send(msg)
                    got = await asyncio.wait_for(ws.recv(), 60)
                except Exception as e:  # the connection may fail: report it and stop
                    check(f"[{mode}] {kind} of {n} bytes comes back", False, f"{type(e).__name__}: {e}")
                    return
                same = type(got) is type(msg) and got == msg
                check(f"[{mode}] {kind} of {n} bytes comes back unchanged", same,
                      f"got {type(got).__name__} of {len(got)}")
        await ws.close(1000, "done")
        check(f"[{mode}] the closing handshake completes with 1000", ws.close_code == 1000,
              f"close code {ws.close_code}, reason {ws.close_reason!r}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), 300))
    except Exception as e:
        check(f"[{sys.argv[2]}] the session runs without error", False, f"{type(e).__name__}: {e}")
    sys.exit(1 if failures else 0)
