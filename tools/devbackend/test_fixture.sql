-- Extra rows for the development backend's tests, applied after the seed (which holds the demo
-- business's administrator): a second business with an employee who is clocked in, so that the
-- tests can show what one business's employee cannot reach of the other's.
-- Passwords here are test fixtures, not secrets.

insert into auth.users (id, aud, role, email, encrypted_password, email_confirmed_at,
                        raw_app_meta_data, raw_user_meta_data, created_at, updated_at)
values ('e0000000-0000-4000-8000-000000000001', 'authenticated', 'authenticated', 'other.employee@example.com',
        extensions.crypt('other-pass-1', extensions.gen_salt('bf', 4)), now(), '{}', '{}', now(), now());

insert into public.businesses (id, name, whitelist_domains)
values ('e0000000-0000-4000-8000-0000000000b1', 'Other Business', '{other.example}');

insert into public.employees (id, business_id, full_name)
values ('e0000000-0000-4000-8000-000000000001', 'e0000000-0000-4000-8000-0000000000b1', 'Other Employee');

insert into public.locations (id, business_id, name, security_mode)
values ('e0000000-0000-4000-8000-0000000000c1', 'e0000000-0000-4000-8000-0000000000b1', 'Other Office', 'focus');

insert into public.attendance_sessions (id, employee_id, location_id, status, security_mode, platform)
values ('e0000000-0000-4000-8000-0000000000d1', 'e0000000-0000-4000-8000-000000000001',
        'e0000000-0000-4000-8000-0000000000c1', 'active', 'focus', 'windows');
