-- The development backend's own change capture, in place of the hosted realtime service's: a row
-- trigger on each table of the supabase_realtime publication names the changed row's key in a
-- NOTIFY, which PostgreSQL delivers at commit (never for a rolled back change). The server then
-- reads the row again as each subscriber, so no row data travels here. Applied by devbackend.py
-- at start, on every start; not part of the migrations, which a hosted backend runs.

-- Two servers starting on one database install one after the other.
select pg_advisory_xact_lock(hashtext('devrealtime'));

create schema if not exists devrealtime;
revoke all on schema devrealtime from public;

create or replace function devrealtime.notify_change() returns trigger
language plpgsql set search_path = ''
as $$
declare
  v_keys text[];
  v_key jsonb;
  v_old_key jsonb;
  v_payload text;
begin
  select array_agg(a.attname::text order by a.attnum) into v_keys
  from pg_catalog.pg_index i
  join pg_catalog.pg_attribute a on a.attrelid = i.indrelid and a.attnum = any (i.indkey)
  where i.indrelid = tg_relid and i.indisprimary;
  if v_keys is null then
    return null;  -- without a key the server could not find the row again
  end if;
  if tg_op <> 'DELETE' then
    select pg_catalog.jsonb_object_agg(k, pg_catalog.to_jsonb(new) -> k) into v_key from unnest(v_keys) k;
  end if;
  if tg_op <> 'INSERT' then
    select pg_catalog.jsonb_object_agg(k, pg_catalog.to_jsonb(old) -> k) into v_old_key from unnest(v_keys) k;
  end if;
  v_payload := pg_catalog.jsonb_build_object(
    'schema', tg_table_schema, 'table', tg_table_name, 'type', tg_op, 'key', v_key, 'old_key', v_old_key,
    'commit_timestamp', pg_catalog.to_char(pg_catalog.clock_timestamp() at time zone 'UTC',
                                           'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'))::text;
  -- A NOTIFY payload holds less than 8000 bytes; a longer one would fail the writer's statement.
  if pg_catalog.octet_length(v_payload) < 7900 then
    perform pg_catalog.pg_notify('devrealtime', v_payload);
  else
    raise warning 'devrealtime: the key of a changed row of %.% is too long to announce', tg_table_schema, tg_table_name;
  end if;
  return null;
end
$$;

do $$
declare
  v_table regclass;
begin
  -- Tables that left the publication stop announcing their changes.
  for v_table in
    select t.tgrelid::regclass from pg_trigger t
    where t.tgname = 'devrealtime_notify'
      and t.tgrelid not in (select format('%I.%I', p.schemaname, p.tablename)::regclass
                            from pg_publication_tables p where p.pubname = 'supabase_realtime')
  loop
    execute format('drop trigger devrealtime_notify on %s', v_table);
  end loop;
  for v_table in
    select format('%I.%I', p.schemaname, p.tablename)::regclass
    from pg_publication_tables p where p.pubname = 'supabase_realtime' and p.schemaname = 'public'
  loop
    execute format('create or replace trigger devrealtime_notify after insert or update or delete on %s'
                   ' for each row execute function devrealtime.notify_change()', v_table);
  end loop;
end
$$;
