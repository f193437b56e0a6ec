"""The installer against servers and proxies nobody here wrote, from Debian's
packages, run on 127.0.0.1 as users run them: apache2 with mod_deflate on
every response, lighttpd, squid as a caching forward proxy and as one that
wants Basic, Digest or NTLM credentials. The scripted server stands in
where no packaged server behaves so on request: refusing HEAD, sending a
long tag or none at all."""

import contextlib
import os
import pty
import re
import select
import subprocess
import time
import unittest

import messages
import support
import web_servers

TEN_DAYS = 10 * 24 * 3600
RUN_TIMEOUT = 60


class RealServerTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        # The servers drop root for users of their own, who must reach
        # their files below it.
        os.chmod(self.dir, 0o755)
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.www)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir, 0o700)
        self.record = os.path.join(self.dir, "record")
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})

    def publish(self, version, age=0, key=None):
        """The vendor puts agent `version` at www/agent.zip, last changed
        `age` seconds ago, with its signature when `key` is given."""
        path = support.make_agent_zip(os.path.join(self.www, "agent.zip"),
                                      f'#!/bin/sh\necho {version} >> "$RECORD_FILE"\n')
        when = time.time() - age
        files = [path]
        if key is not None:
            key.sign(path, comment=f"timestamp:{int(when)}\tfile:agent.zip")
            files.append(path + ".minisig")
        for name in files:
            os.utime(name, (when, when))
        return path

    def installer(self, url, key=None):
        program = os.path.join(self.dir, "installer")
        args = [support.build_path("pack-installer"), "--bundle", self.bundle, "--url", url,
                "--output", program]
        if key is not None:
            args += ["--agent-public-key", key.public]
        packed = subprocess.run(args, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        return program

    def run_program(self, program, env=None):
        """One run; returns (exit status, lines, versions of the agent that ran)."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.record)
        result = support.run_installer(program, env={
            "HOME": self.home, "TMPDIR": self.tmpdir, "RECORD_FILE": self.record,
            **(env or {})}, timeout=RUN_TIMEOUT)
        try:
            with open(self.record) as f:
                ran = f.read().split()
        except FileNotFoundError:
            ran = []
        return result.returncode, support.program_lines(result.stderr), ran

    def assertRan(self, outcome, version):
        self.assertEqual(outcome, (0, [], [version]))


def through(proxy):
    """The environment of a run whose plain http requests go through proxy."""
    return {"http_proxy": proxy, "NO_PROXY": None, "no_proxy": None}


class WebServerTest(RealServerTestCase):
    """A current agent costs one HEAD; a new one is seen at once."""

    def test_apache_and_lighttpd_serve_the_agent_as_nginx_does(self):
        for server_class in (web_servers.Apache, web_servers.Lighttpd):
            with self.subTest(server_class.name):
                home = self.home = os.path.join(self.dir, f"home-{server_class.name}")
                os.mkdir(home, 0o700)
                # Changed long enough ago for apache2 to give a strong tag.
                self.publish("v1", age=60)
                server = server_class(os.path.join(self.dir, server_class.name), self.www)
                self.addCleanup(server.stop)
                program = self.installer(server.url("/agent.zip"))
                self.assertRan(self.run_program(program), "v1")
                self.assertRan(self.run_program(program), "v1")
                self.publish("v2", age=30)
                self.assertRan(self.run_program(program), "v2")
                server.stop()
                self.assertEqual(server.access_log_lines(), [
                    "HEAD /agent.zip 200", "GET /agent.zip 200",
                    "HEAD /agent.zip 200",
                    "HEAD /agent.zip 200", "GET /agent.zip 200"])


class CachingProxyTest(RealServerTestCase):
    """squid's ordinary heuristic caching keeps an agent file changed ten
    days ago fresh for two days. The vendor replaces it meanwhile; runs
    through the proxy must neither keep running the old one nor take a run
    back to it after a run without the proxy installed the new one."""

    def test_a_cached_old_agent_is_never_run_nor_installed_again(self):
        for signed in (False, True):
            with self.subTest(signed=signed):
                base = os.path.join(self.dir, f"signed-{signed}")
                os.makedirs(base)
                self.home = os.path.join(base, "home")
                os.mkdir(self.home, 0o700)
                key = support.KeyPair(base, "vendor") if signed else None
                origin = support.NginxServer(self.www)
                self.addCleanup(origin.stop)
                squid = web_servers.Squid(os.path.join(base, "squid"))
                self.addCleanup(squid.stop)
                program = self.installer(origin.url("/agent.zip"), key)
                proxied = through(squid.url())

                self.publish("v1", age=TEN_DAYS, key=key)
                self.assertRan(self.run_program(program, proxied), "v1")
                # squid now holds v1 (and its signature), fresh for two days.
                self.publish("v2", age=100, key=key)
                self.assertRan(self.run_program(program), "v2")
                # Rolled back to v1 (or, signed, refused as older) when the
                # proxy answers from its copy.
                self.assertRan(self.run_program(program, proxied), "v2")
                self.publish("v3", age=50, key=key)
                # Stale: the old tag from the proxy's memory.
                self.assertRan(self.run_program(program, proxied), "v3")

                squid.stop()
                proxied_heads = [r for r in squid.requests() if r[0] == "HEAD"]
                self.assertEqual(len(proxied_heads), 3, "the runs went through the proxy")
                self.assertEqual(origin.count("GET", "/agent.zip"), 3,
                                 "v1 and v3 through the proxy, v2 without it")
                origin.stop()


class AuthenticatingProxyTest(RealServerTestCase):
    """Corporate proxies that want credentials, often by Digest or NTLM
    alone. The password holds an "@", which the proxy variable must carry
    percent-encoded."""

    PASSWORD = "s3cret@pw"
    ENCODED = "s3cret%40pw"

    def test_each_kind_of_proxy_authentication(self):
        self.publish("v1")
        origin = support.NginxServer(self.www)
        self.addCleanup(origin.stop)
        program = self.installer(origin.url("/agent.zip"))
        wants = "Proxy Authentication Required"
        cases = [
            # (auth, credentials in http_proxy, agent runs, cause line or None)
            ("basic", f"alice:{self.ENCODED}", True, None),
            ("basic", "alice:wrong", False, True),
            ("basic", None, False, False),
            ("digest", f"alice:{self.ENCODED}", True, None),
            ("digest", "alice:wrong", False, True),
            ("digest", None, False, False),
            # squid's NTLM helper takes any password, so a wrong one is not
            # tried: the handshake itself is what is shown here.
            ("ntlm", f"alice:{self.ENCODED}", True, None),
            ("ntlm", None, False, False),
        ]
        proxies = {}
        for number, (auth, credentials, runs, credentials_given) in enumerate(cases):
            with self.subTest(auth=auth, credentials=credentials):
                if auth not in proxies:
                    proxies[auth] = web_servers.Squid(os.path.join(self.dir, f"squid-{auth}"),
                                                      auth, "alice", self.PASSWORD)
                    self.addCleanup(proxies[auth].stop)
                squid = proxies[auth]
                self.home = os.path.join(self.dir, f"home-{number}")
                os.mkdir(self.home, 0o700)
                outcome = self.run_program(program, through(squid.url(credentials)))
                if runs:
                    self.assertRan(outcome, "v1")
                else:
                    self.assertEqual(outcome, (255, messages.failed_run(
                        messages.proxy_authentication(squid.url(), "http_proxy", 407, wants,
                                                      credentials_given),
                        messages.http_error(407)), []))
        for auth, squid in proxies.items():
            squid.stop()
            users = {r[3] for r in squid.requests() if r[2].endswith("/200")}
            # NTLM names the user with the domain the client sent.
            self.assertTrue(any("alice" in user for user in users), (auth, users))

    def test_https_tunnels_through_digest_and_ntlm_proxies(self):
        # Agents are mostly fetched over https: the proxy must let the
        # CONNECT through once it knows who asks.
        self.publish("v1")
        ca = support.make_test_ca(os.path.join(self.dir, "ca"))
        origin = support.NginxServer(self.www, tls=ca)
        self.addCleanup(origin.stop)
        program = self.installer(origin.url("/agent.zip"))
        for auth in ("digest", "ntlm"):
            with self.subTest(auth=auth):
                squid = web_servers.Squid(os.path.join(self.dir, f"squid-{auth}"), auth,
                                          "alice", self.PASSWORD)
                self.addCleanup(squid.stop)
                self.home = os.path.join(self.dir, f"home-{auth}")
                os.mkdir(self.home, 0o700)
                self.assertRan(self.run_program(program, {
                    "https_proxy": squid.url(f"alice:{self.ENCODED}"), "NO_PROXY": None,
                    "no_proxy": None, "CURL_CA_BUNDLE": ca.ca_file}), "v1")
                squid.stop()
                self.assertIn("CONNECT", [r[0] for r in squid.requests()])

    def test_a_proxy_value_that_cannot_be_read_as_meant_is_refused_before_any_request(self):
        squid = web_servers.Squid(os.path.join(self.dir, "squid"), "basic", "alice",
                                  self.PASSWORD)
        self.addCleanup(squid.stop)
        program = self.installer(f"http://127.0.0.1:{support.closed_port()}/agent.zip")
        at = f"127.0.0.1:{squid.port}"
        cases = [
            # (http_proxy, https_proxy, the line)
            (f"http://alice:{self.PASSWORD}@{at}", None, messages.proxy_misread("http_proxy")),
            # The rest of the password would name the proxy: localhost.
            (f"http://alice:x@localhost:{squid.port}/secret@{at}", None,
             messages.proxy_misread("http_proxy")),
            (f"http://alice:pa ss@{at}", None, messages.proxy_unparsable("http_proxy")),
            # A redirect may lead from http to https, and through that proxy.
            (f"http://alice:{self.ENCODED}@{at}", f"http://alice:p@ss@{at}",
             messages.proxy_misread("https_proxy")),
        ]
        for http_proxy, https_proxy, line in cases:
            with self.subTest(http_proxy=http_proxy, https_proxy=https_proxy):
                env = {**through(http_proxy), "https_proxy": https_proxy}
                self.assertEqual(self.run_program(program, env),
                                 (255, messages.failed_run(line), []))
        squid.stop()
        self.assertEqual(squid.requests(), [], "nothing was sent")

    def test_a_proxy_that_takes_only_negotiate_is_named_as_such(self):
        # No proxy from Debian's packages asks for Kerberos alone without a
        # realm to ask; the scripted server answers as one does.
        proxy = support.ScriptedServer({"head_status": 407, "get_status": 407,
                                        "extra_headers": ["Proxy-Authenticate: Negotiate"]})
        self.addCleanup(proxy.stop)
        program = self.installer("http://downloads.example.com/agent.zip")
        shown = f"http://127.0.0.1:{proxy.port}"
        self.assertEqual(
            self.run_program(program, through(f"http://alice:{self.ENCODED}@127.0.0.1:"
                                              f"{proxy.port}")),
            (255, messages.failed_run(
                messages.proxy_authentication_unsupported(
                    shown, "http_proxy", 407, "Proxy Authentication Required"),
                messages.http_error(407)), []))


class HeadRefusedTest(RealServerTestCase):
    """Servers that refuse HEAD but answer GET: the probe becomes a GET
    conditional on the cached agent's tag, and later runs skip the HEAD."""

    def test_a_conditional_get_stands_in_for_the_refused_head(self):
        for refusal in (405, 501, 403):
            with self.subTest(refusal=refusal):
                self.home = os.path.join(self.dir, f"home-{refusal}")
                os.mkdir(self.home, 0o700)
                agent = self.publish("v1")
                server = support.ScriptedServer({"body_file": agent, "head_status": refusal})
                self.addCleanup(server.stop)
                program = self.installer(server.url("/agent.zip?X-Amz-Signature=abc"))
                self.assertRan(self.run_program(program), "v1")
                self.assertRan(self.run_program(program), "v1")
                agent = self.publish("v2")
                server.set_config({"body_file": agent, "etag_lines": ['ETag: "v2"']})
                self.assertRan(self.run_program(program), "v2")
                self.assertEqual(server.access_log_lines(), [
                    f"HEAD /agent.zip {refusal}", "GET /agent.zip 200",
                    "GET /agent.zip 304",
                    "GET /agent.zip 200"])


class ETagTest(RealServerTestCase):
    def test_a_digest_as_tag_keeps_the_agent_cached(self):
        # A SHA-256 in hex between quotes, as object stores send.
        tag = '"' + "0123456789abcdef" * 4 + '"'
        agent = self.publish("v1")
        server = support.ScriptedServer({"body_file": agent, "etag_lines": [f"ETag: {tag}"]})
        self.addCleanup(server.stop)
        program = self.installer(server.url("/agent.zip"))
        self.assertRan(self.run_program(program), "v1")
        self.assertRan(self.run_program(program), "v1")
        self.assertEqual(server.access_log_lines(),
                         ["HEAD /agent.zip 200", "GET /agent.zip 200", "HEAD /agent.zip 200"])

    def test_a_server_without_tags_is_named_on_a_terminal_only(self):
        agent = self.publish("v1")
        server = support.ScriptedServer({"body_file": agent, "etag_lines": []})
        self.addCleanup(server.stop)
        url = server.url("/agent.zip?token=abc")
        program = self.installer(url)
        note = messages.no_etag(url.split("?")[0] + "?…")
        # In a log nothing is added; on a terminal once, with the URL
        # without its query.
        self.assertRan(self.run_program(program), "v1")
        status, on_terminal = self.run_on_terminal(program)
        self.assertEqual(status, 0)
        self.assertEqual([line for line in on_terminal if line.startswith("Note:")], [note],
                         on_terminal)
        self.assertEqual(server.count("GET", "/agent.zip"), 2, "downloaded on every run")

    def run_on_terminal(self, program):
        """Runs program with a terminal as its standard error; returns its
        exit status and the lines it wrote there (the progress line's
        redraws and erasures dropped)."""
        controller, terminal = pty.openpty()
        try:
            proc = subprocess.Popen(
                [program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal,
                env=support.installer_environment({"HOME": self.home, "TMPDIR": self.tmpdir,
                                                   "RECORD_FILE": self.record}),
                start_new_session=True)
        finally:
            os.close(terminal)
        written = b""
        try:
            deadline = time.monotonic() + RUN_TIMEOUT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([controller], [], [], 0.2)
                if not ready:
                    if proc.poll() is not None:
                        break
                    continue
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's last holder is gone
                    break
                if not chunk:
                    break
                written += chunk
            status = proc.wait(timeout=RUN_TIMEOUT)
        finally:
            os.close(controller)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "",
                      written.decode(errors="replace").replace("\r\n", "\n"))
        return status, [line.split("\r")[-1] for line in text.split("\n") if line]


if __name__ == "__main__":
    unittest.main()
