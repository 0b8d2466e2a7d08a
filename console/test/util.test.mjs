// The page's own rules without a browser: CSV cells, the host-name check, local times.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkDomain, duration, localTime, localToday, toCsv } from '../src/util.js';

test('CSV quotes what needs it and keeps formulas from spreadsheets', () => {
  const csv = toCsv(['name', 'detail'], [
    ['Plain', 'a,b'],
    ['Say "hi"', 'two\nlines'],
    ['=HYPERLINK("x")', '-1'],
    ['@cmd', '+1'],
    [null, undefined],
    [0, 12],
  ]);
  assert.equal(csv, 'name,detail\r\nPlain,"a,b"\r\n"Say ""hi""","two\nlines"\r\n"\'=HYPERLINK(""x"")",\'-1\r\n'
    + "'@cmd,'+1\r\n,\r\n0,12\r\n");
});

test('domains: host names only, stored in lower case', () => {
  for (const [typed, want] of [['example.com', 'example.com'], ['  Docs.Example.COM ', 'docs.example.com'],
    ['a-b.c1.io', 'a-b.c1.io'], ['xn--bcher-kva.example', 'xn--bcher-kva.example']]) {
    assert.deepEqual(checkDomain(typed), { name: want }, typed);
  }
  for (const typed of ['', '   ', 'localhost', 'https://example.com', 'example.com/x', 'example.com:443', 'a..b.com',
    '-a.com', 'a-.com', '*.example.com', 'exa mple.com', 'bücher.example', `${'a'.repeat(64)}.com`,
    `${'a.'.repeat(127)}com`]) {
    assert.ok(checkDomain(typed).error, typed);
  }
  assert.match(checkDomain('https://example.com').error, /^"https:\/\/example.com" is not a host name/);
});

test('times in the business\'s time zone', () => {
  const at = '2026-03-01T23:30:05.9Z';
  assert.equal(localTime(at, 'UTC'), '2026-03-01 23:30');
  assert.equal(localTime(at, 'Asia/Tokyo', true), '2026-03-02 08:30:05');
  assert.equal(localTime(at, 'Not/AZone'), '2026-03-01 23:30', 'an unknown zone falls back to UTC');
  assert.equal(localTime('2026-03-01T00:00:00Z', 'UTC'), '2026-03-01 00:00', 'midnight is 00, not 24');
  assert.equal(localTime(null, 'UTC'), '');
  assert.equal(localToday('America/New_York', new Date('2026-03-02T03:00:00Z')), '2026-03-01');
  assert.deepEqual([0, 59.6, 3600, 36000 + 61, -5, null].map(duration), ['0:00:00', '0:01:00', '1:00:00', '10:01:01', '0:00:00', '0:00:00']);
});
