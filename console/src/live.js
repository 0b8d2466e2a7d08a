// How the Now page learns of changes: a realtime channel on which each attendance change and each
// new agent event of the business reads live_status again (a burst of changes makes one read),
// and a read every 30 s besides, because a session that goes silent changes no row.
export const REREAD_MS = 30000;
// Changes that arrive within this time of the first one are read together.
export const SETTLE_MS = 300;
// After the server ended the channel (it refused a token, say), a new one is joined this late.
export const REJOIN_MS = 5000;

// The channel's subscriptions: attendance sessions as the access rules choose them (the table has
// no business column), the business's agent events by its column.
export function liveChanges(businessId) {
  return [
    { event: 'INSERT', schema: 'public', table: 'attendance_sessions' },
    { event: 'UPDATE', schema: 'public', table: 'attendance_sessions' },
    { event: 'INSERT', schema: 'public', table: 'agent_events', filter: `business_id=eq.${businessId}` },
  ];
}

// Calls refresh on changes and every everyMs, and onLive(true or false) as the channel is joined
// or not. Returns the function that stops all of it.
export function watchLive(client, businessId, refresh, onLive = () => {}, options = {}) {
  const { everyMs = REREAD_MS, settleMs = SETTLE_MS, rejoinMs = REJOIN_MS } = options;
  let stopped = false;
  let pending = null;
  let retry = null;
  let channel = null;

  const soon = () => {
    if (stopped || pending) return;
    pending = setTimeout(() => {
      pending = null;
      if (!stopped) refresh();
    }, settleMs);
  };
  const timer = setInterval(refresh, everyMs);

  // The library gives its channels a renewed token only at their next heartbeat, and the server
  // ends a channel whose token ran out: pass each renewed token on at once.
  const { data: auth } = client.auth.onAuthStateChange((event, session) => {
    if (event === 'TOKEN_REFRESHED' && session?.access_token) {
      client.realtime.setAuth(session.access_token).catch(() => {});
    }
  });

  const join = async () => {
    retry = null;
    // A channel joins with the token its realtime client holds, which reaches it only
    // asynchronously: without this it could join as anon, who reads no row.
    try {
      await client.realtime.setAuth();
    } catch {
      // An expired token: the library renews it, and the rejoin takes the new one.
    }
    if (stopped) return;
    let mine = client.channel(`console-live-${businessId}`);
    for (const change of liveChanges(businessId)) mine = mine.on('postgres_changes', change, soon);
    channel = mine;
    mine.subscribe((status) => {
      if (stopped || channel !== mine) return;
      if (status === 'SUBSCRIBED') {
        onLive(true);
        soon(); // what changed while the channel was not joined
        return;
      }
      // Refused, timed out, closed by the server or lost with the connection: the library
      // rejoins some of these and not others, so the channel is replaced by a new one.
      onLive(false);
      channel = null;
      client.removeChannel(mine);
      retry = setTimeout(join, rejoinMs);
    });
  };
  join();

  return () => {
    stopped = true;
    clearInterval(timer);
    clearTimeout(pending);
    clearTimeout(retry);
    auth.subscription.unsubscribe();
    if (channel) client.removeChannel(channel);
    channel = null;
  };
}
