-- clock_in and clock_out: an employee clocks only themselves in, at a location of their own
-- business, with that location's mode, and closes only their own active session.
begin;
select no_plan();

set local role authenticated;
select tests.sign_in('alice');

-- The agent's call: named arguments, p_is_remote always true, the location of its choice.
select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true,
                       p_method := 'remote', p_location_id := tests.id('acme-office')) as office_session \gset

select is(pg_typeof(:'office_session'::uuid)::text, 'uuid', 'clock_in gives the new session id');
select is(to_json(:'office_session'::uuid)::text, format('"%s"', :'office_session'),
          'the id reaches the agent as one JSON string');
select results_eq(
  format($$select employee_id, location_id, status, security_mode, is_remote, method, clock_out_at is null, clock_in_at = now()
           from public.attendance_sessions where id = %L$$, :'office_session'),
  $$values (tests.id('alice'), tests.id('acme-office'), 'active', 'secure', false, 'remote', true, true)$$,
  'the session is active, with the location''s mode and remoteness, clocked in now');
select results_eq(
  $$select id::text from public.attendance_sessions
    where employee_id = tests.id('alice') and status = 'active' order by clock_in_at desc limit 1$$,
  format('values (%L)', :'office_session'),
  'the agent finds it as the active session');

select throws_ok(
  $$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true,
                           p_method := 'remote', p_location_id := tests.id('acme-lobby'))$$,
  '23505', 'already clocked in', 'a second clock-in while clocked in is refused');

-- Nothing the caller sends picks the mode.
select throws_ok(
  $$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true, p_method := 'remote',
                           p_location_id := tests.id('acme-office'), p_security_mode := 'none')$$,
  '42883', null, 'clock_in takes no mode from the caller');

select is(public.clock_out(p_session_id := :'office_session'), :'office_session'::uuid,
          'clock_out answers with the closed session''s id');
select results_eq(
  format($$select status, clock_out_at = now() from public.attendance_sessions where id = %L$$, :'office_session'),
  $$values ('completed', true)$$,
  'after clock-out the session is completed with its clock-out time');
select throws_ok(format('select public.clock_out(p_session_id := %L)', :'office_session'),
                 '22023', format('attendance session %s is not active', :'office_session'),
                 'a completed session cannot be clocked out again');
select is_empty(
  $$select 1 from public.attendance_sessions where employee_id = tests.id('alice') and status = 'active'$$,
  'no active session is left');

-- A remote location carries its own mode; the session is remote because the location is.
select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true,
                       p_method := 'remote', p_location_id := tests.id('acme-home')) as home_session \gset
select results_eq(
  format($$select security_mode, is_remote from public.attendance_sessions where id = %L$$, :'home_session'),
  $$values ('focus', true)$$,
  'clocking in at a remote location records remote work with that location''s mode');
select public.clock_out(p_session_id := :'home_session');

-- An office location stays on site whatever p_is_remote says.
select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := false,
                       p_method := 'remote', p_location_id := tests.id('acme-lobby')) as lobby_session \gset
select results_eq(
  format($$select security_mode, is_remote from public.attendance_sessions where id = %L$$, :'lobby_session'),
  $$values ('none', false)$$,
  'a location with mode none records none');
select public.clock_out(p_session_id := :'lobby_session');

-- Refused clock-ins.
select throws_ok(c.stmt, c.code, c.msg, 'refused: ' || c.what)
from (values
  ($$select public.clock_in(p_employee_id := tests.id('bob'), p_is_remote := true, p_method := 'remote',
                            p_location_id := tests.id('acme-lobby'))$$,
   '42501', 'an employee can only clock in themselves', 'clocking in a colleague'),
  ($$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true, p_method := 'remote',
                            p_location_id := tests.id('bolt-depot'))$$,
   '22023', format('location %s is not a location of your business', tests.id('bolt-depot')),
   'a location of another business'),
  ($$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true, p_method := 'remote',
                            p_location_id := tests.id('nowhere'))$$,
   '22023', format('location %s is not a location of your business', tests.id('nowhere')),
   'a location that does not exist'),
  ($$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true, p_method := 'remote')$$,
   '22023', 'a location is required to clock in', 'no location, even for remote work'),
  ($$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true, p_method := ' ',
                            p_location_id := tests.id('acme-lobby'))$$,
   '22023', 'p_method is required', 'a blank method')
) as c(stmt, code, msg, what);

select tests.sign_in('erin');
select throws_ok(
  $$select public.clock_in(p_employee_id := tests.id('erin'), p_is_remote := true, p_method := 'remote',
                           p_location_id := tests.id('acme-lobby'))$$,
  '42501', 'no employee record for this user', 'a user without an employee row cannot clock in');

select tests.sign_out();
select throws_ok(
  $$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true, p_method := 'remote',
                           p_location_id := tests.id('acme-lobby'))$$,
  '28000', 'not signed in', 'clock_in without a user');
select throws_ok(format('select public.clock_out(p_session_id := %L)', tests.id('bob-now')),
                 '28000', 'not signed in', 'clock_out without a user');

-- clock_out closes only the caller's own session.
select tests.sign_in('alice');
select throws_ok(format('select public.clock_out(p_session_id := %L)', tests.id('bob-now')),
                 '22023', format('attendance session %s not found', tests.id('bob-now')),
                 'a colleague''s session reads as unknown');
select throws_ok(format('select public.clock_out(p_session_id := %L)', tests.id('nowhere')),
                 '22023', format('attendance session %s not found', tests.id('nowhere')),
                 'an unknown session');

-- Clocking out ends the focus session still running in the session, and nothing else.
select tests.sign_in('bob');
select public.clock_out(p_session_id := tests.id('bob-now'));
select results_eq(
  $$select status, clock_out_at is not null from public.attendance_sessions where id = tests.id('bob-now')$$,
  $$values ('completed', true)$$,
  'bob''s own session is completed');
select results_eq(
  $$select ended_at = now(), ended_early from public.focus_sessions where id = tests.id('bob-focus')$$,
  $$values (true, true)$$,
  'its running focus session ended with it');

reset role;
select results_eq(
  $$select s.status, f.ended_at is null
    from public.attendance_sessions s join public.focus_sessions f on f.attendance_session_id = s.id
    where s.id = tests.id('carol-now')$$,
  $$values ('active', true)$$,
  'another employee''s session and focus session are untouched');

-- anon cannot call the functions at all.
set local role anon;
select throws_ok(c.stmt, '42501', format('permission denied for function %s', c.fn), format('anon cannot call %s', c.fn))
from (values
  ('clock_in', $$select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true, p_method := 'remote',
                                        p_location_id := tests.id('acme-lobby'))$$),
  ('clock_out', format('select public.clock_out(p_session_id := %L)', tests.id('bob-now'))),
  ('release_attendance_session', format('select public.release_attendance_session(p_session_id := %L)', tests.id('bob-now')))
) as c(fn, stmt);

select * from finish();
rollback;
