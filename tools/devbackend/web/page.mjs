// The page's script, bundled with the browser library by realtime.test.mjs: subscribes as an
// employer's console would, with the library's defaults, and keeps what arrives.
import { createClient } from '@supabase/supabase-js';

window.changes = [];

window.subscribe = async (url, key, token, businessId) => {
  const client = createClient(url, key, { accessToken: async () => token });
  // The client hands the callback's token to its realtime part asynchronously; a channel joined
  // before that would join with the public key, and read as anon.
  await client.realtime.setAuth();
  return new Promise((resolve, reject) => {
    client
      .channel('allow-lists')
      .on('postgres_changes',
        { event: 'UPDATE', schema: 'public', table: 'businesses', filter: `id=eq.${businessId}` },
        (change) => window.changes.push(change))
      .subscribe((status, err) => {
        if (status === 'SUBSCRIBED') resolve(status);
        else if (status !== 'CLOSED') reject(new Error(`${status}: ${err?.message ?? ''}`));
      });
  });
};
