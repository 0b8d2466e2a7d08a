-- Who may read and write what through the REST interface.
--
-- PostgREST runs every request as `anon` (no sign-in) or `authenticated` (a signed-in user, whose
-- id is auth.uid()). `anon` gets nothing. An employee reads their own rows and their business's;
-- an administrator (a business_admins row) also reads their business's employees and sessions
-- and edits its allow-lists and locations. Table privileges are taken back from both roles and
-- granted column by column, so a hand-made request can write only the columns the agent (or an
-- administrator) writes; the row policies and triggers below narrow that to the caller's rows
-- and values. Attendance sessions are created and closed only through the functions of the
-- _functions migration.

-- Helpers for the policies. They read tables whose own policies would otherwise recurse or hide
-- the rows they need, hence SECURITY DEFINER; they live outside the schemas PostgREST exposes.
create schema private;
revoke all on schema private from public;
grant usage on schema private to authenticated, service_role;

create function private.my_business_id() returns uuid
language sql stable security definer set search_path = ''
as $$
  select e.business_id from public.employees e where e.id = (select auth.uid())
$$;

create function private.is_business_admin(p_business_id uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.business_admins a
    where a.user_id = (select auth.uid()) and a.business_id = p_business_id
  )
$$;

create function private.is_admin_of_employee(p_employee_id uuid) returns boolean
language sql stable security definer set search_path = ''
as $$
  select exists (
    select 1 from public.employees e
    join public.business_admins a on a.business_id = e.business_id
    where e.id = p_employee_id and a.user_id = (select auth.uid())
  )
$$;

revoke all on function private.my_business_id(), private.is_business_admin(uuid),
  private.is_admin_of_employee(uuid) from public;
grant execute on function private.my_business_id(), private.is_business_admin(uuid),
  private.is_admin_of_employee(uuid) to authenticated, service_role;

-- Row level security on every table.
alter table public.businesses enable row level security;
alter table public.employees enable row level security;
alter table public.business_admins enable row level security;
alter table public.locations enable row level security;
alter table public.attendance_sessions enable row level security;
alter table public.focus_sessions enable row level security;
alter table public.focus_breaks enable row level security;

-- Supabase's default privileges give the API roles everything on new tables; take it back and
-- grant per column.
revoke all on table public.businesses, public.employees, public.business_admins, public.locations,
  public.attendance_sessions, public.focus_sessions, public.focus_breaks
  from public, anon, authenticated;
grant all on table public.businesses, public.employees, public.business_admins, public.locations,
  public.attendance_sessions, public.focus_sessions, public.focus_breaks
  to service_role;
grant select on table public.businesses, public.employees, public.business_admins, public.locations,
  public.attendance_sessions, public.focus_sessions, public.focus_breaks
  to authenticated;

-- businesses: the employee's own; administrators edit the allow-lists.
create policy businesses_select on public.businesses for select to authenticated
  using (id = (select private.my_business_id()) or private.is_business_admin(id));
grant update (whitelist_domains, whitelist_apps, whitelist_domains_focus_only, whitelist_apps_focus_only)
  on public.businesses to authenticated;
create policy businesses_admin_update on public.businesses for update to authenticated
  using (private.is_business_admin(id))
  with check (private.is_business_admin(id));

-- employees: one's own row; administrators see their business's.
create policy employees_select on public.employees for select to authenticated
  using (id = (select auth.uid()) or private.is_business_admin(business_id));

-- business_admins: one's own rows and the other administrators of the same business.
create policy business_admins_select on public.business_admins for select to authenticated
  using (user_id = (select auth.uid()) or private.is_business_admin(business_id));

-- locations: the business's, for its employees and administrators; administrators edit them,
-- but cannot move one to another business (business_id is not updatable).
create policy locations_select on public.locations for select to authenticated
  using (business_id = (select private.my_business_id()) or private.is_business_admin(business_id));
grant insert (business_id, name, address, is_remote, security_mode),
  update (name, address, is_remote, security_mode), delete
  on public.locations to authenticated;
create policy locations_admin_insert on public.locations for insert to authenticated
  with check (private.is_business_admin(business_id));
create policy locations_admin_update on public.locations for update to authenticated
  using (private.is_business_admin(business_id))
  with check (private.is_business_admin(business_id));
create policy locations_admin_delete on public.locations for delete to authenticated
  using (private.is_business_admin(business_id));

-- attendance_sessions: one's own; administrators see their business's (and release them through
-- release_attendance_session). The agent labels its new session with platform and security_mode;
-- status, times and owner are not granted, and the trigger below keeps the mode as clock_in
-- recorded it, so an employee cannot lower it to escape the restrictions.
create policy attendance_sessions_select on public.attendance_sessions for select to authenticated
  using (employee_id = (select auth.uid()) or private.is_admin_of_employee(employee_id));
grant update (platform, security_mode) on public.attendance_sessions to authenticated;
create policy attendance_sessions_label on public.attendance_sessions for update to authenticated
  using (employee_id = (select auth.uid()))
  with check (employee_id = (select auth.uid()));

create function private.keep_attendance_security_mode() returns trigger
language plpgsql set search_path = ''
as $$
begin
  -- Requests through the API run as these roles; clock_out, release and the service role do not.
  if current_user in ('authenticated', 'anon') and new.security_mode is distinct from old.security_mode then
    raise exception 'security_mode of an attendance session is set at clock-in and cannot be changed'
      using errcode = '42501';
  end if;
  return new;
end
$$;
create trigger attendance_sessions_keep_security_mode
  before update on public.attendance_sessions
  for each row execute function private.keep_attendance_security_mode();

-- focus_sessions: one's own, started only within one's own active attendance session; the agent
-- ends it once by setting ended_at and ended_early. The recorded mode is the attendance
-- session's, whatever the caller sent.
create policy focus_sessions_select on public.focus_sessions for select to authenticated
  using (employee_id = (select auth.uid()) or private.is_admin_of_employee(employee_id));
grant insert (employee_id, attendance_session_id, started_at, platform, security_mode),
  update (ended_at, ended_early)
  on public.focus_sessions to authenticated;
create policy focus_sessions_insert on public.focus_sessions for insert to authenticated
  with check (
    employee_id = (select auth.uid())
    and exists (
      select 1 from public.attendance_sessions a
      where a.id = attendance_session_id and a.employee_id = (select auth.uid()) and a.status = 'active'
    )
  );
create policy focus_sessions_end on public.focus_sessions for update to authenticated
  using (employee_id = (select auth.uid()) and ended_at is null)
  with check (employee_id = (select auth.uid()) and ended_at is not null);

create function private.fill_focus_session() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_mode text;
begin
  select a.security_mode into v_mode from public.attendance_sessions a where a.id = new.attendance_session_id;
  if found then
    new.security_mode := v_mode;
  end if;
  return new;
end
$$;
create trigger focus_sessions_fill
  before insert on public.focus_sessions
  for each row execute function private.fill_focus_session();

-- focus_breaks: they record bypasses, so an employee adds them to their own attendance sessions
-- and can neither change nor remove them. employee_id comes from the attendance session.
create policy focus_breaks_select on public.focus_breaks for select to authenticated
  using (employee_id = (select auth.uid()) or private.is_admin_of_employee(employee_id));
grant insert (attendance_session_id, reason, platform, started_at) on public.focus_breaks to authenticated;
create policy focus_breaks_insert on public.focus_breaks for insert to authenticated
  with check (employee_id = (select auth.uid()));

create function private.fill_focus_break() returns trigger
language plpgsql security definer set search_path = ''
as $$
declare
  v_employee_id uuid;
begin
  select a.employee_id into v_employee_id from public.attendance_sessions a where a.id = new.attendance_session_id;
  if found then
    new.employee_id := v_employee_id;
  end if;
  return new;
end
$$;
create trigger focus_breaks_fill
  before insert on public.focus_breaks
  for each row execute function private.fill_focus_break();

revoke all on function private.keep_attendance_security_mode(), private.fill_focus_session(),
  private.fill_focus_break() from public;
