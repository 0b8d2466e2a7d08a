-- Helpers and the shared fixture of the pgTAP tests, applied once after the migrations. Every
-- test file runs in a transaction that it rolls back, so each starts from this fixture.
--
-- Fixture: two businesses. "acme" has employees alice and bob and the administrator ada (who is
-- no employee); "bolt" has the employee carol and the administrator dave. erin has an account
-- but no employee row. bob and carol are clocked in, each with a running focus session and one
-- break; bob also has an earlier, completed session.

-- pgTAP is for the tests alone; the development backend shares the stand-ins without it.
create extension pgtap with schema extensions;

create schema tests;
grant usage on schema tests to anon, authenticated, service_role;

-- Stable ids from readable names, so tests can say tests.id('alice').
create function tests.id(p_name text) returns uuid
language sql immutable
as $$ select md5('tavrin-test:' || p_name)::uuid $$;

-- The claims PostgREST sets for a signed-in user's request; pair it with
-- `set local role authenticated`.
create function tests.sign_in(p_name text) returns void
language sql
as $$
  select set_config('request.jwt.claims',
    json_build_object('sub', tests.id(p_name), 'role', 'authenticated')::text, true);
  select set_config('request.jwt.claim.sub', tests.id(p_name)::text, true);
$$;

create function tests.sign_out() returns void
language sql
as $$
  select set_config('request.jwt.claims', '{"role":"anon"}', true);
  select set_config('request.jwt.claim.sub', '', true);
$$;

-- The rows of a table that the current role sees, by fixture name where one exists (a
-- business_admins row by its user), in name order.
create table tests.names (id uuid primary key, name text not null);
create function tests.visible(p_table text) returns setof text
language plpgsql
as $$
declare
  v_key text := case p_table when 'business_admins' then 'user_id' else 'id' end;
begin
  return query execute format(
    'select coalesce(n.name, t.%1$I::text) from public.%2$I t left join tests.names n on n.id = t.%1$I order by 1',
    v_key, p_table);
end
$$;

-- The same for a signed-in user; run as `authenticated`.
create function tests.visible_as(p_name text, p_table text) returns setof text
language plpgsql
as $$
begin
  perform tests.sign_in(p_name);
  return query select * from tests.visible(p_table);
end
$$;

grant select on tests.names to anon, authenticated, service_role;
grant execute on all functions in schema tests to anon, authenticated, service_role;

-- Users and their names.
insert into tests.names (id, name)
select tests.id(n), n
from unnest(array['acme', 'bolt', 'alice', 'bob', 'carol', 'ada', 'dave', 'erin',
                  'acme-office', 'acme-studio', 'acme-lobby', 'acme-home', 'bolt-depot',
                  'bob-old', 'bob-now', 'carol-now', 'bob-focus', 'carol-focus',
                  'bob-break', 'carol-break']) as n;

insert into auth.users (id, email, aud, role)
select tests.id(n), n || '@example.test', 'authenticated', 'authenticated'
from unnest(array['alice', 'bob', 'carol', 'ada', 'dave', 'erin']) as n;

insert into public.businesses (id, name, whitelist_domains, whitelist_apps,
                               whitelist_domains_focus_only, whitelist_apps_focus_only)
values (tests.id('acme'), 'Acme', '{docs.acme.test}', '{slack}', '{youtube.com}', '{spotify}'),
       (tests.id('bolt'), 'Bolt', '{}', '{}', '{}', '{}');

insert into public.employees (id, business_id, full_name)
values (tests.id('alice'), tests.id('acme'), 'Alice'),
       (tests.id('bob'), tests.id('acme'), 'Bob'),
       (tests.id('carol'), tests.id('bolt'), 'Carol');

insert into public.business_admins (user_id, business_id)
values (tests.id('ada'), tests.id('acme')),
       (tests.id('dave'), tests.id('bolt'));

insert into public.locations (id, business_id, name, address, is_remote, security_mode)
values (tests.id('acme-office'), tests.id('acme'), 'Office', '1 Main St', false, 'secure'),
       (tests.id('acme-studio'), tests.id('acme'), 'Studio', '2 Side St', false, 'focus'),
       (tests.id('acme-lobby'), tests.id('acme'), 'Lobby', '', false, 'none'),
       (tests.id('acme-home'), tests.id('acme'), 'Home', '', true, 'focus'),
       (tests.id('bolt-depot'), tests.id('bolt'), 'Depot', '3 Dock Rd', false, 'secure');

insert into public.attendance_sessions (id, employee_id, location_id, clock_in_at, clock_out_at,
                                        status, is_remote, security_mode, platform, method)
values (tests.id('bob-old'), tests.id('bob'), tests.id('acme-office'), now() - interval '1 day',
        now() - interval '16 hours', 'completed', false, 'secure', 'windows', 'remote'),
       (tests.id('bob-now'), tests.id('bob'), tests.id('acme-studio'), now() - interval '1 hour',
        null, 'active', false, 'focus', 'windows', 'remote'),
       (tests.id('carol-now'), tests.id('carol'), tests.id('bolt-depot'), now() - interval '2 hours',
        null, 'active', false, 'secure', 'windows', 'remote');

insert into public.focus_sessions (id, employee_id, attendance_session_id, started_at, platform, security_mode)
values (tests.id('bob-focus'), tests.id('bob'), tests.id('bob-now'), now() - interval '1 hour', 'windows', 'focus'),
       (tests.id('carol-focus'), tests.id('carol'), tests.id('carol-now'), now() - interval '2 hours', 'windows', 'secure');

insert into public.focus_breaks (id, attendance_session_id, employee_id, reason, platform, started_at)
values (tests.id('bob-break'), tests.id('bob-now'), tests.id('bob'), 'process_killed:chrome.exe', 'windows',
        now() - interval '30 minutes'),
       (tests.id('carol-break'), tests.id('carol-now'), tests.id('carol'), 'voluntary_break', 'windows',
        now() - interval '1 hour');
