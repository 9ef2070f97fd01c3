// Node's `ws` package sees a close the server starts: the echo server (--close-after 2) closes with 1000 "done"
// after two echoes, and ends the TCP connection itself right after the client's answer (ws would otherwise wait
// 30 s before ending it).
// Usage: node ws_close_node.mjs URL   Prints "ok   - ..." / "FAIL - ..." per check; exits 1 when one failed.
import WebSocket from 'ws';

const [url] = process.argv.slice(2);
let failures = 0;
function check(what, ok, detail) {
  if (ok) console.log(`ok   - node ws: ${what}`);
  else {
    failures++;
    console.log(`FAIL - node ws: ${what}${detail ? ` -- ${detail}` : ''}`);
  }
}

const ws = new WebSocket(url);
const echoes = [];
let lastEchoAt = 0;
ws.on('open', () => {
  ws.send('one');
  ws.send('two');
});
ws.on('message', (data) => {
  echoes.push(data.toString());
  lastEchoAt = Date.now();  // the server's close frame follows the second echo at once
});
ws.on('close', (code, reason) => {
  // 'close' fires once the TCP connection has ended.
  const took = Date.now() - lastEchoAt;
  check('both echoes arrived before the close', echoes.join(',') === 'one,two', echoes.join(','));
  check("close code 1000 and reason 'done'", code === 1000 && reason.toString() === 'done', `${code} ${reason}`);
  check('the TCP connection ended right after the close answer', lastEchoAt > 0 && took < 5000, `${took} ms`);
  process.exit(failures ? 1 : 0);
});
ws.on('error', (e) => {
  check('no error', false, e.message);
  process.exit(1);
});
setTimeout(() => {
  check('closed within 20 s', false);
  process.exit(1);
}, 20000);
