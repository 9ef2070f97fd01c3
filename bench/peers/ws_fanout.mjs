// Minimal WebSocket fan-out server on Node's `ws`, a peer for bench/broadcast.sh: every message a client sends
// goes to every open client as it came. Uses the `ws` package the interop tests install.
// Usage: node ws_fanout.mjs PORT
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/interop/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[2]), perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    for (const c of wss.clients) if (c.readyState === 1) c.send(data, { binary: isBinary });
  });
});
