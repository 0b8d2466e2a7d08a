// Formatting, CSV and input checks, without the page: the tests and every view use these.

// A time in the business's own time zone, "2026-12-17 09:05"; empty for none.
export function localTime(iso, timeZone, withSeconds = false) {
  if (!iso) return '';
  const parts = {};
  for (const p of zonedFormat(timeZone, withSeconds).formatToParts(new Date(iso))) parts[p.type] = p.value;
  const hour = parts.hour === '24' ? '00' : parts.hour;
  return `${parts.year}-${parts.month}-${parts.day} ${hour}:${parts.minute}${withSeconds ? ':' + parts.second : ''}`;
}

// Today's date (YYYY-MM-DD) in the business's time zone.
export function localToday(timeZone, now = new Date()) {
  return localTime(now.toISOString(), timeZone).slice(0, 10);
}

function zonedFormat(timeZone, withSeconds) {
  const options = { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  if (withSeconds) options.second = '2-digit';
  try {
    return new Intl.DateTimeFormat('en-CA', { ...options, timeZone });
  } catch {
    return new Intl.DateTimeFormat('en-CA', { ...options, timeZone: 'UTC' });
  }
}

// Seconds as h:mm:ss.
export function duration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${h}:${String(m).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

// RFC 4180 CSV with CRLF line ends. A cell that a spreadsheet would read as a formula (names and
// details come from employees) gets a leading apostrophe.
export function toCsv(header, rows) {
  const cell = (value) => {
    let text = value === null || value === undefined ? '' : String(value);
    if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
    return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  };
  return [header, ...rows].map((r) => r.map(cell).join(',')).join('\r\n') + '\r\n';
}

// The same rule as the database's check of the allow-lists: lower-case labels of letters, digits
// and inner hyphens, at least two, 253 characters at most.
const HOST_NAME = /^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/;

// A typed domain as stored, or an error text that says what is wrong with it.
export function checkDomain(typed) {
  const name = String(typed ?? '').trim().toLowerCase();
  if (!name) return { error: 'Type a domain, such as example.com.' };
  if (name.length > 253 || !HOST_NAME.test(name)) {
    return { error: `"${name}" is not a host name: type a name such as example.com, without https://, a path or a port.` };
  }
  return { name };
}

export const MODES = ['none', 'focus', 'secure'];
export const EVENT_KINDS = [
  ['break', 'Break taken'],
  ['first_closing', 'First closing of a listed app'],
  ['hosts_restored', 'Hosts lines restored'],
  ['policies_restored', 'Browser policies restored'],
  ['clock_changed', 'Clock changed'],
  ['suspended', 'Computer suspended'],
  ['resumed', 'Computer resumed'],
  ['agent_stopped', 'Agent stopped'],
  ['agent_started', 'Agent started'],
];
export function kindLabel(kind) {
  const found = EVENT_KINDS.find(([k]) => k === kind);
  return found ? found[1] : kind;
}

// Saves text as a file download in the browser.
export function download(name, text, type = 'text/csv;charset=utf-8') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
