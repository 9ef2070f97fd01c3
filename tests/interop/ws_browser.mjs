// Headless Chromium (driven by playwright-core) opens WebSockets to the echo server from a page and sends
// text and binary messages of 0 B to 16 MiB; each must come back unchanged, then the browser closes cleanly.
// Usage: node ws_browser.mjs PROFILE_DIR PAGE_FILE NAME=URL...   NAME "deflate..." expects permessage-deflate
// (the browser always offers it), any other name expects no extension. PAGE_FILE is written here: the page
// is a local file because the browser refuses loopback connections from pages of no address (data:,
// about:blank) under its local network access checks.
// Prints "ok   - ..." or "FAIL - ..." per check; exits 1 when one failed.
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { checker, launchChromium } from './chromium.mjs';

const [profileDir, pageFile, ...targets] = process.argv.slice(2);
if (!profileDir || !pageFile || !targets.length || !targets.every((t) => t.includes('=ws://'))) {
  console.error('usage: node ws_browser.mjs PROFILE_DIR PAGE_FILE NAME=ws://HOST:PORT/...');
  process.exit(2);
}
const TIMEOUT = 60000;
const checks = checker(240000);
const { check, watchdog } = checks;

// Runs inside the page: one connection, every size as text and as binary, then a close by the page.
async function session({ url, sizes }) {
  const results = [];
  const note = (what, ok, detail) => results.push({ what, ok, detail: ok ? '' : detail });
  const unit = 'Corvane κόσμε 𝄞 ';
  const unitBytes = new TextEncoder().encode(unit).length;
  const textOf = (n) => unit.repeat(Math.floor(n / unitBytes)) + 'x'.repeat(n % unitBytes);
  const binaryOf = (n, seed) => {
    const b = new Uint8Array(n);
    let x = seed >>> 0 || 1;
    for (let i = 0; i < n; i++) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      b[i] = x & 0xff;
    }
    return b;
  };
  const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  const inbox = [];
  let wake = null;
  let closed = null;
  ws.onmessage = (e) => { inbox.push(e.data); if (wake) wake(); };
  ws.onclose = (e) => { closed = { code: e.code, reason: e.reason, wasClean: e.wasClean }; if (wake) wake(); };
  const next = (ms) => new Promise((resolve) => {
    const timer = setTimeout(() => { wake = null; resolve(undefined); }, ms);
    const done = () => { clearTimeout(timer); wake = null; resolve(inbox.length ? inbox.shift() : null); };
    if (inbox.length || closed) done(); else wake = done;
  });
  const opened = await new Promise((resolve) => {
    ws.onopen = () => resolve(true);
    ws.onerror = () => resolve(false);
    setTimeout(() => resolve(false), 10000);
  });
  note('the connection opens', opened, `readyState ${ws.readyState}, close ${JSON.stringify(closed)}`);
  if (!opened) return { results, extensions: ws.extensions };
  const extensions = ws.extensions;
  let seed = 7;
  outer: for (const n of sizes) {
    for (const kind of ['text', 'binary']) {
      const msg = kind === 'text' ? textOf(n) : binaryOf(n, seed++);
      ws.send(msg);
      const got = await next(30000);
      if (got === undefined || got === null) {
        note(`${kind} of ${n} bytes comes back`, false, got === null ? `closed: ${JSON.stringify(closed)}` : 'timed out');
        break outer;
      }
      const ok = kind === 'text' ? typeof got === 'string' && got === msg
        : got instanceof ArrayBuffer && same(new Uint8Array(got), msg);
      note(`${kind} of ${n} bytes comes back unchanged`, ok,
        `got ${typeof got === 'string' ? `text of ${got.length} chars` : `binary of ${got.byteLength} bytes`}`);
    }
  }
  if (closed) return { results, extensions }; // a failed exchange was noted above
  ws.close(1000, 'done');
  await next(10000);
  note('the page closes the connection cleanly with 1000', closed && closed.code === 1000 && closed.wasClean,
    JSON.stringify(closed));
  return { results, extensions };
}

let context;
try {
  context = await launchChromium(profileDir, TIMEOUT);
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(TIMEOUT);
  writeFileSync(pageFile, '<!doctype html><meta charset="utf-8"><title>echo</title>\n');
  await page.goto(pathToFileURL(pageFile).href);
  const sizes = [0, 125, 126, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024];
  for (const target of targets) {
    const [name, url] = [target.slice(0, target.indexOf('=')), target.slice(target.indexOf('=') + 1)];
    const { results, extensions } = await page.evaluate(session, { url, sizes });
    const wantDeflate = name.startsWith('deflate');
    check(`[${name}] ${wantDeflate ? 'permessage-deflate is negotiated' : 'no extension is negotiated'}`,
      wantDeflate ? /^permessage-deflate(;|$)/.test(extensions ?? '') : extensions === '',
      `extensions '${extensions}'`);
    for (const r of results) check(`[${name}] ${r.what}`, r.ok, r.detail);
  }
} catch (e) {
  check('the browser session runs without error', false, String(e?.message ?? e).split('\n')[0]);
} finally {
  if (context) await context.close().catch(() => {});
  clearTimeout(watchdog);
}
process.exit(checks.failures ? 1 : 0);
