#!/usr/bin/python3
"""The development backend's own rules, against a running server with the seed and
test_fixture.sql (scripts/test_devbackend.sh starts one and sets the environment below)."""

import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

import jwt
import psycopg

URL = os.environ.get("TAVRIN_BACKEND_URL", "")
KEY = os.environ.get("TAVRIN_BACKEND_KEY", "")
DB = os.environ.get("TAVRIN_DEVBACKEND_DB", "")
SECRET = os.environ.get("TAVRIN_DEVBACKEND_JWT_SECRET", "")
TOOL = Path(__file__).resolve().parent / "devbackend.py"

DEMO = ("demo.employee@example.com", "tavrin-demo")
OTHER = ("other.employee@example.com", "other-pass-1")
DEMO_ID = "d0000000-0000-4000-8000-000000000001"
DEMO_BUSINESS = "d0000000-0000-4000-8000-0000000000b1"
OTHER_ID = "e0000000-0000-4000-8000-000000000001"
OTHER_BUSINESS = "e0000000-0000-4000-8000-0000000000b1"
OTHER_LOCATION = "e0000000-0000-4000-8000-0000000000c1"
OTHER_SESSION = "e0000000-0000-4000-8000-0000000000d1"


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


if __name__ == "__main__":
    unittest.main()
