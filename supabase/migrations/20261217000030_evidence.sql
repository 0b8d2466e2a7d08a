-- Evidence for the employer: the agent proves it is alive (agent_heartbeat), records what was
-- done to an enforced mode (agent_events), and live_status shows administrators who is clocked in
-- in which mode and whose agent has gone silent. The database's clock decides every time that
-- matters; the agent's own times are kept only as what it reported.

-- The last sign of life of the agent of one attendance session. Written only by agent_heartbeat,
-- read by the business's administrators. Not part of any realtime publication: a row changes
-- every minute per agent, and silence is what the console looks for, not each heartbeat.
create table public.agent_heartbeats (
  attendance_session_id uuid primary key references public.attendance_sessions (id) on delete cascade,
  last_seen_at timestamptz not null default now(),
  agent_version text not null default '' check (length(agent_version) <= 64),
  mode text not null default 'none' check (mode in ('none', 'focus', 'secure')),
  -- Whether every marked hosts line and every recorded browser policy value was in place.
  hosts_ok boolean not null default false,
  policies_ok boolean not null default false
);

-- What an employee (or someone at their computer) did to the agent or its mode, as the agent saw
-- it. The id is made by the agent, so a resend of a queued event is the same row.
create table public.agent_events (
  id uuid primary key,
  employee_id uuid not null references public.employees (id) on delete cascade,
  business_id uuid not null references public.businesses (id) on delete cascade,
  -- Empty while clocked out; kept when the session goes, as the event still happened.
  attendance_session_id uuid references public.attendance_sessions (id) on delete set null,
  kind text not null check (kind in ('hosts_restored', 'policies_restored', 'clock_changed', 'suspended',
                                     'resumed', 'agent_stopped', 'agent_started')),
  detail text not null default '' check (length(detail) <= 500),
  -- The agent's clock, as reported.
  occurred_at timestamptz not null,
  -- The database's clock, set on insert.
  recorded_at timestamptz not null default now()
);
create index agent_events_business_recorded_idx on public.agent_events (business_id, recorded_at desc);
create index agent_events_employee_recorded_idx on public.agent_events (employee_id, recorded_at desc);
create index agent_events_attendance_session_id_idx on public.agent_events (attendance_session_id);

alter table public.agent_heartbeats enable row level security;
alter table public.agent_events enable row level security;
revoke all on table public.agent_heartbeats, public.agent_events from public, anon, authenticated;
grant all on table public.agent_heartbeats, public.agent_events to service_role;
grant select on table public.agent_heartbeats, public.agent_events to authenticated;

create policy agent_heartbeats_select on public.agent_heartbeats for select to authenticated
  using (exists (
    select 1 from public.attendance_sessions a
    where a.id = attendance_session_id and private.is_admin_of_employee(a.employee_id)
  ));

-- Employees add their own events and never change or remove one; administrators read them.
create policy agent_events_select on public.agent_events for select to authenticated
  using (private.is_business_admin(business_id));
grant insert (id, attendance_session_id, kind, detail, occurred_at) on public.agent_events to authenticated;
create policy agent_events_insert on public.agent_events for insert to authenticated
  with check (employee_id = (select auth.uid()));

-- What the trigger below must see beyond the caller's own rows: whether an id is taken, and how
-- many events the employee recorded in the last minute. Employees cannot read agent_events.
-- Volatile, so that each call sees the rows written since its statement began: those of a
-- transaction that held the lock before, and those of the same statement.
create function private.agent_event_exists(p_id uuid) returns boolean
language sql volatile security definer set search_path = ''
as $$ select exists (select 1 from public.agent_events e where e.id = p_id) $$;

create function private.recent_agent_events(p_employee_id uuid) returns integer
language sql volatile security definer set search_path = ''
as $$
  select count(*)::integer from public.agent_events e
  where e.employee_id = p_employee_id and e.recorded_at > now() - interval '1 minute'
$$;
revoke all on function private.agent_event_exists(uuid), private.recent_agent_events(uuid) from public;
grant execute on function private.agent_event_exists(uuid), private.recent_agent_events(uuid)
  to authenticated, service_role;

-- Fills the owner from the caller, checks the session and the time, bounds the rate, and drops a
-- row whose id is there already (a resend), before the insert policy looks at it. Runs as the
-- caller, so that current_user tells a request from the service role.
create function private.check_agent_event() returns trigger
language plpgsql set search_path = ''
as $$
declare
  -- Events per employee per minute: far above what an agent records (a few per activation).
  c_per_minute constant integer := 60;
  c_skew constant interval := interval '1 minute';
  v_session public.attendance_sessions%rowtype;
begin
  if current_user not in ('authenticated', 'anon') then
    return new;
  end if;
  -- The owner is the caller, whatever the request sent; the insert policy then refuses anyone
  -- who is not an employee.
  new.employee_id := auth.uid();
  new.business_id := private.my_business_id();
  if new.employee_id is null or new.business_id is null then
    raise exception 'no employee record for this user' using errcode = '42501';
  end if;
  new.recorded_at := now();

  if new.attendance_session_id is not null then
    -- The caller sees only their own sessions.
    select a.* into v_session from public.attendance_sessions a where a.id = new.attendance_session_id;
    if not found or v_session.employee_id is distinct from new.employee_id then
      raise exception 'attendance session % is not yours', new.attendance_session_id using errcode = '42501';
    end if;
    if new.occurred_at < v_session.clock_in_at - c_skew
       or new.occurred_at > coalesce(v_session.clock_out_at, now()) + c_skew then
      raise exception 'an event occurs within its attendance session, between its clock-in and its clock-out or now'
        using errcode = '23514';
    end if;
  end if;

  -- One insert per employee at a time, so that concurrent requests count each other's rows; rows
  -- inserted earlier by the same statement are seen here, so one request of many rows is bounded.
  perform pg_advisory_xact_lock(hashtext('public.agent_events'), hashtext(new.employee_id::text));
  if private.agent_event_exists(new.id) then
    -- A resend of a stored event (or another's id): not written again, and no error.
    return null;
  end if;
  if private.recent_agent_events(new.employee_id) >= c_per_minute then
    raise exception 'too many agent events in the last minute (at most %)', c_per_minute using errcode = '23514';
  end if;
  return new;
end
$$;
revoke all on function private.check_agent_event() from public;
create trigger agent_events_rules
  before insert on public.agent_events
  for each row execute function private.check_agent_event();

-- The agent's heartbeat for the caller's own active attendance session: stores the database's
-- now() as last seen, with what the agent reports of itself. Returns the session's id (PostgREST
-- may answer a void function with 204, and the agent takes only 200 as success).
create function public.agent_heartbeat(
  p_session_id uuid,
  p_agent_version text,
  p_mode text,
  p_hosts_ok boolean,
  p_policies_ok boolean
) returns uuid
language plpgsql
security definer
set search_path = ''
as $$
declare
  v_uid uuid := auth.uid();
begin
  if v_uid is null then
    raise exception 'not signed in' using errcode = '28000';
  end if;
  if not exists (
    select 1 from public.attendance_sessions a
    where a.id = p_session_id and a.employee_id = v_uid and a.status = 'active'
  ) then
    raise exception 'attendance session % is not your active session', p_session_id using errcode = '42501';
  end if;
  if p_mode is null or p_mode not in ('none', 'focus', 'secure') then
    raise exception 'p_mode must be none, focus or secure' using errcode = '22023';
  end if;
  if p_agent_version is null or length(p_agent_version) > 64 then
    raise exception 'p_agent_version must be a text of at most 64 characters' using errcode = '22023';
  end if;
  insert into public.agent_heartbeats as h (attendance_session_id, last_seen_at, agent_version, mode,
                                            hosts_ok, policies_ok)
  values (p_session_id, now(), p_agent_version, p_mode, coalesce(p_hosts_ok, false),
          coalesce(p_policies_ok, false))
  on conflict (attendance_session_id) do update
    set last_seen_at = excluded.last_seen_at, agent_version = excluded.agent_version, mode = excluded.mode,
        hosts_ok = excluded.hosts_ok, policies_ok = excluded.policies_ok;
  return p_session_id;
end
$$;
revoke all on function public.agent_heartbeat(uuid, text, text, boolean, boolean) from public, anon;
grant execute on function public.agent_heartbeat(uuid, text, text, boolean, boolean) to authenticated, service_role;

-- How long a focus or secure session may go without a heartbeat before it counts as silent:
-- the setting app.silent_after (an interval, e.g. `alter database ... set app.silent_after =
-- '5 minutes'`), three minutes without it or when it is not an interval.
create function private.silent_after() returns interval
language plpgsql stable set search_path = ''
as $$
declare
  v_text text := nullif(current_setting('app.silent_after', true), '');
begin
  if v_text is null then
    return interval '3 minutes';
  end if;
  return v_text::interval;
exception when others then
  return interval '3 minutes';
end
$$;
revoke all on function private.silent_after() from public;
grant execute on function private.silent_after() to authenticated, service_role;

-- One row per employee of the businesses the caller administers: the state of their attendance
-- and whether an enforced session has gone silent (its last heartbeat, or with none yet its
-- clock-in, older than app.silent_after), computed when read. Security invoker, so the tables'
-- access rules decide which rows a caller sees.
create view public.live_status with (security_invoker = true) as
select e.id as employee_id,
       e.business_id,
       e.full_name,
       a.id as attendance_session_id,
       l.name as location_name,
       a.security_mode,
       a.clock_in_at,
       h.last_seen_at,
       coalesce(a.security_mode in ('focus', 'secure')
                and coalesce(h.last_seen_at, a.clock_in_at) < now() - private.silent_after(), false) as silent
from public.employees e
left join public.attendance_sessions a on a.employee_id = e.id and a.status = 'active'
left join public.locations l on l.id = a.location_id
left join public.agent_heartbeats h on h.attendance_session_id = a.id
where private.is_business_admin(e.business_id);
revoke all on public.live_status from public, anon, authenticated;
grant select on public.live_status to authenticated, service_role;
