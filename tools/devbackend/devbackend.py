#!/usr/bin/python3
"""Local development backend: the part of the hosted authentication service and REST interface
that the agent uses, over a PostgreSQL database that holds the project's migrations.

Every table and function request runs in a transaction as the `authenticated` (or `anon`) role
with the caller's claims, so the schema's grants and row level security decide exactly as on the
hosted service. Listens on 127.0.0.1 only. The names a request may use are read from the
database's catalogue at start: restart the server after changing the schema.

Settings from the environment (nothing is built in):
  TAVRIN_DEVBACKEND_JWT_SECRET  signing secret of the access tokens; random per start when unset
  TAVRIN_DEVBACKEND_ANON_KEY    the public API key ("apikey" header); random per start when unset
  TAVRIN_DEVBACKEND_DB          libpq connection string, the default of --db
  TAVRIN_DEVBACKEND_REALTIME    "off": no realtime service, its path answers 404 as on a backend
                                without it or behind a proxy that refuses WebSockets (default "on")
  TAVRIN_DEVBACKEND_REQUEST_LOG a file that gets one JSON line per request answered and per change
                                sent on the realtime channel, with its time: what an agent asked when

Commands:
  serve    run the server; prints its base URL on the first line of standard output; serves the
           built employer's console (console/dist) at /console/ with a config.json naming itself
  release  end an employee's active attendance session as an administrator of their business
  token    print an access token for a user, e.g. an expired one for tests (needs the secret)
  add-user create a sign-in (password on standard input) and make it an employee or an
           administrator of a business, as the hosted auth service's administrator would
"""

import argparse
import getpass
import hashlib
import hmac
import http.server
import json
import os
import secrets
import signal
import sys
import threading
import time
import urllib.parse
import uuid
from pathlib import Path

import jwt
import psycopg
from psycopg import sql

import realtime

REPO = Path(__file__).resolve().parents[2]
DEFAULT_CATALOGUE = REPO / "src" / "resources" / "known-apps.json"
DEFAULT_CONSOLE = REPO / "console" / "dist"
CONSOLE_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".json": "application/json; charset=utf-8",
                 ".map": "application/json; charset=utf-8"}
# The console's page loads only its own files and talks only to this server.
CONSOLE_HEADERS = {"Content-Security-Policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'",
                   "X-Content-Type-Options": "nosniff", "Cache-Control": "no-store"}
MAX_BODY = 1 << 20
MIN_PASSWORD = 6
# Seconds a connection may wait on its client (for a request, the rest of one, or to take an
# answer) before it is closed: an idle client holds a thread of its own.
IDLE_TIMEOUT = 60

# PostgREST's filter operators that the server understands, as SQL.
COMPARISONS = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<="}
IS_VALUES = {"null": "null", "true": "true", "false": "false", "unknown": "unknown"}
RESERVED_PARAMS = {"select", "order", "limit", "offset"}


class ApiError(Exception):
    """An answer other than success, with the JSON body to send."""

    def __init__(self, status, body, headers=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = headers or {}


def rest_error(status, code, message, details=None, hint=None):
    return ApiError(status, {"code": code, "details": details, "hint": hint, "message": message})


def auth_error(status, error_code, msg):
    return ApiError(status, {"code": status, "error_code": error_code, "msg": msg})


def http_status_of(sqlstate, role):
    """PostgREST's mapping of a database error to an HTTP status."""
    if sqlstate == "42501":
        return 401 if role == "anon" else 403
    exact = {"23503": 409, "23505": 409, "25006": 405, "P0001": 400, "42883": 404, "42P01": 404, "42P17": 500}
    if sqlstate in exact:
        return exact[sqlstate]
    by_class = {"08": 503, "09": 500, "0L": 403, "0P": 403, "25": 500, "28": 403, "2D": 500, "38": 500,
                "39": 500, "3B": 500, "40": 500, "53": 503, "54": 500, "55": 500, "57": 500, "58": 500,
                "F0": 500, "HV": 500, "P0": 500, "XX": 500}
    return by_class.get((sqlstate or "XX")[:2], 400)


class Catalogue:
    """Tables, columns and functions of the public schema: the only names a request may use."""

    def __init__(self, conn):
        self.tables = {}
        for name, columns in conn.execute(
                """select c.relname, array_agg(a.attname::text order by a.attnum)
                   from pg_class c
                   join pg_namespace n on n.oid = c.relnamespace
                   join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
                   where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'p', 'f')
                   group by c.relname"""):
            self.tables[name] = columns
        self.functions = {}
        for name, argnames, argmodes, nargs, ndefaults, retset, void in conn.execute(
                """select p.proname, p.proargnames::text[], p.proargmodes::text[], p.pronargs,
                          p.pronargdefaults, p.proretset, p.prorettype = 'void'::regtype
                   from pg_proc p join pg_namespace n on n.oid = p.pronamespace
                   where n.nspname = 'public' and p.prokind = 'f'"""):
            names = argnames or []
            if argmodes:
                names = [n for n, m in zip(names, argmodes) if m in ("i", "b", "v")]
            if len(names) != nargs or any(not n for n in names):
                continue  # unnamed arguments cannot be called with a JSON object
            self.functions.setdefault(name, []).append(
                {"args": names, "required": set(names[:nargs - ndefaults]), "set": retset, "void": void})


class RefreshTokens:
    """Single-use refresh tokens, kept as hashes. A used token stays known so that its reuse is
    answered as such."""

    def __init__(self):
        self._lock = threading.Lock()
        self._tokens = {}

    @staticmethod
    def _key(token):
        return hashlib.sha256(token.encode()).hexdigest()

    def issue(self, user_id, session_id):
        token = secrets.token_urlsafe(32)
        with self._lock:
            self._tokens[self._key(token)] = {"user_id": user_id, "session_id": session_id, "used": False}
        return token

    def spend(self, token):
        with self._lock:
            entry = self._tokens.get(self._key(token))
            if entry is None:
                raise auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
            if entry["used"]:
                raise auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
            entry["used"] = True
            return entry["user_id"], entry["session_id"]

    def revoke(self, user_id, session_id, scope):
        """Sign-out: spends the refresh tokens of the session (local), of the user's other
        sessions (others) or of all the user's sessions (global)."""
        with self._lock:
            for entry in self._tokens.values():
                if entry["user_id"] != user_id:
                    continue
                same = entry["session_id"] == session_id
                if scope == "global" or (scope == "local" and same) or (scope == "others" and not same):
                    entry["used"] = True


def sign_access_token(secret, base_url, user, session_id, expires_in):
    """An access token with the claims the hosted service puts in one."""
    now = int(time.time())
    claims = {
        "aud": "authenticated", "exp": now + expires_in, "iat": now, "iss": base_url + "/auth/v1",
        "sub": str(user["id"]), "email": user["email"], "phone": "", "app_metadata": user["app_metadata"],
        "user_metadata": user["user_metadata"], "role": "authenticated", "aal": "aal1", "session_id": session_id,
        "is_anonymous": False,
    }
    return jwt.encode(claims, secret, algorithm="HS256")


USER_JSON = """json_build_object(
    'id', u.id, 'aud', coalesce(u.aud, 'authenticated'), 'role', coalesce(u.role, 'authenticated'),
    'email', u.email, 'email_confirmed_at', u.email_confirmed_at, 'phone', '',
    'last_sign_in_at', u.last_sign_in_at, 'app_metadata', coalesce(u.raw_app_meta_data, '{}'),
    'user_metadata', coalesce(u.raw_user_meta_data, '{}'), 'created_at', u.created_at,
    'updated_at', u.updated_at)"""


class StaticFile(bytes):
    """A file's bytes with the type to answer them as."""

    def __new__(cls, data, content_type):
        self = super().__new__(cls, data)
        self.content_type = content_type
        return self


class RequestLog:
    """JSON lines appended to a file, one per request answered or change sent; none without a file."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if self._file is None:
            return
        line = json.dumps({"at": round(time.time(), 3), **entry}) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


class Backend:
    def __init__(self, conninfo, jwt_secret, anon_key, expiry, catalogue_file, base_url="", console_dir=None,
                 request_log=None):
        self.console_dir = Path(console_dir) if console_dir else None
        self.request_log = RequestLog(request_log)
        self.conninfo = conninfo
        self.jwt_secret = jwt_secret
        self.anon_key = anon_key
        self.expiry = expiry
        self.catalogue_file = Path(catalogue_file)
        self.base_url = base_url
        self.refresh = RefreshTokens()
        with self.connect() as conn:
            self.schema = Catalogue(conn)

    def connect(self):
        return psycopg.connect(self.conninfo, autocommit=True)

    # --- tokens ---

    def access_token(self, user, session_id):
        return sign_access_token(self.jwt_secret, self.base_url, user, session_id, self.expiry)

    def verify(self, token):
        """The claims of a live access token issued with our secret, or None."""
        try:
            claims = jwt.decode(token, self.jwt_secret, algorithms=["HS256"], audience="authenticated",
                                options={"require": ["exp", "sub", "role", "aud"]})
        except jwt.PyJWTError:
            return None
        if claims.get("role") != "authenticated":
            return None
        try:
            uuid.UUID(str(claims["sub"]))
        except ValueError:
            return None
        return claims

    def check_apikey(self, headers):
        key = headers.get("apikey")
        if key is None:
            raise ApiError(401, {"message": "No API key found in request",
                                 "hint": "No `apikey` request header or url param was found."})
        if not hmac.compare_digest(key.encode(), self.anon_key.encode()):
            raise ApiError(401, {"message": "Invalid API key",
                                 "hint": "Double check your Supabase `anon` or `service_role` API key."})

    @staticmethod
    def bearer(headers):
        value = headers.get("Authorization")
        if value is None:
            return None
        scheme, _, token = value.partition(" ")
        return token.strip() if scheme.lower() == "bearer" else ""

    # --- authentication service ---

    def user_by(self, conn, where, params):
        row = conn.execute(sql.SQL("select " + USER_JSON + " from auth.users u where ") + where, params).fetchone()
        return row[0] if row else None

    def session_answer(self, user, session_id):
        return {"access_token": self.access_token(user, session_id), "token_type": "bearer",
                "expires_in": self.expiry, "expires_at": int(time.time()) + self.expiry,
                "refresh_token": self.refresh.issue(user["id"], session_id), "user": user}

    def token(self, grant_type, body):
        if grant_type == "password":
            email, password = body.get("email"), body.get("password")
            if not isinstance(email, str) or not isinstance(password, str) or not email or not password:
                raise auth_error(400, "validation_failed", "missing email or password")
            with self.connect() as conn:
                user = self.user_by(conn, sql.SQL(
                    "lower(u.email) = lower(%s) and u.encrypted_password is not null"
                    " and u.encrypted_password = extensions.crypt(%s, u.encrypted_password)"), [email, password])
                if user is None:
                    raise auth_error(400, "invalid_credentials", "Invalid login credentials")
                conn.execute("update auth.users set last_sign_in_at = now() where id = %s", [user["id"]])
            return self.session_answer(user, str(uuid.uuid4()))
        if grant_type == "refresh_token":
            token = body.get("refresh_token")
            if not isinstance(token, str) or not token:
                raise auth_error(400, "validation_failed", "Refresh Token is required")
            user_id, session_id = self.refresh.spend(token)
            with self.connect() as conn:
                user = self.user_by(conn, sql.SQL("u.id = %s"), [user_id])
            if user is None:
                raise auth_error(400, "user_not_found", "Invalid Refresh Token: User Not Found")
            return self.session_answer(user, session_id)
        raise auth_error(400, "unsupported_grant_type", "unsupported_grant_type")

    def signed_in_user(self, headers, conn):
        token = self.bearer(headers)
        claims = self.verify(token) if token else None
        if claims is None:
            raise auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature, or token has expired")
        user = self.user_by(conn, sql.SQL("u.id = %s"), [claims["sub"]])
        if user is None:
            raise auth_error(401, "user_not_found", "User from sub claim in JWT does not exist")
        return user

    def logout(self, headers, scope):
        if scope not in ("global", "local", "others"):
            raise auth_error(400, "validation_failed", "scope must be global, local or others")
        token = self.bearer(headers)
        claims = self.verify(token) if token else None
        if claims is None:
            raise auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature, or token has expired")
        self.refresh.revoke(claims["sub"], claims.get("session_id"), scope)

    # --- the employer's console ---

    def console_file(self, path):
        """A file of the built console, or its config.json naming this server. Only the plain
        file names of the console's folder are served, nothing under or beside it."""
        if path == "/console":
            raise ApiError(301, {"message": "moved"}, {"Location": "/console/"})
        name = urllib.parse.unquote(path[len("/console/"):]) or "index.html"
        if name == "config.json":
            config = {"backendUrl": self.base_url, "publicKey": self.anon_key,
                      "catalogueUrl": self.base_url + "/known-apps.json"}
            return StaticFile(json.dumps(config).encode(), CONSOLE_TYPES[".json"])
        folder = self.console_dir
        if folder is None or not folder.is_dir():
            raise ApiError(404, {"message": "the console is not built: run npm run build in console/"})
        if name not in {p.name for p in folder.iterdir() if p.is_file()}:
            raise ApiError(404, {"message": "not found"})
        file = folder / name
        return StaticFile(file.read_bytes(), CONSOLE_TYPES.get(file.suffix, "application/octet-stream"))

    def get_user(self, headers):
        with self.connect() as conn:
            return self.signed_in_user(headers, conn)

    def update_user(self, headers, body):
        with self.connect() as conn:
            user = self.signed_in_user(headers, conn)
            password = body.get("password")
            if password is None:
                return user
            if not isinstance(password, str) or len(password) < MIN_PASSWORD:
                raise auth_error(422, "weak_password", f"Password should be at least {MIN_PASSWORD} characters.")
            same = conn.execute("select encrypted_password = extensions.crypt(%s, encrypted_password)"
                                " from auth.users where id = %s", [password, user["id"]]).fetchone()
            if same and same[0]:
                raise auth_error(422, "same_password", "New password should be different from the old password.")
            conn.execute("update auth.users set encrypted_password = extensions.crypt(%s, extensions.gen_salt('bf', 10)),"
                         " updated_at = now() where id = %s", [password, user["id"]])
            return self.user_by(conn, sql.SQL("u.id = %s"), [user["id"]])

    # --- REST interface ---

    def caller(self, headers):
        """The database role and claims of a REST request."""
        token = self.bearer(headers)
        if token is None or (token and hmac.compare_digest(token.encode(), self.anon_key.encode())):
            return "anon", {"role": "anon"}
        claims = self.verify(token) if token else None
        if claims is None:
            raise ApiError(401, {"code": "PGRST301", "details": None, "hint": None,
                                 "message": "JWT expired or invalid"},
                           {"WWW-Authenticate": 'Bearer error="invalid_token"'})
        return "authenticated", claims

    def run_as(self, role, claims, statement, params):
        """One statement in a transaction of its own, as the caller's role with their claims."""
        assert role in ("anon", "authenticated")
        try:
            with self.connect() as conn, conn.transaction(), conn.cursor() as cur:
                cur.execute(sql.SQL("set local role {}").format(sql.Identifier(role)))
                cur.execute("select set_config('request.jwt.claims', %s, true), set_config('TimeZone', 'UTC', true)",
                            [json.dumps(claims)])
                cur.execute(statement, params)
                return cur.fetchone() if cur.description else None
        except psycopg.Error as e:
            diag = e.diag
            raise rest_error(http_status_of(e.sqlstate, role), e.sqlstate, diag.message_primary or str(e),
                             diag.message_detail, diag.message_hint)

    def table_columns(self, table):
        columns = self.schema.tables.get(table)
        if columns is None:
            raise rest_error(400, "PGRST205", f"Could not find the table 'public.{table}' in the schema cache")
        return columns

    @staticmethod
    def column(table, columns, name):
        if name not in columns:
            raise rest_error(400, "42703", f"column {table}.{name} does not exist")
        return sql.Identifier("_t", name)

    def read_query(self, table, columns, query):
        """select list, where clause, order, limit and offset of a query string, with parameters."""
        selected, conditions, params, order, limit, offset = sql.SQL("_t.*"), [], [], [], [], []
        for key, value in query:
            if key == "select":
                names = [n.strip() for n in value.split(",") if n.strip()]
                if names and names != ["*"]:
                    selected = sql.SQL(", ").join(self.column(table, columns, n) for n in names)
            elif key == "order":
                for term in value.split(","):
                    parts = term.strip().split(".")
                    col = self.column(table, columns, parts[0])
                    words = {"asc": "asc", "desc": "desc", "nullsfirst": "nulls first", "nullslast": "nulls last"}
                    if any(p not in words for p in parts[1:]) or len(parts) > 3:
                        raise rest_error(400, "PGRST100", f'"failed to parse order ({term})"')
                    order.append(sql.SQL(" ").join([col] + [sql.SQL(words[p]) for p in parts[1:]]))
            elif key in ("limit", "offset"):
                if not value.isdigit():
                    raise rest_error(400, "PGRST100", f'"failed to parse {key} ({value})"')
                (limit if key == "limit" else offset).append(int(value))
            else:
                col = self.column(table, columns, key)
                op, dot, operand = value.partition(".")
                if not dot or (op not in COMPARISONS and op != "is"):
                    raise rest_error(400, "PGRST100", f'"failed to parse filter ({value})"',
                                     "unknown or unsupported operator")
                if op == "is":
                    if operand.lower() not in IS_VALUES:
                        raise rest_error(400, "PGRST100", f'"failed to parse filter ({value})"')
                    conditions.append(sql.SQL("{} is {}").format(col, sql.SQL(IS_VALUES[operand.lower()])))
                else:
                    conditions.append(sql.SQL("{} {} %s").format(col, sql.SQL(COMPARISONS[op])))
                    params.append(operand)
        where = sql.SQL(" where ") + sql.SQL(" and ").join(conditions) if conditions else sql.SQL("")
        tail = sql.SQL("")
        if order:
            tail += sql.SQL(" order by ") + sql.SQL(", ").join(order)
        if limit:
            tail += sql.SQL(" limit %s")
        if offset:
            tail += sql.SQL(" offset %s")
        return selected, where, params, tail, limit[-1:] + offset[-1:]

    def rest_table(self, method, table, query, headers, body):
        columns = self.table_columns(table)
        role, claims = self.caller(headers)
        selected, where, params, tail, paging = self.read_query(table, columns, query)
        target = sql.Identifier("public", table)
        wants_rows = "return=representation" in [p.strip() for p in headers.get("Prefer", "").split(",")]
        aggregate = sql.SQL("select coalesce(json_agg(_r), '[]')::text from (select {} from {} _t{}{}) _r")

        if method == "GET":
            statement = aggregate.format(selected, target, where, tail)
            return 200, self.run_as(role, claims, statement, params + paging)[0]

        if paging or any(k == "order" for k, _ in query):
            raise rest_error(400, "PGRST100", "order, limit and offset apply to reads only")
        if method == "POST":
            rows = body if isinstance(body, list) else [body]
            if not rows or not all(isinstance(r, dict) for r in rows):
                raise rest_error(400, "PGRST102", "Empty or invalid json")
            names = sorted({k for r in rows for k in r})
            for n in names:
                self.column(table, columns, n)
            plain = sql.SQL(", ").join(sql.Identifier(n) for n in names)
            change = sql.SQL("insert into {} as _t {} select {} from json_populate_recordset(null::{}, %s::json)").format(
                target, sql.SQL("(") + plain + sql.SQL(")") if names else sql.SQL(""), plain, target)
            change_params = [json.dumps(rows)]
            done = 201
        elif method == "DELETE":
            change = sql.SQL("delete from {} as _t{}").format(target, where)
            change_params = params
            done = 200
        elif method == "PATCH":
            if not isinstance(body, dict) or not body:
                raise rest_error(400, "PGRST102", "Empty or invalid json")
            for n in body:
                self.column(table, columns, n)
            assignments = sql.SQL(", ").join(
                sql.SQL("{} = _b.{}").format(sql.Identifier(n), sql.Identifier(n)) for n in sorted(body))
            change = sql.SQL("update {} as _t set {} from json_populate_record(null::{}, %s::json) as _b{}").format(
                target, assignments, target, where)
            change_params = [json.dumps(body)] + params
            done = 200
        else:
            raise rest_error(405, "PGRST117", f"Unsupported HTTP method: {method}")

        if not wants_rows:
            self.run_as(role, claims, change, change_params)
            return (201 if method == "POST" else 204), None
        statement = sql.SQL("with _c as ({} returning _t.*) select coalesce(json_agg(_r), '[]')::text"
                            " from (select {} from _c _t) _r").format(change, selected)
        return done, self.run_as(role, claims, statement, change_params)[0]

    def rest_rpc(self, name, headers, body):
        if body is None:
            body = {}
        if not isinstance(body, dict):
            raise rest_error(400, "PGRST102", "Empty or invalid json")
        role, claims = self.caller(headers)
        keys = set(body)
        match = [f for f in self.schema.functions.get(name, []) if keys <= set(f["args"]) and f["required"] <= keys]
        if len(match) != 1:
            raise rest_error(404, "PGRST202",
                             f"Could not find the function public.{name}({', '.join(sorted(keys))}) in the schema cache")
        fn = match[0]
        # Named arguments; each value goes as an untyped parameter that PostgreSQL reads as the argument's type.
        args = sql.SQL(", ").join(sql.SQL("{} => %s").format(sql.Identifier(k)) for k in fn["args"] if k in keys)
        params = [self.untyped(body[k]) for k in fn["args"] if k in keys]
        call = sql.SQL("{}({})").format(sql.Identifier("public", name), args)
        if fn["void"]:
            self.run_as(role, claims, sql.SQL("select ") + call, params)
            return 204, None
        if fn["set"]:
            statement = sql.SQL("select coalesce(json_agg(_r), '[]')::text from {} _r").format(call)
        else:
            statement = sql.SQL("select to_json({})::text").format(call)
        return 200, self.run_as(role, claims, statement, params)[0]

    @staticmethod
    def untyped(value):
        if value is None or isinstance(value, str):
            return value
        return json.dumps(value)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tavrin-devbackend"
    backend: Backend = None
    realtime_hub: realtime.RealtimeHub = None
    # Applied to the socket of each connection (StreamRequestHandler); a wait that runs out
    # closes the connection.
    timeout = IDLE_TIMEOUT

    def log_request(self, code="-", size="-"):
        super().log_request(code, size)
        self.backend.request_log.write({"method": self.command, "path": self.path,
                                        "status": int(code) if str(code).isdigit() else str(code)})

    def do_GET(self):
        # Without the realtime service its path is unknown, as any other.
        if self.path.partition("?")[0] == realtime.PATH and self.realtime_hub is not None:
            self.serve_realtime()
            return
        self.dispatch("GET")

    def serve_realtime(self):
        """The realtime channel's WebSocket; its API key comes in the query, as browsers send no headers."""
        query = dict(urllib.parse.parse_qsl(self.path.partition("?")[2], keep_blank_values=True))
        key = query.get("apikey", self.headers.get("apikey"))
        try:
            self.backend.check_apikey({} if key is None else {"apikey": key})
        except ApiError as e:
            self.close_connection = True
            self.answer(e.status, json.dumps(e.body), e.headers)
            return
        self.realtime_hub.serve(self)

    def do_POST(self):
        self.dispatch("POST")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            raise ApiError(411, {"message": "a Content-Length is required"})
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise ApiError(400, {"message": "bad Content-Length"})
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            raise ApiError(413, {"message": "request body too large"})
        return self.rfile.read(length) if length else b""

    @staticmethod
    def json_body(raw, rest):
        if not raw.strip():
            return None
        try:
            return json.loads(raw)
        except (ValueError, UnicodeDecodeError):
            if rest:
                raise rest_error(400, "PGRST102", "Empty or invalid json")
            raise auth_error(400, "bad_json", "Could not parse request body as JSON")

    def dispatch(self, method):
        try:
            raw = self.read_body()
            status, payload = self.route(method, raw)
        except ApiError as e:
            status, payload = e.status, json.dumps(e.body)
            self.answer(status, payload, e.headers)
            return
        except TimeoutError:
            raise  # the client stalled: the connection closes without an answer
        except Exception as e:  # a fault of this server: answer 500, keep serving
            self.log_error("internal error: %s: %s", type(e).__name__, e)
            self.answer(500, json.dumps({"message": "internal error"}))
            return
        self.answer(status, payload)

    def route(self, method, raw):
        b = self.backend
        path, _, query_text = self.path.partition("?")
        if path == "/known-apps.json" and method == "GET":
            return 200, b.catalogue_file.read_bytes()
        if (path == "/console" or path.startswith("/console/")) and method == "GET":
            return 200, b.console_file(path)
        query = urllib.parse.parse_qsl(query_text, keep_blank_values=True)
        if path.startswith("/auth/v1/"):
            b.check_apikey(self.headers)
            body = self.json_body(raw, rest=False)
            body = {} if body is None else body
            if not isinstance(body, dict):
                raise auth_error(400, "bad_json", "the body must be a JSON object")
            if path == "/auth/v1/token" and method == "POST":
                return 200, json.dumps(b.token(dict(query).get("grant_type"), body))
            if path == "/auth/v1/logout" and method == "POST":
                b.logout(self.headers, dict(query).get("scope", "global"))
                return 204, None
            if path == "/auth/v1/user" and method == "GET":
                return 200, json.dumps(b.get_user(self.headers))
            if path == "/auth/v1/user" and method == "PUT":
                return 200, json.dumps(b.update_user(self.headers, body))
            raise auth_error(404, "not_found", "not found")
        if path.startswith("/rest/v1/"):
            b.check_apikey(self.headers)
            name = urllib.parse.unquote(path[len("/rest/v1/"):])
            body = self.json_body(raw, rest=True)
            if name.startswith("rpc/"):
                if method != "POST":
                    raise rest_error(405, "PGRST117", f"Unsupported HTTP method: {method}")
                return b.rest_rpc(name[len("rpc/"):], self.headers, body)
            return b.rest_table(method, name, query, self.headers, body)
        raise ApiError(404, {"message": "not found"})

    def answer(self, status, payload, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status == 204 or payload is None:
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = payload if isinstance(payload, bytes) else payload.encode()
        if isinstance(payload, StaticFile):
            self.send_header("Content-Type", payload.content_type)
            for k, v in CONSOLE_HEADERS.items():
                self.send_header(k, v)
        else:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def setting(name, generate):
    value = os.environ.get(name)
    return value if value else generate()


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def serve(args):
    secret = setting("TAVRIN_DEVBACKEND_JWT_SECRET", lambda: secrets.token_urlsafe(48))
    if len(secret) < 32:
        sys.exit("TAVRIN_DEVBACKEND_JWT_SECRET must be at least 32 characters")
    anon_key = setting("TAVRIN_DEVBACKEND_ANON_KEY", lambda: secrets.token_urlsafe(32))
    realtime_setting = os.environ.get("TAVRIN_DEVBACKEND_REALTIME", "on")
    if realtime_setting not in ("on", "off"):
        sys.exit("TAVRIN_DEVBACKEND_REALTIME must be on or off")
    with_realtime = realtime_setting == "on"
    Handler.timeout = args.idle_timeout
    httpd = Server(("127.0.0.1", args.port), Handler)
    base_url = f"http://127.0.0.1:{httpd.server_address[1]}"
    Handler.backend = Backend(args.db, secret, anon_key, args.jwt_expiry, args.catalogue, base_url, args.console,
                              os.environ.get("TAVRIN_DEVBACKEND_REQUEST_LOG"))
    hub = None
    if with_realtime:
        hub = realtime.RealtimeHub(Handler.backend, args.idle_timeout)
        hub.start()
    Handler.realtime_hub = hub
    # SIGTERM (the scripts' stop) ends the server as Ctrl-C does, so that the listener stops with it.
    signal.signal(signal.SIGTERM, stop_on_signal)
    if args.info_file:
        # The public key and the URL, for the scripts that start the demo; never the secret.
        tmp = Path(str(args.info_file) + ".tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"url": base_url, "anon_key": anon_key}, f)
        os.replace(tmp, args.info_file)
    print(base_url, flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        if hub is not None:
            hub.stop()
        httpd.server_close()


def find_user(conn, email):
    row = conn.execute("select u.id, e.business_id from auth.users u left join public.employees e on e.id = u.id"
                       " where lower(u.email) = lower(%s)", [email]).fetchone()
    if row is None:
        sys.exit(f"no user with the e-mail address {email}")
    return row


def release(args):
    """Ends the employee's active attendance session through release_attendance_session, signed in
    as an administrator of the employee's business, as the employer's tools would."""
    with psycopg.connect(args.db, autocommit=True) as conn:
        employee_id, business_id = find_user(conn, args.email)
        if business_id is None:
            sys.exit(f"{args.email} is not an employee")
        admins = conn.execute(
            "select a.user_id, u.email from public.business_admins a join auth.users u on u.id = a.user_id"
            " where a.business_id = %s and (%s::text is null or lower(u.email) = lower(%s)) order by u.email",
            [business_id, args.admin, args.admin]).fetchall()
        if not admins:
            sys.exit(f"the business of {args.email} has no administrator"
                     + (f" {args.admin}" if args.admin else "") + " (a business_admins row)")
        admin_id, admin_email = admins[0]
        try:
            with conn.transaction():
                conn.execute("set local role authenticated")
                conn.execute("select set_config('request.jwt.claims', %s, true)",
                              [json.dumps({"sub": str(admin_id), "role": "authenticated"})])
                row = conn.execute("select id from public.attendance_sessions where employee_id = %s"
                                   " and status = 'active'", [employee_id]).fetchone()
                if row is None:
                    print(f"{args.email} has no active attendance session", file=sys.stderr)
                    sys.exit(1)
                released = conn.execute("select public.release_attendance_session(%s)", [row[0]]).fetchone()[0]
        except psycopg.Error as e:
            sys.exit(f"release refused: {e.diag.message_primary or e}")
    print(f"released attendance session {released} of {args.email} as administrator {admin_email}")


def add_user(args):
    """Creates the sign-in if there is none (with the service's bcrypt hash) and adds the
    employee or administrator row; an existing sign-in keeps its password."""
    if bool(args.employee_of) == bool(args.admin_of):
        sys.exit("name one business: --employee-of or --admin-of (its id or its exact name)")
    business = args.employee_of or args.admin_of
    with psycopg.connect(args.db, autocommit=True) as conn, conn.transaction():
        found = conn.execute("select id from public.businesses where id::text = %s or name = %s",
                             [business, business]).fetchall()
        if len(found) != 1:
            sys.exit(f"no single business with the id or name {business!r}")
        business_id = found[0][0]
        row = conn.execute("select id from auth.users where lower(email) = lower(%s)", [args.email]).fetchone()
        if row is None:
            password = sys.stdin.readline().rstrip("\n") if not sys.stdin.isatty() else getpass.getpass("Password: ")
            if len(password) < MIN_PASSWORD:
                sys.exit(f"the password must have at least {MIN_PASSWORD} characters")
            row = conn.execute(
                "insert into auth.users (id, aud, role, email, encrypted_password, email_confirmed_at,"
                " raw_app_meta_data, raw_user_meta_data, created_at, updated_at)"
                " values (gen_random_uuid(), 'authenticated', 'authenticated', %s,"
                " extensions.crypt(%s, extensions.gen_salt('bf', 10)), now(),"
                " '{\"provider\": \"email\", \"providers\": [\"email\"]}', json_build_object('full_name', %s::text),"
                " now(), now()) returning id", [args.email, password, args.name]).fetchone()
            made = "created the sign-in of"
        else:
            made = "kept the existing sign-in of"
        if args.employee_of:
            conn.execute("insert into public.employees (id, business_id, full_name) values (%s, %s, %s)"
                         " on conflict (id) do update set full_name = excluded.full_name"
                         " where public.employees.business_id = excluded.business_id", [row[0], business_id, args.name])
            ok = conn.execute("select business_id = %s from public.employees where id = %s", [business_id, row[0]]).fetchone()[0]
            if not ok:
                sys.exit(f"{args.email} is already an employee of another business")
            role = "an employee"
        else:
            conn.execute("insert into public.business_admins (user_id, business_id) values (%s, %s)"
                         " on conflict do nothing", [row[0], business_id])
            role = "an administrator"
    print(f"{made} {args.email}, now {role} of business {business_id}")


def token(args):
    secret = os.environ.get("TAVRIN_DEVBACKEND_JWT_SECRET")
    if not secret:
        sys.exit("TAVRIN_DEVBACKEND_JWT_SECRET must hold the running server's signing secret")
    with psycopg.connect(args.db, autocommit=True) as conn:
        user_id = find_user(conn, args.email)[0]
        user = conn.execute("select " + USER_JSON + " from auth.users u where u.id = %s", [user_id]).fetchone()[0]
    print(sign_access_token(secret, args.issuer, user, str(uuid.uuid4()), args.expires_in))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    db_default = os.environ.get("TAVRIN_DEVBACKEND_DB")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("serve", help="run the server")
    p.add_argument("--db", default=db_default, required=db_default is None, help="libpq connection string")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    p.add_argument("--jwt-expiry", type=int, default=3600, help="lifetime of access tokens in seconds")
    p.add_argument("--catalogue", default=str(DEFAULT_CATALOGUE), help="file served as /known-apps.json")
    p.add_argument("--info-file", help="writes {url, anon_key} here once listening")
    p.add_argument("--console", default=str(DEFAULT_CONSOLE), help="folder of the built console served at /console/")
    p.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT,
                   help="seconds a connection may wait on its client before it is closed")
    p.set_defaults(run=serve)

    p = sub.add_parser("release", help="release an employee's active attendance session as an administrator")
    p.add_argument("email")
    p.add_argument("--admin", help="the administrator's e-mail (default: the first of the business)")
    p.add_argument("--db", default=db_default, required=db_default is None)
    p.set_defaults(run=release)

    p = sub.add_parser("add-user", help="add an employee or an administrator (password on standard input)")
    p.add_argument("email")
    p.add_argument("--name", default="", help="the employee's full name, as the console shows it")
    p.add_argument("--employee-of", help="business id or exact name: the user becomes its employee")
    p.add_argument("--admin-of", help="business id or exact name: the user becomes its administrator")
    p.add_argument("--db", default=db_default, required=db_default is None)
    p.set_defaults(run=add_user)

    p = sub.add_parser("token", help="print an access token for a user (tests)")
    p.add_argument("email")
    p.add_argument("--expires-in", type=int, default=3600, help="seconds; negative for an expired token")
    p.add_argument("--issuer", default="", help="base URL written into the token's issuer")
    p.add_argument("--db", default=db_default, required=db_default is None)
    p.set_defaults(run=token)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
