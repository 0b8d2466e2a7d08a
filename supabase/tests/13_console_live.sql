-- The console's live page listens to new agent events: the migrations publish them beside the
-- agents' tables, whether the publication was there before (a hosted project) or not.
begin;
select no_plan();
-- A publication on a server without logical decoding warns; the tests need none.
set local client_min_messages = error;

create temporary view published as
  select tablename::text from pg_publication_tables
  where pubname = 'supabase_realtime' and schemaname = 'public';

select set_eq('select * from published', array['agent_events', 'attendance_sessions', 'businesses'],
  'the migrations publish the agent events beside the attendance sessions and the businesses');

-- Once more over what the migrations left: nothing fails, nothing doubles.
\ir ../migrations/20261217000050_console_live.sql
select set_eq('select * from published', array['agent_events', 'attendance_sessions', 'businesses'],
  'applied again, the publication is the same');

-- A project whose publication has other tables already: they are kept.
drop publication supabase_realtime;
create publication supabase_realtime for table public.locations;
\ir ../migrations/20261217000050_console_live.sql
select set_eq('select * from published', array['agent_events', 'locations'],
  'tables published before are kept, the agent events are added');

-- A project that publishes every table.
drop publication supabase_realtime;
create publication supabase_realtime for all tables;
\ir ../migrations/20261217000050_console_live.sql
select ok((select puballtables from pg_publication where pubname = 'supabase_realtime'),
  'a publication of every table is left as it is');
select set_has('select * from published', $$values ('agent_events')$$, 'and it holds the agent events');

-- No publication at all.
drop publication supabase_realtime;
\ir ../migrations/20261217000050_console_live.sql
select set_eq('select * from published', array['agent_events'],
  'where no publication exists, the migration creates it');

select * from finish();
rollback;
