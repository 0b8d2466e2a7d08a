// The sign-in page in headless Chromium against the real flow (web_login_server).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { within, startFlow, withBrowser, messageBox } from './harness.mjs';

async function submit(page, email, password) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#btn');
}

test('sign-in page: refusals, failures and a successful sign-in', async (t) => {
  const flow = startFlow('LOGIN_SERVER', 180000);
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
