-- The demo seed loads onto the migrations and gives a working demo account.
begin;
select no_plan();

-- Twice: a second run changes nothing.
set local client_min_messages = warning;
\ir ../seed.sql
\ir ../seed.sql

select results_eq(
  $$select u.email, u.encrypted_password = extensions.crypt('tavrin-demo', u.encrypted_password),
           u.encrypted_password like '$2a$10$%', u.email_confirmed_at is not null, e.business_id
    from auth.users u join public.employees e on e.id = u.id
    where u.id = 'd0000000-0000-4000-8000-000000000001'$$,
  $$values ('demo.employee@example.com'::varchar, true, true, true, 'd0000000-0000-4000-8000-0000000000b1'::uuid)$$,
  'the demo employee signs in with the documented password, hashed with bcrypt');
select results_eq(
  $$select security_mode, is_remote from public.locations
    where business_id = 'd0000000-0000-4000-8000-0000000000b1' order by security_mode, is_remote$$,
  $$values ('focus', false), ('focus', true), ('none', false), ('secure', false)$$,
  'one location of each mode and a remote one');
select isnt_empty(
  $$select 1 from public.businesses
    where id = 'd0000000-0000-4000-8000-0000000000b1' and cardinality(whitelist_domains) > 0 and cardinality(whitelist_apps) > 0
      and cardinality(whitelist_domains_focus_only) > 0 and cardinality(whitelist_apps_focus_only) > 0$$,
  'the demo business fills all four allow-lists');

set local role authenticated;
select set_config('request.jwt.claims',
                  '{"sub":"d0000000-0000-4000-8000-000000000001","role":"authenticated"}', true);
select set_config('request.jwt.claim.sub', '', true);
select public.clock_in(p_employee_id := 'd0000000-0000-4000-8000-000000000001', p_is_remote := true,
                       p_method := 'remote', p_location_id := 'd0000000-0000-4000-8000-0000000000c3') as demo_session \gset
select results_eq(format('select status, security_mode from public.attendance_sessions where id = %L', :'demo_session'),
                  $$values ('active', 'secure')$$, 'the demo employee clocks in at the secure location');

-- The demo administrator releases it, as the demo's release command does.
select set_config('request.jwt.claims',
                  '{"sub":"d0000000-0000-4000-8000-0000000000a1","role":"authenticated"}', true);
select public.release_attendance_session(:'demo_session'::uuid);
select results_eq(format('select status from public.attendance_sessions where id = %L', :'demo_session'),
                  $$values ('released')$$, 'the demo administrator releases the demo session');

select * from finish();
rollback;
