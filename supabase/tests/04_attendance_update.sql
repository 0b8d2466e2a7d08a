-- Changing an attendance session: the agent's label, what an employee may not touch, and an
-- administrator's release.
begin;
select no_plan();

set local role authenticated;
select tests.sign_in('bob');

-- The agent's label right after clock-in: its own platform, the mode the session already has.
select results_eq(
  $$update public.attendance_sessions set security_mode = 'focus', platform = 'windows'
    where id = tests.id('bob-now') returning id, platform, security_mode$$,
  $$values (tests.id('bob-now'), 'windows', 'focus')$$,
  'the agent labels its own session with the platform and the unchanged mode');

-- What a hand-made request may not do.
select throws_ok(c.stmt, '42501', c.msg, 'refused: ' || c.what)
from (values
  ($$update public.attendance_sessions set security_mode = 'none', platform = 'windows' where id = tests.id('bob-now')$$,
   'security_mode of an attendance session is set at clock-in and cannot be changed', 'lowering the mode'),
  ($$update public.attendance_sessions set security_mode = 'secure' where id = tests.id('bob-now')$$,
   'security_mode of an attendance session is set at clock-in and cannot be changed', 'changing the mode at all'),
  ($$update public.attendance_sessions set status = 'completed', clock_out_at = now() where id = tests.id('bob-now')$$,
   'permission denied for table attendance_sessions', 'closing the session without clock_out'),
  ($$update public.attendance_sessions set status = 'active', clock_out_at = null where id = tests.id('bob-old')$$,
   'permission denied for table attendance_sessions', 'reopening a closed session'),
  ($$update public.attendance_sessions set employee_id = tests.id('alice') where id = tests.id('bob-now')$$,
   'permission denied for table attendance_sessions', 'handing the session to someone else'),
  ($$update public.attendance_sessions set clock_in_at = clock_in_at - interval '3 hours' where id = tests.id('bob-now')$$,
   'permission denied for table attendance_sessions', 'moving the clock-in time'),
  ($$update public.attendance_sessions set location_id = tests.id('acme-lobby') where id = tests.id('bob-now')$$,
   'permission denied for table attendance_sessions', 'moving the session to another location'),
  ($$update public.attendance_sessions set is_remote = true where id = tests.id('bob-now')$$,
   'permission denied for table attendance_sessions', 'marking the session remote'),
  ($$insert into public.attendance_sessions (employee_id, security_mode) values (tests.id('bob'), 'none')$$,
   'permission denied for table attendance_sessions', 'opening a session without clock_in'),
  ($$delete from public.attendance_sessions where id = tests.id('bob-old')$$,
   'permission denied for table attendance_sessions', 'deleting a session')
) as c(stmt, msg, what);

select is_empty(
  $$update public.attendance_sessions set platform = 'windows' where id = tests.id('carol-now') returning id$$,
  'labelling another employee''s session changes no row');
select tests.sign_in('ada');
select is_empty(
  $$update public.attendance_sessions set platform = 'windows' where id = tests.id('bob-now') returning id$$,
  'an administrator does not label an employee''s session either');

reset role;
select results_eq(
  $$select id, security_mode, platform, status from public.attendance_sessions
    where id in (tests.id('bob-now'), tests.id('carol-now')) order by security_mode$$,
  $$values (tests.id('bob-now'), 'focus', 'windows', 'active'),
           (tests.id('carol-now'), 'secure', 'windows', 'active')$$,
  'the sessions are as they were');

-- The project's own tools may correct a mode.
set local role service_role;
select results_eq(
  $$update public.attendance_sessions set security_mode = 'focus' where id = tests.id('carol-now') returning security_mode$$,
  $$values ('focus')$$,
  'the service role may change a session''s mode');
reset role;

-- Release by an administrator of the employee's business.
set local role authenticated;
select throws_ok(c.stmt, c.code, c.msg, c.what)
from (values
  ('ada', format('select public.release_attendance_session(p_session_id := %L)', tests.id('carol-now')),
   '42501', format('attendance session %s not found in a business you administer', tests.id('carol-now')),
   'an administrator cannot release a session of another business'),
  ('alice', format('select public.release_attendance_session(p_session_id := %L)', tests.id('bob-now')),
   '42501', format('attendance session %s not found in a business you administer', tests.id('bob-now')),
   'an employee cannot release a colleague''s session'),
  ('bob', format('select public.release_attendance_session(p_session_id := %L)', tests.id('bob-now')),
   '42501', format('attendance session %s not found in a business you administer', tests.id('bob-now')),
   'an employee cannot release their own session'),
  ('ada', format('select public.release_attendance_session(p_session_id := %L)', tests.id('bob-old')),
   '22023', format('attendance session %s is not active', tests.id('bob-old')),
   'a completed session cannot be released'),
  ('ada', $$update public.attendance_sessions set status = 'released', clock_out_at = now() where id = tests.id('bob-now')$$,
   '42501', 'permission denied for table attendance_sessions',
   'an administrator releases through the function, not by writing the row')
) as c(who, stmt, code, msg, what)
cross join lateral tests.sign_in(c.who);

select tests.sign_in('ada');
select is(public.release_attendance_session(p_session_id := tests.id('bob-now')), tests.id('bob-now'),
          'an administrator releases an employee''s active session');
select results_eq(
  $$select status, clock_out_at = now() from public.attendance_sessions where id = tests.id('bob-now')$$,
  $$values ('released', true)$$,
  'the released session has its status and clock-out time');
select results_eq(
  $$select ended_at = now(), ended_early from public.focus_sessions where id = tests.id('bob-focus')$$,
  $$values (true, true)$$,
  'the focus session running in it has ended');

-- What the agent's poller then reads.
select tests.sign_in('bob');
select results_eq($$select status from public.attendance_sessions where id = tests.id('bob-now')$$,
                  $$values ('released')$$, 'the employee reads the status released');
select throws_ok(format('select public.clock_out(p_session_id := %L)', tests.id('bob-now')),
                 '22023', format('attendance session %s is not active', tests.id('bob-now')),
                 'a released session cannot be clocked out');
select lives_ok(
  $$select public.clock_in(p_employee_id := tests.id('bob'), p_is_remote := true, p_method := 'remote',
                           p_location_id := tests.id('acme-office'))$$,
  'after a release the employee can clock in again');

select * from finish();
rollback;
