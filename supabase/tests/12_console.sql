-- What the employer's console reads and sets: the business's time zone, the allow-lists' domains,
-- the days and the events, each only for the caller's own business.
begin;
select no_plan();

-- A session of alice across midnight UTC, with a break and an agent event, at fixed times.
insert into public.attendance_sessions (id, employee_id, location_id, clock_in_at, clock_out_at, status,
                                        security_mode, method)
values (tests.id('alice-night'), tests.id('alice'), tests.id('acme-office'), '2026-03-01T23:30:00Z',
        '2026-03-02T00:30:00Z', 'completed', 'secure', 'remote');
insert into public.focus_breaks (attendance_session_id, employee_id, reason, started_at)
values (tests.id('alice-night'), tests.id('alice'), 'voluntary_break', '2026-03-01T23:45:00Z');
insert into public.agent_events (id, employee_id, business_id, attendance_session_id, kind, detail, occurred_at,
                                 recorded_at)
values (tests.id('alice-event'), tests.id('alice'), tests.id('acme'), tests.id('alice-night'), 'hosts_restored',
        '<b>x</b>', '2026-03-02T00:10:00Z', '2026-03-02T00:10:00Z');

select results_eq(
  $$select tablename::text from (values ('console_days'), ('console_events'), ('live_status')) v(tablename)
    join pg_class c on c.relname = v.tablename
    where 'security_invoker=true' = any(c.reloptions) order by 1$$,
  $$values ('console_days'), ('console_events'), ('live_status')$$,
  'the views the console reads run with the caller''s rights');

set local role authenticated;

-- The time zone: UTC by default, set by the business's administrators to a name PostgreSQL knows.
select tests.sign_in('ada');
select is((select time_zone from public.businesses where id = tests.id('acme')), 'UTC', 'a business counts in UTC by default');
select results_eq(
  $$select day, first_clock_in, last_clock_out, worked_seconds, sessions, breaks, first_closings, agent_events
    from public.console_days where employee_id = tests.id('alice')$$,
  $$values ('2026-03-01'::date, '2026-03-01T23:30:00Z'::timestamptz, '2026-03-02T00:30:00Z'::timestamptz,
            3600::bigint, 1, 1, 0, 1)$$,
  'a day in UTC: the session counts on the day it began, with its break and its agent event');
update public.businesses set time_zone = 'Asia/Tokyo' where id = tests.id('acme');
select results_eq(
  $$select day, time_zone from public.console_days where employee_id = tests.id('alice')$$,
  $$values ('2026-03-02'::date, 'Asia/Tokyo')$$,
  'the same session in the business''s own time zone falls on the next day');
select results_eq(
  $$select kind, day from public.console_events where employee_id = tests.id('alice') order by at$$,
  $$values ('break', '2026-03-02'::date), ('hosts_restored', '2026-03-02'::date)$$,
  'events are dated in the business''s time zone');
select throws_ok($$update public.businesses set time_zone = 'Mars/Olympus' where id = tests.id('acme')$$,
                 '23514', null, 'a time zone that does not exist is refused');

select tests.sign_in('bob');
update public.businesses set time_zone = 'UTC' where id = tests.id('acme');
select tests.sign_in('ada');
select is((select time_zone from public.businesses where id = tests.id('acme')), 'Asia/Tokyo',
          'an employee does not change the time zone');
select tests.sign_in('dave');
update public.businesses set time_zone = 'UTC' where id = tests.id('acme');
select tests.sign_in('ada');
select is((select time_zone from public.businesses where id = tests.id('acme')), 'Asia/Tokyo',
          'another business''s administrator does not change it');

-- The allow-lists' domains are host names.
select lives_ok($$update public.businesses set whitelist_domains = '{docs.acme.test,a-b.example.com,x1.io}',
                  whitelist_domains_focus_only = '{youtube.com}' where id = tests.id('acme')$$,
                'host names are accepted in both lists');
select throws_ok(format($$update public.businesses set %I = array[%L] where id = tests.id('acme')$$, c.list, c.domain),
                 '22023', null, 'refused in ' || c.list || ': ' || c.what)
from (values
  ('whitelist_domains', 'https://example.com', 'a scheme'),
  ('whitelist_domains', 'example.com/path', 'a path'),
  ('whitelist_domains', 'example.com:443', 'a port'),
  ('whitelist_domains', 'Example.com', 'upper case'),
  ('whitelist_domains', 'localhost', 'a single label'),
  ('whitelist_domains', 'a..example.com', 'an empty label'),
  ('whitelist_domains', '-a.example.com', 'a label that begins with a hyphen'),
  ('whitelist_domains', '', 'an empty name'),
  ('whitelist_domains_focus_only', 'exa mple.com', 'a space'),
  ('whitelist_domains_focus_only', '*.example.com', 'a wildcard'),
  ('whitelist_domains_focus_only', repeat('a', 64) || '.com', 'a label of 64 characters')
) as c(list, domain, what);
reset role;
update public.businesses set whitelist_domains = '{Legacy.Example}' where id = tests.id('acme');
set local role authenticated;
select tests.sign_in('ada');
select lives_ok($$update public.businesses set whitelist_apps = '{slack,vscode}' where id = tests.id('acme')$$,
                'a change of the apps only is not judged by the domains');
select lives_ok($$update public.businesses set whitelist_domains = whitelist_domains || '{new.example.com}'
                  where id = tests.id('acme')$$,
                'an entry that was there before does not block adding a host name beside it');
select throws_ok($$update public.businesses set whitelist_domains = whitelist_domains || '{New.Example.com}'
                   where id = tests.id('acme')$$,
                 '22023', null, 'while a new entry is still judged');

-- Days and events: the administrator's business, or the employee's own rows.
select results_eq(
  $$select distinct full_name from public.console_days order by 1$$,
  $$values ('Alice'), ('Bob')$$, 'an administrator reads the days of their business''s employees');
select results_eq(
  $$select kind, detail from public.console_events where employee_id = tests.id('bob')$$,
  $$values ('first_closing', 'chrome.exe')$$, 'a first closing names the program closed');
select tests.sign_in('dave');
select results_eq($$select distinct full_name from public.console_days$$, $$values ('Carol')$$,
                  'another business''s administrator reads only theirs');
select results_eq($$select kind from public.console_events$$, $$values ('break')$$,
                  'and only their events');
select tests.sign_in('bob');
select results_eq($$select distinct full_name from public.console_days$$, $$values ('Bob')$$,
                  'an employee reads only their own days');
select is_empty($$select 1 from public.console_events where employee_id <> tests.id('bob')$$,
                'and no other employee''s events');
select tests.sign_in('erin');
select is_empty($$select 1 from public.console_days$$, 'someone who is no employee reads no day');
select tests.sign_out();
reset role;
set local role anon;
select throws_ok($$select 1 from public.console_days$$, '42501', null, 'nobody signed out reads the days');

select * from finish();
rollback;
