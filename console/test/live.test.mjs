// watchLive against a stand-in for supabase-js: which changes it asks for, how changes become
// reads, what the live mark follows, the renewed token, a replaced channel and the stop.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { liveChanges, watchLive } from '../src/live.js';

const BUSINESS = 'd0000000-0000-4000-8000-0000000000b1';

// Records what the page asks of the library and lets the test play the server's part.
function fakeClient() {
  const client = {
    channels: [],
    removed: [],
    tokensSet: [],
    authListeners: new Set(),
    auth: {
      onAuthStateChange(fn) {
        client.authListeners.add(fn);
        return { data: { subscription: { unsubscribe: () => client.authListeners.delete(fn) } } };
      },
    },
    realtime: {
      async setAuth(token = null) {
        client.tokensSet.push(token);
      },
    },
    channel(topic) {
      const ch = {
        topic,
        listened: [],
        callbacks: [],
        status: null,
        on(type, change, fn) {
          assert.equal(type, 'postgres_changes');
          ch.listened.push(change);
          ch.callbacks.push(fn);
          return ch;
        },
        subscribe(fn) {
          ch.status = fn;
          return ch;
        },
        change(i = 0) {
          ch.callbacks[i]({ eventType: ch.listened[i].event });
        },
      };
      client.channels.push(ch);
      return ch;
    },
    removeChannel(ch) {
      client.removed.push(ch);
      return Promise.resolve('ok');
    },
    authEvent(event, session) {
      for (const fn of client.authListeners) fn(event, session);
    },
  };
  return client;
}

// The library's promises settle, with the timers held still.
const settle = () => new Promise((resolve) => setImmediate(resolve));
const OPTIONS = { everyMs: 30000, settleMs: 300, rejoinMs: 5000 };

async function watching(t, options = OPTIONS) {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const client = fakeClient();
  const reads = [];
  const marks = [];
  const stop = watchLive(client, BUSINESS, () => reads.push(reads.length), (on) => marks.push(on), options);
  t.after(stop);
  await settle();
  const tick = (ms) => t.mock.timers.tick(ms);
  return { client, reads, marks, stop, tick };
}

test('asks for attendance changes by the access rules and the business\'s new agent events', async (t) => {
  const { client } = await watching(t);
  assert.deepEqual(client.tokensSet, [null], 'the session\'s token is handed over before the join');
  assert.equal(client.channels.length, 1);
  assert.deepEqual(client.channels[0].listened, liveChanges(BUSINESS));
  assert.deepEqual(liveChanges(BUSINESS), [
    { event: 'INSERT', schema: 'public', table: 'attendance_sessions' },
    { event: 'UPDATE', schema: 'public', table: 'attendance_sessions' },
    { event: 'INSERT', schema: 'public', table: 'agent_events', filter: `business_id=eq.${BUSINESS}` },
  ]);
});

test('a burst of changes is one read, and a later change another', async (t) => {
  const { client, reads, marks, tick } = await watching(t);
  const ch = client.channels[0];
  ch.status('SUBSCRIBED');
  assert.deepEqual(marks, [true]);
  tick(300);
  assert.equal(reads.length, 1, 'joining reads what changed before the join');
  ch.change(0);
  tick(200);
  for (const i of [1, 1, 2, 0]) ch.change(i);
  assert.equal(reads.length, 1, 'not before the changes settled');
  tick(100);
  assert.equal(reads.length, 2, 'read once, from the first change on');
  tick(1000);
  assert.equal(reads.length, 2);
  ch.change(2);
  tick(300);
  assert.equal(reads.length, 3);
});

test('a channel that is not joined shows so and is replaced by a new one', async (t) => {
  for (const status of ['CHANNEL_ERROR', 'TIMED_OUT', 'CLOSED']) {
    await t.test(status, async (t) => {
      const { client, marks, tick } = await watching(t);
      const first = client.channels[0];
      first.status('SUBSCRIBED');
      first.status(status);
      assert.deepEqual(marks, [true, false]);
      assert.deepEqual(client.removed, [first]);
      // The close that the removal itself causes changes nothing more.
      first.status('CLOSED');
      assert.deepEqual(marks, [true, false]);
      tick(4900);
      await settle();
      assert.equal(client.channels.length, 1, 'not at once');
      tick(100);
      await settle();
      assert.equal(client.channels.length, 2, 'a new channel after a while');
      assert.deepEqual(client.tokensSet, [null, null], 'joined with the current token');
      client.channels[1].status('SUBSCRIBED');
      assert.deepEqual(marks, [true, false, true]);
    });
  }
});

test('a renewed session token goes to the channel at once, other sign-in events do not', async (t) => {
  const { client } = await watching(t);
  client.authEvent('INITIAL_SESSION', { access_token: 'first' });
  client.authEvent('SIGNED_IN', { access_token: 'first' });
  client.authEvent('TOKEN_REFRESHED', { access_token: 'renewed' });
  client.authEvent('TOKEN_REFRESHED', null);
  assert.deepEqual(client.tokensSet, [null, 'renewed']);
});

test('stopping ends the channel, the reads and the token renewal', async (t) => {
  const { client, reads, stop, tick } = await watching(t);
  const ch = client.channels[0];
  ch.status('SUBSCRIBED');
  ch.change(0);
  stop();
  assert.deepEqual(client.removed, [ch]);
  assert.equal(client.authListeners.size, 0);
  ch.status('CLOSED');
  tick(60000);
  await settle();
  assert.deepEqual(reads, [], 'no read after the stop, not even one that was waiting');
  assert.equal(client.channels.length, 1, 'and no new channel');
});

test('a stop before the token was handed over joins nothing', async () => {
  const client = fakeClient();
  const stop = watchLive(client, BUSINESS, () => {}, () => {}, OPTIONS);
  stop();
  await settle();
  assert.equal(client.channels.length, 0);
});

test('reads every 30 s without any change, joined or not', async (t) => {
  const { client, reads, tick } = await watching(t, { settleMs: 300, rejoinMs: 5000 });
  tick(29999);
  assert.equal(reads.length, 0);
  tick(1);
  assert.equal(reads.length, 1);
  client.channels[0].status('CHANNEL_ERROR');
  tick(60000);
  assert.equal(reads.length, 3);
});
