// The change-password page in headless Chromium against the real flow (web_password_server).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { within, startFlow, withBrowser, messageBox } from './harness.mjs';

async function fillForm(page, current, newpw, confirm) {
  await page.fill('#current', current);
  await page.fill('#newpw', newpw);
  await page.fill('#confirm', confirm);
}

// Waits for the next answer of the change route after `action`.
async function answered(page, action) {
  const response = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/change-password', { timeout: 30000 });
  await action();
  return response;
}

test('change-password page: page checks, refusals, failures and a successful change', async (t) => {
  const flow = startFlow('PASSWORD_SERVER', 180000);
  try {
    const url = await flow.url;
    const base = new URL(url).origin;
    await withBrowser(async (page) => {
      const apiRequests = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) apiRequests.push(r.url()); });

      await t.test('opened without the token: forbidden', async () => {
        const res = await page.goto(`${base}/change-password`);
        assert.equal(res.status(), 403);
        assert.equal((await page.textContent('body')).trim(), 'forbidden');
      });

      await t.test('the form, focused on the current password', async () => {
        const res = await page.goto(url);
        assert.equal(res.status(), 200);
        assert.equal(await page.evaluate(() => document.querySelector('title').textContent), 'Tavrin  - Change Password');
        assert.equal(await page.textContent('.logo'), 'Tavrin');
        assert.equal(await page.textContent('h1'), 'Change Password');
        assert.equal(await page.textContent('.subtitle'), 'Enter your current password and choose a new one.');
        const fields = await page.$$eval('#form input', (els) => els.map((el) => [el.id, el.type, el.placeholder, el.labels[0]?.textContent]));
        assert.deepEqual(fields, [
          ['current', 'password', 'Enter current password', 'Current Password'],
          ['newpw', 'password', 'Enter new password', 'New Password'],
          ['confirm', 'password', 'Confirm new password', 'Confirm New Password'],
        ]);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'current');
        assert.equal(await page.textContent('#btn'), 'Change Password');
        assert.equal(await page.isVisible('#msg'), false, 'message box hidden until needed');
      });

      await t.test('mismatch and short password are caught by the page, mismatch first', async () => {
        const cases = [
          ['both short and different', 'abcde', 'abcdf', 'New passwords do not match.'],
          ['long but different', 'abcdefgh', 'abcdefgi', 'New passwords do not match.'],
          ['five characters', 'abcde', 'abcde', 'Password must be at least 6 characters.'],
          ['empty', '', '', 'Password must be at least 6 characters.'],
        ];
        for (const [name, newpw, confirm, expected] of cases) {
          await page.evaluate(() => { document.getElementById('msg').className = 'msg'; });
          await fillForm(page, 'old-password', newpw, confirm);
          await page.click('#btn');
          const box = await messageBox(page);
          assert.deepEqual([box.kind, box.text], ['error', expected], name);
          assert.equal(box.background, 'rgb(42, 0, 0)');
          assert.equal(await page.isDisabled('#btn'), false, name);
          assert.equal(await page.textContent('#btn'), 'Change Password', name);
        }
        // After the page's checks the browser's own still want a current password.
        await page.evaluate(() => { document.getElementById('msg').className = 'msg'; });
        await fillForm(page, '', 'abcdefgh', 'abcdefgh');
        await page.click('#btn');
        assert.equal(await page.evaluate(() => document.getElementById('current').validity.valueMissing), true);
        assert.equal(await page.isVisible('#msg'), false);
        assert.equal(await page.textContent('#btn'), 'Change Password');
        assert.deepEqual(apiRequests, [], 'no request sent');
      });

      await t.test('wrong current password: error box, button usable again', async () => {
        const res = await answered(page, async () => {
          await fillForm(page, 'not-the-password', 'new-password-1', 'new-password-1');
          await page.click('#btn');
        });
        assert.equal(res.status(), 401);
        await page.waitForFunction(() => !document.getElementById('btn').disabled);
        const box = await messageBox(page);
        assert.deepEqual([box.kind, box.text], ['error', 'Current password is incorrect.']);
        assert.equal(await page.textContent('#btn'), 'Change Password');
      });

      await t.test('an error text that is markup is shown as text', async () => {
        const res = await answered(page, async () => {
          await fillForm(page, 'old-password', 'markup-error', 'markup-error');
          await page.click('#btn');
        });
        assert.equal(res.status(), 500);
        await page.waitForFunction(() => document.getElementById('msg').textContent.includes('injected'));
        const box = await messageBox(page);
        assert.equal(box.kind, 'error');
        assert.equal(box.text, '<b id="injected">bold</b> & <i>more</i>');
        assert.equal(await page.locator('#injected').count(), 0);
      });

      await t.test('forged requests are refused', async () => {
        const status = await page.evaluate(async () => {
          const res = await fetch('/api/change-password', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ current_password: 'old-password', new_password: 'forged-password' }),
          });
          return res.status;
        });
        assert.equal(status, 403, 'without the token');

        // The same page loaded under another origin carries the token but not the right Origin.
        const foreign = new URL(url);
        foreign.hostname = 'localhost';
        const res = await page.goto(foreign.href);
        assert.equal(res.status(), 200, 'page routes have no origin check');
        const refused = await answered(page, async () => {
          await fillForm(page, 'old-password', 'forged-password', 'forged-password');
          await page.click('#btn');
        });
        assert.equal(refused.status(), 403, 'from another origin');
        const box = await messageBox(page);
        assert.equal(box.kind, 'error');
        assert.equal(await page.isDisabled('#btn'), false);
      });

      await t.test('right current password: "Updating..." in flight, then success', async () => {
        await page.goto(url);
        await fillForm(page, 'old-password', 'new-password-1', 'new-password-1');
        const res = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/change-password', { timeout: 30000 });
        await page.click('#btn');
        await page.waitForFunction(() => document.getElementById('btn').textContent === 'Updating...');
        assert.equal(await page.isDisabled('#btn'), true);
        assert.equal((await res).status(), 200);
        await page.waitForFunction(() => document.getElementById('msg').classList.contains('success'));
        const box = await messageBox(page);
        assert.equal(box.text, 'Password changed successfully! You can close this tab.');
        assert.equal(box.background, 'rgb(5, 46, 22)');
        assert.equal(await page.textContent('#btn'), 'Done');
        assert.equal(await page.isDisabled('#btn'), true);

        const result = await within(flow.result, 60000, 'the flow to end');
        assert.equal(result.ok, true, result.error);
        assert.equal(result.password, 'new-password-1');
        assert.equal(result.storeUnchanged, true, 'the stored tokens are left alone');
        assert.equal(result.changeRequests, 1, 'only the right request reached the service');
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
