"""The page's server against hostile clients on loopback: huge heads, slow and
silent connections by the hundred, bursts of logins, ambiguous framing,
pipelining and event streams that come and go. Every test is bounded in
count and time and stops by itself."""

import http.client
import os
import resource
import selectors
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from orvaned_harness import ORVANED, Daemon, wait_until

HOST = b"Host: 127.0.0.1\r\n"


def daemon_pid(daemon):
    """orvaned runs as the child of orvane-emulate."""
    parent = daemon.process.pid
    with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
        children = f.read().split()
    return int(children[0]) if children else parent


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def sanitized(pid):
    """AddressSanitizer keeps freed memory aside and pads the rest: its figures are not the daemon's."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def status_of(answer):
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0


def exchange(port, data, quiet=1.0, source="127.0.0.1"):
    """Sends `data` on a new connection; returns what came back and whether the server closed."""
    with socket.socket() as s:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(data)
        except OSError:
            pass  # the server closed before taking it all: what it sent first still counts
        s.settimeout(quiet)
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return answer, False
            except OSError:
                return answer, True
            if not chunk:
                return answer, True
            answer += chunk


def timed_get(port, path="/api/boards"):
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", path)
    status = connection.getresponse().status
    connection.close()
    return status, time.monotonic() - started


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= wanted


class SlowClients:
    """`slow` connections that send one header line every `interval` seconds and
    `silent` ones that send nothing; each closed by the server is opened again.
    They come from 127.0.0.2 and up, a few dozen per address, so that the
    per-address cap does not stop them at the door."""

    PER_ADDRESS = 25

    def __init__(self, port, slow, silent, interval):
        self.port, self.interval = port, interval
        self.selector = selectors.DefaultSelector()
        self.sockets = {}
        self.reopened = 0
        for n in range(slow + silent):
            self._open(n, n < slow)

    def _source(self, n):
        return "127.0.0.%d" % (2 + n // self.PER_ADDRESS)

    def _open(self, n, slow):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self._source(n), 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.sockets[s] = (n, slow)
        self.selector.register(s, selectors.EVENT_READ)
        if slow:
            self._send(s, b"GET /api/boards HTTP/1.1\r\n")

    def _send(self, s, data):
        try:
            s.send(data)
        except OSError:
            pass

    def _reopen(self, s):
        n, slow = self.sockets.pop(s)
        self.selector.unregister(s)
        s.close()
        self.reopened += 1
        self._open(n, slow)

    def run(self, until, between):
        """Keeps them going until `until` (monotonic), calling `between()` every half second."""
        next_line = time.monotonic() + self.interval
        line = 0
        while time.monotonic() < until:
            for key, _ in self.selector.select(timeout=0.5):
                try:
                    closed = not key.fileobj.recv(65536)
                except OSError:
                    closed = True
                if closed:
                    self._reopen(key.fileobj)
            if time.monotonic() >= next_line:
                line += 1
                for s, (_, slow) in list(self.sockets.items()):
                    if slow:
                        self._send(s, b"X-Slow-%d: 1\r\n" % line)
                next_line += self.interval
            between()

    def close(self):
        for s in self.sockets:
            s.close()
        self.selector.close()


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        cls.pid = daemon_pid(cls.daemon)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_huge_heads_are_refused_without_growing_the_daemon(self):
        timed_get(self.daemon.port)
        before = resident_kib(self.pid)
        head = b"GET /api/boards HTTP/1.1\r\n" + HOST + b"".join(
            b"X-Filler-%06d: %s\r\n" % (n, b"a" * 72) for n in range(200000)) + b"\r\n"
        self.assertGreater(len(head), 18 * 1000 * 1000)
        outcomes = [None] * 8

        def send(n):
            outcomes[n] = exchange(self.daemon.port, head, quiet=10)

        threads = [threading.Thread(target=send, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        for answer, closed in outcomes:
            self.assertTrue(status_of(answer) == 431 or (answer == b"" and closed), answer[:200])
        grown = resident_kib(self.pid) - before
        print("\n  8 heads of %d bytes: resident %d KiB before, grew %d KiB" % (len(head), before, grown))
        self.assertLess(grown, 5 * 1024, "resident memory grew by %d KiB" % grown)
        self.assertEqual(timed_get(self.daemon.port)[0], 200)

    def test_a_normal_client_is_answered_beside_a_thousand_slow_ones(self):
        self.assertTrue(raise_descriptor_limit(1200), "this test needs 1200 file descriptors")
        timed_get(self.daemon.port)
        memory, threads = resident_kib(self.pid), thread_count(self.pid)
        slowest, most_memory, most_threads = 0.0, memory, threads
        clients = SlowClients(self.daemon.port, slow=500, silent=500, interval=4)

        def probe():
            nonlocal slowest, most_memory, most_threads
            status, took = timed_get(self.daemon.port)
            self.assertEqual(status, 200)
            slowest = max(slowest, took)
            most_memory = max(most_memory, resident_kib(self.pid))
            most_threads = max(most_threads, thread_count(self.pid))

        try:
            clients.run(until=time.monotonic() + 30, between=probe)
        finally:
            clients.close()
        print("\n  slowest normal request %.3f s; resident %d KiB, at most %d; threads %d, at most %d; %d reopened"
              % (slowest, memory, most_memory, threads, most_threads, clients.reopened))
        self.assertLess(slowest, 1.0, "a normal request took %.2f s" % slowest)
        self.assertLessEqual(most_threads, threads, "threads grew with the connections")
        # About 30 KiB per connection at most (its head and the library's pool), never per byte sent.
        if not sanitized(self.pid):
            self.assertLess(most_memory - memory, 30 * 1024,
                            "resident memory grew by %d KiB" % (most_memory - memory))
        self.assertGreater(clients.reopened, 0, "the head time-out never closed a slow connection")

    def test_conflicting_lengths_are_refused_and_nothing_is_sent(self):
        before = self.daemon.frames()
        request = (b"POST /api/boards/7 HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\n"
                   b"Content-Length: 11\r\nContent-Length: 5\r\n\r\n{\"s1\":\"ON\"}")
        answer, closed = exchange(self.daemon.port, request)
        self.assertEqual(status_of(answer), 400, answer)
        self.assertTrue(closed)
        time.sleep(0.3)
        self.assertEqual(self.daemon.frames(), before, "the request reached the transmitter")

    def test_fifty_pipelined_requests_get_fifty_answers_in_order(self):
        boards = [1, 3, 7, 32] * 13
        requests = b"".join(b"GET /api/boards/%d HTTP/1.1\r\n" % board + HOST + b"\r\n" for board in boards[:50])
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=5) as s:
            s.sendall(requests)
            answers = b""
            deadline = time.monotonic() + 10
            while answers.count(b"HTTP/1.1 200") < 50 and time.monotonic() < deadline:
                answers += s.recv(65536)
        order = [int(piece.split(b",")[0].split(b"}")[0]) for piece in answers.split(b'"board":')[1:]]
        self.assertEqual(order, boards[:50])

    def test_a_closed_event_stream_frees_its_slot_at_once(self):
        # Four addresses with their share of four streams each fill the sixteen.
        streams = []
        for n in range(16):
            connection = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=5,
                                                    source_address=("127.0.0.%d" % (2 + n // 4), 0))
            connection.request("GET", "/api/events")
            self.assertEqual(connection.getresponse().status, 200)
            streams.append(connection)
        connection = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=5,
                                                source_address=("127.0.0.6", 0))
        connection.request("GET", "/api/events")
        self.assertEqual(connection.getresponse().status, 503, "the cap of 16 streams is gone")
        connection.close()
        for stream in streams:
            stream.sock.shutdown(socket.SHUT_RDWR)
            stream.close()
        closed = time.monotonic()

        def accepted():
            connection = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=5)
            connection.request("GET", "/api/events")
            status = connection.getresponse().status
            connection.close()
            return status == 200

        wait_until(accepted, 1.0, step=0.05, what="a new event stream to be accepted")
        self.assertLess(time.monotonic() - closed, 1.0)


class HostileLogins(unittest.TestCase):
    PASSWORD = "correct horse battery"

    def test_concurrent_wrong_logins_from_one_address_are_checked_one_at_a_time(self):
        folder = tempfile.mkdtemp(prefix="orvaned-hostile-")
        password_file = os.path.join(folder, "web-password")
        config = os.path.join(folder, "set-password.toml")
        with open(config, "w") as f:
            f.write('[mqtt]\nhost = "127.0.0.1"\nnode = "garage"\n\n[boards]\n1 = "x"\n\n'
                    '[web]\npassword_file = "%s"\n' % password_file)
        subprocess.run([ORVANED, "--config", config, "--set-web-password"], input=self.PASSWORD + "\n",
                       capture_output=True, text=True, timeout=30, check=True)
        daemon = Daemon(web=['listen = "127.0.0.1:0"', 'password_file = "%s"' % password_file])
        try:
            statuses = [None] * 20
            barrier = threading.Barrier(20)

            def login(n):
                connection = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=30)
                connection.connect()
                barrier.wait()
                connection.request("POST", "/api/login", body='{"password":"wrong"}',
                                   headers={"Content-Type": "application/json"})
                statuses[n] = connection.getresponse().status
                connection.close()

            threads = [threading.Thread(target=login, args=(n,)) for n in range(20)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            self.assertLessEqual(statuses.count(401), 1, statuses)
            self.assertEqual(statuses.count(401) + statuses.count(429), 20, statuses)
            self.assertLessEqual(daemon.log().count("failed login"), 1)
        finally:
            daemon.stop()


if __name__ == "__main__":
    unittest.main()
