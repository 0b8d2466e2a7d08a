-- Focus sessions and breaks: written only for the caller's own attendance session; a focus
-- session is ended once; breaks record bypasses and stay as written.
begin;
select no_plan();

set local role authenticated;
select tests.sign_in('bob');

-- The agent's POST: its own employee id, its active session, the mode as it knows it.
select results_eq(
  $$insert into public.focus_sessions (employee_id, attendance_session_id, platform, security_mode, started_at)
    values (tests.id('bob'), tests.id('bob-now'), 'windows', 'focus', now())
    returning employee_id, attendance_session_id, security_mode, ended_at is null, ended_early$$,
  $$values (tests.id('bob'), tests.id('bob-now'), 'focus', true, false)$$,
  'an employee starts a focus session in their own active session');
select results_eq(
  $$insert into public.focus_sessions (employee_id, attendance_session_id, platform, security_mode, started_at)
    values (tests.id('bob'), tests.id('bob-now'), 'windows', 'none', now()) returning security_mode$$,
  $$values ('focus')$$,
  'the recorded mode is the attendance session''s, not the one sent');

select throws_ok(c.stmt, '42501', c.msg, 'focus session refused: ' || c.what)
from (values
  ($$insert into public.focus_sessions (employee_id, attendance_session_id, platform, security_mode, started_at)
     values (tests.id('bob'), tests.id('carol-now'), 'windows', 'secure', now())$$,
   'new row violates row-level security policy for table "focus_sessions"', 'in another employee''s session'),
  ($$insert into public.focus_sessions (employee_id, attendance_session_id, platform, security_mode, started_at)
     values (tests.id('carol'), tests.id('carol-now'), 'windows', 'secure', now())$$,
   'new row violates row-level security policy for table "focus_sessions"', 'as another employee'),
  ($$insert into public.focus_sessions (employee_id, attendance_session_id, platform, security_mode, started_at)
     values (tests.id('alice'), tests.id('bob-now'), 'windows', 'focus', now())$$,
   'new row violates row-level security policy for table "focus_sessions"', 'for a colleague in one''s own session'),
  ($$insert into public.focus_sessions (employee_id, attendance_session_id, platform, security_mode, started_at)
     values (tests.id('bob'), tests.id('bob-old'), 'windows', 'secure', now())$$,
   'new row violates row-level security policy for table "focus_sessions"', 'in one''s own completed session'),
  ($$insert into public.focus_sessions (employee_id, attendance_session_id, platform, security_mode, started_at, ended_at)
     values (tests.id('bob'), tests.id('bob-now'), 'windows', 'focus', now(), now())$$,
   'permission denied for table focus_sessions', 'already ended'),
  ($$update public.focus_sessions set started_at = now() where id = tests.id('bob-focus')$$,
   'permission denied for table focus_sessions', 'moving the start'),
  ($$update public.focus_sessions set attendance_session_id = tests.id('bob-old') where id = tests.id('bob-focus')$$,
   'permission denied for table focus_sessions', 'moving it to another session'),
  ($$update public.focus_sessions set ended_early = false where id = tests.id('bob-focus')$$,
   'new row violates row-level security policy for table "focus_sessions"', 'changing it without ending it'),
  ($$delete from public.focus_sessions where id = tests.id('bob-focus')$$,
   'permission denied for table focus_sessions', 'deleting it')
) as c(stmt, msg, what);

-- The agent's PATCH at clock-out.
select results_eq(
  $$update public.focus_sessions set ended_at = now(), ended_early = true
    where id = tests.id('bob-focus') returning id, ended_early$$,
  $$values (tests.id('bob-focus'), true)$$,
  'an employee ends their own running focus session');
select is_empty(
  $$update public.focus_sessions set ended_at = null where id = tests.id('bob-focus') returning id$$,
  'an ended focus session cannot be reopened');
select is_empty(
  $$update public.focus_sessions set ended_at = now(), ended_early = true where id = tests.id('carol-focus') returning id$$,
  'another employee''s focus session cannot be ended');
reset role;
select is((select ended_at from public.focus_sessions where id = tests.id('carol-focus')), null,
          'it is still running');

-- Breaks, as the agent's POST sends them: no employee id, which comes from the session.
set local role authenticated;
select tests.sign_in('bob');
select results_eq(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-now'), 'process_killed:Chrome.exe', 'windows', now())
    returning attendance_session_id, employee_id, reason, ended_at is null$$,
  $$values (tests.id('bob-now'), tests.id('bob'), 'process_killed:Chrome.exe', true)$$,
  'an employee records a break in their own session, with the reason unchanged');
-- The process monitor may still report a closed program after a release (bob-old ended 16 hours
-- ago; a report just after the release: 08_break_rules).
select lives_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-old'), 'process_killed:firefox.exe', 'windows', now() - interval '20 hours')$$,
  'a break may be recorded in one''s own closed session');

select throws_ok(c.stmt, '42501', c.msg, 'refused: ' || c.what)
from (values
  ($$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
     values (tests.id('carol-now'), 'voluntary_break', 'windows', now())$$,
   'new row violates row-level security policy for table "focus_breaks"', 'a break in another employee''s session'),
  ($$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
     values (tests.id('nowhere'), 'voluntary_break', 'windows', now())$$,
   'new row violates row-level security policy for table "focus_breaks"', 'a break in a session that does not exist'),
  ($$insert into public.focus_breaks (attendance_session_id, employee_id, reason, platform, started_at)
     values (tests.id('bob-now'), tests.id('alice'), 'voluntary_break', 'windows', now())$$,
   'permission denied for table focus_breaks', 'a break naming its employee'),
  ($$update public.focus_breaks set reason = 'voluntary_break' where id = tests.id('bob-break')$$,
   'permission denied for table focus_breaks', 'rewording a break'),
  ($$update public.focus_breaks set ended_at = started_at where id = tests.id('bob-break')$$,
   'permission denied for table focus_breaks', 'ending a break'),
  ($$delete from public.focus_breaks where id = tests.id('bob-break')$$,
   'permission denied for table focus_breaks', 'deleting a break')
) as c(stmt, msg, what);

select tests.sign_in('ada');
select throws_ok(
  $$delete from public.focus_breaks where id = tests.id('bob-break')$$,
  '42501', 'permission denied for table focus_breaks', 'an administrator cannot delete a break either');

reset role;
set local role anon;
select tests.sign_out();
select throws_ok(
  $$insert into public.focus_breaks (attendance_session_id, reason, platform, started_at)
    values (tests.id('bob-now'), 'voluntary_break', 'windows', now())$$,
  '42501', null, 'anon cannot record a break');

select * from finish();
rollback;
