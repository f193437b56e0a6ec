"""The test servers and archive helpers behave as the other integration tests
rely on."""

import http.client
import os
import socket
import ssl
import stat
import subprocess
import unittest
import zipfile

import support

TIMEOUT = 10


def read_head(sock, buffered=b""):
    """Reads one response head; returns (head, rest) with the head's own
    blank line included."""
    while True:
        ends = [i + n for i, n in ((buffered.find(b"\r\n\r\n"), 4), (buffered.find(b"\n\n"), 2))
                if i >= 0]
        if ends:
            end = min(ends)
            return buffered[:end], buffered[end:]
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed inside a head: {buffered!r}")
        buffered += chunk


def read_exactly(sock, count, buffered=b""):
    while len(buffered) < count:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buffered += chunk
    return buffered[:count], buffered[count:]


def content_length(head):
    for line in head.splitlines():
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            return int(value)
    raise AssertionError(f"no Content-Length in {head!r}")


def request(method, path):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


class ScriptedServerTest(unittest.TestCase):
    def test_head_and_get_send_the_configured_lines_on_one_connection(self):
        directory = support.temp_dir(self)
        body_file = os.path.join(directory, "agent.zip")
        body = b"PK\x03\x04\x00\r\n\xff agent"
        with open(body_file, "wb") as f:
            f.write(body)
        long_line = "X-Filler: " + "a" * 5000
        cases = [
            ({}, b"\r\n", [b'ETag: "v1"']),
            ({"etag_lines": ['etag:"x"', long_line], "line_end": "\n"}, b"\n",
             [b'etag:"x"', long_line.encode()]),
            ({"etag_lines": []}, b"\r\n", []),
        ]
        for config, line_end, expected_lines in cases:
            with self.subTest(config=config), \
                    support.ScriptedServer(dict(config, body_file=body_file)) as server, \
                    socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                sock.sendall(request("HEAD", "/agent.zip"))
                head, rest = read_head(sock)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK" + line_end), head)
                self.assertTrue(head.endswith(line_end * 2), head)
                if line_end == b"\n":
                    self.assertNotIn(b"\r", head)
                lines = head[: -len(line_end) * 2].split(line_end)
                for expected in expected_lines:
                    self.assertIn(expected, lines)
                if not expected_lines:
                    self.assertFalse([line for line in lines if b"etag" in line.lower()])
                self.assertEqual(content_length(head), len(body))
                self.assertEqual(rest, b"", "HEAD must not send a body")

                # The same connection must serve the GET that follows.
                sock.sendall(request("GET", "/agent.zip"))
                head, rest = read_head(sock)
                received, rest = read_exactly(sock, content_length(head), rest)
                self.assertEqual(received, body)
                for expected in expected_lines:
                    self.assertIn(expected, head.split(line_end))

                self.assertEqual(server.count("HEAD"), 1)
                self.assertEqual(server.count("GET"), 1)
                self.assertEqual(server.stats(), {"HEAD": 1, "GET": 1})
                self.assertEqual(server.access_log_lines(),
                                 ["HEAD /agent.zip 200", "GET /agent.zip 200"])

    def test_fault_behaviours(self):
        default_body = b"scripted agent archive\n"
        with support.ScriptedServer() as server:
            def exchange(method, config):
                server.set_config(config)
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
                self.addCleanup(connection.close)
                connection.request(method, "/a.zip")
                return connection.getresponse()

            for status in (404, 503):
                with self.subTest(get_status=status):
                    response = exchange("GET", {"get_status": status})
                    self.assertEqual(response.status, status)
                    self.assertIsNone(response.getheader("ETag"))
                    self.assertEqual(response.read(), f"error {status}\n".encode())

            with self.subTest("head_status"):
                response = exchange("HEAD", {"get_status": 200, "head_status": 405})
                self.assertEqual(response.status, 405)
                self.assertEqual(response.read(), b"")

            for method in ("HEAD", "GET"):
                with self.subTest(redirect=method):
                    response = exchange(method, {"head_status": 200, "redirect": {
                        "status": 307, "location": "http://127.0.0.1:9/elsewhere"}})
                    self.assertEqual(response.status, 307)
                    self.assertEqual(response.getheader("Location"), "http://127.0.0.1:9/elsewhere")
                    self.assertIsNone(response.getheader("ETag"))
                    response.read()

            with self.subTest("throttle"):
                response = exchange("GET", {"redirect": None, "throttle": {"chunk": 5, "delay": 0.01}})
                self.assertEqual(response.read(), default_body)

            with self.subTest("drop_after"):
                response = exchange("GET", {"throttle": None, "drop_after": 4})
                self.assertEqual(response.getheader("Content-Length"), str(len(default_body)))
                with self.assertRaises(http.client.IncompleteRead) as raised:
                    response.read()
                self.assertEqual(raised.exception.partial, default_body[:4])

            with self.subTest("stall_after"):
                server.set_config({"drop_after": None, "stall_after": 6})
                with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                    sock.sendall(request("GET", "/a.zip"))
                    head, rest = read_head(sock)
                    received, _ = read_exactly(sock, 6, rest)
                    self.assertEqual(received, default_body[:6])
                    sock.settimeout(0.5)
                    with self.assertRaises(socket.timeout):
                        sock.recv(1)

            self.assertEqual(server.count("GET"), 6)
            self.assertEqual(server.count("HEAD"), 2)

    def test_stops_cleanly_while_a_client_is_stalled(self):
        server = support.ScriptedServer({"stall_after": 1})
        self.addCleanup(server.stop)
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            sock.sendall(request("GET", "/"))
            read_head(sock)
            proc = server._proc
            server.stop()
        self.assertEqual(proc.returncode, 0, "needed SIGKILL or failed")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT).close()


class NginxServerTest(unittest.TestCase):
    def test_serves_the_root_with_an_etag_that_follows_mtime(self):
        root = support.temp_dir(self)
        path = os.path.join(root, "agent.zip")
        with open(path, "wb") as f:
            f.write(b"nginx agent\n")
        server = support.NginxServer(root)
        self.addCleanup(server.stop)
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
        self.addCleanup(connection.close)

        def fetch(method, target="/agent.zip"):
            connection.request(method, target)
            response = connection.getresponse()
            return response, response.read()

        response, _ = fetch("HEAD")
        first_etag = response.getheader("ETag")
        self.assertRegex(first_etag or "", r'^"[0-9a-f]+-[0-9a-f]+"$')
        mtime = os.stat(path).st_mtime
        os.utime(path, (mtime + 3600, mtime + 3600))
        response, _ = fetch("HEAD")
        self.assertNotEqual(response.getheader("ETag"), first_etag)
        self.assertEqual(fetch("GET")[1], b"nginx agent\n")
        self.assertEqual(fetch("GET", "/missing.zip")[0].status, 404)

        self.assertEqual(server.count("HEAD"), 2)
        self.assertEqual(server.count("GET"), 2)
        self.assertIn("GET /missing.zip 404", server.access_log_lines())

        proc = server._proc
        server.stop()
        self.assertEqual(proc.returncode, 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT).close()


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = support.make_test_ca(support.temp_dir(cls))
        cls.root = support.temp_dir(cls)
        with open(os.path.join(cls.root, "agent.zip"), "wb") as f:
            f.write(b"tls agent\n")

    def servers(self):
        return [
            ("scripted", lambda: support.ScriptedServer(tls=self.ca), b"scripted agent archive\n",
             "http/1.1"),
            ("nginx", lambda: support.NginxServer(self.root, tls=self.ca), b"tls agent\n",
             "http/1.1"),
            ("nginx http2", lambda: support.NginxServer(self.root, tls=self.ca, http2=True),
             b"tls agent\n", "h2"),
        ]

    def test_servers_verify_with_the_test_ca_only(self):
        trusting = ssl.create_default_context(cafile=self.ca.ca_file)
        for name, start, body, protocol in self.servers():
            with self.subTest(name), start() as server:
                self.assertTrue(server.url().startswith("https://127.0.0.1:"))
                for host in ("127.0.0.1", "localhost"):
                    with socket.create_connection((host, server.port), timeout=TIMEOUT) as raw:
                        context = ssl.create_default_context(cafile=self.ca.ca_file)
                        context.set_alpn_protocols(["h2", "http/1.1"])
                        with context.wrap_socket(raw, server_hostname=host) as tls:
                            self.assertEqual(tls.selected_alpn_protocol(), protocol)
                if protocol == "http/1.1":
                    connection = http.client.HTTPSConnection(
                        "127.0.0.1", server.port, timeout=TIMEOUT, context=trusting)
                    connection.request("GET", "/agent.zip")
                    self.assertEqual(connection.getresponse().read(), body)
                    connection.close()
                with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as raw, \
                        self.assertRaises(ssl.SSLCertVerificationError):
                    ssl.create_default_context().wrap_socket(raw, server_hostname="127.0.0.1")


class ArchiveHelpersTest(unittest.TestCase):
    def test_agent_zip_holds_an_executable_script_that_records_its_arguments(self):
        directory = support.temp_dir(self)
        archive = support.make_agent_zip(os.path.join(directory, "agent.zip"),
                                         extra={"lib/": b"", "lib/data.bin": (b"\0\1", 0o600)})
        with zipfile.ZipFile(archive) as z:
            modes = {info.filename: info.external_attr >> 16 for info in z.infolist()}
            script = z.read("install")
        self.assertEqual(modes, {"install": stat.S_IFREG | 0o755, "lib/": stat.S_IFDIR | 0o755,
                                 "lib/data.bin": stat.S_IFREG | 0o600})

        script_path = os.path.join(directory, "install")
        with open(script_path, "wb") as f:
            f.write(script)
        os.chmod(script_path, 0o755)
        record = os.path.join(directory, "record")
        arguments = ["plain", "two words", "", "line\nbreak", "*", "-x"]
        subprocess.run([script_path, *arguments], env=support.installer_environment(
            {"RECORD_FILE": record}), check=True, timeout=TIMEOUT)
        self.assertEqual(support.read_recorded_args(record), arguments)


if __name__ == "__main__":
    unittest.main()
