-- Breaks that an employee records: only within their session's time, and only so many per
-- session per minute, however many rows one request holds.
begin;
select no_plan();

-- The fixture's breaks were written moments ago; out of the way of the per-minute count.
update public.focus_breaks set created_at = now() - interval '2 minutes';

set local role authenticated;
select tests.sign_in('bob');

-- bob-now began an hour ago, bob-old a day ago and ended 16 hours ago.
-- Start times as SQL, beside the session's clock_in_at.
create temporary view clock_ins as select id, clock_in_at from public.attendance_sessions;
select lives_ok(
  format($$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
           select id, 'voluntary_break', 'windows', %s from clock_ins where id = tests.id(%L)$$,
         c.started, c.session),
  'accepted: ' || c.what)
from (values
  ('bob-now', $$now()$$, 'now'),
  ('bob-now', $$now() + interval '50 seconds'$$, 'a clock a little ahead'),
  ('bob-now', $$clock_in_at - interval '50 seconds'$$, 'just before the clock-in, a clock a little behind'),
  ('bob-now', $$clock_in_at + interval '30 minutes'$$, 'within the session'),
  ('bob-old', $$now()$$, 'now, in one''s own closed session'),
  ('bob-old', $$clock_in_at + interval '2 hours'$$, 'within one''s own closed session')
) as c(session, started, what);

select throws_ok(
  format($$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
           select id, 'voluntary_break', 'windows', %s from clock_ins where id = tests.id(%L)$$,
         c.started, c.session),
  '23514', 'a break starts within its attendance session, between its clock-in and now', 'refused: ' || c.what)
from (values
  ('bob-now', $$'1970-01-01T00:00:00Z'$$, 'in 1970'),
  ('bob-now', $$'2099-01-01T00:00:00Z'$$, 'in 2099'),
  ('bob-now', $$now() + interval '2 minutes'$$, 'two minutes ahead'),
  ('bob-now', $$clock_in_at - interval '2 minutes'$$, 'two minutes before the clock-in'),
  ('bob-old', $$clock_in_at - interval '2 minutes'$$, 'before the clock-in of a closed session')
) as c(session, started, what);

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
    values (tests.id('bob-old'), 'voluntary_break', 'windows', now())$$,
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
