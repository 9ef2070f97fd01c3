// Debian's Chromium, headless, for the browser tests: downloads are impossible here, so never Playwright's own
// browsers. The profile goes to a fresh directory (Chromium refuses --user-data-dir among the arguments).
// `extra` adds context options; its `args` come after the usual flags.
import { chromium } from 'playwright-core';

export function launchChromium(profileDir, timeout, extra = {}) {
  const { args = [], ...options } = extra;
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout,
    ...options,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });
}

// "ok   - chromium: ..." / "FAIL - chromium: ..." lines, counted; a watchdog ends a session that hangs.
export function checker(watchdogMs) {
  const state = { failures: 0 };
  state.check = (what, ok, detail) => {
    if (ok) console.log(`ok   - chromium: ${what}`);
    else {
      state.failures++;
      console.log(`FAIL - chromium: ${what}${detail ? ` -- ${detail}` : ''}`);
    }
  };
  state.watchdog = setTimeout(() => {
    state.check('the browser session finishes in time', false, `gave up after ${watchdogMs / 1000} s`);
    process.exit(1);
  }, watchdogMs);
  return state;
}
