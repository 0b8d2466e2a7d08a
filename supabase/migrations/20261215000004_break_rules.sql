-- Breaks that make sense: an employee records a break only within its attendance session's time
-- (from its clock-in to now, with a minute either way for the agent's clock), and only a bounded
-- number per session per minute, so that a hand-made request can neither place breaks anywhere
-- in time nor flood a session with rows.

-- When the row was written, by the database's clock; the per-minute bound counts by it, since
-- started_at is the caller's. Not granted to the API roles.
alter table public.focus_breaks add column created_at timestamptz not null default now();
create index focus_breaks_session_created_idx on public.focus_breaks (attendance_session_id, created_at);

create function private.check_focus_break() returns trigger
language plpgsql set search_path = ''
as $$
declare
  -- Breaks per attendance session per minute: far above what a pass of the process monitor
  -- records (one per closed program) or a person takes.
  c_per_minute constant integer := 60;
  c_skew constant interval := interval '1 minute';
  v_clock_in timestamptz;
  v_recent integer;
begin
  -- Requests through the API run as these roles; the service role and the owner do not.
  if current_user not in ('authenticated', 'anon') then
    return new;
  end if;
  -- The caller's own session only; any other is refused by the insert policy.
  select a.clock_in_at into v_clock_in from public.attendance_sessions a where a.id = new.attendance_session_id;
  if not found then
    return new;
  end if;
  if new.started_at < v_clock_in - c_skew or new.started_at > now() + c_skew then
    raise exception 'a break starts within its attendance session, between its clock-in and now'
      using errcode = '23514';
  end if;
  -- One insert per session at a time, so that concurrent requests count each other's rows. Rows
  -- inserted earlier by the same statement are seen here, so one request of many rows is bounded too.
  perform pg_advisory_xact_lock(hashtext('public.focus_breaks'), hashtext(new.attendance_session_id::text));
  select count(*) into v_recent from public.focus_breaks b
  where b.attendance_session_id = new.attendance_session_id and b.created_at > now() - interval '1 minute';
  if v_recent >= c_per_minute then
    raise exception 'too many breaks in this attendance session in the last minute (at most %)', c_per_minute
      using errcode = '23514';
  end if;
  new.created_at := now();
  return new;
end
$$;
revoke all on function private.check_focus_break() from public;

-- After focus_breaks_fill (triggers of one event fire in name order), before the insert policy.
create trigger focus_breaks_rules
  before insert on public.focus_breaks
  for each row execute function private.check_focus_break();
