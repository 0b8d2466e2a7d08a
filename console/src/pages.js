// The read pages: who is in now (with the release of a session), the days, and the events.
import { html, Message, useCallback, useEffect, useRef, useState } from './ui.js';
import { watchLive } from './live.js';
import { EVENT_KINDS, download, duration, kindLabel, localTime, localToday, toCsv } from './util.js';

function ModeBadge({ mode }) {
  if (!mode) return null;
  return html`<span class=${'badge ' + mode}>${mode}</span>`;
}

export function NowPage({ client, business }) {
  const [rows, setRows] = useState(null);
  const [msg, setMsg] = useState(null);
  const [asking, setAsking] = useState(null);
  const [readAt, setReadAt] = useState(null);
  const [live, setLive] = useState(false);
  const tz = business.time_zone;

  // Reads come from the channel, the timer and a release at once: only the latest one's rows show.
  const latest = useRef(0);
  const refresh = useCallback(async () => {
    const mine = ++latest.current;
    const { data, error } = await client.from('live_status').select('*').eq('business_id', business.id).order('full_name');
    if (mine !== latest.current) return;
    if (error) {
      setMsg({ kind: 'error', text: `Could not read who is in: ${error.message}` });
      return;
    }
    setRows(data);
    setReadAt(new Date().toISOString());
  }, [business.id]);

  useEffect(() => {
    setLive(false);
    refresh();
    return watchLive(client, business.id, refresh, setLive);
  }, [refresh]);

  const release = async (row) => {
    setAsking(null);
    const { error } = await client.rpc('release_attendance_session', { p_session_id: row.attendance_session_id });
    if (error) setMsg({ kind: 'error', text: `The session of ${row.full_name} was not released: ${error.message}` });
    else setMsg({ kind: 'success', text: `Released the session of ${row.full_name}.` });
    await refresh();
  };

  return html`<section class="card">
    <h1>Now <span id="live" class=${live ? 'badge live on' : 'badge live'}
      title=${live ? 'Changes show as they happen' : 'Not joined to the backend\'s changes: read every 30 seconds'}>${live ? 'Live' : 'Not live'}</span></h1>
    <${Message} msg=${msg} />
    <p class="muted">Every employee of the business; updated as attendance changes and agents report, and read again every 30 seconds${readAt ? `, last at ${localTime(readAt, tz, true)}` : ''} (${tz}).</p>
    ${rows === null ? html`<p class="loading">Loading…</p>` : html`<div class="table-wrap"><table id="now">
      <thead><tr><th>Employee</th><th>State</th><th>Mode</th><th>Since</th><th>Last heartbeat</th><th></th></tr></thead>
      <tbody>${rows.map((r) => html`<tr data-employee=${r.employee_id}>
        <td class="name">${r.full_name}</td>
        <td class="state">${r.attendance_session_id
          ? html`<span class="badge in">Clocked in</span> at ${r.location_name ?? 'a removed location'}`
          : html`<span class="muted">Clocked out</span>`}</td>
        <td class="mode"><${ModeBadge} mode=${r.attendance_session_id ? r.security_mode : null} /></td>
        <td>${localTime(r.clock_in_at, tz)}</td>
        <td class="heartbeat">${r.last_seen_at ? localTime(r.last_seen_at, tz, true) : r.attendance_session_id ? html`<span class="muted">none yet</span>` : ''}
          ${r.silent ? html` <span class="badge silent" title="No heartbeat from the agent for longer than allowed">Silent</span>` : null}</td>
        <td>${!r.attendance_session_id ? null : asking === r.attendance_session_id
          ? html`<span class="confirm">Release the session of ${r.full_name}?
              <button class="danger confirm-release" onClick=${() => release(r)}>Release</button>
              <button class="cancel" onClick=${() => setAsking(null)}>Cancel</button></span>`
          : html`<button class="release" onClick=${() => setAsking(r.attendance_session_id)}>Release</button>`}</td>
      </tr>`)}</tbody>
    </table></div>`}
  </section>`;
}

const DAY_HEADER = ['day', 'employee', 'first_clock_in', 'last_clock_out', 'worked', 'sessions', 'breaks', 'first_closings', 'agent_events'];
export function dayCsvRows(rows, tz) {
  return rows.map((r) => [r.day, r.full_name, localTime(r.first_clock_in, tz, true), localTime(r.last_clock_out, tz, true),
    duration(r.worked_seconds), r.sessions, r.breaks, r.first_closings, r.agent_events]);
}

export function DaysPage({ client, business }) {
  const tz = business.time_zone;
  const [from, setFrom] = useState(localToday(tz));
  const [to, setTo] = useState(localToday(tz));
  const [rows, setRows] = useState(null);
  const [msg, setMsg] = useState(null);

  const latest = useRef(0);
  const read = useCallback(async () => {
    const mine = ++latest.current;
    setMsg(null);
    if (from && to && from > to) {
      setMsg({ kind: 'error', text: 'The first day comes after the last one.' });
      return;
    }
    let q = client.from('console_days').select('*').eq('business_id', business.id);
    if (from) q = q.gte('day', from);
    if (to) q = q.lte('day', to);
    const { data, error } = await q.order('day', { ascending: false }).order('full_name');
    if (mine !== latest.current) return; // a later choice of days is being read
    if (error) setMsg({ kind: 'error', text: `Could not read the days: ${error.message}` });
    else setRows(data);
  }, [business.id, from, to]);
  useEffect(() => { read(); }, [read]);

  const exportCsv = () => download(`attendance-${from || 'start'}-to-${to || 'now'}.csv`, toCsv(DAY_HEADER, dayCsvRows(rows, tz)));

  return html`<section class="card">
    <h1>Days</h1>
    <${Message} msg=${msg} />
    <div class="row">
      <label>From<input id="from" type="date" value=${from} onChange=${(e) => setFrom(e.target.value)} /></label>
      <label>To<input id="to" type="date" value=${to} onChange=${(e) => setTo(e.target.value)} /></label>
      <button id="export-days" onClick=${exportCsv} disabled=${!rows || rows.length === 0}>Export CSV</button>
    </div>
    <p class="muted">Days in the business's time zone (${tz}); a session counts on the day it began. Breaks: breaks taken. First closings: listed apps the agent closed the first time in an activation.</p>
    ${rows === null ? html`<p class="loading">Loading…</p>` : rows.length === 0 ? html`<p class="muted" id="no-days">No attendance in these days.</p>` : html`<div class="table-wrap"><table id="days">
      <thead><tr><th>Day</th><th>Employee</th><th>First clock-in</th><th>Last clock-out</th><th>Worked</th><th>Breaks</th><th>First closings</th><th>Agent events</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr>
        <td>${r.day}</td><td class="name">${r.full_name}</td><td>${localTime(r.first_clock_in, tz)}</td>
        <td>${r.last_clock_out ? localTime(r.last_clock_out, tz) : html`<span class="muted">still in</span>`}</td>
        <td class="num">${duration(r.worked_seconds)}</td><td class="num">${r.breaks}</td><td class="num">${r.first_closings}</td><td class="num">${r.agent_events}</td>
      </tr>`)}</tbody>
    </table></div>`}
  </section>`;
}

const EVENT_HEADER = ['time', 'employee', 'kind', 'detail'];

export function EventsPage({ client, business }) {
  const tz = business.time_zone;
  const [employees, setEmployees] = useState([]);
  const [filter, setFilter] = useState({ employee: '', kind: '', day: '' });
  const [rows, setRows] = useState(null);
  const [msg, setMsg] = useState(null);

  useEffect(() => {
    client.from('live_status').select('employee_id,full_name').eq('business_id', business.id).order('full_name')
      .then(({ data }) => setEmployees(data ?? []));
  }, [business.id]);

  const latest = useRef(0);
  const read = useCallback(async () => {
    const mine = ++latest.current;
    let q = client.from('console_events').select('*').eq('business_id', business.id);
    if (filter.employee) q = q.eq('employee_id', filter.employee);
    if (filter.kind) q = q.eq('kind', filter.kind);
    if (filter.day) q = q.eq('day', filter.day);
    const { data, error } = await q.order('at', { ascending: false }).limit(1000);
    if (mine !== latest.current) return; // a later filter is being read
    if (error) setMsg({ kind: 'error', text: `Could not read the events: ${error.message}` });
    else { setMsg(null); setRows(data); }
  }, [business.id, filter]);
  useEffect(() => { read(); }, [read]);

  const set = (key) => (e) => setFilter({ ...filter, [key]: e.target.value });
  const exportCsv = () => download(`events${filter.day ? '-' + filter.day : ''}.csv`, toCsv(EVENT_HEADER,
    rows.map((r) => [localTime(r.at, tz, true), r.full_name, r.kind, r.detail])));

  return html`<section class="card">
    <h1>Events</h1>
    <${Message} msg=${msg} />
    <div class="row">
      <label>Employee<select id="event-employee" value=${filter.employee} onChange=${set('employee')}>
        <option value="">All</option>${employees.map((e) => html`<option value=${e.employee_id}>${e.full_name}</option>`)}</select></label>
      <label>Kind<select id="event-kind" value=${filter.kind} onChange=${set('kind')}>
        <option value="">All</option>${EVENT_KINDS.map(([k, label]) => html`<option value=${k}>${label}</option>`)}</select></label>
      <label>Day<input id="event-day" type="date" value=${filter.day} onChange=${set('day')} /></label>
      <button onClick=${read}>Refresh</button>
      <button id="export-events" onClick=${exportCsv} disabled=${!rows || rows.length === 0}>Export CSV</button>
    </div>
    <p class="muted">Breaks, first closings of listed apps and what the agent reported, newest first (${tz}).</p>
    ${rows === null ? html`<p class="loading">Loading…</p>` : rows.length === 0 ? html`<p class="muted">No events.</p>` : html`<div class="table-wrap"><table id="events">
      <thead><tr><th>Time</th><th>Employee</th><th>What</th><th>Detail</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr><td>${localTime(r.at, tz, true)}</td><td class="name">${r.full_name}</td><td>${kindLabel(r.kind)}</td><td class="detail">${r.detail}</td></tr>`)}</tbody>
    </table></div>`}
  </section>`;
}
