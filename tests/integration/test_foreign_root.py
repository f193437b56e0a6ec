"""A packed installer on a foreign root file system: nothing of the build
machine's libraries, loader configuration or trust store layout is there,
only a shell, unzip and one distribution's CA bundle. The installer must
find that bundle on its own, resolve names through the root's /etc/hosts,
and never need a shared object itself."""

import os
import re
import shutil
import subprocess
import unittest

import messages
import support

CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
RUN_TIMEOUT = 60
TOOL_TIMEOUT = 30

# Paths inside the foreign root.
INSTALLER = "/installer"
HOME = "/home/vx"
AGENT_RECORD = "/agent-ran"
PATH = "/usr/bin:/bin"
# libcurl answers localhost itself; a name only /etc/hosts knows makes the
# resolver read the root's hosts file. The test certificate does not cover
# it, so only the plain HTTP case uses it.
HOSTS_ONLY_NAME = "agent-server.vx.test"

# Builtins only: the root holds no other tools. One line per argument keeps
# the argument boundaries visible.
AGENT_SCRIPT = f"""#!/bin/sh
printf '%s\\n' "$0" "$@" > {AGENT_RECORD}
"""
AGENT_ARGS = ["-quiet", "two words"]

BUNDLE_PLACES = {
    "Debian, Ubuntu, Arch, Gentoo": "/etc/ssl/certs/ca-certificates.crt",
    "Fedora, RHEL": "/etc/pki/tls/certs/ca-bundle.crt",
    "RHEL, CentOS 7 and later": "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "openSUSE, SLES": "/etc/ssl/ca-bundle.pem",
    "Alpine": "/etc/ssl/cert.pem",
    "older RHEL layout": "/etc/pki/tls/cacert.pem",
}
CERTIFICATE_DIRECTORY = "/etc/ssl/certs"



def untrusted_lines(host, store):
    """The line naming the trust store that was in use, then the one with
    libcurl's text for CURLE_PEER_FAILED_VERIFICATION."""
    return messages.failed_run(
        messages.untrusted_certificate(host, store),
        messages.download_failed("SSL peer certificate or SSH remote key was not OK"))

SHARED_OBJECT = re.compile(r"\.so(\.|$)")


def tool(name):
    return shutil.which(name, path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")


def dynamic_linking(program):
    """What makes program need the loader: an INTERP header, NEEDED entries."""
    headers = subprocess.run(["readelf", "-lW", program], capture_output=True, text=True,
                             check=True, timeout=TOOL_TIMEOUT).stdout
    dynamic = subprocess.run(["readelf", "-dW", program], capture_output=True, text=True,
                             check=True, timeout=TOOL_TIMEOUT).stdout
    found = []
    if re.search(r"^\s*INTERP\s", headers, re.MULTILINE):
        found.append("an INTERP program header")
    found += re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
    return found


def shared_objects_of(program):
    """The loader and libraries program needs on this machine, by the paths
    the loader finds them at."""
    result = subprocess.run(["ldd", program], capture_output=True, text=True,
                            timeout=TOOL_TIMEOUT)
    if result.returncode != 0 or "not found" in result.stdout:
        raise AssertionError(f"ldd {program}:\n{result.stdout}{result.stderr}")
    return re.findall(r"(?:^|\s)(/\S+) \(0x", result.stdout, re.MULTILINE)


def place(root, path, source, mode=None):
    """Copies source to path inside root (an absolute path there),
    following symbolic links so the root holds plain files."""
    target = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, mode if mode is not None else os.stat(source).st_mode & 0o7777)
    return target


def other_ca(directory):
    """A CA certificate that signed nothing the servers use. Its subject
    differs from the test CA's: OpenSSL looks issuers up by subject, and a
    namesake in a bundle would hide the test CA in a CA directory."""
    os.mkdir(directory)
    ca_file = os.path.join(directory, "ca.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    os.path.join(directory, "ca.key"), "-out", ca_file, "-days", "30",
                    "-subj", "/CN=VX Unrelated Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True,
                   timeout=TOOL_TIMEOUT)
    return ca_file


def unshare_problem(testcase, unshare):
    """Why unshare cannot give a private mount namespace with its own root
    and /proc here, or None. Everything but the exec has happened once
    unshare fails to start a missing program."""
    root = support.temp_dir(testcase)
    os.mkdir(os.path.join(root, "proc"))
    result = subprocess.run([unshare, "--mount", "--propagation", "private", f"--root={root}",
                             "--mount-proc", "/missing-program"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            errors="replace", timeout=TOOL_TIMEOUT)
    if result.returncode == 127 and "failed to execute /missing-program" in result.stderr:
        return None
    return f"unshare cannot enter a private root here ({result.returncode}): {result.stderr}"


class ForeignRootTest(unittest.TestCase):
    """One nginx over HTTPS (and one over HTTP) serves the agent; each case
    gets a root of its own, entered in a private mount namespace with a
    fresh /proc, so nothing is mounted on the host."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("entering a foreign root needs root")
        cls.unshare = tool("unshare")
        if cls.unshare is None:
            raise unittest.SkipTest("unshare (util-linux) is not installed")
        for name in ("dash", "unzip", "ldd", "readelf", "openssl"):
            if tool(name) is None:
                raise unittest.SkipTest(f"{name} is not installed")
        linking = dynamic_linking(support.build_path("bootstrap-installer"))
        if linking:
            raise unittest.SkipTest("this build's installer is dynamically linked "
                                    f"({', '.join(linking)}), as sanitizer builds are; "
                                    "it cannot run without the build machine's libraries")
        problem = unshare_problem(cls, cls.unshare)
        if problem:
            raise unittest.SkipTest(problem)

        cls.dir = support.temp_dir(cls, prefix="vx-it-foreign-")
        cls.ca = support.make_test_ca(os.path.join(cls.dir, "ca"))
        cls.other_ca_file = other_ca(os.path.join(cls.dir, "other-ca"))
        served = os.path.join(cls.dir, "served")
        os.mkdir(served)
        support.make_agent_zip(os.path.join(served, "agent.zip"), AGENT_SCRIPT)
        cls.https_server = support.NginxServer(served, tls=cls.ca)
        cls.addClassCleanup(cls.https_server.stop)
        cls.http_server = support.NginxServer(served)
        cls.addClassCleanup(cls.http_server.stop)

        bundle = support.make_zip(os.path.join(cls.dir, "bundle.zip"),
                                  {"app/readme.txt": b"the application\n"})
        cls.installers = {}
        for server, host in ((cls.https_server, "localhost"), (cls.http_server, HOSTS_ONLY_NAME)):
            program = os.path.join(cls.dir, f"installer-{server.scheme}")
            support.pack(bundle, f"{server.scheme}://{host}:{server.port}/agent.zip", program)
            cls.installers[server.scheme] = program

        cls.programs = {}
        for inside, name in (("/bin/sh", "dash"), ("/usr/bin/unzip", "unzip")):
            cls.programs[inside] = os.path.realpath(tool(name))
            for library in shared_objects_of(cls.programs[inside]):
                cls.programs[library] = library

    def make_root(self, scheme):
        """A root holding the installer, dash as /bin/sh, unzip, their
        libraries, /etc/hosts and an empty HOME: no trust store yet."""
        root = support.temp_dir(self, prefix="vx-it-root-")
        place(root, INSTALLER, self.installers[scheme], 0o755)
        for inside, source in self.programs.items():
            place(root, inside, source)
        for directory, mode in (("tmp", 0o1777), ("proc", 0o555), ("etc", 0o755),
                                (HOME.lstrip("/"), 0o700)):
            os.makedirs(os.path.join(root, directory))
            os.chmod(os.path.join(root, directory), mode)
        support.write_file(os.path.join(root, "etc", "hosts"),
                           f"127.0.0.1 localhost {HOSTS_ONLY_NAME}\n")
        return root

    def hashed_directory(self, root, ca_file):
        """CERTIFICATE_DIRECTORY in root holding ca_file as OpenSSL looks it
        up: <subject hash>.0."""
        subject_hash = subprocess.run(
            ["openssl", "x509", "-hash", "-noout", "-in", ca_file],
            capture_output=True, text=True, check=True, timeout=TOOL_TIMEOUT).stdout.strip()
        place(root, f"{CERTIFICATE_DIRECTORY}/{subject_hash}.0", ca_file, 0o644)

    def run_inside(self, root, args=AGENT_ARGS, trace_prefix=None):
        env = support.installer_environment({"PATH": PATH, "HOME": HOME})
        leaked = [name for name in (*support.CA_VARIABLES, *support.PROXY_VARIABLES)
                  if name in env]
        self.assertEqual(leaked, [], "the run must find its trust store and route by itself")
        command = [self.unshare, "--mount", "--propagation", "private", f"--root={root}",
                   "--mount-proc", INSTALLER, *args]
        if trace_prefix is not None:
            # strace stays outside: it writes to the host and follows unshare
            # into the installer and everything the installer starts.
            command = [tool("strace"), "-ff", "-qq", "-o", trace_prefix,
                       "-e", "trace=execve,open,openat", *command]
        result = support.run_installer(command[0], command[1:], env=env, timeout=RUN_TIMEOUT)
        self.assertEqual(os.listdir(os.path.join(root, "tmp")), [], "work directory left behind")
        self.assertEqual(os.listdir(os.path.join(root, "proc")), [], "/proc stayed mounted")
        return result

    def requests_seen(self, server):
        return server.count("HEAD", "/agent.zip"), server.count("GET", "/agent.zip")

    def assertInstalled(self, root, result, server, before):
        self.assertEqual((result.returncode, support.program_lines(result.stderr)), (0, []),
                         result.stderr)
        cache = os.path.join(HOME, *CACHE_SUB_PATH)
        script = os.path.join(cache, "installagent", "install")
        with open(os.path.join(root, AGENT_RECORD.lstrip("/")), encoding="utf-8") as f:
            recorded = f.read().splitlines()
        self.assertEqual(len(recorded), 3 + len(AGENT_ARGS), recorded)
        self.assertEqual([recorded[0], recorded[1]], [script, "-installbundle"], recorded)
        work, name = os.path.split(recorded[2])
        self.assertTrue(support.is_work_directory_name(work) and name == "bundle.zip", recorded)
        self.assertEqual(recorded[3:], AGENT_ARGS)
        self.assertEqual(support.read_bytes(os.path.join(root, script.lstrip("/"))),
                         AGENT_SCRIPT.encode())
        self.assertTrue(os.path.isfile(os.path.join(root, cache.lstrip("/"), ".validatestring")))
        self.assertEqual(self.requests_seen(server), (before[0] + 1, before[1] + 1))

    def test_installs_with_the_trust_store_the_root_has(self):
        def bundle_at(path):
            return lambda root: place(root, path, self.ca.ca_file, 0o644)

        cases = [(f"bundle at {path} ({system})", "https", bundle_at(path))
                 for system, path in BUNDLE_PLACES.items()]
        cases += [
            (f"hashed CA directory {CERTIFICATE_DIRECTORY} only", "https",
             lambda root: self.hashed_directory(root, self.ca.ca_file)),
            # A bundle found does not stand in for the directory.
            ("another CA's bundle beside a trusting CA directory", "https",
             lambda root: (self.hashed_directory(root, self.ca.ca_file),
                           place(root, BUNDLE_PLACES["Alpine"], self.other_ca_file, 0o644))),
            (f"plain HTTP to {HOSTS_ONLY_NAME} without any trust store", "http",
             lambda root: None),
        ]
        for label, scheme, add_trust in cases:
            with self.subTest(case=label):
                server = self.https_server if scheme == "https" else self.http_server
                root = self.make_root(scheme)
                add_trust(root)
                before = self.requests_seen(server)
                result = self.run_inside(root)
                self.assertInstalled(root, result, server, before)

    def test_without_a_trusting_store_nothing_is_downloaded_or_run(self):
        debian = BUNDLE_PLACES["Debian, Ubuntu, Arch, Gentoo"]
        # Each with the trust store the line names.
        cases = {
            "no trust store at all": (lambda root: None, "none: no CA bundle was found"),
            "an empty CA directory": (lambda root: os.makedirs(
                os.path.join(root, CERTIFICATE_DIRECTORY.lstrip("/"))),
                f"the directory {CERTIFICATE_DIRECTORY}"),
            "a bundle of another CA": (lambda root: place(
                root, debian, self.other_ca_file, 0o644),
                f"the file {debian} and the directory {CERTIFICATE_DIRECTORY}"),
            # The first existing place wins; a trusting bundle further down
            # the list is not merged in.
            "another CA's bundle before a trusting one": (lambda root: (
                place(root, BUNDLE_PLACES["Fedora, RHEL"], self.other_ca_file, 0o644),
                place(root, BUNDLE_PLACES["Alpine"], self.ca.ca_file, 0o644)),
                f"the file {BUNDLE_PLACES['Fedora, RHEL']}"),
        }
        host = f"localhost:{self.https_server.port}"
        for label, (add_trust, store) in cases.items():
            with self.subTest(case=label):
                root = self.make_root("https")
                add_trust(root)
                before = self.requests_seen(self.https_server)
                log_before = self.https_server.access_log_lines()
                result = self.run_inside(root)
                self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                                 (255, untrusted_lines(host, store)), result.stderr)
                self.assertFalse(os.path.exists(os.path.join(root, AGENT_RECORD.lstrip("/"))),
                                 "an agent ran")
                cache = os.path.join(root, HOME.lstrip("/"), *CACHE_SUB_PATH)
                self.assertFalse(os.path.exists(os.path.join(cache, "installagent", "install")))
                self.assertFalse(os.path.exists(os.path.join(cache, ".validatestring")))
                self.assertEqual(self.requests_seen(self.https_server), before)
                self.assertEqual(self.https_server.access_log_lines(), log_before,
                                 "a request got through the handshake")

    def test_a_busybox_root_with_and_without_its_unzip(self):
        # BusyBox's unzip cannot read an archive behind a program image (it
        # says "short read" and ends with status 1); the installer extracts
        # its payload and the agent by itself, and BusyBox's sh runs the
        # agent. Without any unzip it does the same.
        busybox = tool("busybox")
        if busybox is None or dynamic_linking(busybox):
            self.skipTest("busybox-static is not installed (scripts/install-deps.sh)")
        for label, applets in (("BusyBox as sh and unzip", ("/bin/sh", "/usr/bin/unzip")),
                               ("BusyBox as sh, no unzip", ("/bin/sh",))):
            with self.subTest(case=label):
                root = support.temp_dir(self, prefix="vx-it-root-")
                place(root, INSTALLER, self.installers["https"], 0o755)
                place(root, "/bin/busybox", busybox, 0o755)
                for applet in applets:
                    os.makedirs(os.path.dirname(os.path.join(root, applet.lstrip("/"))),
                                exist_ok=True)
                    os.symlink("/bin/busybox", os.path.join(root, applet.lstrip("/")))
                for directory, mode in (("tmp", 0o1777), ("proc", 0o555), ("etc", 0o755),
                                        (HOME.lstrip("/"), 0o700)):
                    os.makedirs(os.path.join(root, directory))
                    os.chmod(os.path.join(root, directory), mode)
                support.write_file(os.path.join(root, "etc", "hosts"), "127.0.0.1 localhost\n")
                place(root, BUNDLE_PLACES["Alpine"], self.ca.ca_file, 0o644)
                before = self.requests_seen(self.https_server)
                result = self.run_inside(root)
                self.assertInstalled(root, result, self.https_server, before)

    def test_the_installer_opens_no_shared_object(self):
        strace = tool("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        probe = subprocess.run([strace, "-qq", "-o", os.devnull, "true"], capture_output=True,
                               text=True, errors="replace", timeout=TOOL_TIMEOUT)
        if probe.returncode != 0:
            self.skipTest(f"strace cannot trace here: {probe.stderr.strip()}")
        root = self.make_root("https")
        place(root, BUNDLE_PLACES["Debian, Ubuntu, Arch, Gentoo"], self.ca.ca_file, 0o644)
        traces = support.temp_dir(self, prefix="vx-it-trace-")
        before = self.requests_seen(self.https_server)
        result = self.run_inside(root, trace_prefix=os.path.join(traces, "trace"))
        self.assertInstalled(root, result, self.https_server, before)

        opens, others = support.traced_opens(os.path.join(traces, "trace"), INSTALLER)
        # The trace must have seen the installer and the loading of the
        # dynamically linked tools, or an empty result would prove nothing.
        self.assertIn(BUNDLE_PLACES["Debian, Ubuntu, Arch, Gentoo"],
                      [path for _, _, path in opens])
        self.assertTrue(any(image == "/bin/sh" and SHARED_OBJECT.search(path)
                            for _, image, path in others), others)
        self.assertEqual([(pid, path) for pid, _, path in opens if SHARED_OBJECT.search(path)],
                         [])


if __name__ == "__main__":
    unittest.main()
