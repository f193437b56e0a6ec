"""Every way the installer finds a server's address works without the C
library's name services or loader: the static program carries stubs in
their place (launcher/static_link_stubs.cc), and none of them is called
while the agent is downloaded from a host name in /etc/hosts, through a
proxy given by host name, over a redirect to another host name, from IPv4
and IPv6 literals (nginx listens on 127.0.0.1 only: a tinyproxy on [::1]
stands in front of it), and over HTTPS to a host name. The program itself holds
none of the C library's name-service code, and its link prints no warning
that it needs the build machine's shared libraries."""

import glob
import os
import re
import shlex
import socket
import subprocess
import tempfile
import unittest

import support
from test_portability import sanitizer_build, tool

RUN_TIMEOUT = 60
TOOL_TIMEOUT = 30
LINK_TIMEOUT = 300
AGENT_PATH = "/agent.zip"
# What a stub writes on standard error when something calls it.
STUB_CALLED = re.compile(r"^Internal error: (\S+) is not available in this static program; "
                         r"the call failed\.$", re.MULTILINE)
# A one-label name only c-ares knows, through the HOSTALIASES file.
ALIASED_NAME = "vxagentmirror"


def hosts_file_names(address):
    """The names /etc/hosts gives address."""
    names = []
    with open("/etc/hosts", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields[:1] == [address]:
                names.extend(fields[1:])
    return names


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


class ResolvingPathsTest(unittest.TestCase):
    """Each case packs an installer for a URL, runs it with a fresh HOME
    and checks that the agent ran, that the server (and the proxy) saw the
    download, and that standard error holds nothing, no stub's line above
    all."""

    @classmethod
    def setUpClass(cls):
        if "localhost" not in hosts_file_names("127.0.0.1"):
            raise unittest.SkipTest("/etc/hosts does not give localhost 127.0.0.1")
        if tool("tinyproxy") is None:
            raise unittest.SkipTest("tinyproxy is not installed (scripts/install-deps.sh)")
        cls.dir = support.temp_dir(cls, prefix="vx-it-resolve-")
        cls.ca = support.make_test_ca(os.path.join(cls.dir, "ca"))
        served = os.path.join(cls.dir, "served")
        os.mkdir(served)
        support.make_agent_zip(os.path.join(served, AGENT_PATH[1:]),
                               support.recording_agent_script())
        cls.http = support.NginxServer(served)
        cls.addClassCleanup(cls.http.stop)
        cls.https = support.NginxServer(served, tls=cls.ca)
        cls.addClassCleanup(cls.https.stop)
        cls.redirecting = support.ScriptedServer({"redirect": {
            "location": f"http://{ALIASED_NAME}:{cls.http.port}{AGENT_PATH}"}})
        cls.addClassCleanup(cls.redirecting.stop)
        cls.proxy = cls.start_proxy("forward")
        cls.ipv6_front = None
        if ipv6_loopback_available():
            cls.ipv6_front = cls.start_proxy("reverse", "::1", cls.http.url("/"))
        cls.aliases = support.write_file(os.path.join(cls.dir, "host-aliases"),
                                         f"{ALIASED_NAME} localhost\n")
        cls.bundle = support.make_zip(os.path.join(cls.dir, "bundle.zip"),
                                      {"app/readme.txt": b"the application\n"})

    @classmethod
    def start_proxy(cls, name, address="127.0.0.1", reverse_to=None):
        directory = os.path.join(cls.dir, name)
        os.mkdir(directory)
        proxy = support.Tinyproxy(directory, address, reverse_to)
        cls.addClassCleanup(proxy.stop)
        return proxy

    def install(self, url, env=None):
        """Packs an installer for url and runs it; returns its result."""
        work = tempfile.mkdtemp(prefix="vx-it-resolve-run-", dir=self.dir)
        program = os.path.join(work, "installer")
        support.pack(self.bundle, url, program)
        home = os.path.join(work, "home")
        os.mkdir(home, 0o700)
        record = os.path.join(work, "agent-record")
        result = support.run_installer(program, ["-target", "somewhere"],
                                       env={"HOME": home, "RECORD_FILE": record, **(env or {})},
                                       timeout=RUN_TIMEOUT)
        self.assertEqual(STUB_CALLED.findall(result.stderr), [], result.stderr)
        self.assertEqual((result.returncode, support.program_lines(result.stderr)), (0, []),
                         result.stderr)
        self.assertEqual(support.read_recorded_args(record)[-2:], ["-target", "somewhere"])
        return result

    def test_each_way_to_the_server_resolves_without_the_stubs(self):
        port, tls_port = self.http.port, self.https.port
        ca = {"CURL_CA_BUNDLE": self.ca.ca_file}
        through_proxy = {"NO_PROXY": None, "no_proxy": None}
        proxy_url = f"http://localhost:{self.proxy.port}"
        # (name, URL, environment, the server that delivers the agent, what
        # the request passed through and the line it logged, why the case
        # cannot run here)
        cases = [
            ("a host name from /etc/hosts", f"http://localhost:{port}{AGENT_PATH}", {},
             self.http, None, None, None),
            ("an IPv4 literal", f"http://127.0.0.1:{port}{AGENT_PATH}", {}, self.http, None,
             None, None),
            ("an IPv6 literal", self.ipv6_front and self.ipv6_front.url + AGENT_PATH, {},
             self.http, self.ipv6_front, f"GET {AGENT_PATH} ",
             None if self.ipv6_front else "no IPv6 loopback here"),
            # Only c-ares reads HOSTALIASES for the name the server sends.
            ("a redirect to another host name",
             f"http://localhost:{self.redirecting.port}{AGENT_PATH}",
             {"HOSTALIASES": self.aliases}, self.http, self.redirecting, f"GET {AGENT_PATH} 302",
             "the sanitizer build resolves through the C library" if sanitizer_build()
             else None),
            ("HTTPS to a host name", f"https://localhost:{tls_port}{AGENT_PATH}", ca,
             self.https, None, None, None),
            ("a proxy given by host name", f"http://127.0.0.1:{port}{AGENT_PATH}",
             {**through_proxy, "http_proxy": proxy_url}, self.http, self.proxy,
             f"GET http://127.0.0.1:{port}{AGENT_PATH} ", None),
            ("HTTPS to a host name through a proxy given by host name",
             f"https://localhost:{tls_port}{AGENT_PATH}",
             {**through_proxy, **ca, "https_proxy": proxy_url}, self.https, self.proxy,
             f"CONNECT localhost:{tls_port} ", None),
        ]
        for name, url, env, server, passed, logged, unavailable in cases:
            with self.subTest(name):
                if unavailable:
                    self.skipTest(unavailable)
                downloads = server.count("GET", AGENT_PATH)
                passed_lines = len(passed.access_log_lines()) if passed else 0
                self.install(url, env)
                self.assertEqual(server.count("GET", AGENT_PATH), downloads + 1,
                                 server.access_log_lines())
                if passed:
                    seen = passed.access_log_lines()[passed_lines:]
                    self.assertTrue(any(line.startswith(logged) for line in seen), seen)


class StaticLinkTest(unittest.TestCase):
    """The C library marks each function that a static program can use only
    with the build machine's shared libraries with a warning the linker
    prints; the installer's link stubs out the ones its libraries ask for
    and fails on any warning."""

    WARNING = "in statically linked applications requires at runtime"
    # The C library's name services: the stubbed functions themselves, and
    # the lookups and module loading behind them.
    NAME_SERVICE_CODE = re.compile(
        r"getaddrinfo|getnameinfo|gethostbyname|gethostbyname_r|getservbyname|"
        r"getservbyname_r|getservbyport_r|__nss_(hosts|services)_lookup2|__nss_module_load")

    @classmethod
    def setUpClass(cls):
        if sanitizer_build():
            raise unittest.SkipTest("the sanitizer build links its programs dynamically")

    def link_command(self):
        """The installer's link as the build ran it (Makefile generators),
        and the directory it ran in."""
        found = glob.glob(os.path.join(support.build_dir(), "**", "CMakeFiles",
                                       "bootstrap-installer.dir", "link.txt"), recursive=True)
        if len(found) != 1:
            self.skipTest(f"no single link command of the installer in the build: {found}")
        with open(found[0], encoding="utf-8") as f:
            command = shlex.split(f.read())
        return command, os.path.dirname(os.path.dirname(os.path.dirname(found[0])))

    def test_the_installers_link_prints_no_warning(self):
        command, directory = self.link_command()
        output = os.path.join(support.temp_dir(self), "bootstrap-installer")
        self.assertIn("-o", command)
        command[command.index("-o") + 1] = output
        result = subprocess.run(command, cwd=directory, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, errors="replace",
                                timeout=LINK_TIMEOUT)
        printed = result.stdout + result.stderr
        self.assertNotIn(self.WARNING, printed)
        self.assertEqual((result.returncode, printed), (0, ""))
        self.assertTrue(os.path.isfile(output))

    def test_the_c_librarys_name_services_are_not_in_the_program(self):
        if tool("nm") is None:
            self.skipTest("nm (binutils) is not installed")
        # The stripped program's symbols are in its debug file.
        symbols = subprocess.run(
            ["nm", "--defined-only", support.build_path("bootstrap-installer.debug")],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
            check=True, timeout=TOOL_TIMEOUT).stdout
        defined = {fields[2] for fields in (line.split() for line in symbols.splitlines())
                   if len(fields) == 3}
        self.assertEqual(sorted(filter(self.NAME_SERVICE_CODE.fullmatch, defined)), [])
        # Which shows the stubs took their place.
        self.assertIn("__wrap_getaddrinfo", defined)


if __name__ == "__main__":
    unittest.main()
