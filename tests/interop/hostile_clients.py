"""Hostile clients against a server on the event loops, while a normal client keeps asking: heads sent one byte a
second, idle kept-alive connections, and clients that pipeline requests and never read the answers. Checks that
every answer of the normal client comes in time, and what the server's threads and memory do meanwhile.

Usage: hostile_clients.py PORT SERVER_PID SLOW IDLE NEVER_READ SECONDS
Prints "ok   - ..." / "FAIL - ..." lines; exits 1 when one failed.
"""
import asyncio
import resource
import sys
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])
slow_n, idle_n, deaf_n, seconds = (int(x) for x in sys.argv[3:7])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, slow_n + idle_n + deaf_n + 256), hard))
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   - " if ok else "FAIL - ") + what + (f" -- {detail}" if detail and not ok else ""), flush=True)
    failures += 0 if ok else 1


def status(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


async def slow(stop):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        for b in REQUEST:
            if stop.is_set():
                break
            w.write(bytes([b]))
            await w.drain()
            await asyncio.sleep(1)
        w.close()
    except (ConnectionError, OSError):
        pass  # dropped by the server: what it should do with them


async def idle(stop, kept):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(REQUEST)
        await r.readuntil(b"Hello, World!")
        kept.append(w)
        await stop.wait()
        w.close()
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        pass


async def deaf(stop):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(REQUEST * 2000)  # and never a read
        await stop.wait()
        w.transport.abort()
    except (ConnectionError, OSError):
        pass


async def normal(stop, latencies):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    while not stop.is_set():
        t0 = time.monotonic()
        w.write(REQUEST)
        await asyncio.wait_for(r.readuntil(b"Hello, World!"), 5)
        latencies.append(time.monotonic() - t0)
        await asyncio.sleep(0.05)
    w.close()


async def main():
    stop = asyncio.Event()
    kept, latencies = [], []
    tasks = [asyncio.create_task(slow(stop)) for _ in range(slow_n)]
    tasks += [asyncio.create_task(deaf(stop)) for _ in range(deaf_n)]
    tasks += [asyncio.create_task(idle(stop, kept)) for _ in range(idle_n)]
    await asyncio.sleep(2)
    rss0 = status("VmRSS")
    normal_task = asyncio.create_task(normal(stop, latencies))
    threads = []
    for _ in range(seconds):
        await asyncio.sleep(1)
        threads.append(status("Threads"))
    stop.set()
    try:
        await normal_task
        normal_ok = True
    except Exception as e:  # a time-out or a closed connection
        normal_ok = False
        print(f"normal client: {e!r}")
    await asyncio.gather(*tasks, return_exceptions=True)
    rss1 = status("VmRSS")
    check(f"the normal client got every answer ({len(latencies)}) while {slow_n} slow heads, {len(kept)} idle "
          f"kept-alive and {deaf_n} deaf clients were connected", normal_ok and len(latencies) > seconds)
    worst = max(latencies) if latencies else 99
    check(f"each answer came within a second (slowest {worst * 1000:.0f} ms)", worst < 1.0)
    check(f"the idle clients were kept ({len(kept)} of {idle_n})", len(kept) == idle_n)
    print(f"server threads: max {max(threads)}; RSS {rss0} KiB -> {rss1} KiB", flush=True)
    return max(threads)


most = asyncio.run(main())
print(f"threads {most}")
sys.exit(1 if failures else 0)
