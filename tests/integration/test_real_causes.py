"""Every failed download names its real cause before the line the user has
always read: the status and URL a server answered with, the host or proxy
that could not be reached, the certificate that was not trusted, the
directory without room. Each row is one scenario run as a user runs an
installer, with the exact lines, the exit status and, where time is the
point, a bound the run ends within."""

import os
import shutil
import tempfile
import time
import unittest

import messages
import support
from test_portability import sanitizer_build, tool

RUN_TIMEOUT = 120
# The stall time the time-bound rows run with, and their bound: generous,
# since a busy machine is slow; without the limit such a run took minutes.
SHORT_STALL = 2
STALL_BOUND = 30
# A name no resolver knows; the rows that use it run with a name server
# on loopback that nothing answers for, so no query leaves the machine.
UNKNOWN_NAME = "nonexistent.invalid"
# A one-label name only c-ares knows, through the HOSTALIASES file.
ALIASED_NAME = "vxagentmirror"
MiB = 1024 * 1024


class Scenario:
    """One row: `prepare(test)` returns the agent URL and the environment
    the run gets; `lines(url)` the lines it must end with, or
    `lines_in(url, tmpdir)` when they name the run's TMPDIR."""

    def __init__(self, name, prepare, lines=None, status=255, bound=None, needs=None,
                 setup=None, lines_in=None):
        self.name, self.prepare = name, prepare
        self.lines = lines_in or (lambda url, tmpdir: lines(url))
        self.status, self.bound, self.needs = status, bound, needs
        # Shell commands run as root in a private mount namespace before
        # the installer starts there ($TMPDIR and $VX_RESOLV are set).
        self.setup = setup


def needs_namespace(test):
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    if shutil.which("unshare") is None:
        return "needs unshare"
    return None


# A resolv.conf that sends every query to a loopback port nothing answers.
LOOPBACK_RESOLVER = 'mount --bind "$VX_RESOLV" /etc/resolv.conf'


class RealCauseTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = support.temp_dir(cls, prefix="vx-it-causes-")
        cls.agent = support.make_agent_zip(os.path.join(cls.dir, "agent.zip"),
                                           support.recording_agent_script())
        cls.bundle = support.make_zip(os.path.join(cls.dir, "bundle.zip"), {"a": b"a"})

    def server(self, config, tls=None):
        server = support.ScriptedServer({"body_file": self.agent, **config}, tls=tls)
        self.addCleanup(server.stop)
        return server

    def run_scenario(self, scenario):
        url, env = scenario.prepare(self)
        work = tempfile.mkdtemp(prefix="run-", dir=self.dir)
        program = os.path.join(work, "installer")
        support.pack(self.bundle, url, program)
        home = os.path.join(work, "home")
        os.mkdir(home, 0o700)
        tmpdir = os.path.join(work, "tmp")
        os.mkdir(tmpdir)
        record = os.path.join(work, "record")
        resolv = support.write_file(os.path.join(work, "resolv.conf"),
                                    "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        run_env = {"HOME": home, "TMPDIR": tmpdir, "RECORD_FILE": record, "VX_RESOLV": resolv,
                   **env}
        started = time.monotonic()
        if scenario.setup:
            result = support.run_installer("unshare", [
                "--mount", "--propagation", "private", "sh", "-c",
                scenario.setup + ' && exec "$@"', "sh", program], env=run_env,
                timeout=RUN_TIMEOUT)
        else:
            result = support.run_installer(program, env=run_env, timeout=RUN_TIMEOUT)
        took = time.monotonic() - started
        expected = scenario.lines(url, tmpdir)
        self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                         (scenario.status, expected), result.stderr)
        if scenario.bound is not None:
            self.assertLess(took, scenario.bound, "the run outlived its bound")
        self.assertEqual(os.path.exists(record), scenario.status == 0, "whether an agent ran")
        self.assertEqual(os.listdir(tmpdir), [], "the work directory was left")

    def run_table(self, scenarios):
        for scenario in scenarios:
            with self.subTest(scenario.name):
                if scenario.needs:
                    missing = scenario.needs(self)
                    if missing:
                        self.skipTest(missing)
                self.run_scenario(scenario)


def failed(*lines):
    return messages.failed_run(*lines)


class HttpStatusTest(RealCauseTestCase):
    def test_an_error_status_names_itself_and_the_url(self):
        def answering(**config):
            return lambda test: (test.server(config).url("/agent.zip"), {})

        self.run_table([
            Scenario("probe 404", answering(head_status=404),
                     lambda url: failed(messages.not_found(url), messages.SERVER_NOT_REACHED)),
            Scenario("download 404", answering(get_status=404),
                     lambda url: failed(messages.not_found(url), messages.SERVER_NOT_REACHED)),
            # A refused HEAD is asked again with a GET, whose own status the
            # user reads; the presigned query (a credential) is not shown.
            Scenario("probe and GET 403",
                     lambda test: (test.server({"head_status": 403, "get_status": 403}).url(
                         "/agent.zip?X-Amz-Credential=AKIA&X-Amz-Signature=s3cret"), {}),
                     lambda url: failed(messages.http_status(url.split("?")[0] + "?…", 403,
                                                             "Forbidden"),
                                        messages.http_error(403))),
            Scenario("download 403", answering(get_status=403),
                     lambda url: failed(messages.http_status(url, 403, "Forbidden"),
                                        messages.http_error(403))),
            Scenario("download 500", answering(get_status=500),
                     lambda url: failed(messages.http_status(url, 500, "Internal Server Error"),
                                        messages.http_error(500))),
        ])


def host_of(url):
    return url.split("/")[2]


class TransferCauseTest(RealCauseTestCase):
    """Where the connection failed: name, connection, answer, TLS."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = support.make_test_ca(os.path.join(cls.dir, "ca"))
        cls.other_ca = support.make_test_ca(os.path.join(cls.dir, "other-ca"))

    def test_each_cause_is_named_with_its_host(self):
        def closed(test):
            return f"http://127.0.0.1:{support.closed_port()}/agent.zip", {}

        def silent(scheme):
            def prepare(test):
                server = test.server({"silent": True})
                return f"{scheme}://127.0.0.1:{server.port}/agent.zip", {
                    "VX_DOWNLOAD_STALL_TIMEOUT": str(SHORT_STALL),
                    "CURL_CA_BUNDLE": test.ca.ca_file}
            return prepare

        def trickle(test):
            # 3 bytes a second, after a whole response head.
            server = test.server({"throttle": {"chunk": 3, "delay": 1}})
            return server.url("/agent.zip"), {"VX_DOWNLOAD_STALL_TIMEOUT": str(SHORT_STALL)}

        def tls(trusted_by, host="127.0.0.1"):
            def prepare(test):
                server = test.server({}, tls=test.ca)
                aliases = support.write_file(os.path.join(test.dir, "host-aliases"),
                                             f"{ALIASED_NAME} localhost\n")
                return f"https://{host}:{server.port}/agent.zip", {
                    "CURL_CA_BUNDLE": trusted_by(test).ca_file, "HOSTALIASES": aliases}
            return prepare

        def plain_server_over_https(test):
            server = test.server({"raw_reply": "HTTP/1.1 400 Bad Request\r\n"
                                                "Content-Length: 0\r\n\r\n"})
            return f"https://127.0.0.1:{server.port}/agent.zip", {
                "CURL_CA_BUNDLE": test.ca.ca_file}

        def unknown_name(test):
            return f"http://{UNKNOWN_NAME}:8080/agent.zip", {}

        stall = str(SHORT_STALL)
        self.run_table([
            Scenario("name not resolved", unknown_name,
                     lambda url: failed(messages.name_not_resolved(UNKNOWN_NAME),
                                        messages.download_failed("Couldn't resolve host name")),
                     needs=needs_namespace, setup=LOOPBACK_RESOLVER),
            Scenario("connection refused", closed,
                     lambda url: failed(messages.connection_refused(host_of(url)),
                                        messages.download_failed("Couldn't connect to server"))),
            Scenario("a server that never answers", silent("http"),
                     lambda url: failed(messages.no_answer(host_of(url), "", stall),
                                        messages.download_failed("Timeout was reached")),
                     bound=STALL_BOUND),
            Scenario("a TLS handshake that never completes", silent("https"),
                     lambda url: failed(messages.no_answer(host_of(url), "", stall),
                                        messages.download_failed("Timeout was reached")),
                     bound=STALL_BOUND),
            Scenario("a trickle below 1 KiB/s", trickle,
                     lambda url: failed(messages.too_slow(host_of(url), stall),
                                        messages.download_failed("Timeout was reached")),
                     bound=STALL_BOUND),
            Scenario("an untrusted certificate", tls(lambda test: test.other_ca),
                     lambda url: failed(
                         messages.untrusted_certificate(
                             host_of(url), "the file " + self.other_ca.ca_file,
                             "CURL_CA_BUNDLE"),
                         messages.download_failed(
                             "SSL peer certificate or SSH remote key was not OK"))),
            # HTTPS to a server that speaks plain HTTP there.
            Scenario("a failed TLS handshake", plain_server_over_https,
                     lambda url: failed(
                         messages.handshake_failed(host_of(url)),
                         messages.download_failed("SSL connect error"))),
            # The certificate names 127.0.0.1 and localhost; c-ares takes the
            # other name to localhost.
            Scenario("a certificate for another name",
                     tls(lambda test: test.ca, host=ALIASED_NAME),
                     lambda url: failed(
                         messages.host_name_mismatch(host_of(url)),
                         messages.download_failed(
                             "SSL peer certificate or SSH remote key was not OK")),
                     needs=lambda test: "the sanitizer build resolves through the C library"
                     if sanitizer_build() else None),
        ])


class ProxyCauseTest(RealCauseTestCase):
    """A real proxy (Debian's tinyproxy) that is down, refuses the tunnel,
    or works."""

    @classmethod
    def setUpClass(cls):
        if tool("tinyproxy") is None:
            raise unittest.SkipTest("tinyproxy is not installed (scripts/install-deps.sh)")
        super().setUpClass()
        cls.ca = support.make_test_ca(os.path.join(cls.dir, "ca"))
        cls.https = support.ScriptedServer({"body_file": cls.agent}, tls=cls.ca)
        cls.addClassCleanup(cls.https.stop)
        directory = os.path.join(cls.dir, "proxy")
        os.mkdir(directory)
        cls.proxy = support.Tinyproxy(directory)
        cls.addClassCleanup(cls.proxy.stop)
        # Tunnels to port 443 only: the test server's port is refused.
        strict = os.path.join(cls.dir, "strict-proxy")
        os.mkdir(strict)
        cls.strict = support.Tinyproxy(strict, extra_config=["ConnectPort 443"])
        cls.addClassCleanup(cls.strict.stop)
        guarded = os.path.join(cls.dir, "guarded-proxy")
        os.mkdir(guarded)
        cls.guarded = support.Tinyproxy(guarded, extra_config=["BasicAuth ann secret"])
        cls.addClassCleanup(cls.guarded.stop)

    def plain_through(self, proxy_url, credentials):
        """An http:// agent URL, which the proxy fetches itself (no tunnel)."""
        def prepare(test):
            value = proxy_url(test).replace("http://", "http://" + credentials)
            env = {"NO_PROXY": None, "no_proxy": None, "http_proxy": value}
            return test.server({}).url("/agent.zip"), env
        return prepare

    def through(self, proxy_url, credentials="", retries="0", stall=False):
        def prepare(test):
            shown = proxy_url(test)
            value = shown.replace("http://", "http://" + credentials) if credentials else shown
            env = {"NO_PROXY": None, "no_proxy": None, "https_proxy": value,
                   "CURL_CA_BUNDLE": test.ca.ca_file, "VX_DOWNLOAD_RETRIES": retries}
            if stall:
                env["VX_DOWNLOAD_STALL_TIMEOUT"] = str(SHORT_STALL)
            return test.https.url("/agent.zip"), env
        return prepare

    def test_the_proxy_is_named_without_its_credentials(self):
        def silent_proxy(test):
            # A proxy that takes the connection and never answers CONNECT.
            silent_proxy.url = f"http://127.0.0.1:{test.server({'silent': True}).port}"
            return silent_proxy.url

        down = f"http://127.0.0.1:{support.closed_port()}"
        unknown = f"http://{UNKNOWN_NAME}:3128"
        self.run_table([
            Scenario("proxy works", self.through(lambda test: test.proxy.url),
                     lambda url: [], status=0),
            Scenario("proxy down", self.through(lambda test: down, "ann:secret@"),
                     lambda url: failed(messages.proxy_refused(down, "https_proxy"),
                                        messages.download_failed("Couldn't connect to server"))),
            Scenario("proxy name not resolved", self.through(lambda test: unknown, "ann:secret@"),
                     lambda url: failed(
                         messages.proxy_not_resolved(unknown, "https_proxy"),
                         messages.download_failed("Couldn't resolve proxy name")),
                     needs=needs_namespace, setup=LOOPBACK_RESOLVER),
            # Refused for good: tried once, whatever the retries.
            Scenario("proxy refuses CONNECT",
                     self.through(lambda test: test.strict.url, retries="3"),
                     lambda url: failed(
                         messages.tunnel_refused(self.strict.url, "https_proxy", host_of(url),
                                                 403, "Forbidden"),
                         messages.download_failed("Failure when receiving data from the peer"))),
            # Its own answer, not the download server's: who asks, or with what.
            Scenario("proxy wants a password",
                     self.through(lambda test: test.guarded.url, retries="3"),
                     lambda url: failed(
                         messages.proxy_authentication(self.guarded.url, "https_proxy", 407,
                                                       "Proxy Authentication Required", False),
                         messages.download_failed("Failure when receiving data from the peer"))),
            Scenario("proxy refuses the password",
                     self.through(lambda test: test.guarded.url, "ann:wrong@"),
                     lambda url: failed(
                         # tinyproxy answers a wrong password with 401.
                         messages.proxy_authentication(self.guarded.url, "https_proxy", 401,
                                                       "Unauthorized", True),
                         messages.download_failed("Failure when receiving data from the peer"))),
            Scenario("proxy refuses the password of a plain http request",
                     self.plain_through(lambda test: test.guarded.url, "ann:wrong@"),
                     lambda url: failed(
                         messages.proxy_authentication(self.guarded.url, "http_proxy", 401,
                                                       "Unauthorized", True),
                         messages.http_error(401))),
            Scenario("proxy takes the password",
                     self.through(lambda test: test.guarded.url, "ann:secret@"),
                     lambda url: [], status=0),
            Scenario("proxy never answers CONNECT",
                     self.through(lambda test: silent_proxy(test), stall=True),
                     lambda url: failed(
                         messages.no_answer(host_of(url), silent_proxy.url, SHORT_STALL),
                         messages.download_failed("Timeout was reached")),
                     bound=STALL_BOUND),
        ])


class RoomTest(RealCauseTestCase):
    """A temporary directory on a small file system (a tmpfs in a private
    mount namespace): the run says so, and never blames the network."""

    TMPFS = 'mount -t tmpfs -o size=2m vx-small "$TMPDIR"'

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big_agent = support.make_agent_zip(
            os.path.join(cls.dir, "big-agent.zip"), support.recording_agent_script(),
            {"payload.bin": (os.urandom(4 * MiB), 0o644)})

    def test_a_file_system_without_room_is_named(self):
        def serving(**config):
            def prepare(test):
                return test.server({"body_file": test.big_agent, **config}).url("/agent.zip"), {}
            return prepare

        def no_room(needed, free):
            def lines(url, tmpdir):
                return failed(messages.no_room(tmpdir, needed, free))
            return lines

        # What an announced length takes includes the 1 MiB the download
        # keeps free, so the line never says less is needed than is free.
        size = os.path.getsize(self.big_agent) + MiB
        self.run_table([
            # Refused before the body: the payload took a page or two of
            # the 2 MiB.
            Scenario("announced length", serving(), lines_in=no_room(size, 2 * MiB),
                     needs=needs_namespace, setup=self.TMPFS),
            # Stopped while the body came, with the reserve still free.
            Scenario("no length announced", serving(no_length=True),
                     lines_in=no_room(None, MiB), needs=needs_namespace, setup=self.TMPFS),
            Scenario("an endless body", serving(endless=True), lines_in=no_room(None, MiB),
                     needs=needs_namespace, setup=self.TMPFS, bound=STALL_BOUND),
        ])


class UrlAndServerCauseTest(RealCauseTestCase):
    """What the URL or the server got wrong is theirs to fix, not the
    network's: a URL no request can be made with, a redirect that is not
    followed, an answer that is no HTTP, headers without end."""

    def test_the_url_or_the_server_is_named(self):
        def overridden(url):
            def prepare(test):
                packed = f"http://127.0.0.1:{support.closed_port()}/agent.zip"
                return packed, {"VX_INTERNAL_INSTALL_AGENT_URL": url}
            return prepare

        def answering(config):
            def prepare(test):
                return test.server(config).url("/agent.zip"), {"VX_DOWNLOAD_RETRIES": "0"}
            return prepare

        unsupported = messages.download_failed("Unsupported protocol")
        malformed = messages.download_failed("URL using bad/illegal format or missing URL")
        # Past the library's 100 KiB for a header line, within what one argument
        # to the server may hold.
        long_header = "HTTP/1.1 200 OK\r\nX-Padding: " + "a" * (110 * 1024) + "\r\n\r\n"
        self.run_table([
            Scenario("an ftp URL", overridden("ftp://127.0.0.1/agent.zip"),
                     lambda url: failed(messages.unusable_url("ftp://127.0.0.1/agent.zip", True),
                                        unsupported)),
            Scenario("a file URL", overridden("file:///tmp/agent.zip"),
                     lambda url: failed(messages.unusable_url("file:///tmp/agent.zip", True),
                                        unsupported)),
            Scenario("a port out of range", overridden("http://127.0.0.1:99999/agent.zip"),
                     lambda url: failed(
                         messages.unusable_url("http://127.0.0.1:99999/agent.zip", True),
                         malformed)),
            Scenario("an empty URL", overridden(""),
                     lambda url: failed(messages.unusable_url("", True), malformed)),
            Scenario("no URL at all", overridden("\x1b[31m"),
                     lambda url: failed(messages.unusable_url("\\x1b[31m", True), malformed)),
            Scenario("a redirect to ftp",
                     answering({"redirect": {"location": "ftp://127.0.0.1/agent.zip"}}),
                     lambda url: failed(messages.redirect_refused("ftp://127.0.0.1/agent.zip"),
                                        unsupported)),
            Scenario("a redirect to no URL at all",
                     answering({"redirect": {"location": "http://[::1/\x1b"}}),
                     lambda url: failed(messages.redirect_refused("http://[::1/\\x1b"),
                                        malformed)),
            Scenario("a redirect loop", answering({"redirect": {"location": "/agent.zip"}}),
                     lambda url: failed(messages.endless_redirects(url, 20),
                                        messages.download_failed(
                                            "Number of redirects hit maximum amount"))),
            Scenario("a server that is not a web server",
                     answering({"raw_reply": "SSH-2.0-OpenSSH_9.2\r\n"}),
                     lambda url: failed(messages.not_http_answer(host_of(url)), unsupported)),
            Scenario("a server that closes at once", answering({"raw_reply": ""}),
                     lambda url: failed(messages.closed_without_answer(host_of(url)),
                                        messages.download_failed(
                                            "Server returned nothing (no headers, no data)"))),
            Scenario("a header line without end", answering({"raw_reply": long_header}),
                     lambda url: failed(messages.headers_too_long(host_of(url)),
                                        messages.download_failed("Out of memory"))),
        ])


if __name__ == "__main__":
    unittest.main()
