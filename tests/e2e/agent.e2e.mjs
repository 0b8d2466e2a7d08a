// The real tavrin.exe under Wine, used as an employee would: signs in on its page in Chromium,
// clocks in at the secure location from the tray menu, is enforced on and released by the
// development backend, changes the password, logs out; a second run ends with the session, a
// third is killed during secure mode (silent to the administrator) and a fourth is closed; later
// runs see a release arrive on the realtime channel and, on a backend without it, by the poll.
// Run by scripts/test_e2e.sh, which starts the backend and the X display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import {
  Agent, Backend, ICON_NONE, ICON_SECURE, Prefix, ROOT, Tray, openedPage, poll, records, sameImage, shown, sleep, standinEnv, withChromium,
} from './desktop.mjs';
import { CHROME_LIST, EDGE, EMPLOYER_ONLY, addEmployerPolicy, deletePolicyValue, expectedPolicies, policyValues } from './policies.mjs';
import { clockInSecureAt, signInAt } from './pages.mjs';
import { isDeepStrictEqual } from 'node:util';

const EXE = process.env.TAVRIN_E2E_EXE;
const STANDIN = process.env.TAVRIN_E2E_STANDIN;
// The stand-in with a version resource whose OriginalFilename is "chrome.exe".
const RENAMED = process.env.TAVRIN_E2E_RENAMED;
const WORK = process.env.TAVRIN_E2E_WORK;
const SHOTS = path.join(WORK, 'screenshots');
const backend = new Backend(process.env.TAVRIN_E2E_BACKEND_DIR);

const EMAIL = 'demo.employee@example.com';
const PASSWORD = 'tavrin-demo';
const ADMIN_EMAIL = 'demo.admin@example.com';
const NEW_PASSWORD = 'tavrin-demo-changed';
const EMPLOYEE = 'd0000000-0000-4000-8000-000000000001';
const BUSINESS = 'd0000000-0000-4000-8000-0000000000b1';
const SECURE_LOCATION = 'Exam Room';
const EXAM_ROOM = 'd0000000-0000-4000-8000-0000000000c3';

// Secure mode's 67 names less what the demo business's allowed google.com lifts: the search
// engine's own two names. Google's AI sites are in another category and stay blocked.
const SECURE_WITH_SUBDOMAINS = [
  'facebook.com', 'www.facebook.com', 'instagram.com', 'www.instagram.com', 'tiktok.com', 'www.tiktok.com',
  'twitter.com', 'www.twitter.com', 'x.com', 'www.x.com', 'reddit.com', 'www.reddit.com', 'youtube.com',
  'www.youtube.com', 'snapchat.com', 'www.snapchat.com', 'm.facebook.com', 'm.youtube.com', 'mobile.twitter.com',
  'mobile.x.com', 'old.reddit.com',
  'chat.openai.com', 'www.chat.openai.com', 'openai.com', 'www.openai.com', 'claude.ai', 'www.claude.ai',
  'anthropic.com', 'www.anthropic.com', 'gemini.google.com', 'bard.google.com', 'copilot.microsoft.com',
  'www.copilot.microsoft.com', 'deepseek.com', 'www.deepseek.com', 'chat.deepseek.com', 'grok.x.ai',
  'www.grok.x.ai', 'perplexity.ai', 'www.perplexity.ai', 'chatgpt.com', 'www.chatgpt.com', 'grok.com', 'www.grok.com',
  'copilot.com', 'www.copilot.com', 'meta.ai', 'www.meta.ai', 'mistral.ai', 'www.mistral.ai', 'chat.mistral.ai',
  'duck.ai', 'www.duck.ai', 'poe.com', 'www.poe.com', 'kimi.ai', 'www.kimi.ai', 'aistudio.google.com',
  'notebooklm.google.com',
];
// The search engines: blocked in the browsers as exact hosts only.
const SECURE_EXACT = ['bing.com', 'www.bing.com', 'duckduckgo.com', 'www.duckduckgo.com', 'yahoo.com', 'www.yahoo.com'];
const SECURE_BLOCKED = [...SECURE_WITH_SUBDOMAINS, ...SECURE_EXACT];

const USER_HOSTS_LINES = '10.1.2.3 intranet.example.test\r\n# the user\'s own note\r\n192.168.0.9 printer.lan printer\r\n';

function markedLines(hostsText) { return hostsText.split('\n').filter((l) => l.includes('# tavrin-')); }
function unmarkedLines(hostsText) { return hostsText.split('\n').filter((l) => l && !l.includes('# tavrin-')); }

const shot = (name) => path.join(SHOTS, name);

// Each step builds on the ones before it: the first failure ends the run.
async function step(t, name, fn) {
  let passed = false;
  await t.test(name, async () => {
    await fn();
    passed = true;
  });
  if (!passed) throw new Error(`stopped after the failed step: ${name}`);
}

async function signInOnPage(context, log, password) {
  await signInAt(context, await openedPage(log, '/login'), EMAIL, password, shot('sign-in.png'));
}

async function clockInAtSecureLocation(context, log, tray, n) {
  await tray.choose('Clock In');
  await clockInSecureAt(context, await openedPage(log, '/clock-in', n), SECURE_LOCATION, shot('clock-in.png'));
}

// The poller checks every 30 s: one poll, with room for a slow machine.
const ONE_POLL = 90000;

async function secureLinesWritten(prefix) {
  return poll('the secure lines in the hosts file', async () => markedLines(await prefix.hostsText()).length >= SECURE_BLOCKED.length, ONE_POLL);
}

test('the agent under Wine, from sign-in to logout, a second run ended with the session, a third killed and a fourth ended by taskkill', async (t) => {
  mkdirSync(SHOTS, { recursive: true });
  const prefix = new Prefix(path.join(WORK, 'wine'));
  prefix.create();
  // The user's own lines, there before the agent starts.
  const originalHosts = readFileSync(prefix.hosts, 'utf8') + USER_HOSTS_LINES;
  writeFileSync(prefix.hosts, originalHosts);
  const standins = standinEnv(prefix, STANDIN, WORK);
  const env = { ...standins.env, ...backend.agentEnv() };
  const tray = new Tray();
  let agent;

  try {
    await withChromium(async (context) => {
      await step(t, 'first run: sign-in on the page the agent opened, tokens in the Credential Manager', async () => {
        agent = new Agent(EXE, env, path.join(WORK, 'agent1.out'));
        await signInOnPage(context, standins.log, PASSWORD);
        await poll('the log line of the sign-in', () => prefix.log().includes('Login successful'), 30000);
        assert.deepEqual(prefix.credentials().sort(), ['Tavrin:auth_token', 'Tavrin:refresh_token']);
      });

      await step(t, 'the employee lookup writes config.json', async () => {
        const want = `{\n  "employee_id": "${EMPLOYEE}",\n  "business_id": "${BUSINESS}",\n  "email": "${EMAIL}",\n  "auto_start": true\n}`;
        await poll('config.json with the employee', () => {
          try { return readFileSync(prefix.configFile, 'utf8') === want; } catch { return false; }
        }, 60000);
      });

      const clockedOutMenu = path.join(WORK, 'menu-clocked-out.png');
      await step(t, 'the tray icon and its menu', async () => {
        await tray.find();
        await tray.showsIcon('clocked-out', ICON_NONE);
        await tray.open();
        await tray.capture(clockedOutMenu);
        await tray.close();
      });

      // --- browser policies: an employer's own value, set before the first mode ---
      await step(t, "an employer's browser policy set with reg add before the mode", async () => {
        addEmployerPolicy(prefix);
        assert.deepEqual(policyValues(prefix), EMPLOYER_ONLY);
      });
      // --- end of browser policies ---

      const browser = prefix.startDummyBrowser();
      await poll('the dummy chrome.exe to run', () => browser.output().includes('Press any key'), 60000);

      await step(t, 'Clock In: the clock-in page, then secure mode within one poll', async () => {
        await clockInAtSecureLocation(context, standins.log, tray, 1);
        await secureLinesWritten(prefix);
        const hosts = await prefix.hostsText();
        assert.deepEqual(markedLines(hosts), SECURE_BLOCKED.map((d) => `127.0.0.1 ${d} # tavrin-secure`));
        assert.deepEqual(unmarkedLines(hosts), unmarkedLines(originalHosts), "the user's lines unchanged");
        const sessions = backend.query(`select security_mode || ' ' || platform from attendance_sessions where status = 'active'`);
        assert.deepEqual(sessions, ['secure windows']);
      });

      // --- browser policies: written with the mode, beside the employer's value ---
      await step(t, 'during secure mode reg query shows the browser policies', async () => {
        const want = expectedPolicies(SECURE_WITH_SUBDOMAINS, SECURE_EXACT);
        await poll('the browser policies', () => isDeepStrictEqual(policyValues(prefix), want), 30000).catch(() => {});
        const seen = policyValues(prefix);
        assert.deepEqual(seen, want);
        // The search engines as exact hosts, nothing that would take mail.google.com or Gmail's sign-in.
        const chrome = Object.values(seen[CHROME_LIST]);
        assert.ok(chrome.includes('REG_SZ .bing.com') && !chrome.includes('REG_SZ bing.com'));
        assert.ok(!chrome.some((v) => /^REG_SZ \.?google\.com$/.test(v)));
      });
      // --- end of browser policies ---

      await step(t, 'a running chrome.exe is closed by taskkill and recorded as a break', async () => {
        await poll('chrome.exe to end', () => browser.proc.exitCode !== null || browser.proc.signalCode !== null, 60000);
        await poll('the log line of the kill', () => prefix.log().includes('killed process: chrome.exe'), 30000);
        await poll('the break on the backend', () => backend.query('select reason from focus_breaks').length > 0, 30000);
        assert.deepEqual(backend.query('select reason from focus_breaks'), ['process_killed:chrome.exe']);
        await tray.showsIcon('secure mode', ICON_SECURE);
        await tray.open();
        await tray.capture(path.join(WORK, 'menu-secure.png'), shot('tray-menu.png'));
        await tray.close();
        assert.ok(!sameImage(clockedOutMenu, path.join(WORK, 'menu-secure.png')), 'the menu shows the mode');
      });

      await step(t, 'Take a Break lifts the mode; hosts lines that another reader kept in go once it lets go', async () => {
        const holder = prefix.holdOpen(STANDIN, 'C:\\windows\\system32\\drivers\\etc\\hosts');
        const before = prefix.log().length;
        try {
          await poll('the reader to hold the hosts file', holder.held, 60000);
          await tray.choose('Take a Break');
          await poll('the failed removal', () => prefix.log().slice(before).includes('Warning: failed to clean hosts file: '), 60000);
          assert.notEqual(await prefix.hostsText(), originalHosts);
        } finally {
          await holder.end();
        }
        await poll('the hosts file as the user left it', async () => (await prefix.hostsText()) === originalHosts, 30000);
        // The line follows the file's replacement: it may come a moment after the file reads clean.
        await poll('the later try logged', () => prefix.log().slice(before).includes('Hosts file cleaned on a later try'), 15000);
        await tray.showsIcon('mode-less', ICON_NONE);
        await poll('the break on the backend', () => backend.query(`select 1 from focus_breaks where reason = 'voluntary_break'`).length === 1, 30000);
      });

      // --- browser policies: removed with the mode, the employer's value left ---
      await step(t, "after the mode only the employer's browser policy is left", async () => {
        await poll('the policies removed', () => isDeepStrictEqual(policyValues(prefix), EMPLOYER_ONLY), 30000).catch(() => {});
        assert.deepEqual(policyValues(prefix), EMPLOYER_ONLY);
      });
      // --- end of browser policies ---

      await step(t, 'the release by the administrator ends the session: "Clocked Out" again', async () => {
        backend.release(EMAIL);
        await poll('the poller to see the release', () => prefix.log().includes('released by admin (status="released")'), ONE_POLL);
        const now = path.join(WORK, 'menu-now.png');
        await poll('the menu of a clocked-out employee', async () => {
          await tray.open();
          await tray.capture(now);
          await tray.close();
          return sameImage(now, clockedOutMenu);
        }, 60000, 1000);
      });

      await step(t, 'Change Password through its page', async () => {
        await tray.choose('Change Password');
        const url = await openedPage(standins.log, '/change-password');
        const page = await context.newPage();
        assert.equal((await page.goto(url)).status(), 200);
        await page.fill('#current', PASSWORD);
        await page.fill('#newpw', NEW_PASSWORD);
        await page.fill('#confirm', NEW_PASSWORD);
        await page.screenshot({ path: shot('change-password.png') });
        await page.click('#btn');
        await page.waitForFunction(() => document.getElementById('msg').classList.contains('success'), null, { timeout: 60000 });
        assert.equal(await page.textContent('#msg'), 'Password changed successfully! You can close this tab.');
        await page.close();
        assert.deepEqual([await backend.signIn(EMAIL, NEW_PASSWORD), await backend.signIn(EMAIL, PASSWORD)], [200, 400]);
      });

      await step(t, 'Logout clears the tokens and the cached identifiers and exits with status 0', async () => {
        await tray.choose('Logout');
        assert.equal(await agent.exitCode(), 0);
        assert.deepEqual(prefix.credentials(), []);
        assert.equal(readFileSync(prefix.configFile, 'utf8'),
          '{\n  "employee_id": "",\n  "business_id": "",\n  "email": "",\n  "auto_start": true\n}');
        assert.match(prefix.log(), /Logged out\n[\s\S]*Tavrin agent stopped\n/);
      });

      await step(t, 'toasts and overlay, in the order the agent made them', async () => {
        const seen = records(standins.log).filter((r) => r.name === 'powershell').map(shown);
        // Toasts started back to back are separate processes and record in the order they get
        // going, the overlay's later still (Wine gives it a console of its own); between the
        // groups the agent waits for the backend, the user or taskkill. The clock-in's toast and
        // the mode's come together: the realtime channel's change of the new attendance may bring
        // the mode on while the page's answer is still on its way.
        const groups = [
          ['Signed In'],
          ['Clocked In', 'overlay secure', 'Secure Mode Activated', 'Sites Blocked'],
          ['Browser Blocked'],
          ['Break Started', 'Mode Deactivated', 'Sites Unblocked'],
          ['Password Changed'],
        ];
        const got = [];
        let at = 0;
        for (const group of groups) {
          got.push(seen.slice(at, at + group.length).map((s) => s.title).sort());
          at += group.length;
        }
        assert.deepEqual(got, groups.map((g) => [...g].sort()));
        assert.equal(seen.length, at, 'nothing else shown');
        const body = (title) => seen.find((s) => s.title === title).body;
        assert.equal(body('Sites Blocked'), `${SECURE_BLOCKED.length} distracting domains are now redirected to localhost.`);
        assert.equal(body('Browser Blocked'), 'Google Chrome was closed \u2014 browsers are not allowed in Secure Mode.');
        assert.deepEqual(seen.map((s) => s.hidden), seen.map((s) => s.kind === 'toast'), 'toasts hidden, the overlay not');
      });
    });

    await withChromium(async (context) => {
      let logBefore = 0;
      await step(t, 'second run: sign-in and a secure clock-in again', async () => {
        writeFileSync(standins.log, '');
        logBefore = prefix.log().length;
        agent = new Agent(EXE, env, path.join(WORK, 'agent2.out'));
        await signInOnPage(context, standins.log, NEW_PASSWORD);
        await tray.find();
        await poll('the employee lookup', () => prefix.log().slice(logBefore).includes('Starting focus session poller'), 60000);
        await clockInAtSecureLocation(context, standins.log, tray, 1);
        await secureLinesWritten(prefix);
      });

      await step(t, 'a renamed browser (work.exe, originally chrome.exe) is closed by its process id and recorded as a break', async () => {
        const breaksBefore = backend.query(`select count(*) from focus_breaks where reason = 'process_killed:chrome.exe'`)[0];
        const renamed = prefix.startRenamed(RENAMED);
        const result = await Promise.race([renamed.exited, sleep(60000).then(() => null)]);
        assert.ok(result, 'work.exe ended within a minute');
        await poll('the log line of the kill', () => /killed process: chrome\.exe running as C:\\dummy\\work\.exe \(pid \d+\)/i.test(prefix.log()), 30000);
        await poll('the break on the backend', () => backend.query(`select count(*) from focus_breaks where reason = 'process_killed:chrome.exe'`)[0] === String(Number(breaksBefore) + 1), 30000);
      });

      // The business allows vscode, whose executable is Code.exe.
      await step(t, 'a browser copy saved as the allowed Code.exe is closed by its process id; a Code.exe without a version resource runs on', async () => {
        const plain = prefix.startRenamed(STANDIN, 'own/Code.exe');
        const copy = prefix.startRenamed(RENAMED, 'Code.exe');
        const result = await Promise.race([copy.exited, sleep(60000).then(() => null)]);
        assert.ok(result, 'the copy ended within a minute');
        await poll('the log line of the kill', () => /killed process: chrome\.exe running as C:\\dummy\\Code\.exe \(pid \d+\)/i.test(prefix.log()), 30000);
        // A pass every 5 s: two more have looked at it.
        await sleep(12000);
        assert.equal(plain.proc.exitCode, null, 'the Code.exe without a resource still runs');
        assert.ok(!/running as C:\\dummy\\own\\Code\.exe/i.test(prefix.log()), 'and no kill of it logged');
        plain.proc.kill('SIGKILL');
        await plain.exited;
      });

      await step(t, 'marked lines removed while the mode is active come back within one pass; chatgpt.com is blocked', async () => {
        const hosts = await prefix.hostsText();
        assert.ok(hosts.includes('127.0.0.1 chatgpt.com # tavrin-secure\n'), 'chatgpt.com blocked');
        assert.ok(hosts.includes('127.0.0.1 www.chatgpt.com # tavrin-secure\n'), 'www.chatgpt.com blocked');
        // Another program resets the file to the user's lines alone.
        const tmp = `${prefix.hosts}.reset`;
        writeFileSync(tmp, originalHosts);
        renameSync(tmp, prefix.hosts);
        const started = Date.now();
        // One pass every 5 s; Wine's slower start of taskkill and the flush stand-in add to it.
        await poll('the marked lines back', async () => markedLines(await prefix.hostsText()).length === SECURE_BLOCKED.length, 15000);
        console.log(`marked lines back after ${Date.now() - started} ms`);
        const back = await prefix.hostsText();
        assert.deepEqual(markedLines(back), SECURE_BLOCKED.map((d) => `127.0.0.1 ${d} # tavrin-secure`));
        assert.deepEqual(unmarkedLines(back), unmarkedLines(originalHosts), "the user's lines unchanged");
        await poll('the log line', () => prefix.log().includes(`Hosts file: ${SECURE_BLOCKED.length} blocked lines written back`), 15000);
        // The employer hears of it, with the count, for the active session.
        await poll('the hosts_restored event', () => backend.query(`select 1 from agent_events where kind = 'hosts_restored'`).length > 0, 15000);
        assert.deepEqual(backend.query(`select e.detail from agent_events e join attendance_sessions a on a.id = e.attendance_session_id
                                        where e.kind = 'hosts_restored' and a.status = 'active'`), [String(SECURE_BLOCKED.length)]);
      });

      await step(t, 'browser policies taken away while the mode is active come back within one pass', async () => {
        const want = expectedPolicies(SECURE_WITH_SUBDOMAINS, SECURE_EXACT);
        assert.deepEqual(policyValues(prefix), want);
        deletePolicyValue(prefix, EDGE, 'HubsSidebarEnabled');
        deletePolicyValue(prefix, CHROME_LIST, '2');
        assert.equal(policyValues(prefix)[EDGE].HubsSidebarEnabled, undefined);
        await poll('the policies back', () => isDeepStrictEqual(policyValues(prefix), want), 15000).catch(() => {});
        assert.deepEqual(policyValues(prefix), want);
        await poll('the log line', () => /Browser policies: \d+ values written back/.test(prefix.log()), 15000);
      });

      await step(t, 'ending the Windows session lifts the mode and exits with status 0', async () => {
        prefix.endSession();
        assert.equal(await agent.exitCode(), 0);
        assert.match(prefix.log().slice(logBefore), /Tavrin agent stopped\n/);
        assert.equal(await prefix.hostsText(), originalHosts);
        // Sent before the agent ended, as the mode was active.
        assert.deepEqual(backend.query(`select detail from agent_events where kind = 'agent_stopped'`),
                         ['window closed or end of the Windows session']);
      });

      // --- browser policies: the end of the Windows session removes them too ---
      await step(t, "after the second run only the employer's browser policy is left", async () => {
        assert.deepEqual(policyValues(prefix), EMPLOYER_ONLY);
      });
      // --- end of browser policies ---
    });

    // The session of the second run is still active, and the tokens are still stored: the
    // third run signs in on its own and switches secure mode on from its first poll.
    await step(t, 'third run: killed with taskkill /F during secure mode, the session shows as silent to the administrator', async () => {
      const logBefore = prefix.log().length;
      const admin = await backend.accessToken(ADMIN_EMAIL, PASSWORD);
      agent = new Agent(EXE, env, path.join(WORK, 'agent3.out'));
      await tray.find();
      await poll('the mode switched on', () => prefix.log().slice(logBefore).includes('Activating secure mode'), ONE_POLL);
      await secureLinesWritten(prefix);
      // Lowered from its 3 minutes: the heartbeat that follows the switch is seen as fresh for 5 s.
      backend.setSilentAfter('5 seconds');
      try {
        await poll('a fresh heartbeat in live_status', async () => {
          const row = await backend.liveStatus(admin, EMPLOYEE);
          return row?.last_seen_at && row.security_mode === 'secure' && row.silent === false;
        }, ONE_POLL);
        spawnSync('wine', ['taskkill', '/F', '/IM', 'tavrin.exe'], { env: prefix.env });
        await agent.exitCode();
        assert.ok(!prefix.log().slice(logBefore).includes('Tavrin agent stopped'), 'ended without its exit callback');
        await poll('the session shown as silent', async () => (await backend.liveStatus(admin, EMPLOYEE))?.silent === true, 30000);
      } finally {
        backend.setSilentAfter(null);
      }
      // What the killed run put in place stays until the next start sweeps it.
      assert.equal(markedLines(await prefix.hostsText()).length, SECURE_BLOCKED.length);
    });

    await step(t, 'fourth run: taskkill without /F while secure mode is active lifts the mode and exits with status 0', async () => {
      const logBefore = prefix.log().length;
      agent = new Agent(EXE, env, path.join(WORK, 'agent4.out'));
      await tray.find();
      await poll('the mode switched on', () => prefix.log().slice(logBefore).includes('Activating secure mode'), ONE_POLL);
      await secureLinesWritten(prefix);
      // Wine's taskkill without /F asks the process's windows to close (WM_CLOSE).
      spawnSync('wine', ['taskkill', '/IM', 'tavrin.exe'], { env: prefix.env });
      assert.equal(await agent.exitCode(), 0);
      assert.match(prefix.log().slice(logBefore), /Tavrin agent stopped\n/);
      assert.equal(await prefix.hostsText(), originalHosts);
      assert.deepEqual(policyValues(prefix), EMPLOYER_ONLY);
      // Each start tells how the run before it ended, and the two runs that ended during a mode
      // said so; the killed one could not.
      assert.deepEqual(backend.query(`select detail from agent_events where kind = 'agent_started' order by occurred_at`),
                       [...Array(3).fill('previous run ended cleanly'), 'previous run did not end cleanly']);
      assert.deepEqual(backend.query(`select detail from agent_events where kind = 'agent_stopped' order by occurred_at`),
                       Array(2).fill('window closed or end of the Windows session'));
    });

    // --- realtime channel: a release arrives as the channel's change; without the service the poll carries it ---
    // A secure session active: the one the runs before left, else a clock-in from another computer.
    const activeSecureSession = async () => {
      const active = backend.query(`select security_mode from attendance_sessions where status = 'active'`);
      if (active.length === 0) await backend.clockIn(EMAIL, NEW_PASSWORD, EMPLOYEE, EXAM_ROOM);
      assert.deepEqual(backend.query(`select security_mode from attendance_sessions where status = 'active'`), ['secure']);
    };
    const RELEASED = 'released by admin (status="released")';

    await step(t, "fifth run: the administrator's release lifts secure mode on the channel's change, with no poll in between", async () => {
      await activeSecureSession();
      const logBefore = prefix.log().length;
      agent = new Agent(EXE, env, path.join(WORK, 'agent5.out'));
      await poll('the channel joined', () => prefix.log().slice(logBefore).includes('Realtime channel joined'), 60000);
      await secureLinesWritten(prefix);
      // The reads at the start and after the join have been answered.
      await sleep(3000);
      const released = Date.now() / 1000;
      backend.release(EMAIL);
      await poll('the release lifted', async () => prefix.log().slice(logBefore).includes(RELEASED) &&
        (await prefix.hostsText()) === originalHosts, 20000);
      const lifted = Date.now() / 1000;
      console.log(`release lifted on the channel after ${Math.round((lifted - released) * 1000)} ms`);
      const run = prefix.log().slice(logBefore);
      assert.ok(run.indexOf('Realtime channel joined') < run.indexOf(RELEASED));
      // The backend's record: the change went out, then the agent read the attendance once, sooner
      // after its read before than any poll could come (30 s apart unjoined, 5 minutes joined).
      const record = backend.requests();
      const reads = record.filter((r) => r.method === 'GET' && r.path.startsWith('/rest/v1/attendance_sessions?'));
      const between = reads.filter((r) => r.at >= released && r.at <= lifted);
      assert.equal(between.length, 1, 'one read of the attendance from the release to the lift');
      const change = record.find((r) => r.sent === 'postgres_changes' && r.table === 'attendance_sessions' && r.at >= released);
      assert.ok(change && change.at <= between[0].at, "the read followed the channel's change");
      const before = reads.filter((r) => r.at < released).at(-1);
      assert.ok(between[0].at - before.at < 30, `the read came ${between[0].at - before.at} s after the one before`);
      prefix.endSession();
      assert.equal(await agent.exitCode(), 0);
    });

    await step(t, 'sixth run, on a backend without the realtime service: one warning after five failed joins, and the poll lifts the release', async () => {
      await activeSecureSession();
      const noRealtime = await backend.withoutRealtime();
      try {
        const logBefore = prefix.log().length;
        agent = new Agent(EXE, { ...env, ...noRealtime.env }, path.join(WORK, 'agent6.out'));
        await secureLinesWritten(prefix);
        // The fifth join fails after waits of 1, 2, 5 and 10 s.
        const warning = 'Warning: realtime channel unavailable, relying on the poll: ';
        await poll('the warning', () => prefix.log().slice(logBefore).includes(warning), 60000);
        const released = Date.now();
        backend.release(EMAIL);
        await poll('the poll to lift the release', async () => prefix.log().slice(logBefore).includes(RELEASED) &&
          (await prefix.hostsText()) === originalHosts, ONE_POLL);
        console.log(`release lifted by the poll after ${Date.now() - released} ms`);
        const run = prefix.log().slice(logBefore);
        assert.equal(run.split(warning).length - 1, 1, 'said once');
        assert.ok(!run.includes('Realtime channel joined'));
        prefix.endSession();
        assert.equal(await agent.exitCode(), 0);
      } finally {
        await noRealtime.stop();
      }
      // As the runs before left it.
      await activeSecureSession();
    });
    // --- end of realtime channel ---

    if (process.env.TAVRIN_E2E_UPDATE_SCREENSHOTS === '1') {
      const docs = path.join(ROOT, 'docs/screenshots');
      mkdirSync(docs, { recursive: true });
      for (const name of ['tray-menu.png', 'sign-in.png', 'clock-in.png', 'change-password.png']) copyFileSync(shot(name), path.join(docs, name));
    }
  } catch (e) {
    const tail = (text) => text.split('\n').slice(-40).join('\n');
    console.error(`--- the agent's log (last lines):\n${tail(prefix.log())}`);
    console.error(`--- the stand-ins' records:\n${tail(readFileSync(standins.log, 'utf8'))}`);
    throw e;
  } finally {
    agent?.stop();
    prefix.kill();
  }
});
