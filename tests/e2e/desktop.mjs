// The pieces the end-to-end run drives: a throw-away Wine prefix, the agent in it, the recording
// stand-ins' log, the tray menu on the X display (xdotool), headless Chromium and the backend.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync, copyFileSync, rmSync, mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// playwright-core is installed once, for the page tests.
const { chromium } = createRequire(path.join(ROOT, 'tests/web/package.json'))('playwright-core');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `fn` every `every` ms until it returns something truthy; fails after `limitMs`.
export async function poll(what, fn, limitMs = 60000, every = 250) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${limitMs / 1000} s waiting for ${what}`);
    await sleep(every);
  }
}

export function run(cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { env, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

export const winPath = (p) => 'Z:' + path.resolve(p).replaceAll('/', '\\');

// A Wine prefix of its own under `dir`, made fresh; or an existing one at `root`.
export class Prefix {
  constructor(dir, root = path.join(dir, 'prefix')) {
    this.dir = dir;
    this.root = root;
    this.env = { ...process.env, WINEPREFIX: this.root, WINEDEBUG: '-all', WINEARCH: 'win64' };
    delete this.env.WINEDLLOVERRIDES;
    delete this.env.WINEPATH;
  }

  create() {
    rmSync(this.dir, { recursive: true, force: true });
    mkdirSync(this.dir, { recursive: true });
    run('wine', ['wineboot', '-i'], this.env);
  }

  file(rel) { return path.join(this.root, 'drive_c', rel); }
  get hosts() { return this.file('windows/system32/drivers/etc/hosts'); }
  // The agent replaces the hosts file by renames, and for an instant in between the name is
  // absent (Wine's ReplaceFileW, with or without a backup name): a reader tries again.
  async hostsText() {
    for (let tries = 0; ; tries++) {
      try { return readFileSync(this.hosts, 'utf8'); } catch (e) {
        if (e.code !== 'ENOENT' || tries >= 40) throw e;
      }
      await sleep(50);
    }
  }
  get userDir() { return this.file(`users/${userInfo().username}`); }
  get configFile() { return path.join(this.userDir, 'AppData/Roaming/Tavrin/config.json'); }
  get logFile() { return path.join(this.userDir, 'AppData/Local/Tavrin/tavrin.log'); }
  log() { return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8').replaceAll('\r', '') : ''; }

  // The Credential Manager's entries, as Wine keeps them in the prefix's registry.
  credentials() {
    const r = spawnSync('wine', ['reg', 'query', 'HKCU\\Software\\Wine\\Credential Manager', '/s'], { env: this.env, encoding: 'utf8' });
    return [...r.stdout.matchAll(/^\s*\(Default\)\s+REG_SZ\s+(.*?)\r?$/gm)].map((m) => m[1]);
  }

  // A harmless Wine program under a browser's name: cmd.exe waiting in "pause" on its standard input.
  startDummyBrowser() {
    const exe = this.file('dummy/chrome.exe');
    mkdirSync(path.dirname(exe), { recursive: true });
    copyFileSync(this.file('windows/system32/cmd.exe'), exe);
    const proc = spawn('wine', ['C:\\dummy\\chrome.exe', '/c', 'pause'], { env: this.env, stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    return { proc, exited, output: () => out };
  }

  // A program under a name of the user's choosing ("work.exe", or "own/Code.exe" in a folder of
  // its own), sleeping until it is ended.
  startRenamed(exe, name = 'work.exe') {
    const copy = this.file(`dummy/${name}`);
    mkdirSync(path.dirname(copy), { recursive: true });
    copyFileSync(exe, copy);
    const winPath = `C:\\dummy\\${name.replaceAll('/', '\\')}`;
    const proc = spawn('wine', [winPath], { env: { ...this.env, STANDIN_SLEEP_MS: '600000' }, stdio: 'ignore' });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    return { proc, exited, winPath };
  }

  // Another program reading a file of the prefix (`winPath`) as most do, without sharing its
  // deletion: cmd's input redirection shares reading alone, so neither a rename nor a write in
  // place gets through while `holder.exe` (the stand-in, sleeping) runs. held() is true once it
  // runs (it records itself first, after cmd has opened the file); end() ends it.
  holdOpen(exe, file) {
    const copy = this.file('dummy/holder.exe');
    const record = this.file('dummy/holder.log');
    mkdirSync(path.dirname(copy), { recursive: true });
    copyFileSync(exe, copy);
    writeFileSync(record, '');
    const env = { ...this.env, STANDIN_SLEEP_MS: '600000', STANDIN_LOG: winPath(record) };
    const proc = spawn('wine', ['cmd', '/c', `C:\\dummy\\holder.exe < ${file}`], { env, stdio: 'ignore' });
    const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    const held = () => readFileSync(record, 'utf8').length > 0;
    const end = async () => {
      spawnSync('wine', ['taskkill', '/F', '/IM', 'holder.exe'], { env: this.env, stdio: 'ignore' });
      await exited;
    };
    return { held, end };
  }

  endSession() { spawnSync('wine', ['wineboot', '--end-session'], { env: this.env }); }
  kill() { spawnSync('wineserver', ['-k'], { env: this.env }); }
}

// Copies of the recording stand-in under the names of the programs that must not really run
// here: toasts and the overlay (powershell), the resolver flush (ipconfig) and the browser
// (rundll32, whose record hands the page address to the test). taskkill and reg stay Wine's own.
export function standinEnv(prefix, standin, dir) {
  const bin = path.join(dir, 'standins');
  mkdirSync(bin, { recursive: true });
  for (const name of ['powershell', 'ipconfig', 'rundll32']) copyFileSync(standin, path.join(bin, `${name}.exe`));
  const log = path.join(dir, 'standin.log');
  writeFileSync(log, '');
  return {
    log,
    env: {
      ...prefix.env,
      WINEPATH: winPath(bin),
      // Wine would otherwise start its built-in programs of these names.
      WINEDLLOVERRIDES: 'ipconfig.exe,powershell.exe,rundll32.exe=n',
      STANDIN_LOG: winPath(log),
    },
  };
}

export function records(log) {
  return readFileSync(log, 'utf8').split('\n').filter((l) => l.trim()).flatMap((l) => {
    try { return [JSON.parse(l)]; } catch { return []; } // a line being written
  });
}

const unescapeXml = (s) => s.replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
  .replaceAll('&lt;', '<').replaceAll('&gt;', '>').replaceAll('&quot;', '"').replaceAll('&amp;', '&');

// A powershell record as what it shows: a toast's title and body, or the overlay of a mode.
export function shown(rec) {
  const script = rec.args.at(-1);
  if (rec.args.includes('-WindowStyle')) {
    const texts = [...script.matchAll(/<text>([\s\S]*?)<\/text>/g)].map((m) => unescapeXml(m[1]));
    return { kind: 'toast', title: texts[0], body: texts[1], hidden: rec.showWindowFlag && rec.showWindow === 0 };
  }
  const mode = script.includes('Secure Mode Active') ? 'secure' : script.includes('Focus Mode Active') ? 'focus' : '?';
  return { kind: 'overlay', title: `overlay ${mode}`, hidden: rec.showWindowFlag };
}

// The address of the n-th page the agent opened with the given path.
export async function openedPage(log, pathname, n = 1) {
  return poll(`the agent to open ${pathname}`, () => {
    const urls = records(log).filter((r) => r.name === 'rundll32' && r.args[0] === 'url.dll,FileProtocolHandler')
      .map((r) => r.args[1]).filter((u) => new URL(u).pathname === pathname);
    return urls[n - 1];
  }, 60000);
}

export class Agent {
  constructor(exe, env, outFile) {
    this.proc = spawn('wine', [exe], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const keep = (d) => { out += d; writeFileSync(outFile, out); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
  }

  async exitCode(limitMs = 60000) {
    let timer;
    const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('the agent did not exit')), limitMs); });
    return Promise.race([this.exited, limit]).finally(() => clearTimeout(timer));
  }

  stop() { if (this.proc.exitCode === null) this.proc.kill(); }
}

// The tray icon in Wine's system tray window and the agent's popup menu, driven with xdotool.
export const ICON_NONE = '#6B7280';
export const ICON_SECURE = '#DC2626';
const CONVERT = existsSync('/usr/bin/convert') ? '/usr/bin/convert' : 'convert';

export const ITEMS = ['status', 'Clock In', 'Clock Out', 'Take a Break', 'Start on Login', 'Change Password', 'Logout', 'Quit'];

function xdo(...args) { return spawnSync('xdotool', args, { encoding: 'utf8' }).stdout.trim(); }

function geometry(id) {
  const g = Object.fromEntries(xdo('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')));
  return { id, x: +g.X, y: +g.Y, w: +g.WIDTH, h: +g.HEIGHT };
}

export class Tray {
  async find() {
    this.window = await poll('the Wine System Tray window', () => xdo('search', '--name', '^Wine System Tray$').split('\n')[0], 60000);
    return this.window;
  }

  // The agent's popup menu, when one is shown (the agent's hidden windows are a few pixels high).
  menu() {
    const ids = xdo('search', '--onlyvisible', '--class', '^tavrin\\.exe$').split('\n').filter(Boolean);
    return ids.map(geometry).find((g) => g.h > 40);
  }

  async open() {
    assert.equal(this.menu(), undefined, 'no menu open yet');
    // Without a window manager the keys go to the window under the pointer: it stays on the
    // icon, where the menu opens.
    xdo('mousemove', '--window', this.window, '10', '10', 'click', '3');
    const menu = await poll('the tray menu', () => this.menu(), 30000);
    return menu;
  }

  async close() {
    xdo('key', 'Escape');
    await poll('the menu to close', () => !this.menu(), 30000);
  }

  // Down from no selection walks the items from the top, disabled ones included.
  async choose(item) {
    const index = ITEMS.indexOf(item);
    assert.ok(index > 0, item);
    await this.open();
    xdo('key', '--delay', '150', ...Array(index + 1).fill('Down'), 'Return');
    await poll('the menu to close', () => !this.menu(), 30000);
  }

  // Pixels of the icon's spot in the tray window within a small distance of `colour`.
  iconPixels(colour) {
    const file = path.join(tmpdir(), `tavrin-e2e-icon-${process.pid}.png`);
    run('import', ['-window', this.window, '-crop', '24x24+0+0', '+repage', file]);
    const count = run(CONVERT, [file, '-fill', 'black', '-fuzz', '6%', '+opaque', colour, '-fill', 'white', '-opaque', colour,
      '-format', '%[fx:round(mean*w*h)]', 'info:']);
    rmSync(file, { force: true });
    return Number(count);
  }

  // The status task sets the icon of the mode, then the menu's rows.
  async showsIcon(what, colour) {
    await poll(`the ${what} icon in the tray`, () => this.iconPixels(colour) >= 20, 60000, 500);
  }

  // The open menu's pixels, and optionally the tray and menu together as a screenshot.
  async capture(file, shotFile) {
    const menu = this.menu();
    assert.ok(menu, 'menu open');
    run('import', ['-window', menu.id, file]);
    if (shotFile) {
      const tray = geometry(this.window);
      const x0 = Math.max(0, Math.min(tray.x, menu.x) - 8), y0 = Math.max(0, Math.min(tray.y, menu.y) - 8);
      const x1 = Math.max(tray.x + tray.w, menu.x + menu.w) + 8, y1 = Math.max(tray.y + tray.h, menu.y + menu.h) + 8;
      run('import', ['-window', 'root', '-crop', `${x1 - x0}x${y1 - y0}+${x0}+${y0}`, '+repage', shotFile]);
    }
  }
}

export function sameImage(a, b) {
  const r = spawnSync('compare', ['-metric', 'AE', a, b, 'null:'], { encoding: 'utf8' });
  return r.status === 0 && r.stderr.trim() === '0';
}

export async function withChromium(fn) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrin-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 720, height: 620 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    return await fn(context);
  } finally {
    await context.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

// The development backend started by scripts/test_e2e.sh.
export class Backend {
  constructor(dir) {
    const info = JSON.parse(readFileSync(path.join(dir, 'backend.json'), 'utf8'));
    this.url = info.url;
    this.key = info.anon_key;
    this.db = readFileSync(path.join(dir, 'db.conninfo'), 'utf8').trim();
  }

  agentEnv() { return { TAVRIN_BACKEND_URL: this.url, TAVRIN_BACKEND_KEY: this.key, TAVRIN_BASE_URL: this.url }; }

  query(sql) { return run('psql', [this.db, '-Atc', sql]).split('\n').filter(Boolean); }

  release(email) {
    return run('/usr/bin/python3', [path.join(ROOT, 'tools/devbackend/devbackend.py'), 'release', email],
      { ...process.env, TAVRIN_DEVBACKEND_DB: this.db });
  }

  // app.silent_after for the database's later connections (the backend takes one per request);
  // null: the default again.
  setSilentAfter(value) {
    const [db] = this.query('select current_database()');
    this.query(value === null ? `alter database "${db}" reset app.silent_after`
      : `alter database "${db}" set app.silent_after = '${value}'`);
  }

  async accessToken(email, password) {
    const res = await fetch(`${this.url}/auth/v1/token?grant_type=password`, {
      method: 'POST', headers: { apikey: this.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password }),
    });
    assert.equal(res.status, 200, `sign-in of ${email}`);
    return (await res.json()).access_token;
  }

  // The employee's row of live_status, read through the REST interface with `token`'s rights.
  async liveStatus(token, employeeId) {
    const res = await fetch(`${this.url}/rest/v1/live_status?employee_id=eq.${employeeId}`, {
      headers: { apikey: this.key, Authorization: `Bearer ${token}` },
    });
    assert.equal(res.status, 200, 'live_status read');
    return (await res.json())[0];
  }

  async signIn(email, password) {
    const res = await fetch(`${this.url}/auth/v1/token?grant_type=password`, {
      method: 'POST', headers: { apikey: this.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password }),
    });
    return res.status;
  }

  // A clock-in from another computer: the employee's own, over REST.
  async clockIn(email, password, employeeId, locationId) {
    const headers = { apikey: this.key, 'Content-Type': 'application/json' };
    const signedIn = await fetch(`${this.url}/auth/v1/token?grant_type=password`, {
      method: 'POST', headers, body: JSON.stringify({ email, password }),
    });
    assert.equal(signedIn.status, 200);
    const { access_token: token } = await signedIn.json();
    const res = await fetch(`${this.url}/rest/v1/rpc/clock_in`, {
      method: 'POST',
      headers: { ...headers, Authorization: `Bearer ${token}` },
      body: JSON.stringify({ p_employee_id: employeeId, p_location_id: locationId, p_is_remote: false, p_method: 'remote' }),
    });
    assert.equal(res.status, 200, await res.text());
  }

  // What the server answered and what its realtime channel sent, in order, each with its time
  // in seconds (TAVRIN_DEVBACKEND_REQUEST_LOG, set by scripts/test_e2e.sh).
  requests() {
    const file = process.env.TAVRIN_E2E_BACKEND_REQUESTS;
    assert.ok(file, 'TAVRIN_E2E_BACKEND_REQUESTS names the backend\'s record');
    return readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).flatMap((l) => {
      try { return [JSON.parse(l)]; } catch { return []; } // a line being written
    });
  }

  // A second server on the same database without the realtime service, as a backend without
  // it or a proxy that refuses WebSockets answers (404 on the upgrade). It signs with the same
  // secret and takes the same key, so the agent's stored tokens hold there.
  async withoutRealtime() {
    assert.ok(process.env.TAVRIN_DEVBACKEND_JWT_SECRET, "the first server's signing secret");
    const proc = spawn('/usr/bin/python3', [path.join(ROOT, 'tools/devbackend/devbackend.py'), 'serve', '--db', this.db], {
      env: { ...process.env, TAVRIN_DEVBACKEND_REALTIME: 'off', TAVRIN_DEVBACKEND_ANON_KEY: this.key, TAVRIN_DEVBACKEND_REQUEST_LOG: '' },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    // Its first line, once it listens: the base URL.
    const url = await poll('the second server to listen', () => {
      if (proc.exitCode !== null) throw new Error('the second server ended');
      return out.includes('\n') && out.split('\n')[0];
    }, 30000);
    return {
      env: { TAVRIN_BACKEND_URL: url, TAVRIN_BACKEND_KEY: this.key, TAVRIN_BASE_URL: url },
      async stop() { proc.kill('SIGTERM'); await exited; },
    };
  }
}
