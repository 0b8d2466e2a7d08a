// What the page tests share: starting a flow program (tests/web/*_server.cpp), waiting with a
// limit, and Debian's headless Chromium driven by playwright-core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts the flow program named by the environment variable `serverVar`; resolves its address
// (printed instead of opening a browser) and its outcome.
export function startFlow(serverVar, limitMs, ...args) {
  const server = process.env[serverVar];
  assert.ok(server, `${serverVar} names the flow program`);
  const proc = spawn(server, [String(limitMs), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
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

export async function withBrowser(fn) {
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

// The #msg box of the sign-in and change-password pages, once shown.
export async function messageBox(page) {
  const msg = page.locator('#msg');
  await msg.waitFor({ state: 'visible', timeout: 30000 });
  return {
    text: await msg.textContent(),
    kind: await msg.evaluate((el) => (el.classList.contains('error') ? 'error' : el.classList.contains('success') ? 'success' : '')),
    background: await msg.evaluate((el) => getComputedStyle(el).backgroundColor),
  };
}
