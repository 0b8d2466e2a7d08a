#!/usr/bin/python3
"""The development backend's own rules, against a running server with the seed and
test_fixture.sql (scripts/test_devbackend.sh starts one and sets the environment below)."""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import jwt
import psycopg
from websockets.client import ClientConnection
from websockets.connection import SEND_EOF
from websockets.frames import Frame, Opcode
from websockets.http11 import Response
from websockets.uri import parse_uri

URL = os.environ.get("TAVRIN_BACKEND_URL", "")
KEY = os.environ.get("TAVRIN_BACKEND_KEY", "")
DB = os.environ.get("TAVRIN_DEVBACKEND_DB", "")
SECRET = os.environ.get("TAVRIN_DEVBACKEND_JWT_SECRET", "")
TOOL = Path(__file__).resolve().parent / "devbackend.py"

DEMO = ("demo.employee@example.com", "tavrin-demo")
ADMIN = ("demo.admin@example.com", "tavrin-demo")
OTHER = ("other.employee@example.com", "other-pass-1")
CONSOLE_DIST = Path(__file__).resolve().parents[2] / "console" / "dist"
DEMO_ID = "d0000000-0000-4000-8000-000000000001"
DEMO_BUSINESS = "d0000000-0000-4000-8000-0000000000b1"
OTHER_ID = "e0000000-0000-4000-8000-000000000001"
OTHER_BUSINESS = "e0000000-0000-4000-8000-0000000000b1"
OTHER_LOCATION = "e0000000-0000-4000-8000-0000000000c1"
OTHER_SESSION = "e0000000-0000-4000-8000-0000000000d1"
DEMO_LOCATION = "d0000000-0000-4000-8000-0000000000c1"


def call(method, path, body=None, token=None, apikey=None, prefer=True):
    """(status, decoded body or None) of one request, with the headers the agent sends."""
    headers = {"apikey": KEY if apikey is None else apikey, "Content-Type": "application/json"}
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    if prefer:
        headers["Prefer"] = "return=representation"
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(URL + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    return status, (json.loads(raw) if raw else None)


def sign_in(who):
    status, body = call("POST", "/auth/v1/token?grant_type=password", {"email": who[0], "password": who[1]})
    assert status == 200, body
    return body


def mint(secret=None, **changes):
    claims = {"aud": "authenticated", "exp": int(time.time()) + 600, "sub": DEMO_ID, "role": "authenticated",
              "email": DEMO[0]}
    claims.update(changes)
    claims = {k: v for k, v in claims.items() if v is not None}
    return jwt.encode(claims, secret or SECRET, algorithm="HS256")


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class AuthService(unittest.TestCase):
    def test_password_grant(self):
        body = sign_in(DEMO)
        self.assertEqual(body["token_type"], "bearer")
        self.assertGreater(body["expires_in"], 0)
        self.assertEqual(body["user"]["id"], DEMO_ID)
        claims = jwt.decode(body["access_token"], SECRET, algorithms=["HS256"], audience="authenticated")
        self.assertEqual((claims["sub"], claims["role"], claims["email"]), (DEMO_ID, "authenticated", DEMO[0]))

        status, user = call("GET", "/auth/v1/user", token=body["access_token"])
        self.assertEqual(status, 200)
        self.assertEqual((user["id"], user["email"]), (DEMO_ID, DEMO[0]))

    def test_password_grant_refusals(self):
        cases = [
            ("wrong password", {"email": DEMO[0], "password": "nope-nope"}),
            ("unknown user", {"email": "nobody@example.com", "password": DEMO[1]}),
            ("other user's password", {"email": DEMO[0], "password": OTHER[1]}),
            ("no password", {"email": DEMO[0]}),
            ("not texts", {"email": DEMO[0], "password": 12345678}),
        ]
        for name, body in cases:
            with self.subTest(name):
                status, answer = call("POST", "/auth/v1/token?grant_type=password", body)
                self.assertEqual(status, 400, answer)
                self.assertNotIn("access_token", answer)

    def test_refresh_tokens_are_single_use(self):
        first = sign_in(DEMO)
        status, second = call("POST", "/auth/v1/token?grant_type=refresh_token",
                              {"refresh_token": first["refresh_token"]})
        self.assertEqual(status, 200, second)
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertEqual(call("GET", "/auth/v1/user", token=second["access_token"])[0], 200)

        for name, token in [("used", first["refresh_token"]), ("unknown", "not-a-refresh-token"), ("empty", "")]:
            with self.subTest(name):
                status, answer = call("POST", "/auth/v1/token?grant_type=refresh_token", {"refresh_token": token})
                self.assertEqual(status, 400, answer)
        # The pair's own refresh token still works once.
        status, third = call("POST", "/auth/v1/token?grant_type=refresh_token",
                             {"refresh_token": second["refresh_token"]})
        self.assertEqual(status, 200, third)

    def test_change_password(self):
        token = sign_in(OTHER)["access_token"]
        for name, password, want in [("too short", "abc", 422), ("same as now", OTHER[1], 422)]:
            with self.subTest(name):
                self.assertEqual(call("PUT", "/auth/v1/user", {"password": password}, token=token)[0], want)
        self.assertEqual(call("PUT", "/auth/v1/user", {"password": "changed-pass"}, token=token)[0], 200)
        self.assertEqual(call("POST", "/auth/v1/token?grant_type=password",
                              {"email": OTHER[0], "password": OTHER[1]})[0], 400)
        token = sign_in((OTHER[0], "changed-pass"))["access_token"]
        self.assertEqual(call("PUT", "/auth/v1/user", {"password": OTHER[1]}, token=token)[0], 200)
        self.assertEqual(call("PUT", "/auth/v1/user", {"password": "whatever-1"}, token="nope")[0], 401)


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class Refusals(unittest.TestCase):
    def test_tokens_refused(self):
        cases = [
            ("expired", mint(exp=int(time.time()) - 60)),
            ("foreign signature", mint(secret="another-secret-that-is-long-enough-0123456789")),
            ("wrong audience", mint(aud="somebody-else")),
            ("no expiry", mint(exp=None)),
            ("service role", mint(role="service_role")),
            ("not a jwt", "garbage"),
            ("unsigned", jwt.encode({"aud": "authenticated", "exp": int(time.time()) + 600, "sub": DEMO_ID,
                                     "role": "authenticated"}, None, algorithm="none")),
        ]
        for name, token in cases:
            with self.subTest(name):
                self.assertEqual(call("GET", "/auth/v1/user", token=token)[0], 401)
                status, body = call("GET", f"/rest/v1/locations?business_id=eq.{DEMO_BUSINESS}", token=token)
                self.assertEqual(status, 401, body)
        # The same claims with the server's secret are accepted.
        self.assertEqual(call("GET", "/auth/v1/user", token=mint())[0], 200)

    def test_apikey_required(self):
        token = sign_in(DEMO)["access_token"]
        for name, key in [("wrong", "wrong-key"), ("empty", "")]:
            with self.subTest(name):
                self.assertEqual(call("GET", "/rest/v1/locations", token=token, apikey=key)[0], 401)
                self.assertEqual(call("GET", "/auth/v1/user", token=token, apikey=key)[0], 401)
                self.assertEqual(call("POST", "/auth/v1/token?grant_type=password",
                                      {"email": DEMO[0], "password": DEMO[1]}, apikey=key)[0], 401)

    def test_bad_requests(self):
        token = sign_in(DEMO)["access_token"]
        cases = [
            ("unknown table", "GET", "/rest/v1/salaries", None),
            ("table outside public", "GET", "/rest/v1/auth.users", None),
            ("unknown filter column", "GET", "/rest/v1/locations?salary=eq.1", None),
            ("unknown select column", "GET", "/rest/v1/locations?select=id,salary", None),
            ("unknown order column", "GET", "/rest/v1/locations?order=salary.asc", None),
            ("unknown operator", "GET", "/rest/v1/locations?name=like.*x*", None),
            ("operator missing", "GET", "/rest/v1/locations?name=Exam", None),
            ("bad is value", "GET", "/rest/v1/locations?name=is.maybe", None),
            ("bad order direction", "GET", "/rest/v1/locations?order=name.sideways", None),
            ("bad limit", "GET", "/rest/v1/locations?limit=-1", None),
            ("quoted identifier", "GET", '/rest/v1/locations?select=%22name%22', None),
            ("unknown body column", "POST", "/rest/v1/focus_breaks", {"reason": "x", "salary": 1}),
            ("unknown patch column", "PATCH", f"/rest/v1/businesses?id=eq.{DEMO_BUSINESS}", {"salary": 1}),
        ]
        for name, method, path, body in cases:
            with self.subTest(name):
                status, answer = call(method, path, body, token=token)
                self.assertEqual(status, 400, answer)
                self.assertEqual(set(answer), {"code", "details", "hint", "message"})
        status, answer = call("POST", "/rest/v1/rpc/no_such_function", {}, token=token)
        self.assertEqual(status, 404, answer)
        status, answer = call("POST", "/rest/v1/rpc/clock_out", {"p_session": OTHER_SESSION}, token=token)
        self.assertEqual(status, 404, answer)


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class Reads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.token = sign_in(DEMO)["access_token"]

    def get(self, path):
        status, body = call("GET", "/rest/v1/" + path, token=self.token)
        self.assertEqual(status, 200, body)
        return body

    def test_order_select_limit_and_filters(self):
        names = lambda rows: [r["name"] for r in rows]  # noqa: E731
        base = f"locations?business_id=eq.{DEMO_BUSINESS}"
        ascending = names(self.get(base + "&order=name.asc"))
        self.assertEqual(ascending, sorted(ascending))
        self.assertEqual(len(ascending), 4)
        self.assertEqual(names(self.get(base + "&order=name.desc")), ascending[::-1])
        self.assertEqual(names(self.get(base + "&order=name.asc&limit=1")), ascending[:1])
        self.assertEqual(names(self.get(base + "&order=name.asc&limit=2&offset=1")), ascending[1:3])
        self.assertEqual(names(self.get(base + "&order=security_mode.asc,name.desc"))[0], "Remote")

        rows = self.get(base + "&select=name,security_mode&security_mode=eq.secure")
        self.assertEqual(rows, [{"name": "Exam Room", "security_mode": "secure"}])
        self.assertEqual(names(self.get(base + "&is_remote=is.true")), ["Remote"])
        self.assertEqual(len(self.get(base + "&security_mode=neq.focus")), 2)
        self.assertEqual(self.get(base + "&name=eq.Nowhere"), [])
        # A value with the query's own characters arrives whole, as one parameter.
        self.assertEqual(self.get(base + "&name=eq.x%27%20or%201%3D1%20--%26limit%3D5"), [])

        running = self.get(f"focus_sessions?employee_id=eq.{DEMO_ID}&ended_at=is.null&order=started_at.desc&limit=1")
        self.assertIsInstance(running, list)
        whitelist = self.get(f"businesses?id=eq.{DEMO_BUSINESS}&select=whitelist_domains,whitelist_apps,"
                             "whitelist_domains_focus_only,whitelist_apps_focus_only&limit=1")
        self.assertEqual(whitelist[0]["whitelist_apps"], ["slack", "vscode"])
        self.assertEqual(set(whitelist[0]), {"whitelist_domains", "whitelist_apps", "whitelist_domains_focus_only",
                                             "whitelist_apps_focus_only"})

    def test_catalogue_is_served_without_a_key(self):
        with urllib.request.urlopen(URL + "/known-apps.json", timeout=30) as resp:
            served = resp.read()
        catalogue = Path(__file__).resolve().parents[2] / "src" / "resources" / "known-apps.json"
        self.assertEqual(served, catalogue.read_bytes())


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class AccessRules(unittest.TestCase):
    """The schema's rules decide through the server: each employee sees and writes only their own."""

    @classmethod
    def setUpClass(cls):
        cls.demo = sign_in(DEMO)["access_token"]
        cls.other = sign_in(OTHER)["access_token"]

    def rows(self, token, path):
        status, body = call("GET", "/rest/v1/" + path, token=token)
        self.assertEqual(status, 200, body)
        return body

    def test_reads_stay_in_the_business(self):
        cases = [
            ("businesses", lambda r: r["id"], {DEMO_BUSINESS}, {OTHER_BUSINESS}),
            ("employees", lambda r: r["id"], {DEMO_ID}, {OTHER_ID}),
            ("locations", lambda r: r["business_id"], {DEMO_BUSINESS}, {OTHER_BUSINESS}),
            ("attendance_sessions", lambda r: r["employee_id"], {DEMO_ID}, {OTHER_ID}),
        ]
        for table, key, demo_sees, other_sees in cases:
            with self.subTest(table):
                self.assertTrue({key(r) for r in self.rows(self.demo, table)} <= demo_sees)
                self.assertEqual({key(r) for r in self.rows(self.other, table)}, other_sees)
        self.assertEqual(self.rows(self.demo, f"attendance_sessions?id=eq.{OTHER_SESSION}"), [])

    def test_anon_reads_nothing(self):
        for token in (None, KEY):
            with self.subTest(bearer=token is not None):
                status, body = call("GET", "/rest/v1/locations", token=token)
                self.assertEqual(status, 401, body)
                self.assertEqual(body["code"], "42501")

    def test_writes_into_another_business_are_refused(self):
        status, body = call("POST", "/rest/v1/focus_breaks",
                            {"attendance_session_id": OTHER_SESSION, "reason": "voluntary_break",
                             "platform": "windows"}, token=self.demo)
        self.assertEqual(status, 403, body)
        status, body = call("POST", "/rest/v1/rpc/clock_in",
                            {"p_employee_id": DEMO_ID, "p_is_remote": True, "p_method": "remote",
                             "p_location_id": OTHER_LOCATION}, token=self.demo)
        self.assertEqual(status, 400, body)
        status, body = call("POST", "/rest/v1/rpc/clock_out", {"p_session_id": OTHER_SESSION}, token=self.demo)
        self.assertEqual(status, 400, body)
        status, body = call("PATCH", f"/rest/v1/businesses?id=eq.{OTHER_BUSINESS}",
                            {"whitelist_domains": ["evil.example"]}, token=self.demo)
        self.assertEqual((status, body), (200, []))
        with psycopg.connect(DB) as conn:
            domains = conn.execute("select whitelist_domains from public.businesses where id = %s",
                                   [OTHER_BUSINESS]).fetchone()[0]
        self.assertEqual(domains, ["other.example"])

    def test_clock_functions_answer_as_the_agent_expects(self):
        # Clock out the fixture's open session, in again, and out again: one JSON string each.
        status, body = call("POST", "/rest/v1/rpc/clock_out", {"p_session_id": OTHER_SESSION}, token=self.other)
        self.assertEqual((status, body), (200, OTHER_SESSION))
        status, new_id = call("POST", "/rest/v1/rpc/clock_in",
                              {"p_employee_id": OTHER_ID, "p_is_remote": True, "p_method": "remote",
                               "p_location_id": OTHER_LOCATION}, token=self.other)
        self.assertEqual(status, 200, new_id)
        self.assertIsInstance(new_id, str)
        status, rows = call("PATCH", f"/rest/v1/attendance_sessions?id=eq.{new_id}",
                            {"platform": "windows", "security_mode": "focus"}, token=self.other)
        self.assertEqual(status, 200, rows)
        self.assertEqual([(r["id"], r["platform"]) for r in rows], [(new_id, "windows")])
        status, rows = call("PATCH", f"/rest/v1/attendance_sessions?id=eq.{new_id}",
                            {"platform": "windows"}, token=self.other, prefer=False)
        self.assertEqual((status, rows), (204, None))
        # A hand-made PATCH cannot lower the mode or rewrite what only the functions set.
        refused = [
            ("lower the mode", {"security_mode": "none"}),
            ("close the session", {"status": "completed"}),
            ("move the clock-in", {"clock_in_at": "2000-01-01T00:00:00Z"}),
            ("hand it to someone else", {"employee_id": DEMO_ID}),
        ]
        for name, patch in refused:
            with self.subTest(name):
                status, body = call("PATCH", f"/rest/v1/attendance_sessions?id=eq.{new_id}", patch,
                                    token=self.other)
                self.assertEqual((status, body["code"]), (403, "42501"), body)
        with psycopg.connect(DB) as conn:
            kept = conn.execute("select security_mode, status, employee_id::text from public.attendance_sessions"
                                " where id = %s", [new_id]).fetchone()
        self.assertEqual(kept, ("focus", "active", OTHER_ID))
        status, rows = call("POST", "/rest/v1/focus_breaks",
                            {"attendance_session_id": new_id, "reason": "voluntary_break"}, token=self.other)
        self.assertEqual(status, 201, rows)
        self.assertEqual([(r["reason"], r["employee_id"]) for r in rows], [("voluntary_break", OTHER_ID)])
        status, body = call("POST", "/rest/v1/rpc/clock_out", {"p_session_id": new_id}, token=self.other)
        self.assertEqual((status, body), (200, new_id))


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class BreakRules(unittest.TestCase):
    # The fixture's session of the other employee, open or just closed: a break in it is theirs to record.
    def test_break_before_its_session_is_a_bad_request(self):
        token = sign_in(OTHER)["access_token"]
        status, answer = call("POST", "/rest/v1/focus_breaks",
                              {"attendance_session_id": OTHER_SESSION, "reason": "voluntary_break",
                               "platform": "windows", "started_at": "1970-01-01T00:00:00Z"}, token=token)
        self.assertEqual((status, answer["code"]), (400, "23514"), answer)

    def test_break_dated_ahead_is_stored_as_now(self):
        token = sign_in(OTHER)["access_token"]
        status, rows = call("POST", "/rest/v1/focus_breaks",
                            {"attendance_session_id": OTHER_SESSION, "reason": "voluntary_break",
                             "platform": "windows", "started_at": "2099-01-01T00:00:00Z"}, token=token)
        self.assertEqual(status, 201, rows)
        with psycopg.connect(DB) as conn:
            behind = conn.execute("select extract(epoch from now() - started_at) from public.focus_breaks"
                                  " where id = %s", [rows[0]["id"]]).fetchone()[0]
        self.assertTrue(0 <= behind < 60, behind)


@unittest.skipUnless(DB, "no development backend database (run scripts/test_devbackend.sh)")
class IdleConnections(unittest.TestCase):
    """A second server on the same database, with a short idle limit."""

    LIMIT = 0.5

    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen(
            [sys.executable, str(TOOL), "serve", "--db", DB, "--idle-timeout", str(cls.LIMIT)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        url = cls.server.stdout.readline().strip()
        if not url:
            cls.server.wait(timeout=30)
            raise RuntimeError("the second server did not start")
        cls.port = int(url.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)
        cls.server.stdout.close()

    def test_a_connection_that_waits_on_its_client_is_closed(self):
        head = "GET /known-apps.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        cases = [
            ("sends nothing", b""),
            ("half a request line", b"GET /rest/v1/loc"),
            ("head without its end", b"GET /rest/v1/locations HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
            ("body short of its length",
             b"POST /rest/v1/focus_breaks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"),
            ("kept alive after an answer", head.encode()),
        ]
        for name, sent in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
                s.sendall(sent)
                got = b""
                try:
                    while chunk := s.recv(65536):
                        got += chunk
                    closed = True
                except TimeoutError:
                    closed = False
                except ConnectionResetError:
                    closed = True
                self.assertTrue(closed, "still open after 20 s")
                if name == "kept alive after an answer":
                    self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:100])
                else:
                    self.assertEqual(got, b"", "no answer to a request that never came whole")


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class WithoutRealtime(unittest.TestCase):
    """A second server on the same database without the realtime service, keeping a record of
    the requests."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.record = Path(cls.dir.name) / "requests.jsonl"
        env = {**os.environ, "TAVRIN_DEVBACKEND_REALTIME": "off", "TAVRIN_DEVBACKEND_REQUEST_LOG": str(cls.record)}
        cls.server = subprocess.Popen([sys.executable, str(TOOL), "serve", "--db", DB], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.url = cls.server.stdout.readline().strip()
        if not cls.url:
            cls.server.wait(timeout=30)
            raise RuntimeError("the second server did not start")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)
        cls.server.stdout.close()
        cls.dir.cleanup()

    def test_the_upgrade_is_refused_and_rest_serves_on(self):
        with RealtimeClient(url=self.url) as c:
            self.assertEqual(c.response.status_code, 404)
        token = sign_in(DEMO)["access_token"]
        req = urllib.request.Request(self.url + "/rest/v1/locations?select=name",
                                     headers={"apikey": KEY, "Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=30) as resp:
            self.assertEqual(resp.status, 200)
        entries = [json.loads(line) for line in self.record.read_text().splitlines()]
        self.assertEqual([(e["method"], e["path"].partition("?")[0], e["status"]) for e in entries],
                         [("GET", "/realtime/v1/websocket", 404), ("GET", "/rest/v1/locations", 200)])
        self.assertTrue(all(isinstance(e["at"], float) and e["at"] > 0 for e in entries), entries)

    def test_an_unknown_setting_is_refused(self):
        result = subprocess.run([sys.executable, str(TOOL), "serve", "--db", DB],
                                env={**os.environ, "TAVRIN_DEVBACKEND_REALTIME": "no"},
                                capture_output=True, text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("TAVRIN_DEVBACKEND_REALTIME must be on or off", result.stderr)


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class ReleaseCommand(unittest.TestCase):
    def release(self, *args):
        return subprocess.run([sys.executable, str(TOOL), "release", *args], capture_output=True, text=True,
                              timeout=60)

    def test_refusals(self):
        cases = [
            ("unknown user", ["nobody@example.com"]),
            ("not an employee", ["demo.admin@example.com"]),
            ("no administrator of that business", ["demo.employee@example.com", "--admin", OTHER[0]]),
            ("no administrator at all", [OTHER[0]]),
        ]
        for name, args in cases:
            with self.subTest(name):
                result = self.release(*args)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertEqual(result.stdout, "")


class RealtimeClient:
    """A WebSocket client of the realtime channel, on the sans-I/O ClientConnection, that can also
    send what a well-behaved client never would."""

    def __init__(self, vsn="1.0.0", query=None, url=None):
        self.vsn = vsn
        host, port = (url or URL).split("//", 1)[1].rsplit(":", 1)
        query = query or f"apikey={KEY}&vsn={vsn}"
        uri = parse_uri(f"ws://{host}:{port}/realtime/v1/websocket?{query}")
        self.ws = ClientConnection(uri, max_size=None)
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        self.frames = []
        self.closed = False
        self.response = None
        self.ws.send_request(self.ws.connect())
        self.flush()
        while self.response is None and not self.closed:
            self.pump(30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def flush(self):
        for data in self.ws.data_to_send():
            if data == SEND_EOF:
                self.sock.shutdown(socket.SHUT_WR)
            else:
                self.sock.sendall(data)

    def pump(self, timeout):
        self.sock.settimeout(max(timeout, 0.01))
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if data:
            self.ws.receive_data(data)
        else:
            self.ws.receive_eof()
            self.closed = True
        for event in self.ws.events_received():
            if isinstance(event, Response):
                self.response = event
            else:
                self.frames.append(event)
        self.flush()

    def send(self, topic, event, payload, ref=None, join_ref=None):
        if self.vsn == "1.0.0":
            text = json.dumps({"topic": topic, "event": event, "payload": payload, "ref": ref, "join_ref": join_ref})
        else:
            text = json.dumps([join_ref, ref, topic, event, payload])
        self.send_raw(text.encode())

    def send_raw(self, data, opcode=Opcode.TEXT):
        self.ws.send_frame(Frame(opcode, data))
        self.flush()

    def recv(self, timeout=10):
        """The next message as (join_ref, ref, topic, event, payload); None once the server closed."""
        deadline = time.monotonic() + timeout
        while True:
            while self.frames:
                frame = self.frames.pop(0)
                if frame.opcode is Opcode.TEXT:
                    msg = json.loads(frame.data)
                    if self.vsn == "1.0.0":
                        return msg["join_ref"], msg["ref"], msg["topic"], msg["event"], msg["payload"]
                    return tuple(msg)
            if self.closed:
                return None
            self.pump(deadline - time.monotonic())

    def heartbeat(self, ref="hb"):
        self.send("phoenix", "heartbeat", {}, ref=ref)
        return self.recv()

    def join(self, topic, changes, token, ref="j1"):
        """Joins; the reply's payload, and for a join that was taken the system message after it."""
        self.send(topic, "phx_join", {"config": {"broadcast": {"self": False}, "presence": {"enabled": False},
                                                 "private": False, "postgres_changes": changes},
                                      "access_token": token}, ref=ref, join_ref=ref)
        reply = self.recv()
        self.test_case.assertEqual(reply[:4], (ref, ref, topic, "phx_reply"), reply)
        if reply[4]["status"] == "ok" and changes:
            system = self.recv()
            self.test_case.assertEqual(system[2:4], (topic, "system"))
            self.test_case.assertEqual((system[4]["status"], system[4]["message"]), ("ok", "Subscribed to PostgreSQL"))
        return reply[4]


def change(table, event="UPDATE", flt=None):
    wanted = {"event": event, "schema": "public", "table": table}
    if flt is not None:
        wanted["filter"] = flt
    return wanted


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class Realtime(unittest.TestCase):
    """The realtime channel: what the hosted service answers, and changes only as the subscriber
    may read them."""

    @classmethod
    def setUpClass(cls):
        cls.demo = sign_in(DEMO)["access_token"]
        cls.admin = sign_in(ADMIN)["access_token"]
        with psycopg.connect(DB) as conn:
            cls.seeded_domains = conn.execute("select whitelist_domains_focus_only from public.businesses"
                                              " where id = %s", [DEMO_BUSINESS]).fetchone()[0]

    def client(self, vsn="1.0.0"):
        c = RealtimeClient(vsn)
        c.test_case = self
        self.addCleanup(c.sock.close)
        self.assertEqual(c.response.status_code, 101)
        return c

    def set_allowed_domains(self, domains=None):
        """As the administrator, through REST; the seed's list by default."""
        if domains is None:
            domains = self.seeded_domains
        status, rows = call("PATCH", f"/rest/v1/businesses?id=eq.{DEMO_BUSINESS}",
                            {"whitelist_domains_focus_only": domains}, token=self.admin)
        self.assertEqual((status, len(rows)), (200, 1), rows)

    def restore_domains(self):
        """The seed's list again, seen through a channel of its own: the listener hands out changes
        in their order, so once this one arrived, no later test's channel can get it."""
        with RealtimeClient() as watcher:
            watcher.test_case = self
            reply = watcher.join("realtime:restore", [change("businesses", "UPDATE", f"id=eq.{DEMO_BUSINESS}")],
                                 self.demo)
            self.set_allowed_domains()
            self.expect_change(watcher, "realtime:restore", [reply["response"]["postgres_changes"][0]["id"]],
                               "UPDATE", "businesses")

    def expect_change(self, c, topic, ids, kind, table, join_ref="j1"):
        msg = c.recv()
        self.assertIsNotNone(msg, "closed instead of a change")
        self.assertEqual((msg[2], msg[3], msg[1], msg[0]), (topic, "postgres_changes", None, join_ref), msg)
        payload = msg[4]
        self.assertEqual(sorted(payload["ids"]), sorted(ids), payload)
        data = payload["data"]
        self.assertEqual((data["type"], data["schema"], data["table"]), (kind, "public", table), data)
        self.assertIsInstance(data["commit_timestamp"], str)
        self.assertIn({"name": "id", "type": "uuid"}, data["columns"])
        return data

    def test_heartbeat_and_join_in_both_serializers(self):
        for vsn in ("1.0.0", "2.0.0"):
            with self.subTest(vsn=vsn):
                c = self.client(vsn)
                self.assertEqual(c.heartbeat("7"),
                                 (None, "7", "phoenix", "phx_reply", {"status": "ok", "response": {}}))
                wanted = [change("attendance_sessions", "*", f"employee_id=eq.{DEMO_ID}"),
                          change("businesses", "UPDATE", f"id=eq.{DEMO_BUSINESS}"),
                          change("businesses", "INSERT")]
                reply = c.join("realtime:watch", wanted, self.demo)
                self.assertEqual(reply["status"], "ok", reply)
                got = reply["response"]["postgres_changes"]
                # The reply names each subscription as it was asked for, in its order, with an id.
                self.assertEqual([{k: v for k, v in g.items() if k != "id"} for g in got], wanted)
                ids = [g["id"] for g in got]
                self.assertEqual(len(set(ids)), 3)
                self.assertTrue(all(isinstance(i, int) for i in ids))
                self.assertEqual(c.heartbeat("8")[1], "8")

    def test_joins_refused(self):
        good = change("attendance_sessions", "UPDATE", f"employee_id=eq.{DEMO_ID}")
        cases = [
            ("expired token", [good], mint(exp=int(time.time()) - 60)),
            ("foreign signature", [good], mint(secret="another-secret-that-is-long-enough-0123456789")),
            ("service role", [good], mint(role="service_role")),
            ("not a jwt", [good], "garbage"),
            ("token not a text", [good], 12345),
            ("table not published", [change("employees")], self.demo),
            ("table outside public", [{**good, "schema": "auth", "table": "users"}], self.demo),
            ("no table", [{"event": "UPDATE", "schema": "public"}], self.demo),
            ("unknown event", [change("businesses", "TRUNCATE")], self.demo),
            ("unknown column", [change("businesses", "UPDATE", "salary=eq.1")], self.demo),
            ("other operator", [change("businesses", "UPDATE", f"id=neq.{DEMO_BUSINESS}")], self.demo),
            ("no operator", [change("businesses", "UPDATE", DEMO_BUSINESS)], self.demo),
            ("value not of the column's type", [change("businesses", "UPDATE", "id=eq.x' or true --")], self.demo),
            ("one bad among good ones", [good, change("locations")], self.demo),
            ("changes not a list", {"event": "*"}, self.demo),
        ]
        c = self.client()
        for name, changes, token in cases:
            with self.subTest(name):
                reply = c.join("realtime:refused", changes, token)
                self.assertEqual(reply["status"], "error", reply)
                self.assertIsInstance(reply["response"]["reason"], str)
        expired = c.join("realtime:refused", [good], mint(exp=int(time.time()) - 60))
        self.assertIn("expired", expired["response"]["reason"])
        # A refused join leaves no channel behind, and the connection serves on.
        c.send("realtime:refused", "access_token", {"access_token": self.demo}, ref="r", join_ref="j1")
        self.assertEqual(c.recv()[3:], ("phx_reply", {"status": "error", "response": {"reason": "unmatched topic"}}))
        self.assertEqual(c.heartbeat()[3], "phx_reply")

    def test_handshake_refused(self):
        cases = [("wrong API key", "apikey=wrong&vsn=1.0.0", 401), ("no API key", "vsn=1.0.0", 401),
                 ("unknown serializer", f"apikey={KEY}&vsn=3.0.0", 400)]
        for name, query, status in cases:
            with self.subTest(name), RealtimeClient(query=query) as c:
                self.assertEqual(c.response.status_code, status)
        # A plain request to the path is no upgrade.
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(URL + "/realtime/v1/websocket?vsn=1.0.0&apikey=" + KEY, timeout=30)
        self.assertEqual(refused.exception.code, 426)
        refused.exception.close()

    def test_changes_reach_the_subscriber_with_the_join_ids(self):
        # Each serializer, an administrator's change of the allow-lists through REST.
        for vsn in ("1.0.0", "2.0.0"):
            with self.subTest(vsn=vsn):
                c = self.client(vsn)
                reply = c.join("realtime:lists", [change("businesses", "UPDATE", f"id=eq.{DEMO_BUSINESS}"),
                                                  change("businesses", "*"),
                                                  change("attendance_sessions", "UPDATE")], self.demo)
                ids = [g["id"] for g in reply["response"]["postgres_changes"]]
                self.set_allowed_domains(["realtime.example"])
                self.addCleanup(self.restore_domains)
                data = self.expect_change(c, "realtime:lists", ids[:2], "UPDATE", "businesses")
                self.assertEqual(data["record"]["id"], DEMO_BUSINESS)
                self.assertEqual(data["record"]["whitelist_domains_focus_only"], ["realtime.example"])
                self.assertEqual(data["record"]["whitelist_apps"], ["slack", "vscode"])
                self.assertEqual(data["old_record"], {"id": DEMO_BUSINESS})
                self.set_allowed_domains()
                self.expect_change(c, "realtime:lists", ids[:2], "UPDATE", "businesses")

    def test_each_kind_of_change_of_an_attendance_session(self):
        c = self.client("2.0.0")
        reply = c.join("realtime:attendance", [change("attendance_sessions", "*", f"employee_id=eq.{DEMO_ID}"),
                                               change("attendance_sessions", "INSERT"),
                                               change("attendance_sessions", "DELETE")], self.demo)
        every, inserts, deletes = [g["id"] for g in reply["response"]["postgres_changes"]]
        status, session = call("POST", "/rest/v1/rpc/clock_in",
                               {"p_employee_id": DEMO_ID, "p_is_remote": True, "p_method": "remote",
                                "p_location_id": DEMO_LOCATION}, token=self.demo)
        self.assertEqual(status, 200, session)
        self.addCleanup(self.forget_session, session)
        data = self.expect_change(c, "realtime:attendance", [every, inserts], "INSERT", "attendance_sessions")
        self.assertEqual((data["record"]["id"], data["record"]["status"]), (session, "active"))
        self.assertNotIn("old_record", data)

        status, _ = call("PATCH", f"/rest/v1/attendance_sessions?id=eq.{session}", {"platform": "windows"},
                         token=self.demo)
        self.assertEqual(status, 200)
        data = self.expect_change(c, "realtime:attendance", [every], "UPDATE", "attendance_sessions")
        self.assertEqual(data["record"]["platform"], "windows")

        # The administrator's release, as the employer's tools would make it.
        released = subprocess.run([sys.executable, str(TOOL), "release", DEMO[0]], capture_output=True, text=True,
                                  timeout=60)
        self.assertEqual(released.returncode, 0, released.stderr)
        data = self.expect_change(c, "realtime:attendance", [every], "UPDATE", "attendance_sessions")
        self.assertEqual(data["record"]["status"], "released")

        # A deleted row can no longer be read as anyone: its key alone, and only to a
        # subscription that does not filter on other columns.
        self.forget_session(session)
        data = self.expect_change(c, "realtime:attendance", [deletes], "DELETE", "attendance_sessions")
        self.assertEqual(data["old_record"], {"id": session})
        self.assertNotIn("record", data)

    @staticmethod
    def forget_session(session):
        with psycopg.connect(DB, autocommit=True) as conn:
            conn.execute("delete from public.attendance_sessions where id = %s", [session])

    def expect_nothing_more(self, c):
        """Changes of one notice go out together: a heartbeat's answer next shows none was left."""
        self.assertEqual(c.heartbeat("quiet")[1:4], ("quiet", "phoenix", "phx_reply"))

    def test_rows_the_subscriber_may_not_read_are_never_sent(self):
        c = self.client()
        reply = c.join("realtime:nosy", [change("businesses", "UPDATE", f"id=eq.{OTHER_BUSINESS}"),
                                         change("attendance_sessions", "UPDATE", f"employee_id=eq.{OTHER_ID}"),
                                         change("attendance_sessions", "UPDATE"),
                                         change("businesses", "*")], self.demo)
        ids = [g["id"] for g in reply["response"]["postgres_changes"]]
        # A channel joined with the public key reads as anon, who reads nothing.
        anon = c.join("realtime:anon", [change("businesses", "*")], None, ref="j2")
        self.assertEqual(anon["status"], "ok", anon)
        # The other business's rows change (by its own staff, as far as this server can tell)...
        with psycopg.connect(DB, autocommit=True) as conn:
            conn.execute("update public.businesses set name = name where id = %s", [OTHER_BUSINESS])
            conn.execute("update public.attendance_sessions set platform = platform where employee_id = %s",
                         [OTHER_ID])
        # ...then the subscriber's own: changes arrive in their order, so the first one to arrive
        # shows that nothing of the other business came before it.
        self.set_allowed_domains(["mine.example"])
        self.addCleanup(self.restore_domains)
        data = self.expect_change(c, "realtime:nosy", [ids[3]], "UPDATE", "businesses")
        self.assertEqual(data["record"]["id"], DEMO_BUSINESS)
        self.expect_nothing_more(c)

    def test_an_expired_token_ends_the_channel(self):
        c = self.client()
        short = mint(exp=int(time.time()) + 2)
        self.assertEqual(c.join("realtime:short", [change("businesses", "UPDATE")], short)["status"], "ok")
        reply = c.join("realtime:long", [change("businesses", "UPDATE")], self.demo, ref="j2")
        join_ref, ref, topic, event, payload = c.recv(10)
        self.assertEqual((topic, event, join_ref), ("realtime:short", "system", "j1"))
        self.assertEqual((payload["status"], payload["extension"]), ("error", "system"), payload)
        self.assertIn("expired", payload["message"])
        self.assertEqual(c.recv(), ("j1", "j1", "realtime:short", "phx_close", {}))
        # The channel is gone; the connection and its other channel are not.
        self.set_allowed_domains(["after.example"])
        self.addCleanup(self.restore_domains)
        self.expect_change(c, "realtime:long", [reply["response"]["postgres_changes"][0]["id"]], "UPDATE",
                           "businesses", join_ref="j2")
        self.expect_nothing_more(c)

    def test_access_token_renewal(self):
        c = self.client("2.0.0")
        reply = c.join("realtime:renew", [change("businesses", "UPDATE")], mint(exp=int(time.time()) + 2))
        (sub,) = [g["id"] for g in reply["response"]["postgres_changes"]]
        # A new token before the first expires keeps the channel, with the new token's lifetime.
        c.send("realtime:renew", "access_token", {"access_token": self.demo}, join_ref="j1")
        # One without a token changes nothing (it would not make the channel anon's).
        c.send("realtime:renew", "access_token", {}, join_ref="j1")
        time.sleep(3)
        self.set_allowed_domains(["renewed.example"])
        self.addCleanup(self.restore_domains)
        self.expect_change(c, "realtime:renew", [sub], "UPDATE", "businesses")

        # A token that does not hold ends the channel as an expired one does.
        for name, token in [("not a jwt", "garbage"), ("expired", mint(exp=int(time.time()) - 5))]:
            with self.subTest(name):
                self.assertEqual(c.join("realtime:renew", [change("businesses", "UPDATE")], self.demo)["status"], "ok")
                c.send("realtime:renew", "access_token", {"access_token": token}, join_ref="j1")
                system = c.recv()
                self.assertEqual((system[3], system[4]["status"]), ("system", "error"), system)
                self.assertEqual(c.recv()[3], "phx_close")

    def test_leave(self):
        c = self.client()
        self.assertEqual(c.join("realtime:bye", [change("businesses", "UPDATE")], self.demo)["status"], "ok")
        reply = c.join("realtime:stay", [change("businesses", "UPDATE")], self.demo, ref="j2")
        c.send("realtime:bye", "phx_leave", {}, ref="l1", join_ref="j1")
        self.assertEqual(c.recv()[1:], ("l1", "realtime:bye", "phx_reply", {"status": "ok", "response": {}}))
        self.set_allowed_domains(["left.example"])
        self.addCleanup(self.restore_domains)
        self.expect_change(c, "realtime:stay", [reply["response"]["postgres_changes"][0]["id"]], "UPDATE",
                           "businesses", join_ref="j2")
        self.expect_nothing_more(c)

    def test_bad_input_is_ignored_or_ends_the_connection(self):
        ignored = [
            ("not JSON", b"{not json"),
            ("JSON of the other serializer", json.dumps([None, "1", "phoenix", "heartbeat", {}]).encode()),
            ("payload not an object", json.dumps({"topic": "phoenix", "event": "heartbeat", "payload": [],
                                                  "ref": "1"}).encode()),
            ("topic not a text", json.dumps({"topic": 5, "event": "phx_join", "payload": {}, "ref": "1"}).encode()),
            ("a number", b"42"),
            ("empty", b""),
        ]
        c = self.client()
        for name, data in ignored:
            with self.subTest(name):
                c.send_raw(data)
                self.assertEqual(c.heartbeat(name)[1], name)
        with self.subTest("binary"):
            c.send_raw(b"\x00\x01binary", Opcode.BINARY)
            self.assertEqual(c.heartbeat("binary")[1], "binary")
        with self.subTest("fragmented"):
            text = json.dumps({"topic": "phoenix", "event": "heartbeat", "payload": {}, "ref": "parts"}).encode()
            c.ws.send_text(text[:10], fin=False)
            c.ws.send_continuation(text[10:], fin=True)
            c.flush()
            self.assertEqual(c.recv()[1], "parts")

        ending = [
            ("too large", b"[" + b" " * (1 << 17) + b"]", 1009),
            ("not UTF-8", b'{"topic": "\xff\xfe"}', 1007),
        ]
        for name, data, code in ending:
            with self.subTest(name):
                c = self.client()
                c.send_raw(data)
                self.assertIsNone(c.recv(), "the server sent a message instead of closing")
                self.assertEqual(c.ws.close_rcvd.code, code)


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class ConsoleSupport(unittest.TestCase):
    """What the employer's console needs beyond the agent: its files, sign-out and removals."""

    def raw_get(self, path):
        conn = http.client.HTTPConnection(urllib.parse.urlsplit(URL).netloc, timeout=30)
        try:
            conn.putrequest("GET", path, skip_accept_encoding=True)
            conn.endheaders()
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def test_console_files_and_config(self):
        status, headers, body = self.raw_get("/console/config.json")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"backendUrl": URL, "publicKey": KEY, "catalogueUrl": URL + "/known-apps.json"})
        status, headers, _ = self.raw_get("/console")
        self.assertEqual((status, headers.get("Location")), (301, "/console/"))

        self.assertTrue((CONSOLE_DIST / "index.html").is_file(), "scripts/test_devbackend.sh builds the console first")
        status, headers, body = self.raw_get("/console/")
        self.assertEqual(status, 200)
        self.assertEqual(body, (CONSOLE_DIST / "index.html").read_bytes())
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
        status, headers, _ = self.raw_get("/console/app.js")
        self.assertEqual((status, headers["Content-Type"].split(";")[0]), (200, "text/javascript"))

        # Only the plain files of the console's folder: nothing beside or under it.
        for path in ["/console/../devbackend.py", "/console/%2e%2e/package.json", "/console/..%2fpackage.json",
                     "/console/%2fetc%2fpasswd", "/console/./index.html", "/console/nope.js",
                     "/console/index.html%00.js"]:
            with self.subTest(path):
                self.assertEqual(self.raw_get(path)[0], 404)

    def test_sign_out_spends_the_refresh_tokens(self):
        first, second = sign_in(DEMO), sign_in(DEMO)
        self.assertEqual(call("POST", "/auth/v1/logout?scope=local", token=first["access_token"])[0], 204)
        refresh = lambda s: call("POST", "/auth/v1/token?grant_type=refresh_token",  # noqa: E731
                                 {"refresh_token": s["refresh_token"]})[0]
        self.assertEqual(refresh(first), 400, "the signed-out session's token is spent")
        third = sign_in(DEMO)
        self.assertEqual(call("POST", "/auth/v1/logout", token=second["access_token"])[0], 204)
        self.assertEqual((refresh(second), refresh(third)), (400, 400), "a global sign-out spends every session's")
        for name, token, query, want in [("bad token", "nope", "", 401), ("no token", None, "", 401),
                                         ("bad scope", sign_in(DEMO)["access_token"], "?scope=all", 400)]:
            with self.subTest(name):
                self.assertEqual(call("POST", "/auth/v1/logout" + query, token=token)[0], want)

    def test_delete_follows_the_access_rules(self):
        admin, employee = sign_in(ADMIN)["access_token"], sign_in(DEMO)["access_token"]
        status, made = call("POST", "/rest/v1/locations",
                            {"business_id": DEMO_BUSINESS, "name": "To Remove", "security_mode": "focus"}, token=admin)
        self.assertEqual(status, 201, made)
        path = f"/rest/v1/locations?id=eq.{made[0]['id']}"
        self.assertEqual(call("DELETE", path, token=employee), (200, []), "an employee removes nothing")
        status, gone = call("DELETE", path + "&select=name", token=admin)
        self.assertEqual((status, gone), (200, [{"name": "To Remove"}]))
        self.assertEqual(call("DELETE", path, token=admin), (200, []))
        self.assertEqual(call("DELETE", path, token=admin, prefer=False), (204, None))
        self.assertEqual(call("DELETE", f"/rest/v1/locations?id=eq.{OTHER_LOCATION}", token=admin), (200, []))
        self.assertEqual(call("DELETE", f"/rest/v1/locations?id=eq.{OTHER_LOCATION}&order=name.asc", token=admin)[0],
                         400)
        with psycopg.connect(DB) as conn:
            self.assertIsNotNone(conn.execute("select 1 from public.locations where id = %s",
                                              [OTHER_LOCATION]).fetchone())


@unittest.skipUnless(URL and KEY and DB and SECRET, "no development backend (run scripts/test_devbackend.sh)")
class AddUserCommand(unittest.TestCase):
    BUSINESS = "f1000000-0000-4000-8000-0000000000b1"
    EMAIL = "new.admin@example.com"

    def setUp(self):
        with psycopg.connect(DB, autocommit=True) as conn:
            conn.execute("insert into public.businesses (id, name) values (%s, 'Added Business')", [self.BUSINESS])

    def tearDown(self):
        with psycopg.connect(DB, autocommit=True) as conn:
            conn.execute("delete from public.businesses where id = %s", [self.BUSINESS])
            conn.execute("delete from auth.users where email like 'new.%%@example.com'")

    def add(self, *args, password="a-new-pass"):
        return subprocess.run([sys.executable, str(TOOL), "add-user", *args], input=password + "\n",
                              capture_output=True, text=True, timeout=60)

    def test_adds_an_administrator_and_an_employee(self):
        result = self.add(self.EMAIL, "--admin-of", "Added Business")
        self.assertEqual(result.returncode, 0, result.stderr)
        token = sign_in((self.EMAIL, "a-new-pass"))["access_token"]
        status, admins = call("GET", f"/rest/v1/business_admins?business_id=eq.{self.BUSINESS}", token=token)
        self.assertEqual((status, len(admins)), (200, 1))

        result = self.add("new.employee@example.com", "--name", "New Employee", "--employee-of", self.BUSINESS)
        self.assertEqual(result.returncode, 0, result.stderr)
        status, rows = call("GET", f"/rest/v1/live_status?business_id=eq.{self.BUSINESS}&select=full_name", token=token)
        self.assertEqual((status, rows), (200, [{"full_name": "New Employee"}]))
        # An existing sign-in keeps its password and gains the role.
        result = self.add("new.employee@example.com", "--admin-of", self.BUSINESS, password="ignored")
        self.assertEqual(result.returncode, 0, result.stderr)
        sign_in(("new.employee@example.com", "a-new-pass"))

    def test_refusals_change_nothing(self):
        cases = [
            ("no business named", [self.EMAIL], "a-new-pass"),
            ("both roles", [self.EMAIL, "--admin-of", self.BUSINESS, "--employee-of", self.BUSINESS], "a-new-pass"),
            ("unknown business", [self.EMAIL, "--admin-of", "Nowhere Inc"], "a-new-pass"),
            ("short password", [self.EMAIL, "--admin-of", self.BUSINESS], "abc"),
            ("employee of another business", [DEMO[0], "--employee-of", self.BUSINESS], "a-new-pass"),
        ]
        for name, args, password in cases:
            with self.subTest(name):
                result = self.add(*args, password=password)
                self.assertNotEqual(result.returncode, 0, result.stdout)
        with psycopg.connect(DB) as conn:
            self.assertIsNone(conn.execute("select 1 from auth.users where email = %s", [self.EMAIL]).fetchone())
            self.assertEqual(conn.execute("select business_id::text from public.employees where id = %s",
                                          [DEMO_ID]).fetchone()[0], DEMO_BUSINESS)


if __name__ == "__main__":
    unittest.main()
