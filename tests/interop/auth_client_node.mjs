// Node's `ws` upgrading to the echo server with credentials, for the authentication checks.
// Usage: node auth_client_node.mjs URL EXPECT [HEADER ...]   (EXPECT: open | refused | close:N; HEADER "Name: value")
// Exits 0 when the expectation held, 1 otherwise.
import WebSocket from 'ws';

const [url, expect, ...headerArgs] = process.argv.slice(2);
const headers = Object.fromEntries(headerArgs.map((h) => [h.slice(0, h.indexOf(': ')), h.slice(h.indexOf(': ') + 2)]));
let opened = false;
let echoed = false;

function done(ok, what) {
  if (!ok) console.error(`expected ${expect}, got: ${what}`);
  process.exit(ok ? 0 : 1);
}

const timer = setTimeout(() => done(false, 'time-out'), 8000);
const ws = new WebSocket(url, { headers, handshakeTimeout: 5000 });
ws.on('open', () => {
  opened = true;
  if (expect === 'open') ws.send('hello through the gate');
});
ws.on('message', (data) => {
  echoed = data.toString() === 'hello through the gate';
  ws.close(1000);
});
ws.on('error', (e) => {
  clearTimeout(timer);
  if (!opened) done(expect === 'refused', `refused: ${e.message}`);
});
ws.on('close', (code) => {
  clearTimeout(timer);
  if (!opened) return;  // the error handler reports a refused upgrade
  if (expect.startsWith('close:')) done(code === Number(expect.slice(6)), `closed with ${code}`);
  else done(expect === 'open' && echoed, `opened, echoed ${echoed}, closed with ${code}`);
});
