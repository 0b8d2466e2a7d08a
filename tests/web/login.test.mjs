// The sign-in page in headless Chromium against the real flow (web_login_server).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const SERVER = process.env.LOGIN_SERVER;
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts the flow; resolves its address (printed instead of opening a browser) and its outcome.
function startFlow(limitMs) {
  assert.ok(SERVER, 'LOGIN_SERVER names the flow program');
  const proc = spawn(SERVER, [String(limitMs)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  let gotUrl, gotResult;
  const url = new Promise((resolve) => { gotUrl = resolve; });
  const result = new Promise((resolve) => { gotResult = resolve; });
  lines.on('line', (line) => {
    if (line.startsWith('URL ')) gotUrl(line.slice(4));
    if (line.startsWith('RESULT ')) gotResult(JSON.parse(line.slice(7)));
  });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  return { proc, url: within(url, 60000, 'the page address'), result, exited };
}

async function withBrowser(fn) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrin-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  try {
    await fn(context.pages()[0] ?? (await context.newPage()));
  } finally {
    await context.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

async function submit(page, email, password) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#btn');
}

async function messageBox(page) {
  const msg = page.locator('#msg');
  await msg.waitFor({ state: 'visible', timeout: 30000 });
  return {
    text: await msg.textContent(),
    kind: await msg.evaluate((el) => (el.classList.contains('error') ? 'error' : el.classList.contains('success') ? 'success' : '')),
    background: await msg.evaluate((el) => getComputedStyle(el).backgroundColor),
  };
}

test('sign-in page: refusals, failures and a successful sign-in', async (t) => {
  const flow = startFlow(180000);
  try {
    const url = await flow.url;
    const base = new URL(url).origin;
    await withBrowser(async (page) => {
      await t.test('opened without the token or with a wrong one: forbidden', async () => {
        for (const address of [`${base}/login`, `${base}/login?t=0123456789abcdef0123456789abcdef`]) {
          const res = await page.goto(address);
          assert.equal(res.status(), 403, address);
          assert.equal((await page.textContent('body')).trim(), 'forbidden');
        }
      });

      await t.test('the form, focused on the e-mail field', async () => {
        const res = await page.goto(url);
        assert.equal(res.status(), 200);
        assert.equal(await page.title(), 'Tavrin Login');
        assert.equal(await page.textContent('h1'), 'Sign In');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
        assert.equal(await page.isVisible('#msg'), false, 'message box hidden until needed');
      });

      await t.test('wrong password: error box, button usable again', async () => {
        await submit(page, 'ann@example.com', 'wrong-password');
        const box = await messageBox(page);
        assert.deepEqual([box.kind, box.text], ['error', 'invalid email or password']);
        assert.equal(box.background, 'rgb(42, 0, 0)');
        await page.waitForFunction(() => !document.getElementById('btn').disabled);
        assert.equal(await page.textContent('#btn'), 'Sign In');
      });

      await t.test('an error text that is markup is shown as text', async () => {
        await submit(page, 'markup@example.com', 'anything');
        await page.waitForFunction(() => document.getElementById('msg').textContent.includes('injected'));
        const box = await messageBox(page);
        assert.equal(box.kind, 'error');
        assert.equal(box.text, '<b id="injected">bold</b> & <i>more</i>');
        assert.equal(await page.locator('#injected').count(), 0);
      });

      await t.test('right password: success text, tokens in the store', async () => {
        await submit(page, 'ann@example.com', 'right-password');
        await page.waitForFunction(() => document.getElementById('msg').classList.contains('success'));
        const box = await messageBox(page);
        assert.equal(box.text, 'Login successful! You can close this tab. Tavrin is running in your system tray.');
        assert.equal(box.background, 'rgb(5, 46, 22)');
        assert.equal(await page.textContent('#btn'), 'Done');
        assert.equal(await page.isDisabled('#btn'), true);

        const result = await within(flow.result, 60000, 'the flow to end');
        assert.equal(result.ok, true, result.error);
        assert.ok(result.access.length > 0);
        assert.equal(result.storedAccess, result.access);
        assert.equal(result.storedRefresh, result.refresh);
        assert.equal(result.storedUser, 'ann@example.com', 'the stored token is one the service issued');
        assert.equal(result.signInRequests, 2, 'wrong and right password reached the service');
        assert.equal(await within(flow.exited, 30000, 'the flow program to exit'), 0);
      });

      await t.test('after the flow the address no longer answers', async () => {
        await assert.rejects(page.goto(url, { timeout: 15000 }));
      });
    });
  } finally {
    if (flow.proc.exitCode === null) flow.proc.kill();
  }
});
