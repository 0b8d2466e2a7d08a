// How the Now page learns of changes. Today it reads again every 30 s; silence changes no row,
// so that read stays even once changes come through the backend's realtime channel: a later
// version adds, inside this function, a supabase-js channel
// (client.channel(...).on('postgres_changes', ...).subscribe()) that calls refresh on each
// attendance change or new agent event, and removes it in the returned stop function.
export const REREAD_MS = 30000;

export function watchLive(client, businessId, refresh, everyMs = REREAD_MS) {
  const timer = setInterval(refresh, everyMs);
  return () => clearInterval(timer);
}
