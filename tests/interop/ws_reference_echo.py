#!/usr/bin/python3
"""Stand-in WebSocket echo server on Debian's python3-websockets, used only to check the interop and
conformance scripts themselves (run it with /usr/bin/python3, which owns that module).

It takes the echo server's flags and listens on 127.0.0.1 only. Where it cannot behave like our echo
server, the difference is listed here and in ws_conformance.py (STAND_IN_DIFFERENCES):
  - text is always checked for UTF-8, --validate-utf8 or not;
  - UTF-8 is checked per frame, so an invalid byte inside a frame that has not fully arrived is found only
    once the frame is complete (ours fails as soon as the byte arrives);
  - a 64-bit length with the top bit set is refused as too big (1009), not as malformed (1002);
  - a message and a close in one write: the close is handled before the message is echoed;
  - --deflate-frame, --fragmented and --notify are accepted and ignored.
Usage: ws_reference_echo.py [--port N] [--permessage-deflate] [--validate-utf8] [--protocols a,b] ...
"""
import argparse
import asyncio
import signal

import websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory

MAX_MESSAGE = 16 * 1024 * 1024  # the same largest message as ours; beyond it 1009


async def echo(ws, *_):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=9001)
    p.add_argument("--permessage-deflate", action="store_true")
    p.add_argument("--deflate-frame", action="store_true")
    p.add_argument("--validate-utf8", action="store_true")
    p.add_argument("--fragmented", choices=["buffer", "fragmented", "all"], default="buffer")
    p.add_argument("--notify", choices=["nosync", "async", "sync"], default="nosync")
    p.add_argument("--protocols", default="")
    a = p.parse_args()

    # Without arguments the factory accepts what the client offers (any server window, with or without
    # context takeover) instead of the library's default of imposing 12-bit windows.
    extensions = [ServerPerMessageDeflateFactory()] if a.permessage_deflate else None
    protocols = [x.strip() for x in a.protocols.split(",") if x.strip()] or None
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    async with websockets.serve(echo, "127.0.0.1", a.port, compression=None, extensions=extensions,
                                subprotocols=protocols, max_size=MAX_MESSAGE, ping_interval=None,
                                max_queue=4, close_timeout=2):
        print(f"listening on 127.0.0.1:{a.port}", flush=True)
        await stop


if __name__ == "__main__":
    asyncio.run(main())
