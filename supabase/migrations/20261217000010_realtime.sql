-- Changes that the agents watch on the backend's realtime channel: an employee's attendance
-- sessions and their business's allow-lists. The channel sends changes of the tables in the
-- supabase_realtime publication only, and checks the access rules per subscriber.
--
-- A hosted project has the publication already (empty, or with tables added by hand); plain
-- PostgreSQL has none. Each table is added unless the publication holds it, or every table.
do $$
declare
  v_table text;
begin
  if not exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    create publication supabase_realtime;
  end if;
  if (select puballtables from pg_publication where pubname = 'supabase_realtime') then
    return;
  end if;
  foreach v_table in array array['attendance_sessions', 'businesses'] loop
    if not exists (select 1 from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = v_table) then
      execute format('alter publication supabase_realtime add table public.%I', v_table);
    end if;
  end loop;
end
$$;
