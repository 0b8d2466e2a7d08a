-- Breaks that an employee records: only within their session's time (a start that lies ahead of
-- the database's clock is taken as now), and only so many per session per minute, however many
-- rows one request holds.
begin;
select no_plan();

-- The fixture's breaks were written moments ago; out of the way of the per-minute count.
update public.focus_breaks set created_at = now() - interval '2 minutes';
-- Two more closed sessions of bob's: clocked out two hours ago, and 70 minutes ago.
insert into public.attendance_sessions (id, employee_id, location_id, clock_in_at, clock_out_at,
                                        status, security_mode, platform, method)
values (tests.id('bob-2h'), tests.id('bob'), tests.id('acme-office'), now() - interval '6 hours',
        now() - interval '2 hours', 'completed', 'secure', 'windows', 'remote'),
       (tests.id('bob-70min'), tests.id('bob'), tests.id('acme-office'), now() - interval '110 minutes',
        now() - interval '70 minutes', 'released', 'secure', 'windows', 'remote');

set local role authenticated;
select tests.sign_in('bob');

-- bob-now began an hour ago; bob-old a day ago and ended 16 hours ago; bob-2h ended two hours
-- ago, bob-70min 70 minutes ago. Start times as SQL, beside the session's clock_in_at and
-- clock_out_at; the reason names the case.
create temporary view clock_times as select id, clock_in_at, clock_out_at from public.attendance_sessions;
select lives_ok(
  format($$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
           select id, %L, 'windows', %s from clock_times where id = tests.id(%L)$$,
         c.what, c.started, c.session),
  'accepted: ' || c.what)
from (values
  ('bob-now', $$now()$$, 'now'),
  ('bob-now', $$clock_in_at - interval '50 seconds'$$, 'just before the clock-in, a clock a little behind'),
  ('bob-now', $$clock_in_at + interval '30 minutes'$$, 'within the session'),
  ('bob-old', $$clock_in_at + interval '2 hours'$$, 'within one''s own closed session'),
  ('bob-2h', $$clock_out_at - interval '1 minute'$$, 'just before the clock-out of a session closed two hours ago'),
  ('bob-70min', $$clock_out_at + interval '50 seconds'$$, 'within a minute after the clock-out'),
  ('bob-now', $$now() + interval '50 seconds'$$, 'ahead: a clock a little ahead'),
  ('bob-now', $$now() + interval '5 minutes'$$, 'ahead: a clock five minutes ahead'),
  ('bob-now', $$'2099-01-01T00:00:00Z'$$, 'ahead: in 2099')
) as c(session, started, what);

select is(b.started_at, now(), 'stored as now: ' || b.reason)
from public.focus_breaks b where b.reason like 'ahead:%' order by b.reason;
select is((select count(*) from public.focus_breaks where reason like 'ahead:%'), 3::bigint,
  'each start ahead was stored');

select throws_ok(
  format($$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
           select id, 'voluntary_break', 'windows', %s from clock_times where id = tests.id(%L)$$,
         c.started, c.session),
  '23514', 'a break starts within its attendance session, between its clock-in and its clock-out',
  'refused: ' || c.what)
from (values
  ('bob-now', $$'1970-01-01T00:00:00Z'$$, 'in 1970'),
  ('bob-now', $$clock_in_at - interval '2 minutes'$$, 'two minutes before the clock-in'),
  ('bob-old', $$clock_in_at - interval '2 minutes'$$, 'before the clock-in of a closed session'),
  ('bob-old', $$now()$$, 'now, sixteen hours after the clock-out'),
  ('bob-2h', $$now()$$, 'now, two hours after the clock-out'),
  ('bob-2h', $$now() + interval '5 minutes'$$, 'ahead of the clock, two hours after the clock-out'),
  ('bob-70min', $$clock_out_at + interval '2 minutes'$$, 'two minutes after the clock-out')
) as c(session, started, what);

-- A request without a start takes the column's default, now.
select lives_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform)
    values (tests.id('bob-now'), 'voluntary_break', 'windows')$$,
  'accepted: without a start, in the active session');
select throws_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform)
    values (tests.id('bob-2h'), 'voluntary_break', 'windows')$$,
  '23514', 'a break starts within its attendance session, between its clock-in and its clock-out',
  'refused: without a start, two hours after the clock-out');
select throws_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-now'), 'voluntary_break', 'windows', null)$$,
  '23502', null, 'refused: a start given as null');

-- The per-minute bound. The accepted rows above count: start afresh.
reset role;
update public.focus_breaks set created_at = now() - interval '2 minutes';
create temporary table counted as select count(*) as n from public.focus_breaks;
grant select on counted to authenticated;
set local role authenticated;
select tests.sign_in('bob');

select throws_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    select tests.id('bob-now'), 'process_killed:p' || i || '.exe', 'windows', now()
    from generate_series(1, 10000) as i$$,
  '23514', 'too many breaks in this attendance session in the last minute (at most 60)',
  'ten thousand breaks in one request are refused');
reset role;
select is((select count(*) from public.focus_breaks), (select n from counted), 'and none of them is written');
set local role authenticated;
select tests.sign_in('bob');

select lives_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    select tests.id('bob-now'), 'process_killed:p' || i || '.exe', 'windows', now()
    from generate_series(1, 60) as i$$,
  'sixty breaks in a session within a minute are accepted');
select throws_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-now'), 'voluntary_break', 'windows', now())$$,
  '23514', 'too many breaks in this attendance session in the last minute (at most 60)',
  'one more in the same minute is refused');
select lives_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-old'), 'voluntary_break', 'windows', now() - interval '20 hours')$$,
  'another session has a count of its own');
select throws_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at, created_at)
    values (tests.id('bob-now'), 'voluntary_break', 'windows', now(), now() - interval '1 hour')$$,
  '42501', 'permission denied for table focus_breaks', 'the time of writing is not the caller''s to set');

reset role;
update public.focus_breaks set created_at = now() - interval '61 seconds'
where attendance_session_id = tests.id('bob-now');
set local role authenticated;
select tests.sign_in('bob');
select lives_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-now'), 'voluntary_break', 'windows', now())$$,
  'breaks written more than a minute ago no longer count');

-- The monitor reports a closed program just after an administrator's release, from a clock that
-- runs ahead: the start is taken as now, within the minute after the clock-out.
select tests.sign_in('ada');
select lives_ok($$select public.release_attendance_session(tests.id('bob-now'))$$, 'ada releases bob-now');
select tests.sign_in('bob');
select lives_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-now'), 'process_killed:after-release.exe', 'windows', now() + interval '3 minutes')$$,
  'accepted: just after the release, a clock three minutes ahead');
select is((select started_at from public.focus_breaks where reason = 'process_killed:after-release.exe'),
  (select clock_out_at from clock_times where id = tests.id('bob-now')), 'and dated at the clock-out');

-- Another employee's session is still the insert policy's to refuse.
select throws_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('carol-now'), 'voluntary_break', 'windows', '1970-01-01T00:00:00Z')$$,
  '42501', 'new row violates row-level security policy for table "focus_breaks"',
  'a break in another employee''s session is refused as before');

reset role;
select lives_ok(
  $$insert into public.focus_breaks (attendance_session_id, employee_id, reason, platform, started_at)
    values (tests.id('bob-now'), tests.id('bob'), 'voluntary_break', 'import', '2020-01-01T00:00:00Z')$$,
  'the service side may still write what it must');

select * from finish();
rollback;
