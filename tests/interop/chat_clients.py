"""Python `websockets` clients on the chat server: the broadcast rules (channels, sub-protocols, include and
exclude lists, sends to one GUID), then many connections of which a chosen part subscribes, each of which must
receive exactly the messages meant for it, once. With --heartbeat, against a server that pings every INTERVAL
seconds and drops clients unanswered for TIMEOUT: a `websockets` client (which answers pings by itself) stays,
while a client on a raw socket that upgrades and then never answers is dropped within the time-out's bound.

With --sse, against a server with event streams: a client on an event stream and XHR posts and a `websockets`
client see each other's broadcasts and sends.

Usage: chat_clients.py PORT CONNECTIONS | chat_clients.py PORT --heartbeat INTERVAL TIMEOUT | chat_clients.py PORT --sse
Prints "ok   - ..." / "FAIL - ..." lines; exits 1 on a failure.
"""
import asyncio
import base64
import json
import os
import socket
import sys
import time

import websockets

port = int(sys.argv[1])
heartbeat = sys.argv[2] == "--heartbeat"
sse = sys.argv[2] == "--sse"
many = 0 if heartbeat or sse else int(sys.argv[2])
url = f"ws://127.0.0.1:{port}/chat"
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok or not detail else f" ({detail})"), flush=True)
    if not ok:
        failures += 1


async def ask(ws, **msg):
    """Sends one op and returns the answer to it (the op's own answer; deliveries met on the way are kept)."""
    await ws.send(json.dumps(msg))
    want = {"whoami": "whoami", "subscribe": "subscribed", "unsubscribe": "unsubscribed", "publish": "published",
            "send": "sent"}.get(msg.get("op"), "error")
    while True:
        answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if answer["op"] in (want, "error"):
            return answer
        ws.kept.append(answer)


async def deliveries(ws, quiet=0.2):
    """Messages delivered to this client until it has heard nothing for a moment."""
    got = [m["text"] for m in ws.kept]
    ws.kept.clear()
    while True:
        try:
            m = json.loads(await asyncio.wait_for(ws.recv(), quiet))
        except asyncio.TimeoutError:
            return got
        got.append(m.get("text") if m["op"] == "message" else m)


async def client(protocol=None):
    ws = await websockets.connect(url, subprotocols=[protocol] if protocol else None, max_queue=None)
    ws.kept = []
    ws.guid = (await ask(ws, op="whoami"))["guid"]
    return ws


async def rules():
    a, b, c = await client(), await client(), await client()
    p = await client("chat")
    check("the sub-protocol was negotiated", p.subprotocol == "chat", p.subprotocol)
    await ask(a, op="subscribe", channel="news")
    await ask(b, op="subscribe", channel="news")
    await ask(p, op="subscribe", channel="news")
    check("subscribing twice is answered too", (await ask(a, op="subscribe", channel="news"))["op"] == "subscribed")

    cases = [
        ("everyone without a sub-protocol", dict(), {a, b, c}),
        ("a channel", dict(channel="news"), {a, b}),
        ("a channel name in another case is another channel", dict(channel="NEWS"), set()),
        ("a sub-protocol", dict(protocol="chat"), {p}),
        ("a channel and a sub-protocol", dict(channel="news", protocol="CHAT"), {p}),
        ("exclude", dict(exclude=[a.guid]), {b, c}),
        ("include", dict(include=[a.guid, c.guid]), {a, c}),
        ("a GUID in both lists is excluded", dict(include=[a.guid, b.guid], exclude=[b.guid]), {a}),
        ("include within a channel", dict(channel="news", include=[b.guid, c.guid]), {b}),
    ]
    everyone = [a, b, c, p]
    for i, (name, extra, who) in enumerate(cases):
        text = f"case {i}: {name}"
        answer = await ask(c, op="publish", text=text, **extra)
        check(f"publish ({name}) is answered", answer["op"] == "published", answer)
        for ws in everyone:
            got = await deliveries(ws)
            check(f"{name}: {'reaches' if ws in who else 'misses'} client {everyone.index(ws)}",
                  got == ([text] if ws in who else []), got)

    await ask(a, op="unsubscribe", channel="news")
    await ask(c, op="publish", channel="news", text="after unsubscribing")
    check("an unsubscribed client misses the channel", await deliveries(a) == [])
    check("the others still get it", await deliveries(b) == ["after unsubscribing"])

    sent = await ask(a, op="send", to=p.guid, text="just for you")
    check("a send to a live GUID succeeds", sent == {"op": "sent", "to": p.guid, "ok": True}, sent)
    got = await deliveries(p)
    check("only its client gets it", got == ["just for you"], got)
    others = [await deliveries(ws) for ws in (a, b, c)]
    check("and nobody else", others == [[], [], []], others)
    sent = await ask(a, op="send", to="{00000000-0000-0000-0000-000000000000}", text="x")
    check("a send to an unknown GUID fails", sent["ok"] is False, sent)
    gone = b.guid
    await b.close()
    await asyncio.sleep(0.3)
    sent = await ask(a, op="send", to=gone, text="x")
    check("a send to a GUID whose client left fails", sent["ok"] is False, sent)
    await ask(c, op="publish", channel="news", protocol="chat", text="after leaving")
    got = await deliveries(p)
    check("a channel goes on without its departed member", got == ["after leaving"], got)

    for bad, why in [("{not json", "bad JSON"), ('{"op":"dance"}', "an unknown op"), ('{"op":"publish"}', "no text"),
                     ('{"op":"publish","text":"x","include":"nope"}', "include is no list")]:
        await a.send(bad)
        answer = json.loads(await asyncio.wait_for(a.recv(), 5))
        check(f"{why} gets an error answer", answer["op"] == "error", answer)
    check("the client is still served after its errors", (await ask(a, op="whoami"))["guid"] == a.guid)
    for ws in (a, c, p):
        await ws.close()


async def crowd():
    clients = []
    for i in range(0, many, 100):  # in batches, so the accept queue is not flooded
        clients += await asyncio.gather(*(client() for _ in range(i, min(many, i + 100))))
    check(f"{many} clients connected", len(clients) == many)
    members = [ws for i, ws in enumerate(clients) if i % 3 == 0]
    await asyncio.gather(*(ask(ws, op="subscribe", channel="room") for ws in members))
    publisher = clients[-1]
    for n in range(5):
        await ask(publisher, op="publish", channel="room", text=f"room {n}")
    await ask(publisher, op="publish", text="everyone")
    results = await asyncio.gather(*(deliveries(ws, 1.0) for ws in clients))
    wrong = 0
    for i, got in enumerate(results):
        want = ([f"room {n}" for n in range(5)] if i % 3 == 0 else []) + ["everyone"]
        if got != want:
            wrong += 1
            if wrong <= 3:
                print(f"  client {i}: got {got[:8]}", flush=True)
    check(f"each of {many} clients got exactly its messages, once ({len(members)} members)", wrong == 0,
          f"{wrong} wrong")
    await asyncio.gather(*(ws.close() for ws in clients))


def silent_client():
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    return s


async def heartbeat_check(interval, timeout):
    ws = await websockets.connect(url, ping_interval=None)
    silent = silent_client()
    silent.setblocking(False)
    started = time.monotonic()
    pings, dropped_after = 0, None
    # The bound: the first ping comes within INTERVAL, it goes unanswered for TIMEOUT, and the check runs every
    # TIMEOUT seconds (up to about INTERVAL + 2 x TIMEOUT in all), plus a second of slack.
    bound = interval + 2 * timeout + 1
    while time.monotonic() - started < bound + 1 and dropped_after is None:
        await asyncio.sleep(0.1)
        try:
            data = silent.recv(65536)
            if data == b"":
                dropped_after = time.monotonic() - started
            elif data[0] == 0x89:
                pings += 1
        except BlockingIOError:
            pass
        except ConnectionError:
            dropped_after = time.monotonic() - started
    check("the silent client was pinged", pings >= 1, pings)
    check(f"the silent client is dropped within {bound} s", dropped_after is not None and dropped_after <= bound,
          dropped_after)
    try:
        await ws.send('{"op":"whoami"}')
        answer = await asyncio.wait_for(ws.recv(), 5)
        check("the client that answers pings is still served", '"whoami"' in answer, answer)
    except Exception as e:  # noqa: BLE001 - any failure here is the finding
        check("the client that answers pings is still served", False, repr(e))
    await ws.close()


class EventStream:
    """An event-stream client on a plain socket: reads the stream's data lines, sends with XHR posts."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(b"GET /chat HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
        self.buf = b""
        self.guid = self.data()
        self.again = self.data()  # the id comes twice

    def data(self):
        """The next event's data (the repeated response heads in between are fields a client ignores)."""
        while True:
            while b"\r\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("the stream ended")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            if line.startswith(b"data: "):
                return line[6:].decode()

    def message(self):
        """The next delivered message (the answers to this client's own posts come on the stream too)."""
        while True:
            got = json.loads(self.data())
            if got.get("op") == "message":
                return got

    def post(self, **msg):
        body = json.dumps(msg).encode()
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"POST /kfx/xhr/{self.guid} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        answer = s.recv(4096)
        s.close()
        return answer.startswith(b"HTTP/1.1 200")


async def event_stream_check():
    stream = await asyncio.to_thread(EventStream)
    check("the event stream starts with its id, twice", len(stream.guid) == 32 and stream.again == stream.guid,
          (stream.guid, stream.again))
    ws = await client()
    check("a post is taken", await asyncio.to_thread(stream.post, op="whoami"))
    got = json.loads(await asyncio.to_thread(stream.data))
    check("its answer comes on the stream", got == {"op": "whoami", "guid": stream.guid}, got)
    await ask(ws, op="publish", text="from websocket\nover two lines")
    await deliveries(ws)  # its own copy: everyone includes the publisher
    got = await asyncio.to_thread(stream.message)
    check("a WebSocket client's broadcast reaches the stream",
          got.get("text") == "from websocket\nover two lines" and got.get("from") == ws.guid, got)
    await asyncio.to_thread(stream.post, op="publish", text="from the stream")
    own = await asyncio.to_thread(stream.message)
    check("the stream gets its own broadcast too", own.get("text") == "from the stream", own)
    got = await deliveries(ws, 1.0)
    check("the stream's broadcast reaches the WebSocket client", got == ["from the stream"], got)
    await asyncio.to_thread(stream.post, op="send", to=ws.guid, text="just for you")
    got = await deliveries(ws, 1.0)
    check("a send from the stream reaches its client", got == ["just for you"], got)
    await ask(ws, op="send", to=stream.guid, text="and back")
    got = await asyncio.to_thread(stream.message)
    check("a send to the stream's id reaches it", got.get("text") == "and back", got)
    stream.sock.close()
    await ws.close()


async def main():
    if sse:
        await event_stream_check()
        return
    if heartbeat:
        await heartbeat_check(int(sys.argv[3]), int(sys.argv[4]))
        return
    await rules()
    await crowd()


asyncio.run(main())
sys.exit(1 if failures else 0)
