-- Who reads what: an employee their own rows and their business's, an administrator their
-- business's, nobody another business's, and anon nothing at all.
begin;
select no_plan();

set local role authenticated;

select results_eq(
  format('select * from tests.visible_as(%L, %L)', c.who, c.tbl),
  c.expected,
  format('%s reads %s: %s', c.who, c.tbl, coalesce(array_to_string(c.expected, ', '), '')))
from (values
  ('alice', 'businesses', array['acme']),
  ('alice', 'employees', array['alice']),
  ('alice', 'business_admins', array[]::text[]),
  ('alice', 'locations', array['acme-home', 'acme-lobby', 'acme-office', 'acme-studio']),
  ('alice', 'attendance_sessions', array[]::text[]),
  ('alice', 'focus_sessions', array[]::text[]),
  ('alice', 'focus_breaks', array[]::text[]),

  ('bob', 'businesses', array['acme']),
  ('bob', 'employees', array['bob']),
  ('bob', 'business_admins', array[]::text[]),
  ('bob', 'locations', array['acme-home', 'acme-lobby', 'acme-office', 'acme-studio']),
  ('bob', 'attendance_sessions', array['bob-now', 'bob-old']),
  ('bob', 'focus_sessions', array['bob-focus']),
  ('bob', 'focus_breaks', array['bob-break']),

  ('carol', 'businesses', array['bolt']),
  ('carol', 'employees', array['carol']),
  ('carol', 'business_admins', array[]::text[]),
  ('carol', 'locations', array['bolt-depot']),
  ('carol', 'attendance_sessions', array['carol-now']),
  ('carol', 'focus_sessions', array['carol-focus']),
  ('carol', 'focus_breaks', array['carol-break']),

  ('ada', 'businesses', array['acme']),
  ('ada', 'employees', array['alice', 'bob']),
  ('ada', 'business_admins', array['ada']),
  ('ada', 'locations', array['acme-home', 'acme-lobby', 'acme-office', 'acme-studio']),
  ('ada', 'attendance_sessions', array['bob-now', 'bob-old']),
  ('ada', 'focus_sessions', array['bob-focus']),
  ('ada', 'focus_breaks', array['bob-break']),

  ('dave', 'businesses', array['bolt']),
  ('dave', 'employees', array['carol']),
  ('dave', 'business_admins', array['dave']),
  ('dave', 'locations', array['bolt-depot']),
  ('dave', 'attendance_sessions', array['carol-now']),
  ('dave', 'focus_sessions', array['carol-focus']),
  ('dave', 'focus_breaks', array['carol-break']),

  ('erin', 'businesses', array[]::text[]),
  ('erin', 'employees', array[]::text[]),
  ('erin', 'locations', array[]::text[]),
  ('erin', 'attendance_sessions', array[]::text[])
) as c(who, tbl, expected);

-- The agent's own reads, as it sends them, for bob.
select tests.sign_in('bob');
select results_eq(
  $$select id, business_id from public.employees where id = tests.id('bob') limit 1$$,
  $$values (tests.id('bob'), tests.id('acme'))$$,
  'employee lookup by user id gives the employee and the business');
select results_eq(
  $$select name, security_mode from public.locations where business_id = tests.id('acme') order by name asc$$,
  $$values ('Home', 'focus'), ('Lobby', 'none'), ('Office', 'secure'), ('Studio', 'focus')$$,
  'locations of the business by name, with their modes');
select results_eq(
  $$select id, status, security_mode from public.attendance_sessions
    where employee_id = tests.id('bob') and status = 'active' order by clock_in_at desc limit 1$$,
  $$values (tests.id('bob-now'), 'active', 'focus')$$,
  'the active attendance session');
select results_eq(
  $$select id from public.focus_sessions
    where employee_id = tests.id('bob') and ended_at is null order by started_at desc limit 1$$,
  $$values (tests.id('bob-focus'))$$,
  'the running focus session');
select results_eq(
  $$select whitelist_domains, whitelist_apps, whitelist_domains_focus_only, whitelist_apps_focus_only
    from public.businesses where id = tests.id('acme') limit 1$$,
  $$values ('{docs.acme.test}'::text[], '{slack}'::text[], '{youtube.com}'::text[], '{spotify}'::text[])$$,
  'the business allow-lists');
-- Asking for another business's rows by id gives an empty list, as for rows that do not exist.
select is_empty(
  $$select * from public.attendance_sessions where employee_id = tests.id('carol') and status = 'active'$$,
  'another employee''s active session reads as none');
select is_empty(
  $$select * from public.businesses where id = tests.id('bolt')$$,
  'another business''s allow-lists read as none');

-- anon has no access to any table.
reset role;
set local role anon;
select tests.sign_out();
select throws_ok(format('select * from public.%I', t), '42501', format('permission denied for table %s', t),
                 format('anon cannot read %s', t))
from unnest(array['businesses', 'employees', 'business_admins', 'locations', 'attendance_sessions',
                  'focus_sessions', 'focus_breaks']) as t;

select * from finish();
rollback;
