-- Demo data for a local development backend, applied after the migrations. Not for a production
-- project: it creates a user with a known password.
--
-- Demo sign-in: demo.employee@example.com / tavrin-demo, and the business's administrator
-- demo.admin@example.com / tavrin-demo, who may release the employee's session
-- (settings of the demo, not secrets; change them here if the demo needs others).
--
-- The business allows some domains and apps in both modes and more in focus mode only, and has
-- one location of each security mode plus a remote one. Ids are fixed so that the demo and its
-- scripts can name them. Running the seed again changes nothing.

-- Password hashes use pgcrypto's bcrypt, the format the authentication service checks.
create extension if not exists pgcrypto with schema extensions;

insert into auth.users (instance_id, id, aud, role, email, encrypted_password, email_confirmed_at,
                        confirmation_token, recovery_token, email_change_token_new, email_change,
                        raw_app_meta_data, raw_user_meta_data, created_at, updated_at)
values ('00000000-0000-0000-0000-000000000000', 'd0000000-0000-4000-8000-000000000001',
        'authenticated', 'authenticated', 'demo.employee@example.com',
        extensions.crypt('tavrin-demo', extensions.gen_salt('bf', 10)), now(),
        '', '', '', '',
        '{"provider": "email", "providers": ["email"]}', '{"full_name": "Demo Employee"}', now(), now()),
       ('00000000-0000-0000-0000-000000000000', 'd0000000-0000-4000-8000-0000000000a1',
        'authenticated', 'authenticated', 'demo.admin@example.com',
        extensions.crypt('tavrin-demo', extensions.gen_salt('bf', 10)), now(),
        '', '', '', '',
        '{"provider": "email", "providers": ["email"]}', '{"full_name": "Demo Admin"}', now(), now())
on conflict (id) do nothing;

insert into public.businesses (id, name, whitelist_domains, whitelist_apps,
                               whitelist_domains_focus_only, whitelist_apps_focus_only)
values ('d0000000-0000-4000-8000-0000000000b1', 'Demo Business',
        '{google.com,www.google.com}', '{slack,vscode}',
        '{youtube.com,www.youtube.com}', '{chatgpt}')
on conflict (id) do nothing;

insert into public.employees (id, business_id, full_name)
values ('d0000000-0000-4000-8000-000000000001', 'd0000000-0000-4000-8000-0000000000b1', 'Demo Employee')
on conflict (id) do nothing;

insert into public.locations (id, business_id, name, address, is_remote, security_mode)
values ('d0000000-0000-4000-8000-0000000000c1', 'd0000000-0000-4000-8000-0000000000b1',
        'Front Desk', '1 Demo Street', false, 'none'),
       ('d0000000-0000-4000-8000-0000000000c2', 'd0000000-0000-4000-8000-0000000000b1',
        'Design Studio', '2 Demo Street', false, 'focus'),
       ('d0000000-0000-4000-8000-0000000000c3', 'd0000000-0000-4000-8000-0000000000b1',
        'Exam Room', '3 Demo Street', false, 'secure'),
       ('d0000000-0000-4000-8000-0000000000c4', 'd0000000-0000-4000-8000-0000000000b1',
        'Remote', '', true, 'focus')
on conflict (id) do nothing;

insert into public.business_admins (user_id, business_id)
values ('d0000000-0000-4000-8000-0000000000a1', 'd0000000-0000-4000-8000-0000000000b1')
on conflict do nothing;
