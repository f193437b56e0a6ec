"""Whole installations through packed installers: the cached install agent
and its conditional download, shipped agents, argument forwarding, and the
outcome of each kind of failure."""

import http.client
import os
import shutil
import socket
import stat
import time
import unittest

import messages
import support

CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
AGENT_NOT_UNPACKED = (messages.AGENT_UNZIP_FAILED, messages.AGENT_INITIALIZATION_FAILED)


def transfer_failed(library_text, cause=None):
    """The lines of a failed transfer: the line naming its cause, when one
    is expected, then the one with libcurl's text."""
    return messages.failed_run(*([cause] if cause else []),
                               messages.download_failed(library_text))


def host_of(url):
    return url.split("/")[2]


def machine_trust_store():
    """This machine's trust store as the installer names it: the first
    bundle of the usual places, and the usual directory."""
    bundles = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
               "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
               "/etc/ssl/cert.pem", "/etc/pki/tls/cacert.pem"]
    bundle = next((path for path in bundles if os.path.isfile(path)), None)
    directory = "/etc/ssl/certs" if os.path.isdir("/etc/ssl/certs") else None
    if bundle and directory:
        return f"the file {bundle} and the directory {directory}"
    if bundle or directory:
        return f"the file {bundle}" if bundle else f"the directory {directory}"
    return "none: no CA bundle was found"


def agent_script(version="v1"):
    """Records its path and arguments, installs the bundle into the target
    directory given as its first own argument, and leaves its version
    there; exits with $AGENT_STATUS."""
    return support.recording_agent_script(f"""
if [ -n "$3" ]; then
  unzip -qq -o "$2" -d "$3" || exit 3
  echo {version} > "$3/agent-version"
fi
exit "${{AGENT_STATUS:-0}}"
""")


BUNDLE_ENTRIES = {
    "app/readme.txt": b"the application\n",
    "app/bin/start": (b"#!/bin/sh\necho started\n", 0o755),
}


class InstallationTestCase(unittest.TestCase):
    """Each run gets a fresh HOME unless the test says otherwise, and a
    TMPDIR of its own, where the run's work directory must be gone after
    every run. An unzip on PATH records its calls: the installer never
    makes one (the agent of these tests does, to install the bundle)."""

    def setUp(self):
        self.dir = support.temp_dir(self)
        self.record = os.path.join(self.dir, "agent-record")
        self.unzip_record = os.path.join(self.dir, "unzip-record")
        self.unzip_dir = support.fake_unzip(os.path.join(self.dir, "bin"))
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp, 0o700)
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), BUNDLE_ENTRIES)
        self.home = self.new_home()

    def new_home(self):
        return support.temp_dir(self, prefix="vx-it-home-")

    def cache_dir(self, home=None):
        return os.path.join(home or self.home, *CACHE_SUB_PATH)

    def agent_dir(self, home=None):
        return os.path.join(self.cache_dir(home), "installagent")

    def packed(self, url, name="installer", agent_archive=None):
        program = os.path.join(self.dir, name)
        support.pack(self.bundle, url, program, agent_archive=agent_archive)
        return program

    def run_program(self, program, args=(), env=None, home=True, cwd=None):
        """Runs program; home=True uses self.home, anything else is HOME's
        value (None: unset)."""
        for path in (self.record, self.unzip_record):
            if os.path.exists(path):
                os.remove(path)
        full_env = {"HOME": self.home if home is True else home,
                    "RECORD_FILE": self.record,
                    "UNZIP_RECORD": self.unzip_record,
                    "PATH": support.path_with(self.unzip_dir),
                    "TMPDIR": self.tmp,
                    "VX_DOWNLOAD_STALL_TIMEOUT": "2"}
        full_env.update(env or {})
        result = support.run_installer(program, args, env=full_env, cwd=cwd)
        self.assertEqual([call for call in support.read_unzip_record(self.unzip_record)
                          if call[0].startswith(self.tmp)], [], "the installer ran unzip")
        self.assertEqual(os.listdir(self.tmp), [], "the work directory was left behind")
        # Where the agent was handed the bundle, when one ran.
        self.work = None
        if os.path.exists(self.record):
            args = self.recorded()
            if "-installbundle" in args:
                self.work = os.path.dirname(args[args.index("-installbundle") + 1])
                self.assertTrue(self.work.startswith(self.tmp + "/vx"), self.work)
        return result

    def recorded(self):
        """[script path, *arguments] the agent saw."""
        return support.read_recorded_args(self.record)

    def assertSucceeded(self, result):
        self.assertEqual((result.returncode, support.program_lines(result.stderr)), (0, []),
                         result.stderr)

    def assertFailedWith(self, result, lines, exact=True):
        """exact: these are all of stderr but unzip's warnings; else its end."""
        shown = support.program_lines(result.stderr)
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(shown if exact else shown[-len(lines):], lines, result.stderr)

    def assertInstalledInto(self, target, version="v1"):
        for name, value in BUNDLE_ENTRIES.items():
            data = value[0] if isinstance(value, tuple) else value
            self.assertEqual(support.read_bytes(os.path.join(target, name)), data)
        self.assertEqual(support.read_bytes(os.path.join(target, "agent-version")),
                         version.encode() + b"\n")


def served_etag(server, path):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.request("HEAD", path)
        response = connection.getresponse()
        response.read()
        etag = response.getheader("ETag")
    finally:
        connection.close()
    if not etag:
        raise AssertionError(f"nginx sent no ETag for {path}")
    return etag


class NginxTestCase(InstallationTestCase):
    """One nginx per class; each test serves its archives under its own
    path, so request counts stay per test."""

    @classmethod
    def setUpClass(cls):
        cls.root = support.temp_dir(cls, prefix="vx-it-root-")
        cls.server = support.NginxServer(cls.root)
        cls.addClassCleanup(cls.server.stop)

    def serve_agent(self, relative, script_text=None, data=None):
        """Writes an agent archive (or raw data) under the server root and
        returns its URL path."""
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is None:
            support.make_agent_zip(path, script_text or agent_script())
        else:
            support.write_file(path, data)
        return "/" + relative

    def count(self, method, path):
        return support.request_count(self.server, method, path)


class CachedAgentTest(NginxTestCase):
    def test_download_then_reuse_then_replacement(self):
        path = self.serve_agent("cycle/agent.zip", agent_script("v1"))
        # The test reads the ETag through a second name of the same file, so
        # that its own requests stay out of the counts.
        probe_path = "/cycle/probe.zip"
        os.link(os.path.join(self.root, "cycle/agent.zip"),
                os.path.join(self.root, "cycle/probe.zip"))
        program = self.packed(self.server.url(path))
        target = os.path.join(self.dir, "target")
        agent_dir = self.agent_dir()
        validate_file = os.path.join(self.cache_dir(), ".validatestring")

        # First run: the umask would let others in; the program's own
        # directories must stay private anyway.
        old_umask = os.umask(0)
        try:
            result = self.run_program(program, [target])
        finally:
            os.umask(old_umask)
        self.assertSucceeded(result)
        self.assertEqual((self.count("HEAD", path), self.count("GET", path)), (1, 1))
        level = self.home
        for name in (*CACHE_SUB_PATH, "installagent"):
            level = os.path.join(level, name)
            with self.subTest(directory=level):
                self.assertEqual(stat.S_IMODE(os.lstat(level).st_mode), 0o700)
        first_etag = served_etag(self.server, probe_path)
        self.assertEqual(support.read_bytes(validate_file), f"ETag: {first_etag}\r".encode())
        self.assertEqual(self.recorded(), [os.path.join(agent_dir, "install"), "-installbundle",
                                           self.work + "/bundle.zip", target])
        self.assertInstalledInto(target, "v1")

        # Second run: the probe shows the same ETag; the cached agent runs
        # as it is.
        marker = os.path.join(agent_dir, "marker")
        support.write_file(marker, b"still here")
        shutil.rmtree(target)
        result = self.run_program(program, [target])
        self.assertSucceeded(result)
        self.assertEqual((self.count("HEAD", path), self.count("GET", path)), (2, 1))
        self.assertTrue(os.path.exists(marker))
        self.assertEqual([call[0] for call in support.read_unzip_record(self.unzip_record)],
                         [target], "only the agent unpacks, the bundle")
        self.assertInstalledInto(target, "v1")

        # A new archive on the server: downloaded, and the old agent
        # directory replaced as a whole.
        archive = os.path.join(self.root, path.lstrip("/"))
        support.make_agent_zip(archive, agent_script("v2-longer"))
        later = time.time() + 100
        os.utime(archive, (later, later))
        second_etag = served_etag(self.server, probe_path)
        self.assertNotEqual(second_etag, first_etag)
        shutil.rmtree(target)
        result = self.run_program(program, [target])
        self.assertSucceeded(result)
        self.assertEqual((self.count("HEAD", path), self.count("GET", path)), (3, 2))
        self.assertFalse(os.path.exists(marker))
        self.assertInstalledInto(target, "v2-longer")
        self.assertEqual(support.read_bytes(validate_file), f"ETag: {second_etag}\r".encode())

    def test_a_missing_agent_script_is_downloaded_again(self):
        path = self.serve_agent("missing-script/agent.zip")
        program = self.packed(self.server.url(path))
        self.assertSucceeded(self.run_program(program))
        os.remove(os.path.join(self.agent_dir(), "install"))
        self.assertSucceeded(self.run_program(program))
        self.assertEqual((self.count("HEAD", path), self.count("GET", path)), (2, 2))
        self.assertTrue(os.path.exists(os.path.join(self.agent_dir(), "install")))

    def test_the_override_variable_replaces_the_packed_url(self):
        path = self.serve_agent("override/agent.zip")
        closed_url = f"http://127.0.0.1:{support.closed_port()}/agent.zip"
        with self.subTest(case="packed URL refused, override served"):
            program = self.packed(closed_url, name="closed")
            result = self.run_program(program,
                                      env={"VX_INTERNAL_INSTALL_AGENT_URL": self.server.url(path)})
            self.assertSucceeded(result)
            self.assertEqual((self.count("HEAD", path), self.count("GET", path)), (1, 1))
        with self.subTest(case="packed URL served, override empty"):
            home = self.new_home()
            program = self.packed(self.server.url(path), name="served")
            result = self.run_program(program, env={"VX_INTERNAL_INSTALL_AGENT_URL": ""},
                                      home=home)
            self.assertEqual(result.returncode, 255, result.stderr)
            self.assertEqual(support.program_lines(result.stderr)[-1], messages.FAILED)
            self.assertEqual((self.count("HEAD", path), self.count("GET", path)), (1, 1))
            self.assertFalse(os.path.exists(self.record), "the agent ran")

    def test_without_home_the_cache_is_in_the_password_files_home(self):
        # The password file is replaced for the run alone, in a private
        # mount namespace: HOME unset leads to the home it names, and only
        # without a usable entry to the shared /tmp.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare to give the run its own /etc/passwd")
        tmp_cache = "/tmp/.vexora"
        if os.path.lexists(tmp_cache):
            self.skipTest(f"{tmp_cache} exists already and is not this test's")
        self.addCleanup(shutil.rmtree, tmp_cache, ignore_errors=True)
        path = self.serve_agent("no-home/agent.zip")
        program = self.packed(self.server.url(path))
        listed_home = self.new_home()
        cases = [
            ("entry", f"root:x:0:0:root:{listed_home}:/bin/sh\n", None, listed_home),
            ("entry, HOME empty", f"root:x:0:0:root:{listed_home}:/bin/sh\n", "", listed_home),
            ("entry without a directory",
             f"root:x:0:0:root:{listed_home}/missing:/bin/sh\n", None, "/tmp"),
            ("no entry", "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n", None, "/tmp"),
        ]
        for label, passwd, home, root in cases:
            with self.subTest(label):
                passwd_file = support.write_file(os.path.join(self.dir, "passwd"),
                                                 passwd.encode())
                result = self.run_program(
                    shutil.which("unshare"),
                    ["--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$0" /etc/passwd && exec "$@"', passwd_file, program],
                    home=home)
                self.assertSucceeded(result)
                self.assertEqual(self.recorded()[0], os.path.join(self.agent_dir(root),
                                                                  "install"))
                level = root
                for name in (*CACHE_SUB_PATH, "installagent"):
                    level = os.path.join(level, name)
                    self.assertEqual(stat.S_IMODE(os.lstat(level).st_mode), 0o700, level)
                shutil.rmtree(os.path.join(root, ".vexora"))
        self.assertEqual((self.count("HEAD", path), self.count("GET", path)), (4, 4))

    def test_home_paths_the_shell_would_misread(self):
        # The cache path reaches unzip and the agent's command line however
        # HOME spells it. Which directory each spelling gives is
        # cache/cache_directory_test.cc's FollowsHome.
        path = self.serve_agent("awkward-home/agent.zip")
        program = self.packed(self.server.url(path))
        # (A relative HOME counts as unset: see the password file's test.)
        homes = [
            os.path.join(self.dir, "h 'q' \"d\" $X `id` $(id) back\\slash ;"),
            os.path.join(self.dir, "new\nline"),
            os.path.join(self.dir, "trailing slash") + "/",
        ]
        for home in homes:
            with self.subTest(home=home):
                directory = os.path.join(self.dir, home.rstrip("/"))
                os.mkdir(directory)
                result = self.run_program(program, env={"HOME": home}, cwd=self.dir)
                self.assertSucceeded(result)
                script = self.recorded()[0]
                expected = os.path.join(self.agent_dir(directory), "install")
                self.assertEqual(script, expected)
                self.assertTrue(os.path.isfile(expected))


class OutcomeTest(NginxTestCase):
    def test_agent_outcomes(self):
        cases = [
            # (label, agent status, expected status, expected program lines)
            ("agent succeeds", "0", 0, []),
            ("agent fails", "1", 255,
             messages.failed_run(messages.agent_exit_status(1), messages.AGENT_NOT_SUCCESSFUL)),
            ("agent fails with 7", "7", 255,
             messages.failed_run(messages.agent_exit_status(7), messages.AGENT_NOT_SUCCESSFUL)),
        ]
        path = self.serve_agent("outcomes/agent.zip")
        program = self.packed(self.server.url(path))
        for label, agent_status, status, lines in cases:
            with self.subTest(case=label):
                result = self.run_program(program, env={"AGENT_STATUS": agent_status})
                self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                                 (status, lines), result.stderr)
                self.assertTrue(os.path.exists(self.record), "the agent did not run")

    def test_an_agent_killed_by_a_signal_is_not_a_success(self):
        path = self.serve_agent("killed/agent.zip",
                                support.recording_agent_script("kill -KILL $$"))
        result = self.run_program(self.packed(self.server.url(path)))
        self.assertFailedWith(result, messages.failed_run(
            messages.agent_signal(9, "SIGKILL"), messages.AGENT_NOT_SUCCESSFUL))

    def test_a_downloaded_archive_that_is_no_zip(self):
        path = self.serve_agent("not-a-zip/agent.zip", data=b"<html>not an archive</html>\n")
        program = self.packed(self.server.url(path))
        result = self.run_program(program)
        # Named for what it is, before unzip could call it a broken archive.
        self.assertFailedWith(result, messages.failed_run(
            messages.not_zip_archive(self.server.url(path), "an HTML page"),
            messages.AGENT_INITIALIZATION_FAILED))
        self.assertFalse(os.path.lexists(self.agent_dir()))
        self.assertFalse(os.path.exists(self.record), "an agent ran")
        # Once the server has a real agent, the next run recovers.
        self.serve_agent("not-a-zip/agent.zip")
        later = time.time() + 100
        os.utime(os.path.join(self.root, "not-a-zip/agent.zip"), (later, later))
        self.assertSucceeded(self.run_program(program))
        self.assertEqual(self.count("GET", path), 2)

    def test_connection_refused(self):
        url = f"http://127.0.0.1:{support.closed_port()}/agent.zip"
        program = self.packed(url)
        result = self.run_program(program)
        self.assertFailedWith(result, transfer_failed(
            "Couldn't connect to server", messages.connection_refused(host_of(url))))
        self.assertFalse(os.path.exists(self.record), "an agent ran")


class ServerFaultTest(InstallationTestCase):
    """Answers a well-behaved server does not give, from the scripted
    server; one server for the class, reconfigured per case."""

    @classmethod
    def setUpClass(cls):
        cls.server = support.ScriptedServer()
        cls.addClassCleanup(cls.server.stop)
        cls.body_dir = support.temp_dir(cls)
        cls.body_file = os.path.join(cls.body_dir, "agent.zip")
        support.make_agent_zip(cls.body_file, agent_script())

    def setUp(self):
        super().setUp()
        self.program = self.packed(self.server.url("/agent.zip"))

    def run_against(self, config, home):
        """One run, the server answering with its defaults changed by config."""
        self.server.set_config({"body_file": self.body_file, "head_status": 200,
                                "get_status": 200, "stall_after": None, "drop_after": None,
                                "etag_lines": ['ETag: "v1"'], "line_end": "\r\n", **config})
        return self.run_program(self.program, home=home)

    def test_what_the_server_sends_reaches_the_user(self):
        # Each status and its line, and the limits of the ETag line, are the
        # download's own tests (download/agent_download_test.cc:
        # AnErrorStatusFailsTheRequest and the TooLong row of
        # TheETagLineIsTakenAsItCame); that an agent without a line is
        # recorded by none, the cache's (cache/agent_cache_test.cc). Here the line
        # reaches the terminal and the run ends as it must, once for each of
        # the two requests that can meet an error status.
        overlong = 'ETag: "' + "e" * 1016 + '"'  # 1026 bytes with its CR LF
        cases = [
            # (label, server config, exit status, lines, HEADs, GETs)
            ("probe 404", {"head_status": 404}, 255,
             messages.failed_run(messages.not_found(self.server.url("/agent.zip")),
                                 messages.SERVER_NOT_REACHED), 1, 0),
            ("download 403", {"get_status": 403}, 255,
             messages.failed_run(messages.http_status(self.server.url("/agent.zip"), 403,
                                                      "Forbidden"),
                                 messages.http_error(403)), 1, 1),
            # Once for the probe's response, once for the download's, however
            # often each repeats it; the agent still runs, and is recorded by
            # none.
            ("overlong ETag line", {"etag_lines": [overlong] * 3}, 0,
             [messages.HEADER_TOO_LONG] * 2, 1, 1),
        ]
        for label, config, status, lines, heads, gets in cases:
            with self.subTest(case=label):
                home = self.new_home()
                before = self.server.stats()
                result = self.run_against(config, home)
                self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                                 (status, lines), result.stderr)
                after = self.server.stats()
                self.assertEqual((after.get("HEAD", 0) - before.get("HEAD", 0),
                                  after.get("GET", 0) - before.get("GET", 0)), (heads, gets))
                self.assertEqual(os.path.exists(self.record), status == 0, "whether an agent ran")
                self.assertEqual(
                    os.path.exists(os.path.join(self.agent_dir(home), "install")), status == 0)
                self.assertFalse(os.path.exists(os.path.join(self.cache_dir(home),
                                                             ".validatestring")))


class ShippedAgentTest(InstallationTestCase):
    """An agent archive in the payload is used as it is: no request, no
    cache."""

    def setUp(self):
        super().setUp()
        # Nothing listens there: any request would fail the run.
        self.url = f"http://127.0.0.1:{support.closed_port()}/agent.zip"
        self.agent = support.make_agent_zip(os.path.join(self.dir, "agent.zip"), agent_script())
        self.not_a_zip = support.write_file(os.path.join(self.dir, "not-a-zip"),
                                            b"this is no archive\n")

    def payload_installer(self, name, extra_entries):
        """A payload pack-installer does not write: bundle, URL file and the
        given entries."""
        entries = {"bundle.zip": support.read_bytes(self.bundle),
                   "installAgentURL.txt": self.url.encode()}
        entries.update(extra_entries)
        return support.append_payload(os.path.join(self.dir, name), entries)

    def assertRanFromWorkDirectory(self, args=()):
        script, *recorded_args = self.recorded()
        self.assertEqual(script, self.work + "/install")
        self.assertEqual(recorded_args, ["-installbundle", self.work + "/bundle.zip", *args])
        self.assertFalse(os.path.lexists(os.path.join(self.home, ".vexora")))

    def test_a_shipped_agent_runs_from_the_work_directory(self):
        agent = support.read_bytes(self.agent)
        programs = {
            "pack --agent-archive": self.packed(self.url, "packed", agent_archive=self.agent),
            "InstallAgent_x.zip": self.payload_installer("suffixed",
                                                         {"InstallAgent_x.zip": agent}),
            "InstallAgent.zip before InstallAgent_x.zip": self.payload_installer(
                "both", {"InstallAgent_x.zip": support.read_bytes(self.not_a_zip),
                         "InstallAgent.zip": agent}),
        }
        target = os.path.join(self.dir, "target")
        for label, program in programs.items():
            with self.subTest(payload=label):
                shutil.rmtree(target, ignore_errors=True)
                self.assertSucceeded(self.run_program(program, [target]))
                self.assertRanFromWorkDirectory([target])
                self.assertInstalledInto(target)

    def test_a_shipped_archive_that_is_no_zip(self):
        # pack-installer refuses such an archive; an installer packed by
        # other means still fails cleanly.
        programs = {
            "InstallAgent.zip": self.payload_installer(
                "plain", {"InstallAgent.zip": support.read_bytes(self.not_a_zip)}),
            "InstallAgent_x.zip": self.payload_installer(
                "suffixed", {"InstallAgent_x.zip": support.read_bytes(self.not_a_zip)}),
        }
        for label, program in programs.items():
            with self.subTest(payload=label):
                result = self.run_program(program)
                self.assertFailedWith(result, messages.failed_run(*AGENT_NOT_UNPACKED),
                                      exact=False)
                self.assertFalse(os.path.exists(self.record), "an agent ran")
                self.assertFalse(os.path.lexists(os.path.join(self.home, ".vexora")))

    def test_other_names_are_not_shipped_agents(self):
        # Which names count is the payload layout's own test, shared with
        # pack-installer (base/payload_layout_test.cc); here one that does
        # not falls through to the download, which finds nothing listening.
        agent = support.read_bytes(self.agent)
        for name in ("InstallAgent_x.ZIP",):
            with self.subTest(name=name):
                program = self.payload_installer("other", {name: agent})
                result = self.run_program(program)
                self.assertFailedWith(result, transfer_failed(
                    "Couldn't connect to server", messages.connection_refused(host_of(self.url))))
                self.assertTrue(os.path.isdir(os.path.join(self.home, ".vexora")))
                self.assertFalse(os.path.exists(self.record), "an agent ran")


    def test_no_unzip_is_needed(self):
        # A shell for the agent and nothing else on PATH.
        bin_dir = os.path.join(self.dir, "only-sh")
        os.mkdir(bin_dir)
        os.symlink(shutil.which("sh"), os.path.join(bin_dir, "sh"))
        program = self.packed(self.url, "packed", agent_archive=self.agent)
        result = self.run_program(program, env={"PATH": bin_dir})
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(os.path.exists(self.record), "the agent did not run")


class UrlPolicyTest(InstallationTestCase):
    """Only http and https URLs are fetched, packed or from the override
    variable; anything else fails the download before any request."""

    def setUp(self):
        super().setUp()
        self.agent = support.make_agent_zip(os.path.join(self.dir, "agent.zip"), agent_script())
        # Something listens for ftp: a connection would show as a queued one.
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(self.listener.close)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.setblocking(False)

    def assertNobodyConnected(self):
        with self.assertRaises(BlockingIOError):
            self.listener.accept()[0].close()

    def test_other_schemes_are_refused(self):
        ftp = f"ftp://127.0.0.1:{self.listener.getsockname()[1]}/agent.zip"
        file_url = "file://" + self.agent
        for url in (ftp, file_url, "FILE://" + self.agent):
            packed = support.append_payload(os.path.join(self.dir, "packed"), {
                "bundle.zip": support.read_bytes(self.bundle),
                "installAgentURL.txt": url.encode()})
            harmless = self.packed("http://127.0.0.1:1/unused.zip", "overridden")
            for label, program, env in (("packed", packed, {}),
                                        ("override", harmless,
                                         {"VX_INTERNAL_INSTALL_AGENT_URL": url})):
                with self.subTest(url=url, way=label):
                    result = self.run_program(program, env=env)
                    self.assertFailedWith(result, transfer_failed(
                        "Unsupported protocol",
                        # The library reports the scheme in small letters.
                        messages.unusable_url(url.replace("FILE:", "file:"),
                                              from_variable=label == "override")))
                    self.assertFalse(os.path.exists(self.record), "an agent ran")
                    self.assertFalse(os.path.lexists(self.agent_dir()) and
                                     os.listdir(self.agent_dir()))
                    self.assertNobodyConnected()


class ArgumentForwardingTest(InstallationTestCase):
    def test_arguments_reach_the_agent_unchanged(self):
        marker = os.path.join(self.dir, "injected")
        argument_lists = [
            [],
            [""],
            ["", ""],
            ["two words", "  leading and trailing blanks  ", "\ttab"],
            ["it's", "'", "''", 'say "hi"', '"', "'\"'\"'"],
            ["$HOME", "${PATH}", "$1", "$@", "$*", "$$", "~", "*", "?", "[a]"],
            ["back\\slash", "\\", "trailing\\", "\\'", "\\n"],
            ["semi;colon", ";", "&&", "|", ">out", "<in", "(", ")", "#comment", "!"],
            ["new\nline", "\n", "line\r\nend"],
            ["-leading", "--", "-installbundle", "/elsewhere/bundle.zip"],
            ["\udcff\udcfe non-UTF-8", "caf\u00e9"],
            [f"$(touch {marker})", f"`touch {marker}`", f"; touch {marker}",
             f"' ; touch {marker} ; '", f"\" ; touch {marker} ; \"", f"'$(touch {marker})'",
             f"\\'; touch {marker}; \\'", f"\n touch {marker}\n"],
            [f"arg{i}" for i in range(500)],
        ]
        unused_url = f"http://127.0.0.1:{support.closed_port()}/agent.zip"
        program = self.packed(unused_url, agent_archive=support.make_agent_zip(
            os.path.join(self.dir, "agent.zip"), support.recording_agent_script()))
        for args in argument_lists:
            with self.subTest(args=args[:12]):
                result = self.run_program(program, args)
                self.assertSucceeded(result)
                self.assertEqual(self.recorded(), [self.work + "/install", "-installbundle",
                                                   self.work + "/bundle.zip", *args])
        self.assertFalse(os.path.exists(marker), "an argument ran a command")

    def test_arguments_together_longer_than_one_command_string(self):
        # Each argument is within the kernel's limit for one argument
        # string (128 KiB), but together they exceed it: the agent still
        # gets them, because no single command string ever joins them.
        args = ["a" * 100_000, "b" * 100_000]
        program = self.packed(f"http://127.0.0.1:{support.closed_port()}/agent.zip",
                              agent_archive=support.make_agent_zip(
                                  os.path.join(self.dir, "agent.zip"),
                                  support.recording_agent_script()))
        result = self.run_program(program, args)
        self.assertSucceeded(result)
        self.assertEqual(self.recorded()[1:], ["-installbundle", self.work + "/bundle.zip", *args])

    def test_arguments_through_the_cached_agent(self):
        # The cached agent is started the same way; one awkward list checks
        # that path too.
        args = ["", "a b", "it's", "$(id)", "`id`", "x;y", "new\nline", "-z"]
        with support.NginxServer(self._served_root()) as server:
            program = self.packed(server.url("/agent.zip"))
            result = self.run_program(program, args)
        self.assertSucceeded(result)
        self.assertEqual(self.recorded(), [os.path.join(self.agent_dir(), "install"),
                                           "-installbundle", self.work + "/bundle.zip", *args])

    def _served_root(self):
        root = os.path.join(self.dir, "root")
        os.mkdir(root)
        support.make_agent_zip(os.path.join(root, "agent.zip"), support.recording_agent_script())
        return root


class HttpsTest(InstallationTestCase):
    """The program's own TLS, end to end. Which trust store the variables
    select, and that each kind reaches the handshake, are the download's
    tests; the stores a foreign system has are test_foreign_root's."""

    @classmethod
    def setUpClass(cls):
        cls.root = support.temp_dir(cls, prefix="vx-it-root-")
        cls.ca = support.make_test_ca(support.temp_dir(cls, prefix="vx-it-ca-"))
        support.make_agent_zip(os.path.join(cls.root, "agent.zip"), agent_script())
        cls.server = support.NginxServer(cls.root, tls=cls.ca)
        cls.addClassCleanup(cls.server.stop)

    def test_an_agent_comes_only_from_a_trusted_server(self):
        program = self.packed(self.server.url("/agent.zip"))
        target = os.path.join(self.dir, "target")
        with self.subTest(case="CA named by CURL_CA_BUNDLE"):
            before = self.server.count("GET")
            result = self.run_program(program, [target], home=self.new_home(),
                                      env={"CURL_CA_BUNDLE": self.ca.ca_file})
            self.assertSucceeded(result)
            self.assertEqual(self.server.count("GET"), before + 1)
            self.assertInstalledInto(target)
        with self.subTest(case="the machine's store, which lacks the CA"):
            before = (self.server.count("HEAD"), self.server.count("GET"))
            result = self.run_program(program, home=self.new_home())
            # libcurl's text for CURLE_PEER_FAILED_VERIFICATION.
            self.assertFailedWith(result, transfer_failed(
                "SSL peer certificate or SSH remote key was not OK",
                messages.untrusted_certificate(host_of(self.server.url("/")),
                                               machine_trust_store())))
            self.assertEqual((self.server.count("HEAD"), self.server.count("GET")), before)
            self.assertFalse(os.path.exists(self.record), "an agent ran")


if __name__ == "__main__":
    unittest.main()
