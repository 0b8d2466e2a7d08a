// The demo's own check, run by scripts/demo.sh (TAVRIN_DEMO_CHECK=1) once the agent waits for the
// sign-in: signs in on the page the agent opened, clocks in at the secure location from the tray
// menu, and waits for secure mode in the demo's prefix (marked hosts lines, browser policies).
// The demo then stops as at a Ctrl-C and looks for anything the mode left behind.
import { readFileSync } from 'node:fs';
import { ICON_NONE, Prefix, Tray, poll, withChromium } from './desktop.mjs';
import { clockInSecureAt, signInAt } from './pages.mjs';
import { policyValues } from './policies.mjs';

const prefix = new Prefix(process.env.TAVRIN_DEMO_DIR, process.env.WINEPREFIX);
// The addresses that the demo's page opener printed, one a line.
const PAGES = process.env.TAVRIN_DEMO_PAGES;
const EMAIL = 'demo.employee@example.com';
const PASSWORD = 'tavrin-demo';
// The poller checks every 30 s: one poll, with room for a slow machine.
const ONE_POLL = 90000;

function printedPage(pathname, n = 1) {
  return poll(`the agent to open ${pathname}`, () => readFileSync(PAGES, 'utf8').split('\n')
    .filter((u) => u && new URL(u).pathname === pathname)[n - 1], 60000);
}

const marked = async () => (await prefix.hostsText()).split('\n').filter((l) => l.includes('# tavrin-')).length;

const logBefore = prefix.log().length;
await withChromium(async (context) => {
  await signInAt(context, await printedPage('/login'), EMAIL, PASSWORD);
  const tray = new Tray();
  await tray.find();
  await tray.showsIcon('clocked-out', ICON_NONE);
  await poll('the employee lookup', () => prefix.log().slice(logBefore).includes('Starting focus session poller'), 60000);
  await tray.choose('Clock In');
  await clockInSecureAt(context, await printedPage('/clock-in'), 'Exam Room');
});
const lines = await poll('the secure lines in the hosts file', marked, ONE_POLL);
const keys = await poll('the browser policies', () => Object.keys(policyValues(prefix)).length, 30000);
console.log(`demo check: secure mode with ${lines} marked hosts lines and browser policies in ${keys} registry keys`);
