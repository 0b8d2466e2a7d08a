// The business's settings: its time zone, its locations and its two allow-lists. The database
// checks every value again (time zone, host names, modes); the page checks first to say what is
// wrong before anything is sent.
import { html, Message, useCallback, useEffect, useState } from './ui.js';
import { MODES, checkDomain } from './util.js';

function zones() {
  try {
    return Intl.supportedValuesOf('timeZone');
  } catch {
    return [];
  }
}

function TimeZone({ client, business, onBusinessChange, say }) {
  const [value, setValue] = useState(business.time_zone);
  const save = async (ev) => {
    ev.preventDefault();
    const { data, error } = await client.from('businesses').update({ time_zone: value.trim() }).eq('id', business.id).select('time_zone');
    if (error) return say({ kind: 'error', text: `The time zone was not saved: ${error.message}` });
    if (!data.length) return say({ kind: 'error', text: 'The time zone was not saved: you may not change this business.' });
    onBusinessChange({ time_zone: data[0].time_zone });
    say({ kind: 'success', text: `The business now counts its days in ${data[0].time_zone}.` });
  };
  return html`<section class="card"><h2>Time zone</h2>
    <form class="row" onSubmit=${save}>
      <label>IANA time zone name<input id="time-zone" list="zones" value=${value} onInput=${(e) => setValue(e.target.value)} /></label>
      <datalist id="zones">${zones().map((z) => html`<option value=${z} />`)}</datalist>
      <button id="save-time-zone" class="primary" type="submit">Save</button>
    </form></section>`;
}

function LocationRow({ loc, onSave, onRemove }) {
  const [edit, setEdit] = useState(null);
  const [asking, setAsking] = useState(false);
  if (edit) {
    const set = (k) => (e) => setEdit({ ...edit, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
    return html`<tr class="editing"><td><input class="loc-name" value=${edit.name} onInput=${set('name')} /></td>
      <td><input class="loc-address" value=${edit.address} onInput=${set('address')} /></td>
      <td><input type="checkbox" checked=${edit.is_remote} onChange=${set('is_remote')} /></td>
      <td><select class="loc-mode" value=${edit.security_mode} onChange=${set('security_mode')}>${MODES.map((m) => html`<option value=${m}>${m}</option>`)}</select></td>
      <td><button class="primary" onClick=${async () => { if (await onSave(loc.id, edit)) setEdit(null); }}>Save</button> <button onClick=${() => setEdit(null)}>Cancel</button></td></tr>`;
  }
  return html`<tr><td class="name">${loc.name}</td><td>${loc.address}</td><td>${loc.is_remote ? 'remote' : ''}</td>
    <td><span class=${'badge ' + loc.security_mode}>${loc.security_mode}</span></td>
    <td>${asking
      ? html`<span class="confirm">Remove ${loc.name}? <button class="danger" onClick=${() => onRemove(loc)}>Remove</button> <button onClick=${() => setAsking(false)}>Cancel</button></span>`
      : html`<button onClick=${() => setEdit({ name: loc.name, address: loc.address, is_remote: loc.is_remote, security_mode: loc.security_mode })}>Edit</button> <button onClick=${() => setAsking(true)}>Remove</button>`}</td></tr>`;
}

function Locations({ client, business, say }) {
  const [rows, setRows] = useState(null);
  const empty = { name: '', address: '', is_remote: false, security_mode: 'none' };
  const [draft, setDraft] = useState(empty);
  const read = useCallback(async () => {
    const { data, error } = await client.from('locations').select('id,name,address,is_remote,security_mode').eq('business_id', business.id).order('name');
    if (error) say({ kind: 'error', text: `Could not read the locations: ${error.message}` });
    else setRows(data);
  }, [business.id]);
  useEffect(() => { read(); }, [read]);

  const checked = (loc) => {
    const name = loc.name.trim();
    if (!name) { say({ kind: 'error', text: 'A location needs a name.' }); return null; }
    return { name, address: loc.address.trim(), is_remote: !!loc.is_remote, security_mode: loc.security_mode };
  };
  const add = async (ev) => {
    ev.preventDefault();
    const loc = checked(draft);
    if (!loc) return;
    const { error } = await client.from('locations').insert({ ...loc, business_id: business.id }).select('id');
    if (error) return say({ kind: 'error', text: `The location was not added: ${error.message}` });
    say({ kind: 'success', text: `Added the location ${loc.name}.` });
    setDraft(empty);
    read();
  };
  const save = async (id, edit) => {
    const loc = checked(edit);
    if (!loc) return false;
    const { data, error } = await client.from('locations').update(loc).eq('id', id).select('id');
    if (error || !data.length) { say({ kind: 'error', text: `The location was not saved: ${error ? error.message : 'not allowed'}` }); return false; }
    say({ kind: 'success', text: `Saved the location ${loc.name}.` });
    read();
    return true;
  };
  const remove = async (loc) => {
    const { data, error } = await client.from('locations').delete().eq('id', loc.id).select('id');
    if (error || !data.length) return say({ kind: 'error', text: `The location was not removed: ${error ? error.message : 'not allowed'}` });
    say({ kind: 'success', text: `Removed the location ${loc.name}.` });
    read();
  };
  const set = (k) => (e) => setDraft({ ...draft, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });

  return html`<section class="card"><h2>Locations</h2>
    <p class="muted">The mode of a location applies to the sessions clocked in there from the next clock-in on.</p>
    ${rows === null ? html`<p class="loading">Loading…</p>` : html`<div class="table-wrap"><table id="locations">
      <thead><tr><th>Name</th><th>Address</th><th>Remote</th><th>Mode</th><th></th></tr></thead>
      <tbody>${rows.map((loc) => html`<${LocationRow} key=${loc.id} loc=${loc} onSave=${save} onRemove=${remove} />`)}</tbody></table></div>`}
    <h3>Add a location</h3>
    <form class="row" id="add-location" onSubmit=${add}>
      <label>Name<input id="new-location-name" value=${draft.name} onInput=${set('name')} /></label>
      <label>Address<input id="new-location-address" value=${draft.address} onInput=${set('address')} /></label>
      <label>Remote<input id="new-location-remote" type="checkbox" checked=${draft.is_remote} onChange=${set('is_remote')} /></label>
      <label>Mode<select id="new-location-mode" value=${draft.security_mode} onChange=${set('security_mode')}>${MODES.map((m) => html`<option value=${m}>${m}</option>`)}</select></label>
      <button class="primary" type="submit">Add</button>
    </form></section>`;
}

// One allow-list: its apps (picked from the catalogue) and domains (typed), saved together.
function AllowList({ id, title, note, apps, domains, catalogue, onSave, say }) {
  const [appList, setApps] = useState(apps);
  const [domainList, setDomains] = useState(domains);
  const [typed, setTyped] = useState('');
  const [pick, setPick] = useState('');
  useEffect(() => { setApps(apps); setDomains(domains); }, [apps, domains]);
  const appName = (appId) => catalogue.find((a) => a.id === appId)?.name ?? appId;

  const addDomain = (ev) => {
    ev.preventDefault();
    const { name, error } = checkDomain(typed);
    if (error) return say({ kind: 'error', text: error });
    if (!domainList.includes(name)) setDomains([...domainList, name]);
    setTyped('');
    say(null);
  };
  const addApp = () => {
    if (pick && !appList.includes(pick)) setApps([...appList, pick]);
    setPick('');
  };
  const changed = appList.join() !== apps.join() || domainList.join() !== domains.join();

  return html`<section class="card" id=${id}><h2>${title}</h2><p class="muted">${note}</p>
    <h3>Apps</h3>
    <div class="chips apps">${appList.map((a) => html`<span class="chip">${appName(a)}<button title=${'Remove ' + appName(a)} onClick=${() => setApps(appList.filter((x) => x !== a))}>×</button></span>`)}</div>
    <div class="row"><select class="app-pick" value=${pick} onChange=${(e) => setPick(e.target.value)}>
      <option value="">Pick an app…</option>
      ${catalogue.filter((a) => !appList.includes(a.id)).map((a) => html`<option value=${a.id}>${a.name}</option>`)}</select>
      <button class="add-app" onClick=${addApp} disabled=${!pick}>Add app</button></div>
    <h3>Domains</h3>
    <div class="chips domains">${domainList.map((d) => html`<span class="chip">${d}<button title=${'Remove ' + d} onClick=${() => setDomains(domainList.filter((x) => x !== d))}>×</button></span>`)}</div>
    <form class="row" onSubmit=${addDomain}><input class="domain-input" placeholder="example.com" value=${typed} onInput=${(e) => setTyped(e.target.value)} />
      <button class="add-domain" type="submit">Add domain</button></form>
    <button class="primary save-list" disabled=${!changed} onClick=${() => onSave(appList, domainList)}>Save ${title.toLowerCase()}</button>
  </section>`;
}

export function SettingsPage(props) {
  const { client, business, catalogue } = props;
  const [msg, setMsg] = useState(null);
  const [lists, setLists] = useState(null);
  const read = useCallback(async () => {
    const { data, error } = await client.from('businesses')
      .select('whitelist_apps,whitelist_domains,whitelist_apps_focus_only,whitelist_domains_focus_only').eq('id', business.id);
    if (error || !data.length) setMsg({ kind: 'error', text: `Could not read the allow-lists: ${error ? error.message : 'not found'}` });
    else setLists(data[0]);
  }, [business.id]);
  useEffect(() => { read(); }, [read]);

  const saveList = (appsKey, domainsKey, title) => async (apps, domains) => {
    const { data, error } = await client.from('businesses').update({ [appsKey]: apps, [domainsKey]: domains }).eq('id', business.id)
      .select('whitelist_apps,whitelist_domains,whitelist_apps_focus_only,whitelist_domains_focus_only');
    if (error || !data.length) return setMsg({ kind: 'error', text: `The ${title} list was not saved: ${error ? error.message : 'not allowed'}` });
    setLists(data[0]);
    setMsg({ kind: 'success', text: `Saved the ${title} list. Agents apply it at their next activation.` });
  };

  return html`<div>
    <h1>Settings</h1>
    <${Message} msg=${msg} />
    <${TimeZone} ...${props} say=${setMsg} />
    <${Locations} ...${props} say=${setMsg} />
    ${lists ? html`
      <${AllowList} id="list-both" title="Allowed in both modes" note="Allowed in focus mode and in secure mode." catalogue=${catalogue}
        apps=${lists.whitelist_apps} domains=${lists.whitelist_domains} say=${setMsg}
        onSave=${saveList('whitelist_apps', 'whitelist_domains', 'both modes')} />
      <${AllowList} id="list-focus" title="Allowed in focus mode only" note="Also allowed in focus mode; secure mode does not allow these." catalogue=${catalogue}
        apps=${lists.whitelist_apps_focus_only} domains=${lists.whitelist_domains_focus_only} say=${setMsg}
        onSave=${saveList('whitelist_apps_focus_only', 'whitelist_domains_focus_only', 'focus mode only')} />` : null}
  </div>`;
}
