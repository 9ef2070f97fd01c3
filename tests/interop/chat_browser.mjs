// Headless Chromium (driven by playwright-core) loads the chat server's built-in test page "Corvane.html", which
// loads "Corvane.js" from the server. One page talks over WebSocket, one is forced onto Server-Sent Events plus
// XHR posts, and a third client in the first page uses CorvaneEventSource (the XHR-streaming EventSource) instead
// of the browser's own. All see the same channel messages and broadcasts, and messages sent to one GUID.
// Usage: node chat_browser.mjs PROFILE_DIR http://127.0.0.1:PORT
// Prints "ok   - ..." or "FAIL - ..." per check; exits 1 when one failed.
import { checker, launchChromium } from './chromium.mjs';

const [profileDir, base] = process.argv.slice(2);
if (!profileDir || !/^http:\/\//.test(base || '')) {
  console.error('usage: node chat_browser.mjs PROFILE_DIR http://HOST:PORT');
  process.exit(2);
}
const TIMEOUT = 20000;
const checks = checker(120000);
const { check, watchdog } = checks;

// In the page: a client under a name, with every message it receives kept (JSON parsed).
async function openClient(page, name, options) {
  return page.evaluate(
    ({ name, options }) =>
      new Promise((resolve) => {
        const opts = { ...options };
        if (opts.eventSource === 'polyfill') opts.eventSource = window.CorvaneEventSource;
        const c = new Corvane(undefined, undefined, opts);
        window.clients = window.clients || {};
        window.clients[name] = c;
        c.received = [];
        c.closes = [];
        c.addEventListener('message', (e) => {
          try { c.received.push(JSON.parse(e.data)); } catch { c.received.push({ raw: e.data }); }
        });
        c.addEventListener('close', (e) => c.closes.push(e.code));
        c.addEventListener('open', () => resolve({ transport: c.transport, guid: c.guid }));
        c.addEventListener('close', () => resolve({ transport: '', guid: '', closed: true }));
      }),
    { name, options });
}
// Sends a JSON message and waits for the first received message that the predicate (source text) accepts.
async function request(page, name, msg, predicate) {
  return page.evaluate(
    async ({ name, msg, predicate }) => {
      const c = window.clients[name];
      const accept = new Function('m', `return (${predicate});`);
      const from = c.received.length;
      c.send(JSON.stringify(msg));
      for (let i = 0; i < 200; i++) {
        const hit = c.received.slice(from).find((m) => accept(m));
        if (hit) return hit;
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;
    },
    { name, msg, predicate });
}
async function waitFor(page, name, predicate) {
  return page.evaluate(
    async ({ name, predicate }) => {
      const accept = new Function('m', `return (${predicate});`);
      for (let i = 0; i < 200; i++) {
        const hit = window.clients[name].received.find((m) => accept(m));
        if (hit) return hit;
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;
    },
    { name, predicate });
}

const context = await launchChromium(profileDir, TIMEOUT);
try {
  const ws = await context.newPage();
  const sse = await context.newPage();
  const pageErrors = [];
  for (const p of [ws, sse]) p.on('pageerror', (e) => pageErrors.push(String(e)));

  // The page itself, driven through its links: Open, Send, Status.
  await ws.goto(`${base}/Corvane.html#transport=websocket`, { timeout: TIMEOUT });
  check('the test page loads with its links, status bar and log',
    (await ws.locator('#open').count()) === 1 && (await ws.locator('#bar').count()) === 1 &&
      (await ws.locator('#log').count()) === 1);
  await ws.click('#open');
  await ws.waitForFunction(() => document.getElementById('bar').textContent.startsWith('Open over websocket'),
    null, { timeout: TIMEOUT }).catch(() => {});
  check('the page opens over WebSocket', (await ws.textContent('#bar')).startsWith('Open over websocket'),
    await ws.textContent('#bar'));
  await ws.fill('#text', '{"op":"whoami"}');
  await ws.click('#send');
  await ws.waitForFunction(() => document.getElementById('log').textContent.includes('"guid":"'), null,
    { timeout: TIMEOUT }).catch(() => {});
  check('Send puts the answer in the log', (await ws.textContent('#log')).includes('"guid":"'));
  await ws.click('#close');
  await ws.waitForFunction(() => document.getElementById('log').textContent.includes('closed 1000'), null,
    { timeout: TIMEOUT }).catch(() => {});
  check('Close closes cleanly (1000)', (await ws.textContent('#log')).includes('closed 1000'));

  // Three clients: WebSocket, forced event stream (the browser's EventSource), and CorvaneEventSource.
  const a = await openClient(ws, 'a', { transport: 'auto' });
  check('auto picks WebSocket', a.transport === 'websocket', JSON.stringify(a));
  await sse.goto(`${base}/Corvane.html#transport=sse`, { timeout: TIMEOUT });
  const b = await openClient(sse, 'b', { transport: 'sse' });
  check('a page can force Server-Sent Events', b.transport === 'sse', JSON.stringify(b));
  check('the stream client knows the GUID the server gave', /^\{?[0-9A-Fa-f-]{32,36}\}?$/.test(b.guid), b.guid);
  const c = await openClient(ws, 'c', { transport: 'sse', eventSource: 'polyfill' });
  check('CorvaneEventSource opens a stream too', c.transport === 'sse' && c.guid && c.guid !== b.guid,
    JSON.stringify(c));

  const who = {};
  for (const [page, name] of [[ws, 'a'], [sse, 'b'], [ws, 'c']]) {
    const m = await request(page, name, { op: 'whoami' }, "m.op === 'whoami'");
    who[name] = m && m.guid;
  }
  check('over posts, whoami answers the stream\'s own GUID', who.b === b.guid && who.c === c.guid,
    JSON.stringify(who));
  check('each client has a GUID of its own', who.a && new Set(Object.values(who)).size === 3, JSON.stringify(who));

  for (const [page, name] of [[ws, 'a'], [sse, 'b'], [ws, 'c']]) {
    const m = await request(page, name, { op: 'subscribe', channel: 'room' }, "m.op === 'subscribed'");
    check(`${name} subscribes to a channel`, m && m.channel === 'room');
  }
  // A channel message from each transport reaches all three; a broadcast to everyone too.
  for (const [page, name] of [[ws, 'a'], [sse, 'b'], [ws, 'c']]) {
    const text = `from ${name}: héllo "quoted" 𝄞`;
    await request(page, name, { op: 'publish', channel: 'room', text }, "m.op === 'published'");
    for (const [p2, n2] of [[ws, 'a'], [sse, 'b'], [ws, 'c']]) {
      const got = await waitFor(p2, n2, `m.op === 'message' && m.channel === 'room' && m.text === ${JSON.stringify(text)}`);
      check(`${n2} gets ${name}'s channel message, text intact`, got && got.from === who[name], JSON.stringify(got));
    }
  }
  await request(ws, 'a', { op: 'publish', text: 'to all' }, "m.op === 'published'");
  for (const [p2, n2] of [[ws, 'a'], [sse, 'b'], [ws, 'c']]) {
    const got = await waitFor(p2, n2, "m.op === 'message' && !m.channel && m.text === 'to all'");
    check(`${n2} gets the broadcast to everyone`, !!got);
  }
  // One GUID: WebSocket to a stream, and a stream to WebSocket.
  let sent = await request(ws, 'a', { op: 'send', to: who.b, text: 'just b' }, "m.op === 'sent'");
  let got = await waitFor(sse, 'b', "m.op === 'message' && m.text === 'just b'");
  check('a message to a stream client\'s GUID reaches it', sent && sent.ok && got && got.from === who.a);
  sent = await request(sse, 'b', { op: 'send', to: who.a, text: 'just a' }, "m.op === 'sent'");
  got = await waitFor(ws, 'a', "m.op === 'message' && m.text === 'just a'");
  check('a stream client reaches a WebSocket client by GUID', sent && sent.ok && got && got.from === who.b);
  const strays = await ws.evaluate(() => window.clients.c.received.filter((m) => m.text === 'just a' || m.text === 'just b').length);
  check('messages to one GUID reach no one else', strays === 0, `${strays} strays`);

  // Ordered posts: ten quick sends arrive in order.
  const order = await sse.evaluate(async () => {
    const cl = window.clients.b;
    const from = cl.received.length;
    for (let i = 0; i < 10; i++) cl.send(JSON.stringify({ op: 'publish', channel: 'room', text: `n${i}` }));
    for (let k = 0; k < 200; k++) {
      const seen = cl.received.slice(from).filter((m) => m.op === 'message' && /^n\d$/.test(m.text)).map((m) => m.text);
      if (seen.length >= 10) return seen.join(',');
      await new Promise((r) => setTimeout(r, 50));
    }
    return 'timed out';
  });
  check('a stream client\'s posts arrive in the order sent', order === 'n0,n1,n2,n3,n4,n5,n6,n7,n8,n9', order);

  const closed = await sse.evaluate(() => new Promise((resolve) => {
    const cl = window.clients.b;
    cl.addEventListener('close', (e) => resolve(e.code));
    cl.close();
  }));
  check('closing a stream client reports a close', closed === 1000, String(closed));
  check('no script errors on the pages', pageErrors.length === 0, pageErrors.join('; '));
} catch (e) {
  check('the browser session runs', false, String(e && e.stack || e));
} finally {
  clearTimeout(watchdog);
  await context.close().catch(() => {});
}
process.exit(checks.failures ? 1 : 0);
