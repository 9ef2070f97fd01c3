// Minimal WebSocket echo server on Node's `ws`, a peer for bench/hostile.sh: every message goes back to its sender
// as it came. Uses the `ws` package the interop tests install.
// Usage: node ws_echo.mjs PORT
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/interop/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[2]), perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
