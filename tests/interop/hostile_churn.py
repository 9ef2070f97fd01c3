"""Connection churn against the echo server: COUNT WebSocket clients, CONCURRENT at a time, each upgrades, sends
one text of SIZE bytes, checks the echo and closes. The server's resident memory (VmRSS) is read once a few warm-up
connections have come and gone, and again right after the churn, before any periodic clean-up could run: what a
connection that ended still holds shows up there.

Usage: hostile_churn.py PORT SERVER_PID COUNT CONCURRENT SIZE DEFLATE(0|1)
Prints "rss before/after/growth KiB" lines and "ok   - ..." / "FAIL - ..." lines; exits 1 when one failed.
"""
import asyncio
import sys
import time

import websockets

port, pid = int(sys.argv[1]), int(sys.argv[2])
count, concurrent, size, deflate = (int(x) for x in sys.argv[3:7])
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   - " if ok else "FAIL - ") + what + (f" -- {detail}" if detail and not ok else ""), flush=True)
    failures += 0 if ok else 1


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


# Not repetitive, so that deflate has real work (and keeps real state), yet valid UTF-8 text.
TEXT = "".join(chr(0x21 + (i * 7919 + i // 61) % 94) for i in range(size))


async def one(stats):
    uri = f"ws://127.0.0.1:{port}/"
    try:
        async with websockets.connect(uri, compression="deflate" if deflate else None, max_size=2 * size,
                                      open_timeout=20, close_timeout=10) as ws:
            await ws.send(TEXT)
            got = await asyncio.wait_for(ws.recv(), 20)
            if got == TEXT:
                stats["echoed"] += 1
            if deflate and ws.extensions:
                stats["compressed"] += 1
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        stats["errors"] += 1
        stats["last_error"] = repr(e)


async def churn(n):
    stats = {"echoed": 0, "compressed": 0, "errors": 0, "last_error": ""}
    todo = iter(range(n))

    async def worker():
        for _ in todo:
            await one(stats)

    await asyncio.gather(*(worker() for _ in range(concurrent)))
    return stats


async def main():
    # Warm-up: threads, arenas and caches a first burst sets up are not what a connection leaves behind.
    await churn(min(count, 4 * concurrent))
    await asyncio.sleep(0.5)
    before = rss_kib()
    start = time.monotonic()
    stats = await churn(count)
    took = time.monotonic() - start
    # The server has seen the last close; give its threads a moment to finish their disconnect paths, far less
    # than any free-list interval (seconds).
    await asyncio.sleep(0.3)
    after = rss_kib()
    print(f"rss before {before} KiB, after {after} KiB, growth {after - before} KiB; "
          f"{count} connections in {took:.1f} s", flush=True)
    print(f"growth {after - before}", flush=True)
    check(f"every one of {count} connections echoed its {size}-byte text", stats["echoed"] == count,
          f"{stats['echoed']} echoed, {stats['errors']} errors, last {stats['last_error']}")
    if deflate:
        check("the connections negotiated permessage-deflate", stats["compressed"] == count,
              f"{stats['compressed']} of {count}")


asyncio.run(main())
sys.exit(1 if failures else 0)
