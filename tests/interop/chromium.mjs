// Debian's Chromium, headless, for the browser tests: downloads are impossible here, so never Playwright's own
// browsers. The profile goes to a fresh directory (Chromium refuses --user-data-dir among the arguments).
import { chromium } from 'playwright-core';

export function launchChromium(profileDir, timeout) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}
