#!/usr/bin/env bash
# Sizes the employer's backend: runs the agent's reads the way the backend runs them (in a
# transaction as the `authenticated` role with the employee's token claims, so the schema's row
# level security is evaluated) with pgbench on a throw-away PostgreSQL cluster with the migrations
# applied, and prints queries per CPU-second of the database server and what that means in agents
# served per core, for the agent's request mix before and today.
#
# Usage: scripts/bench_backend.sh [seconds per run, default 10] [clients, default 2]
# TAVRIN_BENCH_EMPLOYEES (default 5000) sets the number of employees in the data.
# The figures are the database's share only: PostgREST, TLS and the gateway in front of it cost
# CPU of their own per request.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
seconds=${1:-10}
clients=${2:-2}
employees=${TAVRIN_BENCH_EMPLOYEES:-5000}

. scripts/lib/pgcluster.sh
pg_cluster_need_tools
pgbench=$pg_cluster_bin/pgbench
if [ ! -x "$pgbench" ]; then echo "missing $pgbench: install postgresql-15 (scripts/bootstrap.sh)" >&2; exit 2; fi

work=$repo/build/bench-backend
trap pg_cluster_stop EXIT
pg_cluster_start "$work" 54341
pg_cluster_createdb tavrin_bench
pg_cluster_apply supabase/tests/setup/supabase_standins.sql
for migration in supabase/migrations/*.sql; do pg_cluster_apply "$migration"; done

# A company of $employees employees in businesses of 100, each with 100 closed sessions behind them
# (about half a year of working days) and every third one clocked in now, at a location of its business.
echo "filling: $employees employees, 100 closed sessions each"
pg_cluster_psql -d tavrin_bench -v employees="$employees" <<'SQL'
create function pg_temp.uid(kind text, n bigint) returns uuid language sql immutable as $$
  select (kind || '0000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid
$$;
insert into auth.users (id, aud, role, email)
  select pg_temp.uid('d', n), 'authenticated', 'authenticated', 'e' || n || '@example.com'
  from generate_series(1, :employees) n;
insert into public.businesses (id, name)
  select pg_temp.uid('b', b), 'Business ' || b from generate_series(0, (:employees - 1) / 100) b;
insert into public.locations (id, business_id, name, security_mode)
  select pg_temp.uid('c', b), pg_temp.uid('b', b), 'Office', 'focus'
  from generate_series(0, (:employees - 1) / 100) b;
insert into public.employees (id, business_id, full_name)
  select pg_temp.uid('d', n), pg_temp.uid('b', (n - 1) / 100), 'Employee ' || n from generate_series(1, :employees) n;
insert into public.attendance_sessions (employee_id, location_id, clock_in_at, clock_out_at, status)
  select pg_temp.uid('d', n), pg_temp.uid('c', (n - 1) / 100), now() - make_interval(days => d, hours => 9),
         now() - make_interval(days => d, hours => 1), 'completed'
  from generate_series(1, :employees) n, generate_series(1, 100) d;
insert into public.attendance_sessions (id, employee_id, location_id, clock_in_at, status, security_mode)
  select pg_temp.uid('a', n), pg_temp.uid('d', n), pg_temp.uid('c', (n - 1) / 100), now() - interval '2 hours',
         'active', 'focus'
  from generate_series(1, :employees) n where n % 3 = 0;
analyze;
SQL

scripts=$(mktemp -d)
trap 'rm -rf "$scripts"; pg_cluster_stop' EXIT
# As PostgREST runs a request: a transaction, the role and the token's claims set locally, the
# select wrapped into one JSON body.
claims="set_config('request.jwt.claims', json_build_object('sub', 'd0000000-0000-4000-8000-' || lpad(:n::text, 12, '0'), 'role', 'authenticated')::text, true)"
# The active-session lookup: the status loop's request before, and the poller's while no session is tracked.
cat >"$scripts/active.sql" <<SQL
\set n random(1, $employees)
begin;
select $claims;
set local role authenticated;
select coalesce(json_agg(t), '[]') from (
  select id, employee_id, location_id, clock_in_at, clock_out_at, status, is_remote, security_mode, platform, method
  from public.attendance_sessions
  where employee_id = ('d0000000-0000-4000-8000-' || lpad(:n::text, 12, '0'))::uuid and status = 'active'
  order by clock_in_at desc limit 1) t;
commit;
SQL
# The poller's status read of the session it tracks (clocked in).
cat >"$scripts/status.sql" <<SQL
\set k random(1, $employees / 3)
\set n 3 * :k
begin;
select $claims;
set local role authenticated;
select coalesce(json_agg(t), '[]') from (
  select status from public.attendance_sessions
  where id = ('a0000000-0000-4000-8000-' || lpad(:n::text, 12, '0'))::uuid) t;
commit;
SQL

# CPU seconds of the whole server so far: the postmaster and its running children, and the
# children it has reaped (pgbench's connections end with each run).
ticks=$(getconf CLK_TCK)
server_cpu() {
  local pm total=0 pid f
  pm=$(head -n1 "$pg_cluster_data/postmaster.pid")
  read -r -a f <<<"$(sed 's/^.*) //' "/proc/$pm/stat")"
  total=$(( f[11] + f[12] + f[13] + f[14] ))
  for pid in $(ps -o pid= --ppid "$pm"); do
    if [ -r "/proc/$pid/stat" ]; then
      read -r -a f <<<"$(sed 's/^.*) //' "/proc/$pid/stat")" || continue
      total=$(( total + f[11] + f[12] ))
    fi
  done
  echo "$total"
}

# Prints "<transactions a second> <transactions per server CPU-second>" for one script.
run() {
  local before after out tx
  before=$(server_cpu)
  out=$("$pgbench" -n -h "$pg_cluster_sock" -p "$pg_cluster_port" -U postgres -c "$clients" -j "$clients" \
    -T "$seconds" -f "$1" tavrin_bench 2>&1) || { echo "$out" >&2; return 1; }
  sleep 0.5  # the connections' processes are reaped
  after=$(server_cpu)
  tx=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' <<<"$out")
  awk -v tx="$tx" -v s="$seconds" -v cpu=$(( after - before )) -v hz="$ticks" \
    'BEGIN { printf "%.0f %.0f\n", tx / s, tx / (cpu / hz) }'
}

echo "pgbench: $clients clients, $seconds s per run, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
read -r active_tps active_per_cpu < <(run "$scripts/active.sql")
read -r status_tps status_per_cpu < <(run "$scripts/status.sql")
printf '%-44s %10s %16s\n' "query (as the employee, row security on)" "per second" "per CPU-second"
printf '%-44s %10s %16s\n' "active attendance session of an employee" "$active_tps" "$active_per_cpu"
printf '%-44s %10s %16s\n' "status of a tracked session" "$status_tps" "$status_per_cpu"

# Requests per agent-hour (tests/bench/requests_bench.cpp): before, the status loop read the
# active session every 2 s while no mode was active (1800) besides the poller's 120; today the
# poller's 120 alone. A tracked session (clocked in) is read by id.
echo
printf '%-34s %14s %14s %16s\n' "agent's state" "requests/hour" "agents/core" "agents/core"
printf '%-34s %14s %14s %16s\n' "" "before -> today" "before" "today"
awk -v a="$active_per_cpu" -v s="$status_per_cpu" 'BEGIN {
  # state, before: active reads, status reads; today: active reads, status reads
  row("clocked out", 1920, 0, 120, 0)
  row("clocked in without a mode", 1800, 120, 0, 120)
  row("mode active", 0, 120, 0, 120)
}
function row(name, ba, bs, ta, ts,   bcost, tcost) {
  bcost = ba / a + bs / s; tcost = ta / a + ts / s
  printf "%-34s %6d -> %-5d %14.0f %16.0f\n", name, ba + bs, ta + ts, 3600 / bcost, 3600 / tcost
}'
