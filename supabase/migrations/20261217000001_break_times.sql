-- A break's start, once more. An agent's clock that runs a few minutes fast dates every break in
-- the future: such a start is taken as now, by the database's clock, instead of being refused.
-- A break dated after its session's clock-out, or written without a start long after it, is
-- refused. The clock-out has the same minute of slack as the clock-in: the agent learns of a
-- release only at its next poll and may report a program it closed just before that.

create or replace function private.check_focus_break() returns trigger
language plpgsql set search_path = ''
as $$
declare
  -- Breaks per attendance session per minute: far above what a pass of the process monitor
  -- records (one per closed program) or a person takes.
  c_per_minute constant integer := 60;
  c_skew constant interval := interval '1 minute';
  v_clock_in timestamptz;
  v_clock_out timestamptz;
  v_recent integer;
begin
  -- Requests through the API run as these roles; the service role and the owner do not.
  if current_user not in ('authenticated', 'anon') then
    return new;
  end if;
  -- The caller's own session only; any other is refused by the insert policy.
  select a.clock_in_at, a.clock_out_at into v_clock_in, v_clock_out
  from public.attendance_sessions a where a.id = new.attendance_session_id;
  if not found then
    return new;
  end if;
  if new.started_at > now() then
    new.started_at := now();
  end if;
  if new.started_at < v_clock_in - c_skew or new.started_at > v_clock_out + c_skew then
    raise exception 'a break starts within its attendance session, between its clock-in and its clock-out'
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
