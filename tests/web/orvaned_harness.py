"""orvaned on the emulated transmitter beside a real mosquitto, for the page's
API and browser tests. Everything listens on 127.0.0.1 only, on free ports."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

ORVANED = os.environ.get("ORVANED", "orvaned")
EMULATE = os.environ.get("ORVANE_EMULATE", "orvane-emulate")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=5.0, step=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


class Broker:
    def __init__(self, folder):
        self.port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % self.port)
        self.log = open(os.path.join(folder, "mosquitto.log"), "w")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self._accepts, what="mosquitto")

    def _accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-m", payload],
                       check=True, timeout=10)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


class Daemon:
    """orvaned under orvane-emulate. `web` holds the [web] lines; `emulate`
    options go to orvane-emulate (e.g. ["--nak"])."""

    BOARDS = {1: "Portail", 3: "Atelier", 7: "Éclairage cour", 32: "Pompe"}
    # What is wired to some outputs the other tests leave alone: a gate's
    # opener that wants a pulse, a pump with a time limit, a lamp.
    WIRING = {1: {"s3": '{ name = "Ouvrir", pulse = "1s" }'},
              3: {"s4": '{ name = "Chauffage", max_on = "30min" }'},
              32: {"s1": '{ name = "Lampe", kind = "light" }'}}

    def __init__(self, web=None, emulate=(), control=True, broker=True, expect_start=True, emulated=True):
        self.folder = tempfile.mkdtemp(prefix="orvaned-web-")
        self.broker = Broker(self.folder) if broker else None
        self.frames_path = os.path.join(self.folder, "frames.log")
        self.stderr_path = os.path.join(self.folder, "stderr.log")
        self.control_path = os.path.join(self.folder, "control") if control else None
        open(self.frames_path, "w").close()
        web_lines = web if web is not None else ['listen = "127.0.0.1:0"']
        self.config_path = os.path.join(self.folder, "orvaned.toml")
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write("[mqtt]\nhost = \"127.0.0.1\"\nport = %d\nnode = \"garage\"\n\n"
                    % (self.broker.port if self.broker else free_port()))
            f.write(self.boards_section())
            f.write("\n[web]\n" + "\n".join(web_lines) + "\n")
        command = [EMULATE, "--log", self.frames_path]
        if self.control_path:
            command += ["--control", self.control_path]
        command += list(emulate) + ["--"]
        if not emulated:  # the real USB bus, for figures without the emulator's own weight
            command = []
            emulate = ["--absent"]
        command += [ORVANED, "--config", self.config_path, "--state-dir", os.path.join(self.folder, "state")]
        self.stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen(command, stdout=self.stderr, stderr=subprocess.STDOUT)
        self.port = None
        if expect_start:
            try:
                match = wait_until(lambda: re.search(r"web page on https?://[^ ]*:(\d+)/", self.log()), 10,
                                   what=lambda: "the web page in the daemon's log:\n" + self.log())
                self.port = int(match.group(1))
                if "--absent" not in emulate:
                    wait_until(lambda: "transmitter open" in self.log(), 5, what="the transmitter to open")
            except BaseException:
                self.stop()
                raise

    def boards_section(self):
        plain = "".join('%d = "%s"\n' % (n, name) for n, name in self.BOARDS.items() if n not in self.WIRING)
        wired = "".join('\n[boards.%d]\nname = "%s"\n' % (n, self.BOARDS[n]) +
                        "".join("%s = %s\n" % item for item in outputs.items())
                        for n, outputs in self.WIRING.items())
        return "[boards]\n" + plain + wired

    # ---- what happened ----
    def log(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def frames(self):
        with open(self.frames_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def exit_code(self, timeout=10):
        return self.process.wait(timeout=timeout)

    # ---- the emulated transmitter, while running ----
    def control(self, line):
        before = self.log().count("control: %s: " % line)
        with open(self.control_path, "w") as pipe:
            pipe.write(line + "\n")
        wait_until(lambda: self.log().count("control: %s: " % line) > before, 5,
                   what="orvane-emulate to take '%s'" % line)
        assert "control: %s: done" % line in self.log(), self.log()

    def wait_for_transmitter(self, headers=None):
        """After a transmitter that did not answer, the daemon closes it, reopens
        it and re-sends every board; a resend answered says that is over (409 when
        board 1 has no state to send again: answered behind the re-sent boards all the same)."""
        wait_until(lambda: self.request("POST", "/api/boards/1/resend", headers=headers)[0] in (200, 409), 10,
                   step=0.2, what=lambda: "the transmitter to answer again:\n" + self.log()[-1500:])

    # ---- HTTP ----
    def request(self, method, path, body=None, headers=None, content_type="application/json"):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        headers = dict(headers or {})
        if body is not None:
            if not isinstance(body, (str, bytes)):
                body = json.dumps(body)
            headers.setdefault("Content-Type", content_type)
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        try:
            parsed = json.loads(data.decode("utf-8")) if data else None
        except ValueError:
            parsed = None
        return response.status, parsed, response

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        if self.broker:
            self.broker.stop()
        log = self.log()
        shutil.rmtree(self.folder, ignore_errors=True)
        # A build with the sanitizers reports there; a test that passed over it must not.
        for report in ("Sanitizer", "runtime error:"):
            if report in log:
                raise AssertionError("the daemon's sanitizers reported:\n" + log[-4000:])


def web_with_password(folder, password, token=None):
    """The [web] lines of a page behind a login: the password's hash written by
    orvaned --set-web-password into `folder`, and a token file when given."""
    lines = ['listen = "127.0.0.1:0"', 'password_file = "%s"' % os.path.join(folder, "web-password")]
    if token:
        token_file = os.path.join(folder, "web-token")
        with open(token_file, "w") as f:
            f.write(token)
        os.chmod(token_file, 0o600)
        lines.append('token_file = "%s"' % token_file)
    config = os.path.join(folder, "orvaned.toml")
    with open(config, "w") as f:
        f.write("[boards]\n7 = \"Cour\"\n[web]\n" + "\n".join(lines) + "\n")
    subprocess.run([ORVANED, "--config", config, "--set-web-password"], input=password + "\n",
                   text=True, check=True, capture_output=True, timeout=30)
    return lines


def board_frame(frames, board):
    """The frame lines the emulator decoded for `board`."""
    return [line for line in frames if re.search(r"\bboard %d:" % board, line)]
