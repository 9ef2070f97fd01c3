// Headless Chromium (driven by playwright-core) loads a page from the echo server over HTTPS, which it must
// reach with HTTP/2 (ALPN "h2"), then opens a WSS WebSocket from that page and has messages echoed.
// Usage: node h2_browser.mjs PROFILE_DIR https://127.0.0.1:PORT
// Prints "ok   - ..." or "FAIL - ..." per check; exits 1 when one failed.
import { checker, launchChromium } from './chromium.mjs';

const [profileDir, base] = process.argv.slice(2);
if (!profileDir || !/^https:\/\//.test(base || '')) {
  console.error('usage: node h2_browser.mjs PROFILE_DIR https://HOST:PORT');
  process.exit(2);
}
const checks = checker(90000);
const { check, watchdog } = checks;
// The certificate is a throwaway self-signed one.
const context = await launchChromium(profileDir, 20000, { ignoreHTTPSErrors: true });
try {
  const page = await context.newPage();
  const response = await page.goto(`${base}/page`, { timeout: 20000 });
  check('the page loads over HTTPS', response && response.status() === 200, response && String(response.status()));
  check('its text is the server\'s answer', (await page.textContent('body')).startsWith('hello'));
  const protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
  check('the browser reached it with HTTP/2', protocol === 'h2', protocol);
  const echoed = await page.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    const got = [];
    ws.onopen = () => { ws.send('über wss'); ws.send(new Uint8Array([1, 2, 3, 250])); };
    ws.onmessage = async (e) => {
      got.push(typeof e.data === 'string' ? e.data : Array.from(new Uint8Array(await e.data.arrayBuffer())).join(','));
      if (got.length === 2) ws.close(1000);
    };
    ws.onclose = (e) => resolve({ got, code: e.code });
    ws.onerror = () => resolve({ got, code: -1 });
    setTimeout(() => resolve({ got, code: 'timeout' }), 10000);
  }), base.replace(/^https:/, 'wss:') + '/echo');
  check('a WSS WebSocket from the page echoes text and binary',
    echoed.got[0] === 'über wss' && echoed.got[1] === '1,2,3,250', JSON.stringify(echoed));
  check('and closes cleanly', echoed.code === 1000, String(echoed.code));
} catch (e) {
  check('the browser session runs', false, String((e && e.stack) || e));
} finally {
  clearTimeout(watchdog);
  await context.close().catch(() => {});
}
process.exit(checks.failures ? 1 : 0);
