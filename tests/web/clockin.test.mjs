// The clock-in page in headless Chromium against the real flow (web_clockin_server).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { within, startFlow, withBrowser } from './harness.mjs';

const BLUE = 'rgb(59, 130, 246)';
const RED = 'rgb(220, 38, 38)';

// A page of another origin on the loopback interface, as a hostile web site would be.
async function withForeignSite(fn) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!DOCTYPE html><title>elsewhere</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await fn(`http://127.0.0.1:${server.address().port}/`);
  } finally {
    // The browser keeps its connection alive; without this close() waits for it to idle out.
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
}

async function listText(page, text) {
  await page.waitForFunction((want) => document.getElementById('list').textContent === want, text, { timeout: 30000 });
}

async function rows(page) {
  await page.locator('.row').first().waitFor({ timeout: 30000 });
  return page.$$eval('.row', (els) => els.map((row) => {
    const badge = row.querySelector('.badge');
    const sub = row.querySelector('.sub');
    return {
      name: row.querySelector('.name').textContent,
      sub: sub ? sub.textContent : null,
      badge: badge.textContent,
      badgeColor: getComputedStyle(badge).color,
      badgeBackground: getComputedStyle(badge).backgroundColor,
    };
  }));
}

async function button(page) {
  return page.$eval('#btn', (b) => ({ text: b.textContent, disabled: b.disabled, background: getComputedStyle(b).backgroundColor }));
}

async function messageBox(page, kind) {
  await page.waitForFunction((k) => document.getElementById('msg').classList.contains(k), kind, { timeout: 30000 });
  return page.$eval('#msg', (el) => ({ text: el.textContent, color: getComputedStyle(el).color }));
}

test('clock-in page: rows, forged requests, a failed and a successful clock-in', async (t) => {
  const flow = startFlow('CLOCKIN_SERVER', 180000, 'list');
  try {
    const url = await flow.url;
    const base = new URL(url).origin;
    const token = new URL(url).searchParams.get('t');
    await withBrowser(async (page) => {
      await t.test('opened without the token or with a wrong one: forbidden', async () => {
        for (const address of [`${base}/clock-in`, `${base}/clock-in?t=0123456789abcdef0123456789abcdef`]) {
          const res = await page.goto(address);
          assert.equal(res.status(), 403, address);
          assert.equal((await page.textContent('body')).trim(), 'forbidden');
        }
      });

      await t.test('the card and the rows, names shown as text', async () => {
        const res = await page.goto(url);
        assert.equal(res.status(), 200);
        // document.title collapses blanks; the element keeps them.
        assert.equal(await page.$eval('title', (el) => el.textContent), 'Tavrin  - Clock In');
        assert.equal(await page.textContent('h1'), 'Clock In');
        assert.equal(await page.textContent('.logo'), 'Tavrin');
        const got = await rows(page);
        const markupName = '<img src=x onerror="window.injected=1"><b id="injected">Main</b> & Co';
        const FOCUS = ['rgb(96, 165, 250)', 'rgb(30, 58, 95)'];
        const SECURE = ['rgb(248, 113, 113)', 'rgb(59, 17, 17)'];
        const GREY = ['rgb(136, 136, 136)', 'rgb(34, 34, 34)'];
        const want = [
          [markupName, '1 <i>Main</i> Street', 'FOCUS', FOCUS],
          ['Home Office', 'Remote', 'NONE', GREY],
          ['Plain Desk', null, 'NONE', GREY],
          ['Secure Lab', '9 Vault Road', 'SECURE', SECURE],
          ['Studio', null, 'FOCUS', FOCUS],
        ];
        assert.equal(got.length, want.length);
        want.forEach(([name, sub, badge, [color, background]], i) => {
          assert.deepEqual(got[i], { name, sub, badge, badgeColor: color, badgeBackground: background }, `row ${i}`);
        });
        assert.equal(await page.locator('#injected').count(), 0);
        assert.equal(await page.locator('.list i, .list img').count(), 0);
        assert.equal(await page.evaluate(() => window.injected), undefined);
        assert.deepEqual(await button(page), { text: 'Select a Location', disabled: true, background: BLUE });
        assert.equal(await page.isVisible('#msg'), false, 'message box hidden until needed');
      });

      await t.test('the button follows the selected row', async () => {
        const cases = [
          [1, 'Clock In', BLUE],
          [0, 'Clock In  - Focus Mode', BLUE],
          [2, 'Clock In', BLUE],
          [3, 'Clock In  - Secure Mode', RED],
        ];
        for (const [index, text, background] of cases) {
          await page.locator('.row').nth(index).click();
          assert.deepEqual(await button(page), { text, disabled: false, background }, `row ${index}`);
          assert.deepEqual(await page.$$eval('.row', (els) => els.map((r) => r.classList.contains('selected'))),
            [0, 1, 2, 3, 4].map((i) => i === index));
        }
        assert.equal(await page.$eval('.row.selected', (r) => getComputedStyle(r).borderColor), BLUE);
        assert.equal(await page.$eval('.row.selected .mark', (m) => getComputedStyle(m).backgroundColor), BLUE);
      });

      await t.test('forged posts are refused: no token, or a page of another origin', async () => {
        const status = await page.evaluate(async () => {
          const res = await fetch('/api/clock-in', {
            method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ location_id: 'loc-home' }),
          });
          return res.status;
        });
        assert.equal(status, 403);
        await withForeignSite(async (foreign) => {
          const other = await page.context().newPage();
          try {
            await other.goto(foreign);
            // A simple request that needs no preflight: only the Origin check stops it.
            const answered = other.waitForResponse((r) => r.url().startsWith(`${base}/api/clock-in`), { timeout: 30000 });
            await other.evaluate(async ([target, body]) => {
              await fetch(target, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body }).catch(() => {});
            }, [`${base}/api/clock-in?t=${token}`, JSON.stringify({ location_id: 'loc-home', mode: 'none' })]);
            assert.equal((await answered).status(), 403);
          } finally {
            await other.close();
          }
        });
      });

      await t.test('a failed clock-in offers Try Again', async () => {
        await page.click('#btn');
        const box = await messageBox(page, 'error');
        assert.equal(box.text, 'Clock in failed: clock in failed (500): {"message":"database busy"}');
        assert.equal(box.color, 'rgb(248, 113, 113)');
        await page.waitForFunction(() => !document.getElementById('btn').disabled);
        assert.deepEqual(await button(page), { text: 'Try Again', disabled: false, background: RED });
      });

      await t.test('clocking in at the secure location: the posted mode is ignored', async () => {
        let posted;
        await page.route('**/api/clock-in*', (route) => {
          posted = { ...route.request().postDataJSON() };
          route.continue({ postData: JSON.stringify({ ...posted, mode: 'none' }) });
        });
        await page.click('#btn');
        const box = await messageBox(page, 'success');
        assert.deepEqual(posted, { location_id: 'loc-secure', mode: 'secure' }, 'what the page itself sends');
        assert.equal(box.text, 'Clocked in! Secure Mode is now active. You can close this tab.');
        assert.equal(box.color, 'rgb(74, 222, 128)');
        assert.equal((await button(page)).text, 'Done');
        assert.equal((await button(page)).disabled, true);

        const result = await within(flow.result, 60000, 'the flow to end');
        assert.deepEqual(result.clockIns.map((b) => b.p_location_id), ['loc-secure', 'loc-secure'],
          'the failed try and the success; nothing forged');
        assert.deepEqual(result.clockIns[1], {
          p_employee_id: 'emp-web', p_is_remote: true, p_location_id: 'loc-secure', p_method: 'remote',
        });
        assert.deepEqual(result.labels, [{ platform: 'windows', security_mode: 'secure' }]);
        assert.equal(result.focusSessions.length, 1);
        assert.equal(result.focusSessions[0].security_mode, 'secure');
        assert.equal(result.focusSessions[0].attendance_session_id, 'att-web');
        assert.equal(result.clockedInToasts, 1);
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

test('clock-in page: the list when there is nothing to choose', async (t) => {
  const cases = [
    ['locations-error', 'Failed to load locations.'],
    ['empty', 'No locations found. Ask your admin to add locations.'],
  ];
  for (const [scenario, text] of cases) {
    await t.test(scenario, async () => {
      const flow = startFlow('CLOCKIN_SERVER', 120000, scenario);
      try {
        const url = await flow.url;
        await withBrowser(async (page) => {
          await page.goto(url);
          await listText(page, text);
          assert.equal(await page.locator('.row').count(), 0);
          assert.deepEqual(await button(page), { text: 'Select a Location', disabled: true, background: BLUE });
        });
      } finally {
        // No clock-in ends this flow: stop the program started above.
        if (flow.proc.exitCode === null) flow.proc.kill();
        await within(flow.exited, 30000, 'the flow program to exit');
      }
    });
  }
});

test('clock-in page: the success text follows the location\'s mode', async (t) => {
  // Row, the mode the label records (a location without one counts as "none"), text, focus sessions.
  const cases = [
    ['Studio', 'focus', 'Clocked in! Focus Mode is now active. You can close this tab.', 1],
    ['Plain Desk', 'none', 'Clocked in! You can close this tab.', 0],
    ['Home Office', 'none', 'Clocked in! You can close this tab.', 0],
  ];
  for (const [name, mode, text, focusSessions] of cases) {
    await t.test(name, async () => {
      const flow = startFlow('CLOCKIN_SERVER', 120000, 'first-try');
      try {
        const url = await flow.url;
        await withBrowser(async (page) => {
          await page.goto(url);
          await page.locator('.row', { hasText: name }).click();
          await page.click('#btn');
          assert.equal((await messageBox(page, 'success')).text, text);
        });
        const result = await within(flow.result, 60000, 'the flow to end');
        assert.deepEqual(result.labels, [{ platform: 'windows', security_mode: mode }]);
        assert.equal(result.focusSessions.length, focusSessions);
      } finally {
        if (flow.proc.exitCode === null) flow.proc.kill();
        await within(flow.exited, 30000, 'the flow program to exit');
      }
    });
  }
});
