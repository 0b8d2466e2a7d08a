-- Clocking in and out, and an administrator's release of a session. Called through PostgREST as
-- rpc/clock_in, rpc/clock_out and rpc/release_attendance_session; the argument names are the
-- request's body keys. They run as the owner (SECURITY DEFINER) because employees may not insert
-- sessions or change their status themselves, so each checks the caller on its own.
--
-- Errors, by SQLSTATE (PostgREST's HTTP status in brackets): 28000 not signed in [403],
-- 42501 not allowed [403], 22023 bad or unknown argument [400], 23505 already clocked in [409].
--
-- Each returns the session's id rather than void: PostgREST may answer a void function with 204,
-- and the agent takes only 200 as success.

-- Opens an attendance session for the caller at a location of the caller's business. Mode and
-- remoteness are the location's: the agent sends p_is_remote = true for every location, and
-- nothing the caller sends may pick the mode. Remote work is clocked in at a location marked
-- remote, which carries the business's mode for it; a clock-in without a location is refused,
-- as it would escape the business's rules.
create function public.clock_in(
  p_employee_id uuid,
  p_is_remote boolean,
  p_method text,
  p_location_id uuid default null
) returns uuid
language plpgsql
security definer
set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
  v_business_id uuid;
  v_location public.locations%rowtype;
  v_id uuid;
begin
  if v_uid is null then
    raise exception 'not signed in' using errcode = '28000';
  end if;
  if p_employee_id is distinct from v_uid then
    raise exception 'an employee can only clock in themselves' using errcode = '42501';
  end if;
  select e.business_id into v_business_id from public.employees e where e.id = v_uid;
  if not found then
    raise exception 'no employee record for this user' using errcode = '42501';
  end if;
  if p_location_id is null then
    raise exception 'a location is required to clock in'
      using errcode = '22023', hint = 'For remote work choose a remote location.';
  end if;
  select l.* into v_location from public.locations l
  where l.id = p_location_id and l.business_id = v_business_id;
  if not found then
    raise exception 'location % is not a location of your business', p_location_id using errcode = '22023';
  end if;
  if p_method is null or btrim(p_method) = '' then
    raise exception 'p_method is required' using errcode = '22023';
  end if;

  begin
    insert into public.attendance_sessions (employee_id, location_id, is_remote, security_mode, method)
    values (v_uid, v_location.id, v_location.is_remote, v_location.security_mode, p_method)
    returning id into v_id;
  exception when unique_violation then
    raise exception 'already clocked in' using errcode = '23505', hint = 'Clock out first.';
  end;
  return v_id;
end
$$;

-- Closes the caller's own active session as 'completed', with any focus session still running
-- in it.
create function public.clock_out(p_session_id uuid) returns uuid
language plpgsql
security definer
set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
  v_id uuid;
  v_out timestamptz;
begin
  if v_uid is null then
    raise exception 'not signed in' using errcode = '28000';
  end if;
  update public.attendance_sessions s
  set status = 'completed', clock_out_at = greatest(now(), s.clock_in_at)
  where s.id = p_session_id and s.employee_id = v_uid and s.status = 'active'
  returning s.id, s.clock_out_at into v_id, v_out;
  if not found then
    if exists (select 1 from public.attendance_sessions s where s.id = p_session_id and s.employee_id = v_uid) then
      raise exception 'attendance session % is not active', p_session_id using errcode = '22023';
    end if;
    -- Another employee's session reads as unknown: its existence is not the caller's business.
    raise exception 'attendance session % not found', p_session_id using errcode = '22023';
  end if;

  -- started_at is the agent's clock, which may run ahead of ours.
  update public.focus_sessions f
  set ended_at = greatest(v_out, f.started_at), ended_early = true
  where f.attendance_session_id = v_id and f.ended_at is null;
  return v_id;
end
$$;

-- An administrator ends an active session of an employee of their business as 'released'; the
-- agent lifts its restrictions when it sees the status at its next check.
create function public.release_attendance_session(p_session_id uuid) returns uuid
language plpgsql
security definer
set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
  v_status text;
  v_id uuid;
  v_out timestamptz;
begin
  if v_uid is null then
    raise exception 'not signed in' using errcode = '28000';
  end if;
  select s.status into v_status
  from public.attendance_sessions s
  join public.employees e on e.id = s.employee_id
  join public.business_admins a on a.business_id = e.business_id and a.user_id = v_uid
  where s.id = p_session_id
  for update of s;
  if not found then
    raise exception 'attendance session % not found in a business you administer', p_session_id
      using errcode = '42501';
  end if;
  if v_status <> 'active' then
    raise exception 'attendance session % is not active', p_session_id using errcode = '22023';
  end if;

  update public.attendance_sessions s
  set status = 'released', clock_out_at = greatest(now(), s.clock_in_at)
  where s.id = p_session_id
  returning s.id, s.clock_out_at into v_id, v_out;
  update public.focus_sessions f
  set ended_at = greatest(v_out, f.started_at), ended_early = true
  where f.attendance_session_id = v_id and f.ended_at is null;
  return v_id;
end
$$;

-- Functions are executable by everyone by default, and Supabase also grants them to anon.
revoke all on function public.clock_in(uuid, boolean, text, uuid), public.clock_out(uuid),
  public.release_attendance_session(uuid) from public, anon;
grant execute on function public.clock_in(uuid, boolean, text, uuid), public.clock_out(uuid),
  public.release_attendance_session(uuid) to authenticated, service_role;
