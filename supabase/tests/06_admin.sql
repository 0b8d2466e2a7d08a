-- Administrators edit their own business's allow-lists and locations, and nothing else.
begin;
select no_plan();

set local role authenticated;
select tests.sign_in('ada');

select results_eq(
  $$update public.businesses
    set whitelist_domains = '{docs.acme.test,wiki.acme.test}', whitelist_apps_focus_only = '{}'
    where id = tests.id('acme') returning whitelist_domains, whitelist_apps_focus_only$$,
  $$values ('{docs.acme.test,wiki.acme.test}'::text[], '{}'::text[])$$,
  'an administrator edits their business''s allow-lists');
select results_eq(
  $$insert into public.locations (business_id, name, address, is_remote, security_mode)
    values (tests.id('acme'), 'Lab', '4 Back St', false, 'secure') returning name, security_mode$$,
  $$values ('Lab', 'secure')$$,
  'an administrator adds a location to their business');
select results_eq(
  $$update public.locations set security_mode = 'secure', address = '9 New St'
    where id = tests.id('acme-lobby') returning security_mode, address$$,
  $$values ('secure', '9 New St')$$,
  'an administrator changes a location''s mode');
select results_eq(
  $$delete from public.locations where id = tests.id('acme-office') returning id$$,
  $$values (tests.id('acme-office'))$$,
  'an administrator removes a location');
select results_eq(
  $$select location_id, security_mode from public.attendance_sessions where id = tests.id('bob-old')$$,
  $$values (null::uuid, 'secure')$$,
  'sessions at a removed location keep their record and mode');

-- Nothing of another business, whoever asks.
select is_empty(c.stmt, c.what)
from (values
  ('ada', $$update public.businesses set whitelist_apps = '{slack}' where id = tests.id('bolt') returning id$$,
   'an administrator cannot edit another business''s allow-lists'),
  ('ada', $$update public.locations set security_mode = 'none' where id = tests.id('bolt-depot') returning id$$,
   'an administrator cannot change another business''s location'),
  ('ada', $$delete from public.locations where id = tests.id('bolt-depot') returning id$$,
   'an administrator cannot remove another business''s location'),
  ('bob', $$update public.businesses set whitelist_apps = '{steam}' where id = tests.id('acme') returning id$$,
   'an employee cannot widen their business''s allow-lists'),
  ('bob', $$update public.locations set security_mode = 'none' where id = tests.id('acme-studio') returning id$$,
   'an employee cannot lower a location''s mode'),
  ('bob', $$delete from public.locations where id = tests.id('acme-studio') returning id$$,
   'an employee cannot remove a location')
) as c(who, stmt, what)
cross join lateral tests.sign_in(c.who);

select throws_ok(c.stmt, '42501', c.msg, c.what)
from (values
  ('ada', $$insert into public.locations (business_id, name) values (tests.id('bolt'), 'Annex')$$,
   'new row violates row-level security policy for table "locations"',
   'an administrator cannot add a location to another business'),
  ('ada', $$update public.locations set business_id = tests.id('bolt') where id = tests.id('acme-studio')$$,
   'permission denied for table locations', 'an administrator cannot move a location to another business'),
  ('ada', $$update public.businesses set name = 'Acme Ltd' where id = tests.id('acme')$$,
   'permission denied for table businesses', 'the business itself is not edited through the API'),
  ('ada', $$insert into public.business_admins (user_id, business_id) values (tests.id('ada'), tests.id('bolt'))$$,
   'permission denied for table business_admins', 'an administrator cannot make themselves one of another business'),
  ('bob', $$insert into public.business_admins (user_id, business_id) values (tests.id('bob'), tests.id('acme'))$$,
   'permission denied for table business_admins', 'an employee cannot make themselves an administrator'),
  ('bob', $$update public.employees set business_id = tests.id('bolt') where id = tests.id('bob')$$,
   'permission denied for table employees', 'an employee cannot move to another business'),
  ('bob', $$insert into public.locations (business_id, name) values (tests.id('acme'), 'Beach')$$,
   'new row violates row-level security policy for table "locations"', 'an employee cannot add a location'),
  ('erin', $$insert into public.employees (id, business_id) values (tests.id('erin'), tests.id('acme'))$$,
   'permission denied for table employees', 'a user cannot join a business on their own')
) as c(who, stmt, msg, what)
cross join lateral tests.sign_in(c.who);

reset role;
select results_eq(
  $$select l.security_mode, b.whitelist_apps from public.locations l join public.businesses b on b.id = l.business_id
    where l.id in (tests.id('bolt-depot'), tests.id('acme-studio')) order by l.name$$,
  $$values ('secure', '{}'::text[]), ('focus', '{slack}'::text[])$$,
  'the refused edits left the rows as they were');

-- A changed location mode applies from the next clock-in on.
set local role authenticated;
select tests.sign_in('alice');
select public.clock_in(p_employee_id := tests.id('alice'), p_is_remote := true,
                       p_method := 'remote', p_location_id := tests.id('acme-lobby')) as lobby_session \gset
select results_eq(format('select security_mode from public.attendance_sessions where id = %L', :'lobby_session'),
                  $$values ('secure')$$, 'clock_in reads the location''s mode at clock-in time');

select * from finish();
rollback;
