-- Tables of the attendance backend. Access rules follow in the _rls migration, the clock
-- functions in the _functions migration.
--
-- Security modes are stored as exactly 'none', 'focus' or 'secure', never empty: the agent reads
-- an empty mode as 'none' and writes 'none' in its place, so one spelling per meaning keeps the
-- comparisons in the access rules exact.

create table public.businesses (
  id uuid primary key default gen_random_uuid(),
  name text not null check (btrim(name) <> ''),
  -- Allowed in focus and secure mode: domain names, and app ids of the known-apps catalogue.
  whitelist_domains text[] not null default '{}',
  whitelist_apps text[] not null default '{}',
  -- Allowed in focus mode only.
  whitelist_domains_focus_only text[] not null default '{}',
  whitelist_apps_focus_only text[] not null default '{}',
  created_at timestamptz not null default now(),
  -- The agent reads each list as texts; a null element would break that list.
  constraint businesses_whitelists_no_nulls check (
    array_position(whitelist_domains, null) is null
    and array_position(whitelist_apps, null) is null
    and array_position(whitelist_domains_focus_only, null) is null
    and array_position(whitelist_apps_focus_only, null) is null
  )
);

-- One row per employee; its id is the user's id in the authentication service.
create table public.employees (
  id uuid primary key references auth.users (id) on delete cascade,
  business_id uuid not null references public.businesses (id) on delete cascade,
  full_name text not null default '',
  created_at timestamptz not null default now()
);
create index employees_business_id_idx on public.employees (business_id);

-- Administrators of a business. A table rather than a JWT claim: it is scoped per business,
-- takes effect and is revoked at once (a claim lives until the token expires), and the access
-- rules can read it.
create table public.business_admins (
  user_id uuid not null references auth.users (id) on delete cascade,
  business_id uuid not null references public.businesses (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (user_id, business_id)
);
create index business_admins_business_id_idx on public.business_admins (business_id);

create table public.locations (
  id uuid primary key default gen_random_uuid(),
  business_id uuid not null references public.businesses (id) on delete cascade,
  name text not null check (btrim(name) <> ''),
  address text not null default '',
  is_remote boolean not null default false,
  security_mode text not null default 'none' check (security_mode in ('none', 'focus', 'secure')),
  created_at timestamptz not null default now(),
  -- Employees pick a location by name on the clock-in page; the agent lists them by business and
  -- name, which this constraint's index serves.
  constraint locations_business_name_key unique (business_id, name)
);

-- One stretch of work between clock-in and clock-out. Rows are created by clock_in only.
create table public.attendance_sessions (
  id uuid primary key default gen_random_uuid(),
  employee_id uuid not null references public.employees (id) on delete cascade,
  -- Kept when the location goes: the session already holds the mode it was clocked in with.
  location_id uuid references public.locations (id) on delete set null,
  clock_in_at timestamptz not null default now(),
  clock_out_at timestamptz,
  -- 'active' while clocked in, 'completed' after clock_out, 'released' when an administrator
  -- ended it.
  status text not null default 'active' check (status in ('active', 'completed', 'released')),
  is_remote boolean not null default false,
  security_mode text not null default 'none' check (security_mode in ('none', 'focus', 'secure')),
  -- Set by the agent after clock-in ("windows"); unknown until then.
  platform text,
  method text not null default 'remote' check (btrim(method) <> ''),
  constraint attendance_sessions_open_iff_active check ((status = 'active') = (clock_out_at is null)),
  constraint attendance_sessions_out_after_in check (clock_out_at >= clock_in_at)
);
-- The agent's active-session lookup: employee, status, newest clock-in first.
create index attendance_sessions_employee_status_idx
  on public.attendance_sessions (employee_id, status, clock_in_at desc);
-- At most one open session per employee, also when two clock-ins race.
create unique index attendance_sessions_one_active_idx
  on public.attendance_sessions (employee_id) where status = 'active';
create index attendance_sessions_location_id_idx on public.attendance_sessions (location_id);

-- A stretch of enforced focus or secure mode within an attendance session.
create table public.focus_sessions (
  id uuid primary key default gen_random_uuid(),
  employee_id uuid not null references public.employees (id) on delete cascade,
  attendance_session_id uuid not null references public.attendance_sessions (id) on delete cascade,
  started_at timestamptz not null default now(),
  ended_at timestamptz,
  ended_early boolean not null default false,
  platform text,
  security_mode text not null check (security_mode in ('none', 'focus', 'secure')),
  constraint focus_sessions_end_after_start check (ended_at >= started_at)
);
-- The agent's running-session lookup: employee's sessions without an end, newest first.
create index focus_sessions_running_idx
  on public.focus_sessions (employee_id, started_at desc) where ended_at is null;
create index focus_sessions_attendance_session_id_idx on public.focus_sessions (attendance_session_id);

-- A break from enforcement: taken from the tray ("voluntary_break") or recorded when the agent
-- closed a disallowed program ("process_killed:<exe>").
create table public.focus_breaks (
  id uuid primary key default gen_random_uuid(),
  attendance_session_id uuid not null references public.attendance_sessions (id) on delete cascade,
  -- Taken from the attendance session on insert; lets the access rules and reports skip a join.
  employee_id uuid not null references public.employees (id) on delete cascade,
  reason text not null check (reason <> ''),
  platform text,
  started_at timestamptz not null default now(),
  -- The agent never ends a break; left for the employer's tools.
  ended_at timestamptz,
  constraint focus_breaks_end_after_start check (ended_at >= started_at)
);
create index focus_breaks_attendance_session_id_idx on public.focus_breaks (attendance_session_id);
create index focus_breaks_employee_id_idx on public.focus_breaks (employee_id, started_at desc);
