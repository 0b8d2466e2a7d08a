// The development backend's realtime channel with the browser library as it comes
// (@supabase/supabase-js, serializer 2.0.0 by default), bundled by esbuild into a page served
// here and run in Debian's headless Chromium through playwright-core. Needs a running
// development backend: scripts/test_devbackend.sh starts one and sets the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const URL_ = process.env.TAVRIN_BACKEND_URL;
const KEY = process.env.TAVRIN_BACKEND_KEY;
const DEMO_BUSINESS = 'd0000000-0000-4000-8000-0000000000b1';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    if (dir && existsSync(candidate)) return candidate;
  }
  throw new Error(`${name} is not on PATH (scripts/bootstrap.sh installs Debian's chromium)`);
}

async function rest(method, route, body, token) {
  const res = await fetch(URL_ + route, {
    method,
    headers: { apikey: KEY, 'Content-Type': 'application/json', Prefer: 'return=representation',
               ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(30000),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${route}: ${res.status} ${text}`);
  return JSON.parse(text);
}

const signIn = async (email) =>
  (await rest('POST', '/auth/v1/token?grant_type=password', { email, password: 'tavrin-demo' })).access_token;

// Serves the page and its bundle on 127.0.0.1 until closed.
async function servePage() {
  const bundle = await esbuild.build({
    entryPoints: [path.join(here, 'page.mjs')], bundle: true, format: 'iife', platform: 'browser',
    target: 'chrome120', write: false, logLevel: 'warning',
  });
  const script = bundle.outputFiles[0].contents;
  const server = createServer((req, res) => {
    if (req.url === '/page.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(script);
    } else if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' })
        .end('<!doctype html><title>realtime</title><script src="/page.js"></script>');
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

test('the browser library subscribes with its defaults and receives a change', { skip: !URL_ || !KEY }, async () => {
  const employee = await signIn('demo.employee@example.com');
  const admin = await signIn('demo.admin@example.com');
  const [seeded] = await rest('GET', `/rest/v1/businesses?id=eq.${DEMO_BUSINESS}&select=whitelist_apps_focus_only`,
    undefined, admin);
  const setApps = (apps) => rest('PATCH', `/rest/v1/businesses?id=eq.${DEMO_BUSINESS}`,
    { whitelist_apps_focus_only: apps }, admin);

  const { server, url } = await servePage();
  const profile = mkdtempSync(path.join(tmpdir(), 'tavrin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args: CHROMIUM_ARGS,
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    const failures = [];
    page.on('pageerror', (err) => failures.push(err.message));
    await page.goto(url);

    assert.equal(await page.evaluate(([u, k, t, b]) => window.subscribe(u, k, t, b),
      [URL_, KEY, employee, DEMO_BUSINESS]), 'SUBSCRIBED');
    assert.equal(sockets.length, 1);
    const socketUrl = new URL(sockets[0]);
    assert.equal(socketUrl.pathname, '/realtime/v1/websocket');
    assert.equal(socketUrl.searchParams.get('vsn'), '2.0.0');

    await setApps(['browser-test']);
    await page.waitForFunction(() => window.changes.length > 0, null, { timeout: 30000 });
    const [change] = await page.evaluate(() => window.changes);
    assert.equal(change.eventType, 'UPDATE');
    assert.deepEqual([change.schema, change.table], ['public', 'businesses']);
    assert.equal(change.new.id, DEMO_BUSINESS);
    assert.deepEqual(change.new.whitelist_apps_focus_only, ['browser-test']);
    assert.deepEqual(change.old, { id: DEMO_BUSINESS });
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
    server.close();
    await setApps(seeded.whitelist_apps_focus_only);
  }
});
