#!/usr/bin/python3
"""Python's websockets (Debian python3-websockets; run with /usr/bin/python3) upgrading to the echo server with
credentials, for the authentication checks.

Usage: auth_client_py.py URL EXPECT [HEADER ...]
  EXPECT  open      the upgrade succeeds and a text message comes back unchanged
          refused   the server answers the upgrade with no handshake
          close:N   the handshake completes and the server closes at once with code N
  HEADER  "Name: value" lines sent with the upgrade request
Exits 0 when the expectation held, 1 otherwise (printing what happened).
"""
import asyncio
import sys

import websockets


async def run(url, expect, headers):
    try:
        async with websockets.connect(url, extra_headers=headers, open_timeout=5, close_timeout=2) as ws:
            if expect.startswith("close:"):
                try:
                    await asyncio.wait_for(ws.recv(), 5)
                except websockets.ConnectionClosed as e:
                    code = e.rcvd.code if e.rcvd else None
                    return code == int(expect[6:]), f"closed with {code}"
                return False, "a message arrived instead of a close"
            await ws.send("hello through the gate")
            echo = await asyncio.wait_for(ws.recv(), 5)
            return expect == "open" and echo == "hello through the gate", f"opened, echo {echo!r}"
    except (websockets.InvalidHandshake, ConnectionError, EOFError, asyncio.TimeoutError) as e:
        return expect == "refused", f"refused: {type(e).__name__}"


def main():
    url, expect = sys.argv[1], sys.argv[2]
    headers = [tuple(h.split(": ", 1)) for h in sys.argv[3:]]
    ok, what = asyncio.run(run(url, expect, headers))
    if not ok:
        print(f"expected {expect}, got: {what}", file=sys.stderr)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
