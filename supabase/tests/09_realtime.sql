-- The realtime channel publishes the attendance sessions and the businesses, whether the
-- publication was there before the migration (a hosted project) or not (plain PostgreSQL).
begin;
select no_plan();
-- A publication on a server without logical decoding warns; the tests need none.
set local client_min_messages = error;

create temporary view published as
  select tablename::text from pg_publication_tables
  where pubname = 'supabase_realtime' and schemaname = 'public';

select set_eq('select * from published', array['agent_events', 'attendance_sessions', 'businesses'],
  'the migrations publish the attendance sessions and the businesses (and the agent events, for the console)');

-- Once more over what the migrations left: nothing fails, nothing doubles.
\ir ../migrations/20261217000010_realtime.sql
select set_eq('select * from published', array['agent_events', 'attendance_sessions', 'businesses'],
  'applied again, the publication is the same');

-- A project whose publication has other tables already, one of the two among them.
drop publication supabase_realtime;
create publication supabase_realtime for table public.locations, public.businesses;
\ir ../migrations/20261217000010_realtime.sql
select set_eq('select * from published', array['attendance_sessions', 'businesses', 'locations'],
  'tables published before are kept, the missing one is added');

-- A project that publishes every table.
drop publication supabase_realtime;
create publication supabase_realtime for all tables;
\ir ../migrations/20261217000010_realtime.sql
select ok((select puballtables from pg_publication where pubname = 'supabase_realtime'),
  'a publication of every table is left as it is');
select set_has('select * from published', $$values ('attendance_sessions'), ('businesses')$$,
  'and it holds both tables');

-- No publication at all.
drop publication supabase_realtime;
\ir ../migrations/20261217000010_realtime.sql
select set_eq('select * from published', array['attendance_sessions', 'businesses'],
  'where no publication exists, the migration creates it');

select * from finish();
rollback;
