// The browser policies in a Wine prefix's registry, as `reg query` shows them, and an employer's
// own policy value set with `reg add`.
import { spawnSync } from 'node:child_process';
import { run } from './desktop.mjs';

export const POLICIES = 'HKLM\\SOFTWARE\\Policies';
export const CHROME_LIST = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Google\\Chrome\\URLBlocklist';
// The employer's entry, there before the agent's first mode and after its last.
export const EMPLOYER_ENTRY = 'intranet-blocked.example';

export function addEmployerPolicy(prefix) {
  run('wine', ['reg', 'add', CHROME_LIST, '/v', '1', '/t', 'REG_SZ', '/d', EMPLOYER_ENTRY, '/f'], prefix.env);
}

// Takes one value away, as another user's start or a hand in regedit would.
export function deletePolicyValue(prefix, key, name) {
  run('wine', ['reg', 'delete', key, '/v', name, '/f'], prefix.env);
}

export const EDGE = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Edge';

// Every value below the policies key as { "<key>": { "<name>": "<type> <data>" } }; {} when
// the key does not exist.
export function policyValues(prefix) {
  const r = spawnSync('wine', ['reg', 'query', POLICIES, '/s'], { env: prefix.env, encoding: 'utf8', maxBuffer: 64 << 20 });
  const out = {};
  let key = null;
  for (const line of (r.stdout ?? '').split(/\r?\n/)) {
    if (line.startsWith('HKEY_')) {
      key = line.trim();
      continue;
    }
    const m = /^\s+(.*?)\s{4}(REG_\w+)\s{4}(.*)$/.exec(line);
    if (m && key) (out[key] ??= {})[m[1]] = `${m[2]} ${m[3]}`;
  }
  return out;
}

// What the agent writes for the blocked names (with their subdomains) and the exact hosts, around
// the employer's entry "1" in Chrome's list; with each browser's AI assistant turned off.
export function expectedPolicies(blocked, exact = []) {
  const list = (from, entries) => Object.fromEntries(entries.map((e, i) => [String(from + i), `REG_SZ ${e}`]));
  const chromiumEntries = [...blocked, ...exact.map((d) => `.${d}`)];
  const chromium = (key, assistant, withEmployer) => ({
    [`HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\${key}`]: { DnsOverHttpsMode: 'REG_SZ off', ...assistant },
    [`HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\${key}\\URLBlocklist`]:
      withEmployer ? { 1: `REG_SZ ${EMPLOYER_ENTRY}`, ...list(2, chromiumEntries) } : list(1, chromiumEntries),
  });
  const firefox = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Mozilla\\Firefox';
  return {
    ...chromium('Google\\Chrome', { GeminiSettings: 'REG_DWORD 0x1' }, true),
    ...chromium('Microsoft\\Edge', { HubsSidebarEnabled: 'REG_DWORD 0x0' }, false),
    ...chromium('BraveSoftware\\Brave', { BraveAIChatEnabled: 'REG_DWORD 0x0' }, false),
    [`${firefox}\\DNSOverHTTPS`]: { Enabled: 'REG_DWORD 0x0', Locked: 'REG_DWORD 0x1' },
    [`${firefox}\\WebsiteFilter\\Block`]: list(1, [
      ...blocked.flatMap((d) => [`*://${d}/*`, `*://*.${d}/*`]),
      ...exact.map((d) => `*://${d}/*`),
    ]),
  };
}

// What is left once no mode is active: the employer's entry alone.
export const EMPLOYER_ONLY = { [CHROME_LIST]: { 1: `REG_SZ ${EMPLOYER_ENTRY}` } };
