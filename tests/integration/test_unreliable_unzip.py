"""The payload's own directory, not unzip's exit code, decides whether the
payload came out: an unzip that leaves an entry out or cuts one short runs
nothing; a full disk is said as such, without unzip's question to a
terminal; an agent download that is no ZIP archive is named for what it
is."""

import contextlib
import os
import pty
import select
import shutil
import subprocess
import time
import unittest

import messages
import support

CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
EXTRACTION_FAILED = [messages.EXTRACTION_FAILED, messages.FAILED]
TOOL_TIMEOUT = 30
RUN_TIMEOUT = 120


class UnzipTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.www)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir)
        self.record = os.path.join(self.dir, "record")
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"),
                                       {"app/data": os.urandom(64 << 10)})
        support.make_agent_zip(os.path.join(self.www, "agent.zip"),
                               support.recording_agent_script())

    def installer(self, url, extra_args=(), name="installer"):
        program = os.path.join(self.dir, name)
        subprocess.run([support.build_path("pack-installer"), f"--bundle={self.bundle}",
                        f"--url={url}", f"--output={program}", *extra_args],
                       check=True, capture_output=True, timeout=TOOL_TIMEOUT)
        return program

    def environment(self, **extra):
        return {"HOME": self.home, "TMPDIR": self.tmpdir, "RECORD_FILE": self.record, **extra}

    def cached_script(self):
        return os.path.join(self.home, *CACHE_SUB_PATH, "installagent", "install")


class UnzipThatFailsThePayloadTest(UnzipTestCase):
    """Whatever unzip's exit status, a payload entry missing or of another
    size than recorded is never taken as extracted: the program extracts
    the intact payload by itself, so an installer that carries the vendor's
    key runs only an agent that key signed."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign is not installed (scripts/install-deps.sh)")
        cls.keys_dir = support.temp_dir(cls)
        cls.public_key = os.path.join(cls.keys_dir, "vendor.pub")
        support.minisign("-G", "-W", "-p", cls.public_key, "-s",
                         os.path.join(cls.keys_dir, "vendor.key"))

    def test_the_vendors_key_is_never_skipped(self):
        # Each stand-in ends with status 0 or 1: its word is not taken for
        # it. The served agent is unsigned: running it would be the fault.
        unzips = [
            ("leaves out the key", '"$VX_REAL_UNZIP" "$@" -x installAgentPublicKey.txt\nexit 0'),
            ("cuts the key short", '"$VX_REAL_UNZIP" "$@"\n'
             'for a; do last=$a; done\ntruncate -s 10 "$last/installAgentPublicKey.txt"\nexit 0'),
            ("cuts the bundle short", '"$VX_REAL_UNZIP" "$@"\n'
             'for a; do last=$a; done\ntruncate -s 100 "$last/bundle.zip"\nexit 0'),
            ("extracts nothing", "exit 0"),
            # BusyBox's unzip on a program file: "short read", status 1.
            ("says short read", 'echo "unzip: short read" >&2\nexit 1'),
        ]
        with support.NginxServer(self.www) as server:
            url = server.url("/agent.zip")
            program = self.installer(url, [f"--agent-public-key={self.public_key}"])
            for label, then in unzips:
                with self.subTest(unzip=label):
                    bin_dir = support.fake_unzip(os.path.join(self.dir, label), then)
                    result = support.run_installer(
                        program, env=self.environment(PATH=support.path_with(bin_dir)),
                        timeout=RUN_TIMEOUT)
                    self.assertEqual(result.returncode, 255, result.stderr)
                    self.assertEqual(support.program_lines(result.stderr)[-3:], [
                        messages.not_signed(url, messages.SIGNATURE_NOT_DOWNLOADED),
                        messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
                    self.assertFalse(os.path.exists(self.record), "an agent ran")
                    self.assertFalse(os.path.exists(self.cached_script()), "it was cached")
                    self.assertEqual(os.listdir(self.tmpdir), [])

    def test_a_damaged_installer_runs_nothing(self):
        def cut(data):
            return data[:len(data) - 5000]

        def flipped(data):
            # A byte in the middle of bundle.zip's data: its sizes stay, its
            # CRC-32 fails; unzip keeps the entry and ends with status 2.
            data = bytearray(data)
            at = data.index(b"PK\x03\x04")
            while data[at + 30:at + 40] != b"bundle.zip":
                at = data.index(b"PK\x03\x04", at + 1)
            extra_length = int.from_bytes(data[at + 28:at + 30], "little")
            data[at + 30 + len("bundle.zip") + extra_length + 2000] ^= 0xFF
            return bytes(data)

        with support.NginxServer(self.www) as server:
            program = self.installer(server.url("/agent.zip"),
                                     [f"--agent-public-key={self.public_key}"])
            data = support.read_bytes(program)
            for label, spoil in (("cut short", cut), ("a byte flipped", flipped)):
                with self.subTest(label):
                    support.write_file(program, spoil(data), 0o755)
                    result = support.run_installer(program, env=self.environment(),
                                                   timeout=RUN_TIMEOUT)
                    self.assertEqual(result.returncode, 255, result.stderr)
                    lines = support.program_lines(result.stderr)
                    self.assertEqual(lines[-3:], [messages.DAMAGED_INSTALLER] + EXTRACTION_FAILED)
                    # The reader's own line names the installer and the fault.
                    self.assertTrue(lines[-4].startswith(f"installer {program}: "), lines)
                    self.assertFalse(os.path.exists(self.record), "an agent ran")
                    self.assertEqual((server.count("HEAD"), server.count("GET")), (0, 0))


def run_on_full_file_system(testcase, program, mount_point, size, env):
    """Runs program in a private mount namespace where mount_point is a
    fresh tmpfs of size bytes, with a terminal as its standard input (as
    when a user starts it) and its standard error read here. Returns
    (status, stderr text, what reached the terminal)."""
    unshare = shutil.which("unshare")
    if unshare is None:
        testcase.skipTest("unshare (util-linux) is not installed")
    controller, terminal = pty.openpty()
    try:
        proc = subprocess.Popen(
            [unshare, "--mount", "--propagation", "private", "sh", "-c",
             f'{shutil.which("mount")} -t tmpfs -o size={size} vx-full "$1" && shift && '
             'exec "$@"',
             "sh", mount_point, program],
            stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=support.installer_environment(env), start_new_session=True)
    finally:
        os.close(terminal)
    on_terminal = b""
    try:
        # Whatever is asked on the terminal is collected, never answered.
        deadline = time.monotonic() + RUN_TIMEOUT
        while proc.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], 0.2)
            if ready:
                try:
                    on_terminal += os.read(controller, 4096)
                except OSError:
                    # Nobody holds the terminal any more: just wait.
                    with contextlib.suppress(subprocess.TimeoutExpired):
                        proc.wait(timeout=max(0.0, deadline - time.monotonic()))
                    break
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.communicate()
            testcase.fail(f"no end within {RUN_TIMEOUT} s: waiting for an answer?")
        stdout, stderr = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        os.close(controller)
    return proc.returncode, stderr.decode(errors="replace"), on_terminal


class FullFileSystemTest(UnzipTestCase):
    """unzip asks "Continue? (y/n/^C)" on a full disk; it must never reach
    the user's terminal or wait for it, and the user reads which directory
    is full."""

    def setUp(self):
        super().setUp()
        # Incompressible, so that the packed sizes are the unpacked ones.
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"),
                                       {"app/data": os.urandom(1 << 20)})

    def test_a_full_temporary_file_system(self):
        program = self.installer(f"http://127.0.0.1:{support.closed_port()}/agent.zip")
        for label, extra in (("with unzip", {}), ("extracting by itself", "no unzip")):
            with self.subTest(label):
                env = self.environment()
                if extra:
                    only_sh = os.path.join(self.dir, "only-sh")
                    os.makedirs(only_sh, exist_ok=True)
                    if not os.path.exists(os.path.join(only_sh, "sh")):
                        os.symlink(shutil.which("sh"), os.path.join(only_sh, "sh"))
                    env["PATH"] = only_sh
                self.check_full_temporary_file_system(program, env)

    def check_full_temporary_file_system(self, program, env):
        status, stderr, on_terminal = run_on_full_file_system(
            self, program, self.tmpdir, 256 << 10, env)
        lines = support.program_lines(stderr)
        self.assertEqual(status, 255, stderr)
        self.assertNotIn("Continue?", stderr + on_terminal.decode(errors="replace"))
        self.assertEqual(lines[-2:], EXTRACTION_FAILED, stderr)
        self.assertTrue(lines[-3].startswith(messages.no_room_start(self.tmpdir)[:-2] + "/vx"),
                        stderr)
        self.assertIn("1.0 MiB needed", lines[-3])
        self.assertIn(messages.TMPDIR_ADVICE, lines[-3])
        self.assertNotIn(messages.DAMAGED_INSTALLER, lines)
        self.assertFalse(os.path.exists(self.record), "an agent ran")

    def test_a_full_cache_file_system(self):
        support.make_agent_zip(os.path.join(self.www, "agent.zip"),
                               support.recording_agent_script(),
                               {"payload.bin": os.urandom(1 << 20)})
        with support.NginxServer(self.www) as server:
            url = server.url("/agent.zip")
            program = self.installer(url)
            status, stderr, on_terminal = run_on_full_file_system(
                self, program, self.home, 256 << 10, self.environment())
        lines = support.program_lines(stderr)
        self.assertEqual(status, 255, stderr)
        self.assertNotIn("Continue?", stderr + on_terminal.decode(errors="replace"))
        self.assertNotIn("/proc/", stderr)
        cache = os.path.join(self.home, *CACHE_SUB_PATH)
        no_room = [line for line in lines if line.startswith(messages.no_room_start(cache))]
        self.assertEqual(len(no_room), 1, stderr)
        self.assertIn(messages.HOME_ADVICE, no_room[0])
        self.assertEqual(lines[-3:], [messages.AGENT_UNZIP_FAILED,
                                      messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
        self.assertFalse(os.path.exists(self.record), "an agent ran")


class NotAnArchiveTest(UnzipTestCase):
    """What a proxy or a network's sign-in page sends in place of the agent
    is named, and nothing of it is kept."""

    def test_what_arrived_instead_of_the_agent_is_named(self):
        pages = [
            ("portal.zip", b"<!DOCTYPE html>\n<html><head><title>Sign in</title></head></html>\n",
             "an HTML page"),
            ("denied.zip", b"Access denied\r\n", '15 B starting with "Access denie"'),
        ]
        with support.NginxServer(self.www) as server:
            for name, content, arrived in pages:
                with self.subTest(name):
                    support.write_file(os.path.join(self.www, name), content)
                    url = server.url("/" + name)
                    program = self.installer(url)
                    result = support.run_installer(program, env=self.environment(),
                                                   timeout=RUN_TIMEOUT)
                    self.assertEqual(result.returncode, 255, result.stderr)
                    self.assertEqual(support.program_lines(result.stderr), [
                        messages.not_zip_archive(url, arrived),
                        messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
                    self.assertFalse(os.path.exists(self.cached_script()), "it was cached")
                    self.assertFalse(os.path.exists(self.record), "an agent ran")

    def test_unzip_names_a_damaged_agent_by_its_url(self):
        archive = support.read_bytes(os.path.join(self.www, "agent.zip"))
        # Bytes in front: unzip warns, naming the archive, and ends with
        # status 1, which fails the agent's unpacking.
        damaged = b"twelve bytes" + archive
        support.write_file(os.path.join(self.www, "damaged.zip"), damaged)
        with support.NginxServer(self.www) as server:
            url = server.url("/damaged.zip")
            result = support.run_installer(self.installer(url), env=self.environment(),
                                           timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertNotIn("/proc/", result.stderr)
        self.assertIn(url, result.stderr)
        self.assertEqual(support.program_lines(result.stderr)[-3:], [
            messages.AGENT_UNZIP_FAILED, messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
        self.assertFalse(os.path.exists(self.cached_script()), "it was cached")


if __name__ == "__main__":
    unittest.main()
