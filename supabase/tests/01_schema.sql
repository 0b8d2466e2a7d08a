-- The tables and functions answer the agent's requests: column names and types, defaults,
-- the values the constraints admit, and the functions' argument names.
begin;
select no_plan();

select tables_are('public',
  array['businesses', 'employees', 'business_admins', 'locations', 'attendance_sessions',
        'focus_sessions', 'focus_breaks', 'agent_heartbeats', 'agent_events'],
  'the backend has exactly its tables');

select is_empty(
  $$select c.relname from pg_class c
    where c.relnamespace = 'public'::regnamespace and c.relkind = 'r' and not c.relrowsecurity$$,
  'row level security is on for every table');

-- Every column the agent reads or writes, with the type its JSON needs.
select set_has(
  $$select table_name::text, column_name::text,
           case when data_type = 'ARRAY' then udt_name::text else data_type::text end
    from information_schema.columns where table_schema = 'public'$$,
  $$values ('businesses', 'id', 'uuid'),
           ('businesses', 'whitelist_domains', '_text'),
           ('businesses', 'whitelist_apps', '_text'),
           ('businesses', 'whitelist_domains_focus_only', '_text'),
           ('businesses', 'whitelist_apps_focus_only', '_text'),
           ('employees', 'id', 'uuid'),
           ('employees', 'business_id', 'uuid'),
           ('locations', 'id', 'uuid'),
           ('locations', 'business_id', 'uuid'),
           ('locations', 'name', 'text'),
           ('locations', 'address', 'text'),
           ('locations', 'is_remote', 'boolean'),
           ('locations', 'security_mode', 'text'),
           ('attendance_sessions', 'id', 'uuid'),
           ('attendance_sessions', 'employee_id', 'uuid'),
           ('attendance_sessions', 'location_id', 'uuid'),
           ('attendance_sessions', 'clock_in_at', 'timestamp with time zone'),
           ('attendance_sessions', 'clock_out_at', 'timestamp with time zone'),
           ('attendance_sessions', 'status', 'text'),
           ('attendance_sessions', 'is_remote', 'boolean'),
           ('attendance_sessions', 'security_mode', 'text'),
           ('attendance_sessions', 'platform', 'text'),
           ('attendance_sessions', 'method', 'text'),
           ('focus_sessions', 'id', 'uuid'),
           ('focus_sessions', 'employee_id', 'uuid'),
           ('focus_sessions', 'attendance_session_id', 'uuid'),
           ('focus_sessions', 'started_at', 'timestamp with time zone'),
           ('focus_sessions', 'ended_at', 'timestamp with time zone'),
           ('focus_sessions', 'ended_early', 'boolean'),
           ('focus_sessions', 'platform', 'text'),
           ('focus_sessions', 'security_mode', 'text'),
           ('focus_breaks', 'id', 'uuid'),
           ('focus_breaks', 'attendance_session_id', 'uuid'),
           ('focus_breaks', 'reason', 'text'),
           ('focus_breaks', 'platform', 'text'),
           ('focus_breaks', 'started_at', 'timestamp with time zone')$$,
  'every column the agent uses exists with its type');

-- PostgREST matches an rpc call by the body's keys, so the argument names are the contract.
select is((select proargnames from pg_proc where oid = 'public.clock_in'::regproc),
          array['p_employee_id', 'p_is_remote', 'p_method', 'p_location_id'],
          'clock_in takes the arguments the agent sends');
select is((select pronargdefaults::int from pg_proc where oid = 'public.clock_in'::regproc), 1,
          'clock_in may be called without p_location_id');
select is((select proargnames from pg_proc where oid = 'public.clock_out'::regproc),
          array['p_session_id'], 'clock_out takes p_session_id');

-- Defaults of rows made with the least the agent or an administrator sends.
insert into public.businesses (id, name) values (tests.id('plain'), 'Plain');
select row_eq(
  $$select whitelist_domains, whitelist_apps, whitelist_domains_focus_only, whitelist_apps_focus_only
    from public.businesses where id = tests.id('plain')$$,
  row('{}'::text[], '{}'::text[], '{}'::text[], '{}'::text[]),
  'allow-lists default to empty lists');
insert into public.locations (id, business_id, name) values (tests.id('plain-loc'), tests.id('plain'), 'Somewhere');
select row_eq(
  $$select address, is_remote, security_mode from public.locations where id = tests.id('plain-loc')$$,
  row(''::text, false, 'none'::text),
  'a location defaults to no address, on site, mode none');
insert into public.focus_breaks (attendance_session_id, employee_id, reason)
values (tests.id('bob-now'), tests.id('bob'), 'voluntary_break');
select is((select ended_at from public.focus_breaks where reason = 'voluntary_break' and employee_id = tests.id('bob')),
          null, 'a break has no end when recorded');

-- What the constraints refuse.
select throws_ok(c.stmt, c.code, null, 'refused: ' || c.what)
from (values
  ($$insert into public.locations (business_id, name, security_mode) values (tests.id('acme'), 'x', '')$$,
   '23514', 'an empty location mode is stored as none, never as empty'),
  ($$insert into public.locations (business_id, name, security_mode) values (tests.id('acme'), 'x', 'Focus')$$,
   '23514', 'modes are exact lower-case words'),
  ($$insert into public.locations (business_id, name, security_mode) values (tests.id('acme'), 'x', 'strict')$$,
   '23514', 'a location mode outside none, focus, secure'),
  ($$insert into public.locations (business_id, name) values (tests.id('acme'), 'Office')$$,
   '23505', 'two locations of one business with one name'),
  ($$insert into public.locations (business_id, name) values (tests.id('acme'), '  ')$$,
   '23514', 'a blank location name'),
  ($$update public.attendance_sessions set security_mode = '' where id = tests.id('bob-now')$$,
   '23514', 'an empty session mode'),
  ($$update public.attendance_sessions set status = 'paused' where id = tests.id('bob-now')$$,
   '23514', 'a status outside active, completed, released'),
  ($$update public.attendance_sessions set status = 'completed' where id = tests.id('bob-now')$$,
   '23514', 'a closed session without a clock-out time'),
  ($$update public.attendance_sessions set clock_out_at = now() where id = tests.id('bob-now')$$,
   '23514', 'an active session with a clock-out time'),
  ($$update public.attendance_sessions set clock_out_at = clock_in_at - interval '1 second' where id = tests.id('bob-old')$$,
   '23514', 'a clock-out before the clock-in'),
  ($$insert into public.attendance_sessions (employee_id, security_mode) values (tests.id('bob'), 'none')$$,
   '23505', 'a second active session for one employee'),
  ($$update public.businesses set whitelist_apps = array['slack', null] where id = tests.id('acme')$$,
   '23514', 'a null element in an allow-list'),
  ($$update public.businesses set whitelist_domains = null where id = tests.id('acme')$$,
   '23502', 'a null allow-list'),
  ($$update public.focus_sessions set ended_at = started_at - interval '1 second' where id = tests.id('bob-focus')$$,
   '23514', 'a focus session ending before it started'),
  ($$insert into public.focus_breaks (attendance_session_id, employee_id, reason) values (tests.id('bob-now'), tests.id('bob'), '')$$,
   '23514', 'a break without a reason'),
  ($$insert into public.employees (id, business_id) values (gen_random_uuid(), tests.id('acme'))$$,
   '23503', 'an employee without an account')
) as c(stmt, code, what);

select * from finish();
rollback;
