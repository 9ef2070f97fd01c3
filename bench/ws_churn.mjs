// Connection churn for bench/hostile.sh: COUNT WebSocket connections, at most CONCURRENCY at a time, that each
// upgrade, send one text of SIZE octets, wait for its echo (checked whole) and close with 1000.
// Prints one line: ok=N failed=N run_ms=N (a connection that takes over 10 s counts as failed).
// Usage: node ws_churn.mjs PORT [COUNT 4000] [SIZE 61440] [CONCURRENCY 50]
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/interop/package.json', import.meta.url));
const WebSocket = require('ws');

const [port, count = 4000, size = 61440, concurrency = 50] = process.argv.slice(2).map(Number);
const text = 'x'.repeat(size);
let started = 0, ok = 0, failed = 0;
const errors = new Map();
const t0 = process.hrtime.bigint();

function one() {
  return new Promise((resolve) => {
    let done = false, echoed = false;
    const finish = (good, why) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (good) ok++;
      else {
        failed++;
        errors.set(why, (errors.get(why) || 0) + 1);
        ws.terminate();
      }
      resolve();
    };
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: false });
    const timer = setTimeout(() => finish(false, 'timeout'), 10000);
    ws.on('open', () => ws.send(text));
    ws.on('message', (data, isBinary) => {
      echoed = !isBinary && data.length === size;
      ws.close(1000);
    });
    ws.on('close', (code) => finish(echoed && code === 1000, echoed ? `close ${code}` : 'no echo'));
    ws.on('error', (e) => finish(false, e.code || e.message));
  });
}

async function worker() {
  while (started < count) {
    started++;
    await one();
  }
}

await Promise.all(Array.from({ length: Math.min(concurrency, count) }, worker));
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
const why = [...errors].map(([k, v]) => `${k}:${v}`).join(',');
console.log(`ok=${ok} failed=${failed} run_ms=${Math.round(ms)}${why ? ` errors=${why}` : ''}`);
