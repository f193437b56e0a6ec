"""The shipped installer is one static position-independent program without
debug information, and a whole installation on this machine, with its own
loader cache, NSS configuration and resolver files in place, opens no
shared object in the installer's processes: over HTTPS with HTTP/2, and
over HTTP to a name the resolver has to look up."""

import os
import re
import shutil
import subprocess
import unittest

import support

MAX_STUB_BYTES = 8 * 1024 * 1024
TOOL_TIMEOUT = 30
RUN_TIMEOUT = 120

SHARED_OBJECT = re.compile(r"\.so(\.|$)")


def sanitizer_build():
    """True when VX_BUILD_DIR was configured with VX_SANITIZE=ON: its
    programs are linked dynamically against the sanitizer runtimes."""
    try:
        with open(os.path.join(support.build_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
            cache = f.read()
    except FileNotFoundError:
        return False
    return re.search(r"^VX_SANITIZE:BOOL=(ON|1|TRUE|YES|Y)$", cache,
                     re.MULTILINE | re.IGNORECASE) is not None


def tool(name):
    return shutil.which(name, path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")


def readelf(option, program):
    return subprocess.run(["readelf", "-W", option, program], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, check=True,
                          timeout=TOOL_TIMEOUT).stdout


def section_names(program):
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", readelf("-S", program), re.MULTILINE)


def build_id(program):
    found = re.search(r"Build ID:\s*([0-9a-f]+)", readelf("-n", program))
    return found.group(1) if found else None


class StubImageTest(unittest.TestCase):
    """The stub pack-installer puts in front of every payload by default."""

    def setUp(self):
        if tool("readelf") is None:
            self.skipTest("readelf (binutils) is not installed")
        self.stub = support.build_path("bootstrap-installer")
        self.sanitizer = sanitizer_build()

    def test_static_pie_without_debug_information(self):
        header = readelf("-h", self.stub)
        interpreter = re.findall(r"^\s*INTERP\s.*\n.*\[(.*)\]", readelf("-l", self.stub),
                                 re.MULTILINE)
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", readelf("-d", self.stub))
        debug_sections = [name for name in section_names(self.stub)
                          if name.startswith((".debug_", ".zdebug_"))]
        size = os.path.getsize(self.stub)
        # (what, holds, detail, holds for the sanitizer build too)
        checks = [
            ("position independent: ELF type DYN",
             re.search(r"^\s*Type:\s+DYN\b", header, re.MULTILINE) is not None,
             re.findall(r"^\s*Type:.*", header, re.MULTILINE), True),
            ("no program interpreter", interpreter == [], interpreter, False),
            ("no shared library needed", needed == [], needed, False),
            ("no debug information", debug_sections == [], debug_sections, False),
            (f"at most {MAX_STUB_BYTES} bytes", size <= MAX_STUB_BYTES, f"{size} bytes", False),
        ]
        for what, holds, detail, under_sanitizer in checks:
            with self.subTest(what):
                if self.sanitizer and not under_sanitizer:
                    self.skipTest("the sanitizer build links its programs dynamically and "
                                  "keeps their debug information")
                self.assertTrue(holds, f"{self.stub}: {detail}")

    def test_its_debug_information_is_kept_beside_it(self):
        if self.sanitizer:
            self.skipTest("the sanitizer build keeps the debug information in the program")
        debug_file = self.stub + ".debug"
        self.assertTrue(os.path.isfile(debug_file), f"{debug_file} is missing")
        self.assertIn(".debug_info", section_names(debug_file))
        stub_id = build_id(self.stub)
        self.assertIsNotNone(stub_id, "the stub has no build ID")
        self.assertEqual(build_id(debug_file), stub_id, "the debug file is of another build")
        link = subprocess.run(["readelf", "-W", "--string-dump=.gnu_debuglink", self.stub],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace", timeout=TOOL_TIMEOUT).stdout
        self.assertIn(os.path.basename(debug_file), link)


class WholeInstallationTest(unittest.TestCase):
    """Each case packs an installer, runs it under strace -ff, and checks
    which files the installer's own processes opened. The agent and the
    tools it starts (sh, unzip) are dynamically linked: their loading shows
    that the trace saw the whole run."""

    @classmethod
    def setUpClass(cls):
        if sanitizer_build():
            raise unittest.SkipTest("the sanitizer build links its programs dynamically")
        cls.strace = tool("strace")
        if cls.strace is None:
            raise unittest.SkipTest("strace is not installed")
        probe = subprocess.run([cls.strace, "-qq", "-o", os.devnull, "true"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               errors="replace", timeout=TOOL_TIMEOUT)
        if probe.returncode != 0:
            raise unittest.SkipTest(f"strace cannot trace here: {probe.stderr.strip()}")

        cls.dir = support.temp_dir(cls, prefix="vx-it-portability-")
        cls.ca = support.make_test_ca(os.path.join(cls.dir, "ca"))
        served = os.path.join(cls.dir, "served")
        os.mkdir(served)
        support.make_agent_zip(os.path.join(served, "agent.zip"),
                               support.recording_agent_script())
        cls.http2_server = support.NginxServer(served, tls=cls.ca, http2=True)
        cls.addClassCleanup(cls.http2_server.stop)
        cls.http_server = support.NginxServer(served)
        cls.addClassCleanup(cls.http_server.stop)
        cls.bundle = support.make_zip(os.path.join(cls.dir, "bundle.zip"),
                                      {"app/readme.txt": b"the application\n"})

    def install_traced(self, url, env):
        """Packs an installer for url and runs it under strace; returns the
        result, the opens of the installer's processes and all other opens."""
        work = support.temp_dir(self)
        program = os.path.join(work, "installer")
        support.pack(self.bundle, url, program)
        record = os.path.join(work, "agent-record")
        home = os.path.join(work, "home")
        os.mkdir(home, 0o700)
        traces = os.path.join(work, "traces")
        os.mkdir(traces)
        trace_prefix = os.path.join(traces, "trace")
        result = support.run_installer(
            self.strace, ["-ff", "-qq", "-o", trace_prefix, "-e", "trace=execve,open,openat",
                          program, "-target", "somewhere"],
            env={"HOME": home, "RECORD_FILE": record, **env}, timeout=RUN_TIMEOUT)
        self.assertEqual((result.returncode, support.program_lines(result.stderr)), (0, []),
                         result.stderr)
        self.assertEqual(support.read_recorded_args(record)[1:],
                         ["-installbundle", support.read_recorded_args(record)[2],
                          "-target", "somewhere"])
        self.home = home
        return support.traced_opens(trace_prefix, program)

    def validate_line(self):
        path = os.path.join(self.home, ".vexora", "app_installer_cache", "Q7734c", "hostx64",
                            ".validatestring")
        return support.read_bytes(path)

    def test_no_shared_object_is_opened(self):
        aliases = support.write_file(os.path.join(self.dir, "host-aliases"),
                                     "vxagentserver 127.0.0.1\n")
        cases = [
            # (name, URL, environment, a file the installer must have read)
            ("HTTPS over HTTP/2", self.http2_server.url("/agent.zip"),
             {"CURL_CA_BUNDLE": self.ca.ca_file}, self.ca.ca_file),
            # c-ares maps a one-label name through the HOSTALIASES file, so
            # the name is looked up without touching the machine's hosts
            # file; a resolver that went through glibc would load NSS
            # modules here.
            ("HTTP to a name the resolver looks up",
             f"http://vxagentserver:{self.http_server.port}/agent.zip",
             {"HOSTALIASES": aliases}, aliases),
        ]
        for name, url, env, read_file in cases:
            with self.subTest(name):
                opens, others = self.install_traced(url, env)
                self.assertIn(read_file, [path for _, _, path in opens])
                self.assertTrue(any(SHARED_OBJECT.search(path) for _, _, path in others),
                                f"the trace shows no tool loading its libraries: {others}")
                self.assertEqual([(pid, path) for pid, _, path in opens
                                  if SHARED_OBJECT.search(path)], [])
                if url.startswith("https:"):
                    # HTTP/2 sends header names in lower case: the stored
                    # ETag line shows that the installer spoke HTTP/2.
                    self.assertTrue(self.validate_line().startswith(b"etag: "),
                                    self.validate_line())


if __name__ == "__main__":
    unittest.main()
