-- What the employer's console reads and sets: the business's own time zone, in which its days are
-- counted; two read-only views, one row per employee and day and one row per break, first
-- closing or agent event; and a check on the allow-lists' domains. The views run as the caller
-- (security invoker), so the tables' access rules decide what a caller sees: an administrator
-- their business's rows, an employee at most their own.

-- An IANA time zone name (as PostgreSQL knows them), e.g. Europe/Paris; UTC by default.
create function private.is_time_zone(p_name text) returns boolean
language sql stable set search_path = ''
as $$ select exists (select 1 from pg_catalog.pg_timezone_names z where z.name = p_name) $$;
revoke all on function private.is_time_zone(text) from public;
grant execute on function private.is_time_zone(text) to authenticated, service_role;

alter table public.businesses
  add column time_zone text not null default 'UTC'
  constraint businesses_time_zone_known check (private.is_time_zone(time_zone));
grant update (time_zone) on public.businesses to authenticated;

-- A host name as the agent writes it into the hosts file and the browsers' policies: lower case
-- labels of letters, digits and inner hyphens, at least two of them, 253 characters at most.
create function private.is_host_name(p_name text) returns boolean
language sql immutable set search_path = ''
as $$
  select p_name is not null and length(p_name) <= 253
         and p_name ~ '^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'
$$;
revoke all on function private.is_host_name(text) from public;
grant execute on function private.is_host_name(text) to authenticated, service_role;

-- An administrator's change through the REST interface adds only host names to the domain lists;
-- entries that were there before (or what the service role writes) are not judged, so that an
-- older entry does not block every later change of its list.
create function private.check_allowed_domains() returns trigger
language plpgsql set search_path = ''
as $$
declare
  v_bad text;
begin
  if current_user not in ('authenticated', 'anon') then
    return new;
  end if;
  select d into v_bad
  from unnest(new.whitelist_domains || new.whitelist_domains_focus_only) as d
  where not private.is_host_name(d) and d <> all (old.whitelist_domains || old.whitelist_domains_focus_only)
  limit 1;
  if v_bad is not null then
    raise exception '"%" is not a host name', v_bad using errcode = '22023',
      hint = 'Type a host name such as example.com, without a scheme, path or port.';
  end if;
  return new;
end
$$;
revoke all on function private.check_allowed_domains() from public;
create trigger businesses_allowed_domains
  before update of whitelist_domains, whitelist_domains_focus_only on public.businesses
  for each row
  when (old.whitelist_domains is distinct from new.whitelist_domains
        or old.whitelist_domains_focus_only is distinct from new.whitelist_domains_focus_only)
  execute function private.check_allowed_domains();

-- One row per employee and day (the business's local date of the clock-in; a session that runs
-- past midnight counts on the day it began): first clock-in, last clock-out (empty while a
-- session of the day is still open), time worked (an open session up to now), and what happened
-- in the day's sessions: breaks taken (the agent records no break's end, so a count), first
-- closings of listed apps in an activation, and agent events.
create view public.console_days with (security_invoker = true) as
select e.business_id,
       a.employee_id,
       e.full_name,
       (a.clock_in_at at time zone b.time_zone)::date as day,
       b.time_zone,
       min(a.clock_in_at) as first_clock_in,
       case when bool_or(a.clock_out_at is null) then null else max(a.clock_out_at) end as last_clock_out,
       extract(epoch from sum(coalesce(a.clock_out_at, now()) - a.clock_in_at))::bigint as worked_seconds,
       count(*)::integer as sessions,
       coalesce(sum((select count(*) from public.focus_breaks f
                     where f.attendance_session_id = a.id and f.reason = 'voluntary_break')), 0)::integer as breaks,
       coalesce(sum((select count(*) from public.focus_breaks f
                     where f.attendance_session_id = a.id and f.reason like 'process\_killed:%')), 0)::integer
         as first_closings,
       coalesce(sum((select count(*) from public.agent_events v
                     where v.attendance_session_id = a.id)), 0)::integer as agent_events
from public.attendance_sessions a
join public.employees e on e.id = a.employee_id
join public.businesses b on b.id = e.business_id
group by e.business_id, a.employee_id, e.full_name, b.time_zone, (a.clock_in_at at time zone b.time_zone)::date;

-- Breaks, first closings and agent events in one list: kind is 'break', 'first_closing' (detail:
-- the program closed) or the agent event's kind; at is the database's time of the row, day its
-- local date in the business's time zone.
create view public.console_events with (security_invoker = true) as
select f.id,
       e.business_id,
       f.employee_id,
       e.full_name,
       case when f.reason = 'voluntary_break' then 'break'
            when f.reason like 'process\_killed:%' then 'first_closing'
            else f.reason end as kind,
       case when f.reason like 'process\_killed:%' then substr(f.reason, length('process_killed:') + 1)
            else '' end as detail,
       f.started_at as at,
       (f.started_at at time zone b.time_zone)::date as day,
       f.attendance_session_id
from public.focus_breaks f
join public.employees e on e.id = f.employee_id
join public.businesses b on b.id = e.business_id
union all
select v.id, v.business_id, v.employee_id, e.full_name, v.kind, v.detail, v.recorded_at,
       (v.recorded_at at time zone b.time_zone)::date, v.attendance_session_id
from public.agent_events v
join public.employees e on e.id = v.employee_id
join public.businesses b on b.id = v.business_id;

revoke all on public.console_days, public.console_events from public, anon, authenticated;
grant select on public.console_days, public.console_events to authenticated, service_role;
