// Node's `ws` package as a client of the echo server: text and binary messages of 0 B to 16 MiB go out and
// must come back unchanged, then the closing handshake.
// Usage: node ws_client_node.mjs URL MODE   with MODE one of
//   plain         no extension offered
//   declined      permessage-deflate offered to a server without it: no extension, plain frames
//   deflate       the package's usual offer (client_max_window_bits), context takeover both ways
//   small-window  server_max_window_bits=10, client_max_window_bits=10, no context takeover either way
// Prints "ok   - ..." or "FAIL - ..." per check; exits 1 when one failed.
import WebSocket from 'ws';

const [url, mode] = process.argv.slice(2);
if (!url || !['plain', 'declined', 'deflate', 'small-window'].includes(mode)) {
  console.error('usage: node ws_client_node.mjs URL plain|declined|deflate|small-window');
  process.exit(2);
}
const SIZES = [0, 125, 126, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024];
let failures = 0;
function check(what, ok, detail) {
  if (ok) console.log(`ok   - node ws: [${mode}] ${what}`);
  else {
    failures++;
    console.log(`FAIL - node ws: [${mode}] ${what}${detail ? ` -- ${detail}` : ''}`);
  }
  return ok;
}

// n bytes of UTF-8 with 1- to 4-byte sequences, so frames and reads cut them anywhere.
function textOf(n) {
  const unit = 'Corvane κόσμε 𝄞 ';
  const size = Buffer.byteLength(unit);
  return unit.repeat(Math.floor(n / size)) + 'x'.repeat(n % size);
}

function binaryOf(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; // xorshift32: incompressible enough
    b[i] = x & 0xff;
  }
  return b;
}

const options = { maxPayload: 64 * 1024 * 1024, handshakeTimeout: 10000 };
if (mode === 'plain') options.perMessageDeflate = false;
else if (mode === 'small-window') {
  options.perMessageDeflate = {
    serverMaxWindowBits: 10, clientMaxWindowBits: 10, serverNoContextTakeover: true, clientNoContextTakeover: true,
    threshold: 0, // compress every message, however small
  };
} else options.perMessageDeflate = { threshold: 0 };

const watchdog = setTimeout(() => {
  check('the session finishes in time', false, 'gave up after 300 s');
  process.exit(1);
}, 300000);

const ws = new WebSocket(url, options);
let answer = ''; // the server's Sec-WebSocket-Extensions line (ws.extensions names the extension only)
ws.on('upgrade', (res) => {
  answer = res.headers['sec-websocket-extensions'] ?? '';
});
const inbox = [];
let waiter = null;
let closed = null;
ws.on('message', (data, isBinary) => {
  inbox.push({ data, isBinary });
  if (waiter) waiter();
});
ws.on('close', (code, reason) => {
  closed = { code, reason: reason.toString() };
  if (waiter) waiter();
});
ws.on('error', (e) => {
  closed = closed ?? { code: 'error', reason: String(e.message) };
  if (waiter) waiter();
});
function next() {
  return new Promise((resolve) => {
    const done = () => {
      waiter = null;
      resolve(inbox.length ? inbox.shift() : null);
    };
    if (inbox.length || closed) done();
    else waiter = done;
  });
}

try {
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const ext = ws.extensions;
  const params = answer.split(';').map((s) => s.trim());
  if (mode === 'plain' || mode === 'declined') {
    check('negotiates no extension', ext === '' && answer === '', `extensions '${ext}', answer '${answer}'`);
  } else if (mode === 'deflate') {
    check('negotiates permessage-deflate', ext === 'permessage-deflate' && params[0] === 'permessage-deflate',
      `extensions '${ext}', answer '${answer}'`);
  } else {
    check('negotiates permessage-deflate with a 10-bit server window and no context takeover',
      ext === 'permessage-deflate' && params[0] === 'permessage-deflate' &&
      params.includes('server_max_window_bits=10') && params.includes('server_no_context_takeover'),
      `answer '${answer}'`);
  }
  let seed = 1;
  outer: for (const n of SIZES) {
    for (const kind of ['text', 'binary']) {
      const msg = kind === 'text' ? textOf(n) : binaryOf(n, seed++);
      ws.send(msg, { binary: kind === 'binary' });
      const got = await next();
      if (!got) {
        check(`${kind} of ${n} bytes comes back`, false, `connection closed: ${JSON.stringify(closed)}`);
        break outer;
      }
      const same = kind === 'text'
        ? !got.isBinary && got.data.toString('utf8') === msg
        : got.isBinary && Buffer.compare(got.data, msg) === 0;
      check(`${kind} of ${n} bytes comes back unchanged`, same,
        `got ${got.isBinary ? 'binary' : 'text'} of ${got.data.length} bytes`);
    }
  }
  if (!closed) {
    ws.close(1000, 'done');
    await new Promise((resolve) => (closed ? resolve() : ws.once('close', resolve)));
    check('the closing handshake completes with 1000', closed.code === 1000, JSON.stringify(closed));
  }
} catch (e) {
  check('the session runs without error', false, String(e?.message ?? e));
}
clearTimeout(watchdog);
process.exit(failures ? 1 : 0);
