"""Python `websockets` clients on the chat server: the broadcast rules (channels, sub-protocols, include and
exclude lists, sends to one GUID), then many connections of which a chosen part subscribes, each of which must
receive exactly the messages meant for it, once.

Usage: chat_clients.py PORT CONNECTIONS     Prints "ok   - ..." / "FAIL - ..." lines; exits 1 on a failure.
"""
import asyncio
import json
import sys

import websockets

port, many = int(sys.argv[1]), int(sys.argv[2])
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


async def main():
    await rules()
    await crowd()


asyncio.run(main())
sys.exit(1 if failures else 0)
