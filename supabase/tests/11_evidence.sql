-- The agent's heartbeat, its events and the administrators' live status: times from the
-- database's clock, rows only for one's own sessions, read only by the business's administrators.
begin;
select no_plan();

set local role authenticated;

-- Heartbeats: the caller's own active session only; the database's clock, whatever the agent's.
select tests.sign_in('bob');
select is(public.agent_heartbeat(tests.id('bob-now'), '1.2.3', 'focus', true, false), tests.id('bob-now'),
          'an employee reports for their own active session');
select throws_ok(format($$select public.agent_heartbeat(tests.id(%L), '1.2.3', 'focus', true, true)$$, c.session),
                 c.code, null, 'refused: ' || c.what)
from (values
  ('carol-now', '42501', 'another employee''s session'),
  ('bob-old', '42501', 'one''s own closed session'),
  ('nobody', '42501', 'a session that does not exist')
) as c(session, code, what);
select throws_ok($$select public.agent_heartbeat(tests.id('bob-now'), '1.2.3', 'lenient', true, true)$$,
                 '22023', null, 'refused: a mode that does not exist');
select throws_ok($$insert into public.agent_heartbeats (attendance_session_id, last_seen_at)
                   values (tests.id('bob-now'), now() + interval '1 day')$$,
                 '42501', null, 'nobody writes a heartbeat row but the function');
select tests.sign_out();
select throws_ok($$select public.agent_heartbeat(tests.id('bob-now'), '1.2.3', 'focus', true, true)$$,
                 '28000', null, 'refused: not signed in');

-- The second heartbeat replaces the first, with the database's time.
select tests.sign_in('bob');
select public.agent_heartbeat(tests.id('bob-now'), '1.2.4', 'secure', true, true);
select tests.sign_in('ada');
select results_eq(
  $$select agent_version, mode, hosts_ok, policies_ok, last_seen_at = now() from public.agent_heartbeats$$,
  $$values ('1.2.4', 'secure', true, true, true)$$,
  'an administrator reads the last heartbeat, stamped with the database''s clock');
select tests.sign_in('dave');
select is_empty($$select 1 from public.agent_heartbeats$$, 'another business''s administrator sees none');
select tests.sign_in('bob');
select is_empty($$select 1 from public.agent_heartbeats$$, 'the employee does not read heartbeats');

-- Events: the seven kinds, a bounded detail, within the session's time; owner from the caller.
select tests.sign_in('bob');
select lives_ok(
  format($$insert into public.agent_events (id, attendance_session_id, kind, detail, occurred_at)
           values (gen_random_uuid(), %s, %L, 'x', %s)$$, c.session, c.kind, c.occurred),
  'accepted: ' || c.what)
from (values
  ($$tests.id('bob-now')$$, 'hosts_restored', $$now()$$, 'a restore now'),
  ($$tests.id('bob-now')$$, 'clock_changed', $$now() + interval '50 seconds'$$, 'a clock a little ahead'),
  ($$tests.id('bob-now')$$, 'agent_stopped', $$now() - interval '61 minutes' + interval '10 seconds'$$,
   'just before the clock-in'),
  ($$tests.id('bob-old')$$, 'resumed', $$now() - interval '16 hours' + interval '30 seconds'$$,
   'just after a closed session''s clock-out'),
  ($$null$$, 'agent_started', $$'2001-01-01T00:00:00Z'$$, 'while clocked out, any time')
) as c(session, kind, occurred, what);
select throws_ok(
  format($$insert into public.agent_events (id, attendance_session_id, kind, detail, occurred_at)
           values (gen_random_uuid(), %s, %L, %s, %s)$$, c.session, c.kind, c.detail, c.occurred),
  c.code, null, 'refused: ' || c.what)
from (values
  ($$tests.id('bob-now')$$, 'hosts_wiped', $$'x'$$, $$now()$$, '23514', 'a kind outside the seven'),
  ($$tests.id('bob-now')$$, 'suspended', $$repeat('x', 501)$$, $$now()$$, '23514', 'a detail over 500 characters'),
  ($$tests.id('bob-now')$$, 'suspended', $$'x'$$, $$now() + interval '2 minutes'$$, '23514', 'two minutes ahead'),
  ($$tests.id('bob-now')$$, 'suspended', $$'x'$$, $$now() - interval '2 hours'$$, '23514', 'before the clock-in'),
  ($$tests.id('bob-old')$$, 'suspended', $$'x'$$, $$now() - interval '2 hours'$$, '23514',
   'hours after a closed session''s clock-out'),
  ($$tests.id('carol-now')$$, 'suspended', $$'x'$$, $$now()$$, '42501', 'another employee''s session')
) as c(session, kind, detail, occurred, code, what);
select throws_ok(
  $$insert into public.agent_events (id, employee_id, kind, occurred_at)
    values (gen_random_uuid(), tests.id('alice'), 'suspended', now())$$,
  '42501', null, 'refused: an owner the caller names');
select tests.sign_in('erin');
select throws_ok(
  $$insert into public.agent_events (id, kind, occurred_at) values (gen_random_uuid(), 'suspended', now())$$,
  '42501', null, 'refused: a user who is no employee');

-- A resend is one row; nobody changes or removes one.
select tests.sign_in('bob');
insert into public.agent_events (id, attendance_session_id, kind, detail, occurred_at)
values (tests.id('bob-event'), tests.id('bob-now'), 'policies_restored', 'first', now());
select lives_ok(
  $$insert into public.agent_events (id, attendance_session_id, kind, detail, occurred_at)
    values (tests.id('bob-event'), tests.id('bob-now'), 'policies_restored', 'again', now())$$,
  'a resend of a stored event is no error');
select tests.sign_in('ada');
select results_eq($$select detail from public.agent_events where id = tests.id('bob-event')$$,
                  $$values ('first')$$, 'and the stored event stays as it was');
select results_eq(
  $$select employee_id, business_id, recorded_at = now() from public.agent_events where id = tests.id('bob-event')$$,
  $$values (tests.id('bob'), tests.id('acme'), true)$$,
  'owner, business and recorded time come from the database');
select throws_ok($$update public.agent_events set detail = 'y'$$, '42501', null, 'an administrator cannot edit events');
select throws_ok($$delete from public.agent_events$$, '42501', null, 'nor remove them');
select tests.sign_in('bob');
select is_empty($$select 1 from public.agent_events$$, 'the employee does not read events');
select tests.sign_in('dave');
select is_empty($$select 1 from public.agent_events$$, 'another business''s administrator sees none');

-- The per-minute bound, however many rows one request holds.
reset role;
update public.agent_events set recorded_at = now() - interval '2 minutes';
create temporary table counted as select count(*) as n from public.agent_events;
grant select on counted to authenticated;
set local role authenticated;
select tests.sign_in('bob');
select throws_ok(
  $$insert into public.agent_events (id, attendance_session_id, kind, occurred_at)
    select gen_random_uuid(), tests.id('bob-now'), 'hosts_restored', now() from generate_series(1, 1000)$$,
  '23514', 'too many agent events in the last minute (at most 60)', 'a thousand events in one request are refused');
select lives_ok(
  $$insert into public.agent_events (id, attendance_session_id, kind, occurred_at)
    select gen_random_uuid(), tests.id('bob-now'), 'hosts_restored', now() from generate_series(1, 60)$$,
  'sixty in a minute are accepted');
select throws_ok(
  $$insert into public.agent_events (id, attendance_session_id, kind, occurred_at)
    values (gen_random_uuid(), tests.id('bob-now'), 'hosts_restored', now())$$,
  '23514', 'too many agent events in the last minute (at most 60)', 'the sixty-first is refused');
reset role;
select is((select count(*) from public.agent_events), (select n from counted) + 60, 'and only the sixty are stored');

-- Live status: one row per employee of the administrator's business; silence computed when read.
set local role authenticated;
select tests.sign_in('ada');
select results_eq(
  $$select full_name, security_mode, silent from public.live_status order by full_name$$,
  $$values ('Alice', null::text, false), ('Bob', 'focus', false)$$,
  'an administrator sees every employee; a fresh heartbeat is not silent');
reset role;
update public.agent_heartbeats set last_seen_at = now() - interval '4 minutes';
set local role authenticated;
select tests.sign_in('ada');
select results_eq($$select silent from public.live_status where full_name = 'Bob'$$, $$values (true)$$,
                  'a heartbeat older than three minutes is silence');
select set_config('app.silent_after', '10 minutes', true);
select results_eq($$select silent from public.live_status where full_name = 'Bob'$$, $$values (false)$$,
                  'app.silent_after moves the limit');
select set_config('app.silent_after', 'soon', true);
select results_eq($$select silent from public.live_status where full_name = 'Bob'$$, $$values (true)$$,
                  'a setting that is no interval keeps three minutes');
select set_config('app.silent_after', '', true);
select tests.sign_in('dave');
-- carol clocked in two hours ago in secure mode and has never sent a heartbeat.
select results_eq($$select full_name, location_name, silent from public.live_status$$,
                  $$values ('Carol', 'Depot', true)$$, 'an enforced session without any heartbeat is silent');
select tests.sign_in('bob');
select is_empty($$select 1 from public.live_status$$, 'an employee sees no live status');

-- A session without enforcement is never silent.
reset role;
update public.attendance_sessions set security_mode = 'none' where id = tests.id('carol-now');
set local role authenticated;
select tests.sign_in('dave');
select results_eq($$select silent from public.live_status$$, $$values (false)$$,
                  'a session in mode none is not silent');

select * from finish();
rollback;
