"""What goes wrong while the program unpacks: a damaged installer file runs
nothing and says so; a full file system is said as such, with the room it
has and what it would take, and nothing asks the terminal; an agent
download that is no ZIP archive, or a damaged one, is named for what it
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


class ExtractionTestCase(unittest.TestCase):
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


class DamagedInstallerTest(ExtractionTestCase):
    """Every record, size and CRC-32 of the payload is checked as it is
    written: an installer file damaged anywhere runs nothing, not even one
    that carries the vendor's key."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign is not installed (scripts/install-deps.sh)")
        cls.keys_dir = support.temp_dir(cls)
        cls.public_key = os.path.join(cls.keys_dir, "vendor.pub")
        support.minisign("-G", "-W", "-p", cls.public_key, "-s",
                         os.path.join(cls.keys_dir, "vendor.key"))

    def test_a_damaged_installer_runs_nothing(self):
        def cut(data):
            return data[:len(data) - 5000]

        def flipped(data):
            # A byte in the middle of bundle.zip's data: its sizes stay, its
            # CRC-32 fails.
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
                    self.assertEqual(os.listdir(self.tmpdir), [], "something was left")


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


class FullFileSystemTest(ExtractionTestCase):
    """A full disk is named with the directory, what it would take and the
    room it has, before anything is written where that is known (the
    payload); nothing is asked on the terminal."""

    def setUp(self):
        super().setUp()
        # Incompressible, so that the packed sizes are the unpacked ones.
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"),
                                       {"app/data": os.urandom(1 << 20)})

    def test_a_full_temporary_file_system(self):
        program = self.installer(f"http://127.0.0.1:{support.closed_port()}/agent.zip")
        status, stderr, on_terminal = run_on_full_file_system(
            self, program, self.tmpdir, 256 << 10, self.environment())
        lines = support.program_lines(stderr)
        self.assertEqual(status, 255, stderr)
        self.assertNotIn("Continue?", stderr + on_terminal.decode(errors="replace"))
        self.assertEqual(len(lines), 3, stderr)
        self.assertEqual(lines[-2:], EXTRACTION_FAILED, stderr)
        # The sizes of the payload's directory, and the room of the empty
        # file system: measured before anything was written.
        self.assertTrue(lines[0].startswith(messages.no_room_start(self.tmpdir)[:-2] + "/vx"),
                        stderr)
        self.assertRegex(lines[0], r"\(1\.0 MiB needed, 2\d\d\.\d KiB free\)")
        self.assertIn(messages.TMPDIR_ADVICE, lines[0])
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


class NotAnArchiveTest(ExtractionTestCase):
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

    def test_a_damaged_agent_is_named_by_its_url(self):
        archive = bytearray(support.read_bytes(os.path.join(self.www, "agent.zip")))
        # The install script's data: its CRC-32 fails.
        archive[40] ^= 0xFF
        support.write_file(os.path.join(self.www, "damaged.zip"), bytes(archive))
        with support.NginxServer(self.www) as server:
            url = server.url("/damaged.zip?token=s3cret")
            result = support.run_installer(self.installer(url), env=self.environment(),
                                           timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertNotIn("/proc/", result.stderr)
        self.assertNotIn("s3cret", result.stderr)
        self.assertTrue(support.program_lines(result.stderr)[0].startswith(
            f"Error: Cannot extract {url.split('?')[0]}?…: "), result.stderr)
        self.assertEqual(support.program_lines(result.stderr)[-3:], [
            messages.AGENT_UNZIP_FAILED, messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
        self.assertFalse(os.path.exists(self.cached_script()), "it was cached")


if __name__ == "__main__":
    unittest.main()
