"""The page's JSON API against orvaned on the emulated transmitter, with a
real mosquitto beside it."""

import datetime
import http.client
import json
import os
import socket
import stat
import subprocess
import threading
import time
import unittest

from orvaned_harness import ORVANED, Daemon, board_frame, wait_until


class EventStream:
    """Reads /api/events on a thread of its own and keeps every event."""

    def __init__(self, daemon, headers=None):
        self.connection = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=30)
        self.connection.request("GET", "/api/events", headers=headers or {})
        self.response = self.connection.getresponse()
        self.events = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        name, data = None, None
        try:
            for raw in self.response:
                line = raw.decode("utf-8").rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                elif line == "" and name:
                    with self.lock:
                        self.events.append((name, data))
                    name, data = None, None
        except (OSError, ValueError, AttributeError, http.client.HTTPException):  # closed under it
            pass

    def wait_for(self, predicate, what):
        def found():
            with self.lock:
                return next((event for event in self.events if predicate(*event)), None)
        return wait_until(found, 5, what=what)

    def close(self):
        self.connection.close()


def frame_count(daemon, board):
    return len(board_frame(daemon.frames(), board))


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_page_with_its_charset(self):
        status, _, response = self.daemon.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(response.getheader("Content-Type"), "text/html; charset=utf-8")

    def test_boards_names_and_transmitter(self):
        status, body, response = self.daemon.request("GET", "/api/boards")
        self.assertEqual(status, 200)
        self.assertEqual(response.getheader("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(body["transmitter"], "online")
        self.assertEqual([b["board"] for b in body["boards"]], [1, 3, 7, 32])
        self.assertEqual(body["boards"][2]["name"], "Éclairage cour")
        status, board, _ = self.daemon.request("GET", "/api/boards/07")
        self.assertEqual((status, board["name"]), (200, "Éclairage cour"))
        self.assertEqual(board["outputs"]["s1"], {"name": "S1", "kind": "switch"})
        self.assertNotIn("off_at", board)  # no timer runs: left out

    def test_outputs_say_what_is_wired_to_them_and_when_a_timer_ends(self):
        status, board, _ = self.daemon.request("GET", "/api/boards/32")
        self.assertEqual(board["outputs"]["s1"], {"name": "Lampe", "kind": "light"})
        status, heater, _ = self.daemon.request("GET", "/api/boards/3")
        self.assertEqual(heater["outputs"]["s4"], {"name": "Chauffage", "kind": "switch", "max_on_ms": 1800000})
        status, gate, _ = self.daemon.request("GET", "/api/boards/1")
        self.assertEqual(gate["outputs"]["s3"], {"name": "Ouvrir", "kind": "switch", "pulse_ms": 1000})
        status, state, _ = self.daemon.request("POST", "/api/boards/3", {"s4": "ON"})
        self.assertEqual(status, 200, state)
        self.assertEqual(set(state["off_at"]), {"s4"})
        left = (datetime.datetime.fromisoformat(state["off_at"]["s4"].replace("Z", "+00:00")) -
                datetime.datetime.now(datetime.timezone.utc)).total_seconds()
        self.assertTrue(1790 < left <= 1800, left)
        status, state, _ = self.daemon.request("POST", "/api/boards/3", {"s4": "OFF"})
        self.assertNotIn("off_at", state)

    def test_partial_requests_merge_into_one_frame_each(self):
        before = frame_count(self.daemon, 1)
        status, state, _ = self.daemon.request("POST", "/api/boards/1", {"s1": "ON", "s4": "ON"})
        self.assertEqual(status, 200, state)
        status, state, _ = self.daemon.request("POST", "/api/boards/1", {"s2": "ON", "s4": "OFF", "transaction": "m2"})
        self.assertEqual(status, 200, state)
        self.assertEqual([state[k] for k in ("s1", "s2", "s3", "s4")], ["ON", "ON", "OFF", "OFF"])
        self.assertEqual(state["transaction"], "m2")
        frames = board_frame(self.daemon.frames(), 1)
        self.assertEqual(len(frames), before + 2)
        self.assertIn("board 1: S1 on, S2 on, S3 off, S4 off", frames[-1])
        status, again, _ = self.daemon.request("GET", "/api/boards/1")
        self.assertEqual(again["s2"], "ON")

    def test_resend_sends_the_same_frame_again(self):
        self.daemon.request("POST", "/api/boards/32", {"s3": "ON"})
        last = board_frame(self.daemon.frames(), 32)[-1]
        status, state, _ = self.daemon.request("POST", "/api/boards/32/resend")
        self.assertEqual(status, 200, state)
        self.assertEqual(state["s3"], "ON")
        self.assertEqual(board_frame(self.daemon.frames(), 32)[-1], last)
        self.assertEqual(frame_count(self.daemon, 32), 2)

    def test_bad_input_gets_a_clear_error_and_sends_nothing(self):
        cases = [
            ("POST", "/api/boards/7", "{", "application/json", 400),
            ("POST", "/api/boards/7", '{"s1":"on"}', "application/json", 400),
            ("POST", "/api/boards/7", '{"s1":"1"}', "application/json", 400),
            ("POST", "/api/boards/7", '{"s1":true}', "application/json", 400),
            ("POST", "/api/boards/7", '{"s7":"ON"}', "application/json", 400),
            ("POST", "/api/boards/7", "{}", "application/json", 400),
            ("POST", "/api/boards/7", '{"s1":"ON"}', "text/plain", 415),
            ("POST", "/api/boards/7", '{"transaction":"' + "x" * 5000 + '","s1":"ON"}', "application/json", 413),
            ("POST", "/api/boards/5", '{"s1":"ON"}', "application/json", 404),
            ("POST", "/api/boards/33", '{"s1":"ON"}', "application/json", 404),
            ("GET", "/api/boards/5", None, None, 404),
            ("GET", "/api/nothing", None, None, 404),
            ("DELETE", "/api/boards/7", None, None, 405),
            ("PUT", "/api/boards/7", '{"s1":"ON"}', "application/json", 405),
            ("GET", "/api/boards/7/resend", None, None, 405),
            ("FETCH", "/api/boards/7", None, None, 400),
        ]
        before = self.daemon.frames()
        for method, path, body, content_type, expected in cases:
            with self.subTest(method=method, path=path, body=(body or "")[:30]):
                status, answer, response = self.daemon.request(method, path, body, content_type=content_type)
                self.assertEqual(status, expected, answer)
                self.assertEqual(response.getheader("Content-Type"), "application/json; charset=utf-8")
                self.assertTrue(answer["error"])
        self.assertEqual(self.daemon.frames(), before, "a refused request reached the transmitter")

    def test_cross_site_post_is_refused(self):
        before = self.daemon.frames()
        status, _, _ = self.daemon.request("POST", "/api/boards/7", {"s1": "ON"},
                                           headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        self.assertEqual(self.daemon.frames(), before)

    def test_refused_by_the_transmitter_is_502_and_keeps_the_state(self):
        _, before, _ = self.daemon.request("GET", "/api/boards/3")
        self.daemon.control("nak")
        try:
            status, answer, _ = self.daemon.request("POST", "/api/boards/3", {"s4": "ON"})
        finally:
            self.daemon.control("ack")
        self.assertEqual(status, 502, answer)
        self.assertEqual(answer["state"]["s4"], before["s4"])
        self.assertIn("board 3:", self.daemon.frames()[-1], "the frame was not even sent")
        _, after, _ = self.daemon.request("GET", "/api/boards/3")
        self.assertEqual(after["s4"], before["s4"])

    def test_live_stream_follows_the_page_mqtt_and_the_transmitter(self):
        stream = EventStream(self.daemon)
        try:
            self.assertEqual(stream.response.status, 200)
            self.assertEqual(stream.response.getheader("Content-Type"), "text/event-stream")
            stream.wait_for(lambda name, data: name == "boards" and len(data["boards"]) == 4, "the snapshot")

            self.daemon.request("POST", "/api/boards/7", {"s2": "ON"})
            stream.wait_for(lambda n, d: n == "board" and d["board"] == 7 and d["s2"] == "ON", "the page's change")

            self.daemon.broker.publish("orvane/garage/board/03/set", '{"s1":"ON"}')
            stream.wait_for(lambda n, d: n == "board" and d["board"] == 3 and d["s1"] == "ON", "the MQTT change")

            self.daemon.control("unplug")
            stream.wait_for(lambda n, d: n == "transmitter" and d["transmitter"] == "offline", "offline")
            before = self.daemon.frames()
            status, answer, _ = self.daemon.request("POST", "/api/boards/7", {"s3": "ON"})
            self.assertEqual(status, 503, answer)
            self.assertEqual(self.daemon.frames(), before)
            self.daemon.control("replug")
            stream.wait_for(lambda n, d: n == "transmitter" and d["transmitter"] == "online", "online again")
            self.daemon.wait_for_transmitter()
        finally:
            stream.close()


class Access(unittest.TestCase):
    PASSWORD = "correct horse battery"
    TOKEN = "script-token-0123456789abcdef"

    def write_config_secrets(self, folder):
        password_file = os.path.join(folder, "web-password")
        token_file = os.path.join(folder, "web-token")
        with open(token_file, "w") as f:
            f.write(self.TOKEN + "\n")
        os.chmod(token_file, 0o600)
        return password_file, token_file

    def set_password(self, daemon_config, password):
        return subprocess.run([ORVANED, "--config", daemon_config, "--set-web-password"], input=password + "\n",
                              capture_output=True, text=True, timeout=30)

    def test_password_file_then_login_cookie_and_token(self):
        folder = os.path.abspath(os.environ.get("TMPDIR", "/tmp"))
        import tempfile
        secrets = tempfile.mkdtemp(prefix="orvaned-secrets-", dir=folder)
        password_file, token_file = self.write_config_secrets(secrets)
        web = ['listen = "127.0.0.1:0"', 'password_file = "%s"' % password_file, 'token_file = "%s"' % token_file]

        # The hash is written before the daemon starts, by the daemon's own option.
        config = os.path.join(secrets, "orvaned.toml")
        with open(config, "w") as f:
            f.write("[boards]\n7 = \"Cour\"\n[web]\n" + "\n".join(web) + "\n")
        short = self.set_password(config, "short")
        self.assertNotEqual(short.returncode, 0)
        self.assertFalse(os.path.exists(password_file))
        done = self.set_password(config, self.PASSWORD)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(password_file).st_mode), 0o600)
        with open(password_file) as f:
            self.assertTrue(f.read().startswith("$argon2id$"))
        self.assertNotIn(self.PASSWORD, done.stdout + done.stderr)

        daemon = Daemon(web=web)
        try:
            before = daemon.frames()
            for method, path in (("GET", "/api/boards"), ("GET", "/api/boards/7"), ("GET", "/api/events")):
                status, _, _ = daemon.request(method, path)
                self.assertEqual(status, 401, path)
            status, _, _ = daemon.request("POST", "/api/boards/7", {"s1": "ON"})
            self.assertEqual(status, 401)
            status, _, _ = daemon.request("POST", "/api/boards/7", {"s1": "ON"},
                                          headers={"Authorization": "Bearer " + self.TOKEN[:-1]})
            self.assertEqual(status, 401)
            self.assertEqual(daemon.frames(), before)

            status, state, _ = daemon.request("POST", "/api/boards/7", {"s1": "ON"},
                                              headers={"Authorization": "Bearer " + self.TOKEN})
            self.assertEqual(status, 200, state)

            status, _, response = daemon.request("POST", "/api/login", {"password": "wrong"})
            self.assertEqual(status, 401)
            status, _, response = daemon.request("POST", "/api/login", {"password": self.PASSWORD})
            self.assertEqual(status, 429, "a wrong password did not slow the next try down")
            time.sleep(int(response.getheader("Retry-After")) + 0.1)
            status, _, response = daemon.request("POST", "/api/login", {"password": self.PASSWORD})
            self.assertEqual(status, 200)
            cookie = response.getheader("Set-Cookie")
            for attribute in ("HttpOnly", "SameSite=Strict", "Max-Age="):
                self.assertIn(attribute, cookie)
            session = cookie.split(";")[0]
            status, body, _ = daemon.request("GET", "/api/boards", headers={"Cookie": session})
            self.assertEqual(status, 200, body)
            daemon.request("POST", "/api/logout", headers={"Cookie": session})
            status, _, _ = daemon.request("GET", "/api/boards", headers={"Cookie": session})
            self.assertEqual(status, 401)

            log = daemon.log()
            for secret in (self.PASSWORD, self.TOKEN, session.split("=")[1]):
                self.assertNotIn(secret, log, "a secret reached the log")
        finally:
            daemon.stop()
            import shutil
            shutil.rmtree(secrets, ignore_errors=True)

    def test_setting_a_password_without_a_password_file_is_a_configuration_error(self):
        import tempfile
        folder = tempfile.mkdtemp(prefix="orvaned-secrets-")
        try:
            config = os.path.join(folder, "orvaned.toml")
            with open(config, "w") as f:
                f.write("[boards]\n7 = \"Cour\"\n[web]\nlisten = \"127.0.0.1:0\"\n")
            done = self.set_password(config, self.PASSWORD)
            self.assertEqual(done.returncode, 78, done.stderr)
            self.assertIn("password_file", done.stderr)
            self.assertEqual(os.listdir(folder), ["orvaned.toml"])
        finally:
            import shutil
            shutil.rmtree(folder, ignore_errors=True)

    def test_refuses_to_listen_openly_without_a_password(self):
        for listen in ("0.0.0.0:0", "[::]:0", "192.0.2.1:8370"):
            with self.subTest(listen=listen):
                daemon = Daemon(web=['listen = "%s"' % listen], expect_start=False, control=False, broker=False)
                try:
                    self.assertEqual(daemon.exit_code(), 78)
                    self.assertIn("password_file", daemon.log())
                    self.assertIn("--set-web-password", daemon.log())
                    self.assertNotIn("web page on", daemon.log())
                finally:
                    daemon.stop()

    def test_refuses_a_password_file_others_can_read(self):
        import tempfile
        folder = tempfile.mkdtemp(prefix="orvaned-secrets-")
        path = os.path.join(folder, "web-password")
        with open(path, "w") as f:
            f.write("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaA\n")
        os.chmod(path, 0o644)
        daemon = Daemon(web=['listen = "127.0.0.1:0"', 'password_file = "%s"' % path], expect_start=False,
                        control=False, broker=False)
        try:
            self.assertEqual(daemon.exit_code(), 78)
            self.assertIn("others may read it (mode 0644): refused", daemon.log())
        finally:
            daemon.stop()

    def test_https_with_a_certificate_and_a_secure_cookie(self):
        import shutil
        import ssl
        import tempfile
        folder = tempfile.mkdtemp(prefix="orvaned-tls-")
        try:
            certificate, key = os.path.join(folder, "web.crt"), os.path.join(folder, "web.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-days", "1", "-keyout", key, "-out", certificate], check=True, capture_output=True)
            os.chmod(key, 0o600)
            password_file, _ = self.write_config_secrets(folder)
            config = os.path.join(folder, "orvaned.toml")
            with open(config, "w") as f:
                f.write('[boards]\n7 = "Cour"\n[web]\npassword_file = "%s"\n' % password_file)
            self.assertEqual(self.set_password(config, self.PASSWORD).returncode, 0)
            web = ['listen = "127.0.0.1:0"', 'password_file = "%s"' % password_file,
                   'tls_certificate = "%s"' % certificate, 'tls_key = "%s"' % key]
            daemon = Daemon(web=web, control=False)
            try:
                self.assertIn("web page on https://127.0.0.1:", daemon.log())
                context = ssl.create_default_context(cafile=certificate)
                connection = http.client.HTTPSConnection("127.0.0.1", daemon.port, context=context, timeout=10)
                connection.request("POST", "/api/login", body=json.dumps({"password": self.PASSWORD}),
                                   headers={"Content-Type": "application/json"})
                response = connection.getresponse()
                response.read()
                self.assertEqual(response.status, 200)
                self.assertIn("; Secure", response.getheader("Set-Cookie"))
                connection.close()

                # Over TLS the request's bytes are read as strictly as in the clear.
                with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as raw:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                        tls.sendall(b"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\x00.evil.example\r\n\r\n")
                        answer = b""
                        while True:
                            chunk = tls.recv(65536)
                            if not chunk:
                                break
                            answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)
            finally:
                daemon.stop()

            os.chmod(key, 0o644)
            refused = Daemon(web=web, expect_start=False, control=False, broker=False)
            try:
                self.assertEqual(refused.exit_code(), 78)
                self.assertIn("tls_key", refused.log())
            finally:
                refused.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_disabled_page_does_not_listen(self):
        daemon = Daemon(web=["enabled = false"], expect_start=False, control=False)
        try:
            wait_until(lambda: "transmitter open" in daemon.log(), 5)
            self.assertNotIn("web page on", daemon.log())
            self.assertIsNone(daemon.process.poll())
        finally:
            daemon.stop()


if __name__ == "__main__":
    unittest.main()
