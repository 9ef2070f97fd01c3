// Uploads a file to the running upload program the way a user does: a real (headless) Chromium opens
// the upload page, picks the file in the form and submits it.
// Usage: node browser_upload.mjs PAGE_URL FILE SCREENSHOT PROFILE_DIR
// Prints one "PASS: ..." or "FAIL: ..." line per check; exits 1 when any failed.
import { launchChromium } from './chromium.mjs';
import { basename } from 'node:path';

const [pageUrl, file, screenshot, profileDir] = process.argv.slice(2);
if (!pageUrl || !file || !screenshot || !profileDir) {
  console.error('usage: node browser_upload.mjs PAGE_URL FILE SCREENSHOT PROFILE_DIR');
  process.exit(2);
}

const TIMEOUT = 30000;
let failures = 0;
function check(what, ok, detail) {
  if (ok) console.log(`PASS: ${what}`);
  else {
    failures++;
    console.log(`FAIL: ${what}${detail ? ` -- ${detail}` : ''}`);
  }
  return ok;
}

// Chromium may hang without saying why; never let that stall the test run.
const watchdog = setTimeout(() => {
  console.log('FAIL: the browser session finished in time -- gave up after 120 s');
  process.exit(1);
}, 120000);

let context;
try {
  context = await launchChromium(profileDir, TIMEOUT);
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(TIMEOUT);

  const response = await page.goto(pageUrl, { waitUntil: 'load' });
  const title = await page.title();
  check('the browser loads the upload page', response?.status() === 200 && title === 'Corvane - Upload Big File',
        `status ${response?.status()}, title '${title}'`);

  const input = page.locator('input[type=file][name=file_1]');
  await input.setInputFiles(file);
  const picked = await input.evaluate((el) => Array.from(el.files, (f) => `${f.name}:${f.size}`).join(','));
  check('the form holds the chosen file', picked.startsWith(`${basename(file)}:`), `files '${picked}'`);

  // The form posts to /file; the answer replaces the page.
  await Promise.all([
    page.waitForURL('**/file', { timeout: TIMEOUT }),
    page.locator('input[type=submit]').click(),
  ]);
  await page.getByText('File Received').waitFor({ timeout: TIMEOUT });
  const body = (await page.locator('body').innerText()).trim();
  check('the browser shows "File Received" after submitting', body === 'File Received', `page text '${body}'`);

  await page.screenshot({ path: screenshot });
} catch (e) {
  check('the browser session runs without error', false, String(e?.message ?? e).split('\n')[0]);
} finally {
  if (context) await context.close().catch(() => {});
  clearTimeout(watchdog);
}
process.exit(failures ? 1 : 0);
