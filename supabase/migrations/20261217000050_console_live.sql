-- What the employer's console listens to besides the attendance sessions: new agent events, so
-- that its Now page reads who is in again when an agent reports. The channel sends a change only
-- to a subscriber who may read the row (administrators of its business).
--
-- As for the agents' tables: the publication is created where missing, left alone where it holds
-- every table, and the table is added unless it is a member already.
do $$
begin
  if not exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    create publication supabase_realtime;
  end if;
  if (select puballtables from pg_publication where pubname = 'supabase_realtime') then
    return;
  end if;
  if not exists (select 1 from pg_publication_tables
                 where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = 'agent_events') then
    alter publication supabase_realtime add table public.agent_events;
  end if;
end
$$;
