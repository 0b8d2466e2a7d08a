// The employer's console: signs a business administrator in through the backend's auth service
// and shows their business's people, days and events, and its settings, through the REST
// interface. Every text is put into the page as text (preact escapes it), never as markup.
import { createClient } from '@supabase/supabase-js';
import { html, Message, render, useCallback, useEffect, useState } from './ui.js';
import { NowPage, DaysPage, EventsPage } from './pages.js';
import { SettingsPage } from './settings.js';

async function loadConfig() {
  const resp = await fetch('config.json', { cache: 'no-store' });
  if (!resp.ok) throw new Error(`config.json could not be read (HTTP ${resp.status})`);
  const config = await resp.json();
  if (typeof config.backendUrl !== 'string' || !config.backendUrl || typeof config.publicKey !== 'string' || !config.publicKey) {
    throw new Error('config.json must hold "backendUrl" and "publicKey"');
  }
  return config;
}

async function loadCatalogue(config) {
  try {
    const resp = await fetch(config.catalogueUrl || 'known-apps.json', { cache: 'no-store' });
    const body = await resp.json();
    return Array.isArray(body.apps) ? body.apps.filter((a) => a && typeof a.id === 'string') : [];
  } catch {
    return [];
  }
}

const NOT_ADMIN = 'This account is not an administrator of a business. The console is for business administrators; employees use the agent on their computer.';

// The businesses the signed-in user administers, by name.
async function adminBusinesses(client, userId) {
  const admins = await client.from('business_admins').select('business_id').eq('user_id', userId);
  if (admins.error) throw new Error(admins.error.message);
  const ids = new Set(admins.data.map((r) => r.business_id));
  if (ids.size === 0) return [];
  const businesses = await client.from('businesses').select('id,name,time_zone').order('name');
  if (businesses.error) throw new Error(businesses.error.message);
  return businesses.data.filter((b) => ids.has(b.id));
}

function SignIn({ client, msg, onMsg }) {
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    const form = new FormData(ev.target);
    setBusy(true);
    onMsg(null);
    const { error } = await client.auth.signInWithPassword({ email: String(form.get('email')), password: String(form.get('password')) });
    setBusy(false);
    if (error) onMsg({ kind: 'error', text: error.status === 400 ? 'Wrong e-mail address or password.' : `Sign-in failed: ${error.message}` });
  };
  return html`<main><section class="card signin">
    <h1>Tavrin console</h1>
    <p class="muted">Sign in as an administrator of your business.</p>
    <${Message} msg=${msg} />
    <form onSubmit=${submit}>
      <label>E-mail<input id="email" name="email" type="email" autocomplete="username" required /></label>
      <label>Password<input id="password" name="password" type="password" autocomplete="current-password" required /></label>
      <button id="signin" class="primary" type="submit" disabled=${busy}>Sign in</button>
    </form>
  </section></main>`;
}

function PickBusiness({ businesses, onPick, onSignOut }) {
  return html`<main><section class="card signin">
    <h1>Pick a business</h1>
    <p class="muted">You administer more than one business.</p>
    ${businesses.map((b) => html`<p><button class="pick" onClick=${() => onPick(b)}>${b.name}</button></p>`)}
    <button onClick=${onSignOut}>Sign out</button>
  </section></main>`;
}

const PAGES = [['now', 'Now'], ['days', 'Days'], ['events', 'Events'], ['settings', 'Settings']];

function App({ client, catalogue }) {
  const [session, setSession] = useState(undefined);
  const [businesses, setBusinesses] = useState(null);
  const [business, setBusiness] = useState(null);
  const [page, setPage] = useState('now');
  const [msg, setMsg] = useState(null);

  useEffect(() => {
    client.auth.getSession().then(({ data }) => setSession(data.session));
    const { data } = client.auth.onAuthStateChange((_event, s) => setSession(s));
    return () => data.subscription.unsubscribe();
  }, []);

  const userId = session?.user?.id;
  useEffect(() => {
    setBusinesses(null);
    setBusiness(null);
    if (!userId) return;
    let gone = false;
    adminBusinesses(client, userId).then(async (list) => {
      if (gone) return;
      if (list.length === 0) {
        await client.auth.signOut();
        setMsg({ kind: 'error', text: NOT_ADMIN });
        return;
      }
      setBusinesses(list);
      const kept = sessionStorage.getItem('tavrin-console-business');
      const pick = list.length === 1 ? list[0] : list.find((b) => b.id === kept);
      if (pick) setBusiness(pick);
    }, (e) => !gone && setMsg({ kind: 'error', text: `Could not read your businesses: ${e.message}` }));
    return () => { gone = true; };
  }, [userId]);

  const signOut = useCallback(async () => {
    sessionStorage.removeItem('tavrin-console-business');
    await client.auth.signOut();
    setMsg({ kind: 'success', text: 'Signed out.' });
  }, []);
  const pick = (b) => {
    sessionStorage.setItem('tavrin-console-business', b.id);
    setBusiness(b);
    setMsg(null);
  };

  if (session === undefined) return html`<p class="loading">Loading…</p>`;
  if (!session) return html`<${SignIn} client=${client} msg=${msg} onMsg=${setMsg} />`;
  if (!businesses) return html`<main><${Message} msg=${msg} /><p class="loading">Loading…</p></main>`;
  if (!business) return html`<${PickBusiness} businesses=${businesses} onPick=${pick} onSignOut=${signOut} />`;

  const props = { client, business, catalogue, onBusinessChange: (b) => setBusiness({ ...business, ...b }) };
  return html`
    <header>
      <span class="brand">${business.name}</span>
      <nav>${PAGES.map(([id, label]) => html`<button id=${'nav-' + id} class=${page === id ? 'active' : ''} onClick=${() => setPage(id)}>${label}</button>`)}</nav>
      <span class="who">
        <span id="user">${session.user.email}</span>
        ${businesses.length > 1 ? html`<button id="switch-business" onClick=${() => { sessionStorage.removeItem('tavrin-console-business'); setBusiness(null); }}>Switch business</button>` : null}
        <button id="signout" onClick=${signOut}>Sign out</button>
      </span>
    </header>
    <main>
      ${page === 'now' ? html`<${NowPage} ...${props} />` : null}
      ${page === 'days' ? html`<${DaysPage} ...${props} />` : null}
      ${page === 'events' ? html`<${EventsPage} ...${props} />` : null}
      ${page === 'settings' ? html`<${SettingsPage} ...${props} />` : null}
    </main>`;
}

async function start() {
  const root = document.getElementById('app');
  try {
    const config = await loadConfig();
    const client = createClient(config.backendUrl, config.publicKey, {
      auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
    });
    const catalogue = await loadCatalogue(config);
    render(html`<${App} client=${client} catalogue=${catalogue} />`, root);
  } catch (e) {
    render(html`<main><p id="msg" class="error">The console cannot start: ${e.message}</p></main>`, root);
  }
}

start();
