// The employer's console in a real browser against the development backend with its seed (run by
// scripts/test_console.sh): who may sign in, who is in now and the release of a session, the days
// and their CSV against the database, the events, and the settings' checks.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { withBrowser } from '../../tests/web/harness.mjs';

const URL = process.env.TAVRIN_BACKEND_URL;
const KEY = process.env.TAVRIN_BACKEND_KEY;
const DB = process.env.TAVRIN_DEVBACKEND_DB;
const SCREENSHOTS = process.env.TAVRIN_CONSOLE_UPDATE_SCREENSHOTS === '1'
  ? path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'docs', 'screenshots') : null;

const EMPLOYEE = { email: 'demo.employee@example.com', password: 'tavrin-demo', id: 'd0000000-0000-4000-8000-000000000001' };
const ADMIN = { email: 'demo.admin@example.com', password: 'tavrin-demo' };
const BUSINESS = 'd0000000-0000-4000-8000-0000000000b1';
const EXAM_ROOM = 'd0000000-0000-4000-8000-0000000000c3';
const WAIT = { timeout: 15000 };

async function rest(method, route, body, token, prefer = 'return=representation') {
  const resp = await fetch(URL + route, {
    method,
    headers: { apikey: KEY, Authorization: `Bearer ${token ?? KEY}`, 'Content-Type': 'application/json', Prefer: prefer },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await resp.text();
  return { status: resp.status, body: text ? JSON.parse(text) : null };
}

async function signIn(who) {
  const { status, body } = await rest('POST', '/auth/v1/token?grant_type=password', { email: who.email, password: who.password });
  assert.equal(status, 200, JSON.stringify(body));
  return body.access_token;
}

// Rows of a query straight from the database, tab-separated.
function sql(query) {
  const out = execFileSync('psql', [DB, '-AtX', '-F', '\t', '-v', 'ON_ERROR_STOP=1', '-c', query], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean).map((line) => line.split('\t'));
}

// The demo employee clocked in at the secure location, as the agent does it.
async function clockInDemo(token) {
  const active = await rest('GET', `/rest/v1/attendance_sessions?employee_id=eq.${EMPLOYEE.id}&status=eq.active`, undefined, token);
  for (const s of active.body) await rest('POST', '/rest/v1/rpc/clock_out', { p_session_id: s.id }, token);
  const { status, body } = await rest('POST', '/rest/v1/rpc/clock_in',
    { p_employee_id: EMPLOYEE.id, p_is_remote: true, p_method: 'remote', p_location_id: EXAM_ROOM }, token);
  assert.equal(status, 200, JSON.stringify(body));
  return body;
}

async function shoot(page, name) {
  if (!SCREENSHOTS) return;
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name), fullPage: true });
}

async function signInPage(page, who) {
  await page.goto(URL + '/console/');
  await page.fill('#email', who.email);
  await page.fill('#password', who.password);
  await page.click('#signin');
}

// The realtime channel's messages as the page sent and received them, in either serializer.
function recordChannel(page) {
  const frames = [];
  const decode = (text) => {
    const m = JSON.parse(text);
    return Array.isArray(m) ? { topic: m[2], event: m[3], payload: m[4] } : m;
  };
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/realtime/v1/websocket')) return;
    ws.on('framesent', (f) => frames.push({ sent: true, ...decode(f.payload) }));
    ws.on('framereceived', (f) => frames.push({ sent: false, ...decode(f.payload) }));
  });
  return frames;
}

// The change of one row that reached the page through the channel, from frames[from] on.
function changeOf(frames, from, table, type, id) {
  return frames.slice(from).find((f) => !f.sent && f.event === 'postgres_changes' && f.payload.data.table === table
    && f.payload.data.type === type && f.payload.data.record?.id === id);
}

async function until(what, check, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function storedSession(page) {
  return page.evaluate(() => {
    const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
    return key && JSON.parse(localStorage[key]);
  });
}

function h(seconds) {
  const s = Math.round(seconds);
  return `${Math.floor(s / 3600)}:${String(Math.floor((s % 3600) / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

test('the employer\'s console', { timeout: 120000 }, async (t) => {
  assert.ok(URL && KEY && DB, 'run through scripts/test_console.sh');
  const employeeToken = await signIn(EMPLOYEE);

  await withBrowser(async (page) => {
    await page.setViewportSize({ width: 1200, height: 800 });
    const frames = recordChannel(page);

    await t.test('refuses wrong credentials and an employee, with a clear message', async () => {
      for (const [who, text] of [
        [{ ...ADMIN, password: 'not-the-password' }, 'Wrong e-mail address or password.'],
        [EMPLOYEE, 'This account is not an administrator of a business.'],
      ]) {
        await signInPage(page, who);
        await page.locator('#msg.error').waitFor(WAIT);
        assert.ok((await page.textContent('#msg')).startsWith(text), await page.textContent('#msg'));
        assert.equal(await page.locator('header nav').count(), 0, 'nothing of the business is shown');
        assert.equal(await page.evaluate(() => Object.keys(localStorage).some((k) => k.includes('auth-token') && localStorage[k] !== 'null')),
          false, 'the refused session is not kept');
      }
      await page.goto(URL + '/console/');
      await page.locator('#email').waitFor(WAIT);
      await shoot(page, 'console-sign-in.png');
    });

    const sessionId = await clockInDemo(employeeToken);
    // A detail that would be markup if the page put it in as such.
    const hostile = '<img src=x onerror="window.pwned=1">&amp;';
    const event = await rest('POST', '/rest/v1/agent_events', {
      id: crypto.randomUUID(), attendance_session_id: sessionId, kind: 'hosts_restored', detail: hostile,
      occurred_at: new Date().toISOString(),
    }, employeeToken, 'return=minimal'); // as the agent sends it: employees cannot read events back
    assert.equal(event.status, 201, JSON.stringify(event.body));

    await t.test('the administrator sees the demo employee clocked in and releases the session', async () => {
      await signInPage(page, ADMIN);
      const row = page.locator(`#now tr[data-employee="${EMPLOYEE.id}"]`);
      await row.locator('.release').waitFor(WAIT);
      assert.match(await row.locator('.state').textContent(), /Clocked in at Exam Room/);
      assert.equal((await row.locator('.mode').textContent()).trim(), 'secure');
      assert.equal(await page.textContent('#user'), ADMIN.email);
      await shoot(page, 'console-now.png');

      await row.locator('.release').click();
      await row.locator('.confirm-release').waitFor(WAIT);
      assert.equal(sql(`select status from public.attendance_sessions where id = '${sessionId}'`)[0][0], 'active',
        'nothing is released before the confirmation');
      await row.locator('.confirm-release').click();
      await row.locator('.state', { hasText: 'Clocked out' }).waitFor(WAIT);
      assert.equal(await row.locator('.release').count(), 0);
      assert.equal(sql(`select status from public.attendance_sessions where id = '${sessionId}'`)[0][0], 'released');
      assert.match(await page.textContent('#msg'), /Released the session of Demo Employee/);
    });

    // The page reads everything again every 30 s; a change it shows within this limit came by the
    // channel (and the channel's own message for it is checked too).
    const LIVE = { timeout: 10000 };

    await t.test('changes made elsewhere show at once, through the channel', async () => {
      const row = page.locator(`#now tr[data-employee="${EMPLOYEE.id}"]`);
      await page.locator('#live.on').waitFor(WAIT);
      assert.equal(await page.textContent('#live'), 'Live');

      // The employee clocks in (as the agent does), an agent reports, the administrator releases
      // the session through REST: three changes, none made by the page.
      let from = frames.length;
      const session = await clockInDemo(employeeToken);
      await row.locator('.state', { hasText: 'Clocked in at Exam Room' }).waitFor(LIVE);
      assert.ok(changeOf(frames, from, 'attendance_sessions', 'INSERT', session), 'the clock-in came by the channel');

      from = frames.length;
      const eventId = crypto.randomUUID();
      const read = page.waitForRequest((r) => r.url().includes('/rest/v1/live_status'), LIVE);
      const reported = await rest('POST', '/rest/v1/agent_events', {
        id: eventId, attendance_session_id: session, kind: 'agent_started', detail: '', occurred_at: new Date().toISOString(),
      }, employeeToken, 'return=minimal');
      assert.equal(reported.status, 201, JSON.stringify(reported.body));
      await until('the agent event on the channel', () => changeOf(frames, from, 'agent_events', 'INSERT', eventId), LIVE.timeout);
      await read;

      from = frames.length;
      const adminToken = await signIn(ADMIN);
      const released = await rest('POST', '/rest/v1/rpc/release_attendance_session', { p_session_id: session }, adminToken);
      assert.equal(released.status, 200, JSON.stringify(released.body));
      await row.locator('.state', { hasText: 'Clocked out' }).waitFor(LIVE);
      assert.equal(changeOf(frames, from, 'attendance_sessions', 'UPDATE', session)?.payload.data.record.status, 'released');
      assert.equal(await row.locator('.release').count(), 0);
    });

    await t.test('an earlier read that answers late never shows over a newer one', async (st) => {
      const row = page.locator(`#now tr[data-employee="${EMPLOYEE.id}"]`);
      await row.locator('.state', { hasText: 'Clocked out' }).waitFor(WAIT);
      // The next read of who is in gets its answer (still clocked out) at once, but the page
      // only once the test lets it through.
      let letThrough;
      const gate = new Promise((resolve) => { letThrough = resolve; });
      let held;
      const heldDone = new Promise((resolve) => { held = resolve; });
      let first = true;
      await page.route('**/rest/v1/live_status*', async (route) => {
        if (!first) return route.continue();
        first = false;
        const answer = await route.fetch();
        await gate;
        await route.fulfill({ response: answer });
        held();
      });
      try {
        const reported = await rest('POST', '/rest/v1/agent_events', {
          id: crypto.randomUUID(), kind: 'agent_started', detail: '', occurred_at: new Date().toISOString(),
        }, employeeToken, 'return=minimal');
        assert.equal(reported.status, 201, JSON.stringify(reported.body));
        await until('the held read', () => !first, LIVE.timeout);
        const session = await clockInDemo(employeeToken);
        st.after(() => rest('POST', '/rest/v1/rpc/clock_out', { p_session_id: session }, employeeToken));
        await row.locator('.release').waitFor(LIVE);
        letThrough();
        await heldDone;
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
        assert.match(await row.locator('.state').textContent(), /Clocked in at Exam Room/, 'the late answer was dropped');
        assert.equal((await rest('POST', '/rest/v1/rpc/clock_out', { p_session_id: session }, employeeToken)).status, 200);
        await row.locator('.state', { hasText: 'Clocked out' }).waitFor(LIVE);
      } finally {
        letThrough();
        await page.unroute('**/rest/v1/live_status*');
      }
    });

    await t.test('a renewed session token goes to the channel before its next heartbeat', async () => {
      // The library renews a token close to its end when the page becomes visible again (its
      // listener is on the window).
      const before = await storedSession(page);
      const from = frames.length;
      await page.evaluate(() => {
        const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
        localStorage[key] = JSON.stringify({ ...JSON.parse(localStorage[key]), expires_at: Math.floor(Date.now() / 1000) + 30 });
        window.dispatchEvent(new Event('visibilitychange'));
      });
      const renewed = await until('the renewed session', async () => {
        const now = await storedSession(page);
        return now.access_token !== before.access_token && now;
      }, WAIT.timeout);
      const sent = await until('the renewed token on the channel', () => frames.slice(from).findIndex((f) => f.sent
        && f.event === 'access_token' && f.payload.access_token === renewed.access_token) + 1, LIVE.timeout);
      // Without the page's own hand-over, the library would send it after its next heartbeat.
      const heartbeats = frames.slice(from, from + sent).filter((f) => f.sent && f.event === 'heartbeat');
      assert.equal(heartbeats.length, 0, 'sent when renewed, not at a heartbeat');
      // The server took it: the channel stays, and still brings changes.
      const moreFrom = frames.length;
      const session = await clockInDemo(employeeToken);
      await page.locator(`#now tr[data-employee="${EMPLOYEE.id}"] .release`).waitFor(LIVE);
      assert.ok(changeOf(frames, moreFrom, 'attendance_sessions', 'INSERT', session));
      assert.equal((await rest('POST', '/rest/v1/rpc/clock_out', { p_session_id: session }, employeeToken)).status, 200);
      await page.locator(`#now tr[data-employee="${EMPLOYEE.id}"] .state`, { hasText: 'Clocked out' }).waitFor(LIVE);
      assert.equal(await page.textContent('#live'), 'Live');
    });

    await t.test('the days and their CSV match the database', async () => {
      await page.click('#nav-days');
      await page.locator('#days tbody tr').first().waitFor(WAIT);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-days')]);
      const csv = readFileSync(await download.path(), 'utf8');
      await shoot(page, 'console-days.png');

      // The same rows from the sessions themselves: today in the business's time zone (UTC).
      const sessions = sql(`
        select (a.clock_in_at at time zone b.time_zone)::date, e.full_name,
               to_char(a.clock_in_at at time zone b.time_zone, 'YYYY-MM-DD HH24:MI:SS'),
               coalesce(to_char(a.clock_out_at at time zone b.time_zone, 'YYYY-MM-DD HH24:MI:SS'), ''),
               extract(epoch from coalesce(a.clock_out_at, now()) - a.clock_in_at),
               (select count(*) from public.focus_breaks f where f.attendance_session_id = a.id and f.reason = 'voluntary_break'),
               (select count(*) from public.focus_breaks f where f.attendance_session_id = a.id and f.reason like 'process_killed:%'),
               (select count(*) from public.agent_events v where v.attendance_session_id = a.id)
        from public.attendance_sessions a join public.employees e on e.id = a.employee_id
        join public.businesses b on b.id = e.business_id
        where b.id = '${BUSINESS}' and (a.clock_in_at at time zone b.time_zone)::date = (now() at time zone b.time_zone)::date
          and a.status <> 'active'`);
      assert.ok(sessions.length >= 1);
      const days = new Map();
      for (const [day, name, inAt, outAt, secs, breaks, closings, events] of sessions) {
        const d = days.get(name) ?? { day, name, first: inAt, last: outAt, secs: 0, n: 0, breaks: 0, closings: 0, events: 0 };
        d.first = inAt < d.first ? inAt : d.first;
        d.last = outAt > d.last ? outAt : d.last;
        d.secs += Number(secs);
        d.n += 1;
        d.breaks += Number(breaks);
        d.closings += Number(closings);
        d.events += Number(events);
        days.set(name, d);
      }
      const expected = ['day,employee,first_clock_in,last_clock_out,worked,sessions,breaks,first_closings,agent_events',
        ...[...days.values()].sort((a, b) => a.name.localeCompare(b.name))
          .map((d) => [d.day, d.name, d.first, d.last, h(d.secs), d.n, d.breaks, d.closings, d.events].join(','))];
      assert.equal(csv, expected.join('\r\n') + '\r\n');
      assert.match(csv, /\r\n\d{4}-\d\d-\d\d,Demo Employee,/);
    });

    await t.test('the events show what employees sent as text, filtered by kind', async () => {
      await page.click('#nav-events');
      await page.selectOption('#event-kind', 'hosts_restored');
      const detail = page.locator('#events td.detail', { hasText: '<img' });
      await detail.first().waitFor(WAIT);
      assert.equal(await detail.first().textContent(), hostile);
      assert.equal(await page.locator('#events img').count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      const [[count]] = sql(`select count(*) from public.agent_events where business_id = '${BUSINESS}' and kind = 'hosts_restored'`);
      await page.waitForFunction((n) => {
        const kinds = [...document.querySelectorAll('#events tbody td:nth-child(3)')].map((td) => td.textContent);
        return kinds.length === n && kinds.every((k) => k === 'Hosts lines restored');
      }, Number(count), WAIT);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-events')]);
      const rows = sql(`select to_char(recorded_at at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS'), detail from public.agent_events
                        where business_id = '${BUSINESS}' and kind = 'hosts_restored' order by recorded_at desc`);
      const quote = (v) => (/[",\r\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);
      assert.equal(readFileSync(await download.path(), 'utf8'), ['time,employee,kind,detail',
        ...rows.map(([at, detail]) => `${at},Demo Employee,hosts_restored,${quote(detail)}`)].join('\r\n') + '\r\n');
      await shoot(page, 'console-events.png');
    });

    await t.test('settings refuse a bad domain and a bad time zone, and save good ones', async () => {
      await page.click('#nav-settings');
      const list = page.locator('#list-both');
      await list.locator('.domain-input').waitFor(WAIT);
      for (const bad of ['https://bad.example/x', 'localhost', 'exa mple.com']) {
        await list.locator('.domain-input').fill(bad);
        await list.locator('.add-domain').click();
        await page.locator('#msg.error').waitFor(WAIT);
        assert.match(await page.textContent('#msg'), /is not a host name/, bad);
      }
      assert.equal(await list.locator('.chips.domains .chip', { hasText: 'bad.example' }).count(), 0);

      await list.locator('.domain-input').fill('  Docs.Example.com ');
      await list.locator('.add-domain').click();
      await list.locator('.chip', { hasText: 'docs.example.com' }).waitFor(WAIT);
      await list.locator('.app-pick').selectOption({ label: 'Microsoft Teams' });
      await list.locator('.add-app').click();
      await list.locator('.save-list').click();
      await page.locator('#msg.success').waitFor(WAIT);
      assert.deepEqual(sql(`select whitelist_domains::text, whitelist_apps::text from public.businesses where id = '${BUSINESS}'`),
        [['{google.com,www.google.com,docs.example.com}', '{slack,vscode,teams}']]);

      await page.fill('#new-location-name', 'Test Lab');
      await page.fill('#new-location-address', '9 Demo Street');
      await page.selectOption('#new-location-mode', 'focus');
      await page.click('#add-location button[type=submit]');
      await page.locator('#locations td.name', { hasText: 'Test Lab' }).waitFor(WAIT);
      assert.deepEqual(sql(`select address, security_mode from public.locations where business_id = '${BUSINESS}' and name = 'Test Lab'`),
        [['9 Demo Street', 'focus']]);

      const lab = page.locator('#locations tr', { hasText: 'Test Lab' });
      await lab.locator('button', { hasText: 'Edit' }).click();
      await page.locator('#locations tr.editing .loc-mode').selectOption('secure');
      await page.locator('#locations tr.editing .loc-name').fill('Test Lab 2');
      await page.locator('#locations tr.editing button', { hasText: 'Save' }).click();
      await page.locator('#locations td.name', { hasText: 'Test Lab 2' }).waitFor(WAIT);
      assert.deepEqual(sql(`select security_mode from public.locations where business_id = '${BUSINESS}' and name = 'Test Lab 2'`),
        [['secure']]);
      const lab2 = page.locator('#locations tr', { hasText: 'Test Lab 2' });
      await lab2.locator('button', { hasText: 'Remove' }).click();
      assert.equal(sql(`select count(*) from public.locations where name = 'Test Lab 2'`)[0][0], '1', 'removed only once confirmed');
      await lab2.locator('button.danger', { hasText: 'Remove' }).click();
      await page.locator('#msg.success', { hasText: 'Removed the location Test Lab 2.' }).waitFor(WAIT);
      assert.equal(sql(`select count(*) from public.locations where name like 'Test Lab%'`)[0][0], '0');
      await page.fill('#time-zone', 'Mars/Olympus');
      await page.click('#save-time-zone');
      await page.locator('#msg.error').waitFor(WAIT);
      assert.match(await page.textContent('#msg'), /time zone was not saved/);
      await page.fill('#time-zone', 'UTC');
      await page.click('#save-time-zone');
      await page.locator('#msg.success').waitFor(WAIT);
      await shoot(page, 'console-settings.png');
    });

    await t.test('marks a secure session without a recent heartbeat as silent', async () => {
      const [[silentId]] = sql(`insert into public.attendance_sessions (employee_id, location_id, clock_in_at, security_mode)
        values ('${EMPLOYEE.id}', '${EXAM_ROOM}', now() - interval '10 minutes', 'secure') returning id`);
      try {
        await page.click('#nav-now');
        const row = page.locator(`#now tr[data-employee="${EMPLOYEE.id}"]`);
        await row.locator('.badge.silent').waitFor(WAIT);
        assert.match(await row.locator('.heartbeat').textContent(), /none yet/);
        await shoot(page, 'console-now-silent.png');
      } finally {
        sql(`update public.attendance_sessions set status = 'completed', clock_out_at = now() where id = '${silentId}'`);
      }
    });

    await t.test('works on a narrow window', async () => {
      await page.setViewportSize({ width: 380, height: 800 });
      await page.click('#nav-now');
      await page.locator('#now tbody tr').first().waitFor(WAIT);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
      await shoot(page, 'console-now-narrow.png');
      await page.setViewportSize({ width: 1200, height: 800 });
    });

    await t.test('an administrator of two businesses picks one', async () => {
      const second = 'f0000000-0000-4000-8000-0000000000b1';
      sql(`insert into public.businesses (id, name) values ('${second}', 'Second Business');
           insert into public.business_admins (user_id, business_id)
           select id, '${second}' from auth.users where email = '${ADMIN.email}'`);
      try {
        await page.reload();
        await page.locator('button.pick').first().waitFor(WAIT);
        assert.deepEqual(await page.locator('button.pick').allTextContents(), ['Demo Business', 'Second Business']);
        await page.click('button.pick:has-text("Second Business")');
        await page.locator('header .brand', { hasText: 'Second Business' }).waitFor(WAIT);
        await page.locator('#now').waitFor(WAIT);
        assert.equal(await page.locator('#now tbody tr').count(), 0, 'no employee of the other business shows');
        await page.reload();
        await page.locator('header .brand', { hasText: 'Second Business' }).waitFor(WAIT);
        await page.click('#switch-business');
        await page.click('button.pick:has-text("Demo Business")');
        await page.locator(`#now tr[data-employee="${EMPLOYEE.id}"]`).waitFor(WAIT);
      } finally {
        sql(`delete from public.businesses where id = '${second}'`);
      }
    });

    await t.test('an expired access token is renewed by the library', async () => {
      await page.evaluate(() => {
        const key = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
        const session = JSON.parse(localStorage[key]);
        localStorage[key] = JSON.stringify({ ...session, access_token: 'expired', expires_at: Math.floor(Date.now() / 1000) - 10 });
      });
      await page.reload();
      await page.locator(`#now tr[data-employee="${EMPLOYEE.id}"]`).waitFor(WAIT);
      const renewed = await storedSession(page);
      assert.notEqual(renewed.access_token, 'expired');
      assert.ok(renewed.expires_at * 1000 > Date.now());
      await page.locator('#live.on').waitFor(WAIT); // the channel joined with the renewed token
    });

    await t.test('signs out', async () => {
      await page.click('#signout');
      await page.locator('#signin').waitFor(WAIT);
      assert.equal(await page.textContent('#msg'), 'Signed out.');
      await page.reload();
      await page.locator('#signin').waitFor(WAIT);
    });
  });
});
