"""The development backend's realtime channel: the hosted service's protocol for database changes
over a WebSocket at /realtime/v1/websocket?apikey=<key>&vsn=<1.0.0 or 2.0.0>, on the server's port.

Changes come from the row triggers of realtime.sql (installed at start on the tables of the
supabase_realtime publication) by LISTEN/NOTIFY, which name the changed row's key only. Each
subscriber gets the row as it reads it itself, with its role and claims as for a REST request,
so the access rules decide what reaches whom. One listener thread, owned by RealtimeHub, hears
the database; each WebSocket is served by its connection's own thread, which alone touches that
connection's channels, and which the listener only hands changes to through a bounded queue.
The published tables are read at start: restart the server after changing the publication.

The WebSocket framing is the sans-I/O ServerConnection of Debian's python3-websockets.
"""

import hmac
import json
import queue
import select
import socket
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import jwt
import psycopg
from psycopg import sql
from websockets.connection import SEND_EOF, State
from websockets.frames import Opcode
from websockets.server import ServerConnection

PATH = "/realtime/v1/websocket"
SQL_FILE = Path(__file__).resolve().parent / "realtime.sql"
NOTIFY_CHANNEL = "devrealtime"
# A message (all its frames) larger than this closes the connection (1009). A join with many
# filters and a token stays far below.
MAX_MESSAGE = 1 << 16
MAX_CHANNELS = 100
MAX_SUBSCRIPTIONS = 100
# Changes waiting for a connection's thread; a client that falls this far behind is dropped, so
# that it joins again and reads afresh instead of missing changes silently.
MAX_QUEUED = 1000
EVENTS = ("INSERT", "UPDATE", "DELETE")
# How long, and for how many reads, a closed connection's last input is read and dropped.
LINGER_SECONDS = 2
LINGER_READS = 64


def log(fmt, *args):
    sys.stderr.write("realtime: " + (fmt % args) + "\n")


class Refusal(Exception):
    """A join or token that the server refuses; the text is the reason it sends."""


# --- serializers: both forms the hosted service accepts ---

def _valid_ref(value):
    return value is None or isinstance(value, (str, int)) and not isinstance(value, bool)


class JsonObjects:
    """vsn 1.0.0: {"topic","event","payload","ref","join_ref"}."""

    @staticmethod
    def decode(text):
        msg = json.loads(text)
        if not isinstance(msg, dict):
            return None
        return msg.get("join_ref"), msg.get("ref"), msg.get("topic"), msg.get("event"), msg.get("payload")

    @staticmethod
    def encode(join_ref, ref, topic, event, payload):
        return json.dumps({"topic": topic, "event": event, "payload": payload, "ref": ref, "join_ref": join_ref})


class JsonArrays:
    """vsn 2.0.0: [join_ref, ref, topic, event, payload]."""

    @staticmethod
    def decode(text):
        msg = json.loads(text)
        if not isinstance(msg, list) or len(msg) != 5:
            return None
        return tuple(msg)

    @staticmethod
    def encode(join_ref, ref, topic, event, payload):
        return json.dumps([join_ref, ref, topic, event, payload])


SERIALIZERS = {"1.0.0": JsonObjects, "2.0.0": JsonArrays}


def decode_message(serializer, text):
    """(join_ref, ref, topic, event, payload) of a well-formed message, else None."""
    try:
        msg = serializer.decode(text)
    except ValueError:
        return None
    if msg is None:
        return None
    join_ref, ref, topic, event, payload = msg
    if not (_valid_ref(join_ref) and _valid_ref(ref) and isinstance(topic, str) and isinstance(event, str)
            and isinstance(payload, dict)):
        return None
    return msg


# --- what may be subscribed to ---

class Table:
    def __init__(self, name, columns, key):
        self.name = name
        self.columns = columns  # name -> (type name as the protocol sends it, SQL type)
        self.key = key
        self.columns_json = [{"name": n, "type": t} for n, (t, _) in columns.items()]


def published_tables(conn):
    """The public tables of the supabase_realtime publication that have a primary key."""
    tables = {}
    for name, columns, types, sqltypes, key in conn.execute(
            """select c.relname::text,
                      array_agg(a.attname::text order by a.attnum),
                      array_agg(t.typname::text order by a.attnum),
                      array_agg(format_type(a.atttypid, a.atttypmod) order by a.attnum),
                      (select array_agg(k.attname::text order by k.attnum)
                       from pg_index i join pg_attribute k on k.attrelid = i.indrelid and k.attnum = any (i.indkey)
                       where i.indrelid = c.oid and i.indisprimary)
               from pg_publication_tables p
               join pg_namespace n on n.nspname = p.schemaname
               join pg_class c on c.relnamespace = n.oid and c.relname = p.tablename
               join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
               join pg_type t on t.oid = a.atttypid
               where p.pubname = 'supabase_realtime' and p.schemaname = 'public'
               group by c.oid, c.relname"""):
        if key:
            tables[name] = Table(name, {n: (t, s) for n, t, s in zip(columns, types, sqltypes)}, key)
    return tables


class Subscription:
    def __init__(self, sub_id, event, table, column, value, echo):
        self.id = sub_id
        self.event = event
        self.table = table
        self.column = column  # None: no filter
        self.value = value
        self.echo = echo  # what the join's reply names, as the client sent it, with the id

    def wants(self, change):
        return self.table.name == change["table"] and self.event in ("*", change["type"])


class Channel:
    def __init__(self, topic, join_ref, role, claims, expires, subscriptions):
        self.topic = topic
        self.join_ref = join_ref
        self.role = role
        self.claims = claims
        self.expires = expires  # seconds since the epoch; None for the public key
        self.subscriptions = subscriptions


# --- one WebSocket ---

class RealtimeSocket:
    def __init__(self, hub, ws, sock, serializer, idle_limit):
        self.hub = hub
        self.ws = ws
        self.sock = sock
        self.serializer = serializer
        self.idle_limit = idle_limit
        self.channels = {}  # topic -> Channel; this connection's thread only
        self.fragments = None
        self.db = None
        self.done = False
        self.last_heard = time.monotonic()
        # Set by the listener (or the hub's stop): the connection ends at its next turn.
        self.dropped = threading.Event()
        self.changes = queue.Queue(MAX_QUEUED)
        # The wake-up pair outlives no use: the lock orders a wake by another thread before the close.
        self.wake_lock = threading.Lock()
        self.wake_closed = False
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)

    # Called by other threads.

    def offer(self, change):
        try:
            self.changes.put_nowait(change)
        except queue.Full:
            self.dropped.set()
        self.wake()

    def drop(self):
        self.dropped.set()
        self.wake()

    def wake(self):
        with self.wake_lock:
            if self.wake_closed:
                return
            try:
                self.wake_w.send(b"x")
            except BlockingIOError:
                pass  # a wake-up is pending already

    # The connection's own thread.

    def run(self, first_bytes):
        self.hub.register(self)
        # poll, not select: a busy server's descriptors may lie past select's limit.
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        poller.register(self.wake_r, select.POLLIN)
        try:
            if first_bytes:
                self.receive(first_bytes)
            while not self.done:
                now = time.monotonic()
                deadline = self.last_heard + self.idle_limit
                wall = time.time()
                for ch in self.channels.values():
                    if ch.expires is not None:
                        deadline = min(deadline, now + ch.expires - wall)
                ready = {fd for fd, _ in poller.poll(max(0.0, deadline - now) * 1000)}
                if self.wake_r.fileno() in ready:
                    try:
                        while self.wake_r.recv(4096):
                            pass
                    except BlockingIOError:
                        pass
                if self.sock.fileno() in ready:
                    data = self.sock.recv(65536)
                    if data:
                        self.last_heard = time.monotonic()
                        self.receive(data)
                    else:
                        self.ws.receive_eof()
                        self.flush()
                        self.done = True
                        break
                if self.dropped.is_set():
                    self.fail(1001, "going away")
                    break
                self.expire_channels()
                self.deliver_changes()
                if time.monotonic() - self.last_heard >= self.idle_limit:
                    log("closing a connection that sent nothing for %.0f s", self.idle_limit)
                    self.fail(1000, "idle")
        except (OSError, TimeoutError):
            pass  # the client went away, or stopped reading its answers
        finally:
            self.hub.unregister(self)
            self.linger()
            with self.wake_lock:
                self.wake_closed = True
                self.wake_r.close()
                self.wake_w.close()
            if self.db is not None:
                self.db.close()

    def linger(self):
        """After the server's close, reads what the client still sends for a moment: a socket closed
        with unread data resets the connection, and the client could lose the close frame."""
        if self.ws.state is State.CLOSED:
            return
        deadline = time.monotonic() + LINGER_SECONDS
        try:
            for _ in range(LINGER_READS):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.sock.settimeout(left)
                if not self.sock.recv(65536):
                    break
        except (OSError, TimeoutError):
            pass

    def fail(self, code, reason):
        if self.ws.state is State.OPEN:
            self.ws.fail(code, reason)
        self.flush()
        self.done = True

    def flush(self):
        for data in self.ws.data_to_send():
            if data == SEND_EOF:
                try:
                    self.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                self.done = True
            else:
                self.sock.sendall(data)

    def receive(self, data):
        self.ws.receive_data(data)
        for frame in self.ws.events_received():
            if frame.opcode in (Opcode.TEXT, Opcode.BINARY):
                if frame.fin:
                    self.message(frame.opcode, frame.data)
                else:
                    self.fragments = (frame.opcode, [frame.data])
            elif frame.opcode is Opcode.CONT and self.fragments is not None:
                self.fragments[1].append(frame.data)
                if frame.fin:
                    opcode, parts = self.fragments
                    self.fragments = None
                    self.message(opcode, b"".join(parts))
            # Pings are answered and closes completed by ServerConnection itself.
        self.flush()

    def send(self, join_ref, ref, topic, event, payload):
        if self.ws.state is State.OPEN:
            self.ws.send_text(self.serializer.encode(join_ref, ref, topic, event, payload).encode())

    def reply(self, join_ref, ref, topic, status, response):
        self.send(join_ref, ref, topic, "phx_reply", {"status": status, "response": response})

    def message(self, opcode, data):
        if opcode is Opcode.BINARY:
            log("ignored a binary message (broadcasts are not served)")
            return
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            self.fail(1007, "invalid UTF-8")
            return
        msg = decode_message(self.serializer, text)
        if msg is None:
            log("ignored a message that is not one of the protocol's (%d bytes)", len(data))
            return
        join_ref, ref, topic, event, payload = msg
        if topic == "phoenix":
            if event == "heartbeat":
                self.reply(None, ref, "phoenix", "ok", {})
            return
        channel = self.channels.get(topic)
        if event == "phx_join":
            self.join(join_ref if join_ref is not None else ref, ref, topic, payload)
        elif channel is None:
            self.reply(join_ref, ref, topic, "error", {"reason": "unmatched topic"})
        elif event == "phx_leave":
            del self.channels[topic]
            self.reply(join_ref, ref, topic, "ok", {})
        elif event == "access_token":
            self.renew(channel, payload.get("access_token"))
        # Broadcast and presence are not served: their messages are dropped.

    def join(self, join_ref, ref, topic, payload):
        try:
            if not topic.startswith("realtime:") or topic == "realtime:":
                raise Refusal("unmatched topic")
            if topic not in self.channels and len(self.channels) >= MAX_CHANNELS:
                raise Refusal(f"at most {MAX_CHANNELS} channels on one connection")
            role, claims, expires = self.hub.token_claims(payload.get("access_token"))
            config = payload.get("config", {})
            if not isinstance(config, dict):
                raise Refusal("config must be an object")
            wanted = config.get("postgres_changes") or []
            if not isinstance(wanted, list) or len(wanted) > MAX_SUBSCRIPTIONS:
                raise Refusal(f"postgres_changes must be a list of at most {MAX_SUBSCRIPTIONS}")
            subscriptions = [self.hub.subscription(change) for change in wanted]
            self.check_values(subscriptions)
        except Refusal as e:
            self.reply(join_ref, ref, topic, "error", {"reason": str(e)})
            return
        # A second join of a topic replaces the first, as a rejoin does.
        self.channels[topic] = Channel(topic, join_ref, role, claims, expires, subscriptions)
        self.reply(join_ref, ref, topic, "ok", {"postgres_changes": [s.echo for s in subscriptions]})
        if subscriptions:
            self.send(join_ref, None, topic, "system",
                      {"channel": topic[len("realtime:"):], "extension": "postgres_changes",
                       "message": "Subscribed to PostgreSQL", "status": "ok"})

    def check_values(self, subscriptions):
        """Each filter's value must be one of its column's type, as the column's own."""
        filtered = [s for s in subscriptions if s.column is not None]
        if not filtered:
            return
        try:
            db = self.database()
        except psycopg.Error:
            raise Refusal("the database is not reachable")
        for s in filtered:
            try:
                with db.transaction():
                    db.execute(sql.SQL("select cast(%s::text as {})").format(sql.SQL(s.table.columns[s.column][1])),
                               [s.value])
            except psycopg.Error:
                if db.broken:
                    self.close_database()
                    raise Refusal("the database is not reachable")
                raise Refusal(f"invalid value for {s.table.name}.{s.column}: {s.value}")

    def renew(self, channel, token):
        if not isinstance(token, str):
            log("ignored an access_token message without a token")
            return
        try:
            channel.role, channel.claims, channel.expires = self.hub.token_claims(token)
        except Refusal as e:
            self.end_channel(channel, str(e))

    def end_channel(self, channel, reason):
        name = channel.topic[len("realtime:"):]
        self.send(channel.join_ref, None, channel.topic, "system",
                  {"channel": name, "extension": "system", "message": reason, "status": "error"})
        self.send(channel.join_ref, channel.join_ref, channel.topic, "phx_close", {})
        del self.channels[channel.topic]

    def expire_channels(self):
        now = time.time()
        for channel in list(self.channels.values()):
            if channel.expires is not None and channel.expires <= now:
                self.end_channel(channel, f"Token has expired {int(now - channel.expires)} seconds ago")
        self.flush()

    def deliver_changes(self):
        while True:
            try:
                change = self.changes.get_nowait()
            except queue.Empty:
                break
            for channel in list(self.channels.values()):
                wanted = [s for s in channel.subscriptions if s.wants(change)]
                if wanted:
                    self.deliver(channel, wanted, change)
        self.flush()

    def deliver(self, channel, subscriptions, change):
        table = subscriptions[0].table
        kind = change["type"]
        matches = sql.SQL(", ").join(
            sql.SQL("coalesce({} = %s, false)").format(sql.Identifier("_t", s.column)) if s.column else sql.SQL("true")
            for s in subscriptions)
        params = [s.value for s in subscriptions if s.column]
        target = sql.Identifier("public", table.name)
        if kind == "DELETE":
            # The row is gone and cannot be read as anyone: as on the hosted service, a delete
            # tells its key only, and a filter can match the key's columns only.
            statement = sql.SQL("select null::text, array[{}]::boolean[]"
                                " from json_populate_record(null::{}, %s::json) _t").format(matches, target)
            params.append(json.dumps(change["old_key"]))
        else:
            keys = sql.SQL(", ").join(sql.Identifier("_t", k) for k in table.key)
            key_values = sql.SQL(", ").join(sql.Identifier("_k", k) for k in table.key)
            statement = sql.SQL("select row_to_json(_t)::text, array[{}]::boolean[] from {} _t"
                                " where ({}) = (select {} from json_populate_record(null::{}, %s::json) _k)").format(
                matches, target, keys, key_values, target)
            params.append(json.dumps(change["key"]))
        row = self.read_as(channel, statement, params)
        if row is None:
            return  # not there for this subscriber: the access rules hide it, or it changed again
        record, flags = row
        ids = [s.id for s, ok in zip(subscriptions, flags) if ok]
        if not ids:
            return
        data = {"schema": "public", "table": table.name, "commit_timestamp": change["commit_timestamp"],
                "type": kind, "columns": table.columns_json, "errors": None}
        if kind != "DELETE":
            data["record"] = json.loads(record)
        if kind != "INSERT":
            data["old_record"] = change["old_key"]
        self.send(channel.join_ref, None, channel.topic, "postgres_changes", {"ids": ids, "data": data})
        self.hub.backend.request_log.write({"sent": "postgres_changes", "topic": channel.topic, "table": table.name,
                                            "type": kind})

    def read_as(self, channel, statement, params):
        """One row read in a transaction as the channel's role with its claims, or None."""
        assert channel.role in ("anon", "authenticated")
        try:
            db = self.database()
            with db.transaction(), db.cursor() as cur:
                cur.execute(sql.SQL("set local role {}").format(sql.Identifier(channel.role)))
                cur.execute("select set_config('request.jwt.claims', %s, true), set_config('TimeZone', 'UTC', true)",
                            [json.dumps(channel.claims)])
                cur.execute(statement, params)
                return cur.fetchone()
        except psycopg.Error as e:
            if e.sqlstate != "42501":  # a role without the grant reads nothing, as REST answers
                log("a change could not be read for a subscriber: %s", e.diag.message_primary or e)
            if self.db is not None and self.db.broken:
                self.close_database()
            return None

    def database(self):
        if self.db is None:
            self.db = psycopg.connect(self.hub.conninfo, autocommit=True)
        return self.db

    def close_database(self):
        if self.db is not None:
            self.db.close()
            self.db = None


# --- the server's part ---

class RealtimeHub:
    """Installs the triggers, owns the listener thread and knows the open WebSockets."""

    def __init__(self, backend, idle_limit):
        # backend: the server's Backend (conninfo, secret, public key, verify)
        self.backend = backend
        self.conninfo = backend.conninfo
        self.idle_limit = idle_limit
        self.tables = {}
        self._lock = threading.Lock()  # guards _sockets and _next_id
        self._sockets = set()
        self._next_id = 1
        self._stopping = threading.Event()
        self._listening = threading.Event()
        self._thread = None

    def start(self):
        with psycopg.connect(self.conninfo, autocommit=True) as conn:
            with conn.transaction():
                conn.execute(SQL_FILE.read_text())
            self.tables = published_tables(conn)
        self._thread = threading.Thread(target=self._listen, name="realtime-listener", daemon=True)
        self._thread.start()
        if not self._listening.wait(30):
            raise RuntimeError("the realtime listener did not start")

    def stop(self):
        self._stopping.set()
        try:
            with psycopg.connect(self.conninfo, autocommit=True, connect_timeout=5) as conn:
                conn.execute("select pg_notify(%s, '')", [NOTIFY_CHANNEL])
        except psycopg.Error:
            pass  # the database is gone, and the listener's wait with it
        if self._thread is not None:
            self._thread.join(10)
        with self._lock:
            sockets = list(self._sockets)
        for s in sockets:
            s.drop()

    def register(self, s):
        with self._lock:
            self._sockets.add(s)

    def unregister(self, s):
        with self._lock:
            self._sockets.discard(s)

    def _listen(self):
        while not self._stopping.is_set():
            try:
                with psycopg.connect(self.conninfo, autocommit=True) as conn:
                    conn.execute(sql.SQL("listen {}").format(sql.Identifier(NOTIFY_CHANNEL)))
                    self._listening.set()
                    for note in conn.notifies():
                        if self._stopping.is_set():
                            return
                        self._dispatch(note.payload)
            except psycopg.Error as e:
                if self._stopping.is_set():
                    return
                log("the change listener lost the database: %s", e)
            # Changes made while nobody listened are lost: the open channels end so that their
            # clients join again and read afresh.
            with self._lock:
                sockets = list(self._sockets)
            for s in sockets:
                s.drop()
            self._stopping.wait(1)

    def _dispatch(self, payload):
        try:
            change = json.loads(payload)
        except ValueError:
            return
        if not isinstance(change, dict) or change.get("schema") != "public" or change.get("type") not in EVENTS:
            return
        table = self.tables.get(change.get("table"))
        if table is None:
            return
        key = change.get("old_key" if change["type"] == "DELETE" else "key")
        if not isinstance(key, dict) or set(key) != set(table.key):
            return
        with self._lock:
            sockets = list(self._sockets)
        for s in sockets:
            s.offer(change)

    def token_claims(self, token):
        """(role, claims, expiry) of a channel's token: the public key, or a live access token."""
        b = self.backend
        if token is None or (isinstance(token, str) and hmac.compare_digest(token.encode(), b.anon_key.encode())):
            return "anon", {"role": "anon"}, None
        if not isinstance(token, str) or not token:
            raise Refusal("InvalidJWTToken: the access token must be a text")
        claims = b.verify(token)
        if claims is not None:
            return "authenticated", claims, float(claims["exp"])
        try:
            stale = jwt.decode(token, b.jwt_secret, algorithms=["HS256"], audience="authenticated",
                               options={"verify_exp": False})
            exp = stale.get("exp")
            if isinstance(exp, (int, float)) and exp <= time.time():
                raise Refusal(f"InvalidJWTToken: Token has expired {int(time.time() - exp)} seconds ago")
        except jwt.PyJWTError:
            pass
        raise Refusal("InvalidJWTToken: the access token is not valid")

    def subscription(self, change):
        if not isinstance(change, dict):
            raise Refusal("each postgres_changes entry must be an object")
        event, schema, table_name, flt = change.get("event"), change.get("schema"), change.get("table"), change.get("filter")
        if event not in EVENTS + ("*",):
            raise Refusal(f"unknown event {event!r}: INSERT, UPDATE, DELETE or *")
        if schema != "public":
            raise Refusal("only the public schema is published")
        table = self.tables.get(table_name) if isinstance(table_name, str) else None
        if table is None:
            raise Refusal(f"table {table_name!r} is not in the supabase_realtime publication")
        column = value = None
        if flt is not None:
            if not isinstance(flt, str):
                raise Refusal("a filter is a text")
            column, eq, value = flt.partition("=eq.")
            if not eq or column not in table.columns:
                raise Refusal(f"unsupported filter {flt!r}: <column>=eq.<value> on a column of {table.name}")
        with self._lock:
            sub_id = self._next_id
            self._next_id += 1
        echo = {"id": sub_id, "event": event, "schema": schema, "table": table.name}
        if flt is not None:
            echo["filter"] = flt
        return Subscription(sub_id, event, table, column, value, echo)

    def serve(self, handler):
        """Takes over a request to PATH whose API key was checked: the upgrade, then the
        connection until it ends."""
        handler.close_connection = True
        query = dict(urllib.parse.parse_qsl(handler.path.partition("?")[2], keep_blank_values=True))
        serializer = SERIALIZERS.get(query.get("vsn", "1.0.0"))
        if serializer is None:
            handler.answer(400, json.dumps({"message": "unsupported vsn: 1.0.0 or 2.0.0"}))
            return
        ws = ServerConnection(max_size=MAX_MESSAGE)
        head = f"GET {handler.path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in handler.headers.items())
        try:
            ws.receive_data((head + "\r\n").encode("latin-1"))
            request = ws.events_received()[0]
        except Exception:  # a head that http.server took but the WebSocket parser does not
            handler.answer(400, json.dumps({"message": "bad WebSocket upgrade"}))
            return
        response = ws.accept(request)
        ws.send_response(response)
        sock = handler.connection
        sock.sendall(b"".join(d for d in ws.data_to_send() if d != SEND_EOF))
        handler.log_request(response.status_code)
        if ws.state is not State.OPEN:
            return
        # Bytes the client sent right after its head may wait in the request reader's buffer.
        sock.settimeout(0)
        try:
            first = handler.rfile.read1(MAX_MESSAGE)
        except (BlockingIOError, OSError):
            first = b""
        sock.settimeout(self.idle_limit)
        RealtimeSocket(self, ws, sock, serializer, self.idle_limit).run(first or b"")
