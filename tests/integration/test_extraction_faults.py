"""What goes wrong while the program unpacks: a damaged installer file runs
nothing and says so; a full file system is said as such, with the room it
has and what it would take, and nothing asks the terminal; an agent
download that is no ZIP archive, or a damaged one, is named for what it
is."""

import contextlib
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import time
import unittest
import zipfile
import zlib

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


def many_entries_zip(path, count):
    """A ZIP archive of `install` and `count` empty stored files, written by
    hand (zipfile takes seconds for as many), with ZIP64 end records as
    more than 65,535 entries need."""
    local, central = bytearray(), bytearray()
    names = [b"install"] + [b"f%d" % i for i in range(count)]
    for name in names:
        data = b"#!/bin/sh\n" if name == b"install" else b""
        crc = zlib.crc32(data)
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(data),
                             len(data), len(name), 0) + name + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, 0, 0, 0x21,
                               crc, len(data), len(data), len(name), 0, 0, 0, 0,
                               0o100755 << 16, offset) + name
    zip64_end_at = len(local) + len(central)
    tail = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(names), len(names),
                       len(central), len(local))
    tail += struct.pack("<IIQI", 0x07064B50, 0, zip64_end_at, 1)
    tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                        0xFFFFFFFF, 0)
    support.write_file(path, bytes(local + central + tail))
    return path


class AgentBoundsTest(ExtractionTestCase):
    """What an agent archive declares is judged before anything of it is
    written: too many entries, or more than the file system holds."""

    def run_for(self, name, home_size=None):
        with support.NginxServer(self.www) as server:
            url = server.url("/" + name)
            program = self.installer(url)
            if home_size is None:
                result = support.run_installer(program, env=self.environment(),
                                               timeout=RUN_TIMEOUT)
                return url, result.returncode, result.stderr
            status, stderr, _ = run_on_full_file_system(self, program, self.home, home_size,
                                                        self.environment())
            return url, status, stderr

    def test_an_archive_larger_than_the_file_system_is_refused_before_unpacking(self):
        # 64 MiB of zeros deflate to some 64 KiB; the cache's file system
        # has 16 MiB.
        with zipfile.ZipFile(os.path.join(self.www, "bomb.zip"), "w",
                             zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("install", "#!/bin/sh\n")
            archive.writestr("zeros.bin", bytes(64 << 20))
        url, status, stderr = self.run_for("bomb.zip", 16 << 20)
        lines = support.program_lines(stderr)
        self.assertEqual(status, 255, stderr)
        cache = os.path.join(self.home, *CACHE_SUB_PATH)
        # The needed figure is the archive's own declaration: nothing was
        # written to learn it.
        self.assertRegex(lines[0], "^" + re.escape(messages.no_room_start(cache)) +
                         r"65\.0 MiB needed, 1[56]\.\d MiB free\)", stderr)
        self.assertEqual(lines[1:], [messages.AGENT_UNZIP_FAILED,
                                     messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
        self.assertFalse(os.path.exists(self.record), "an agent ran")

    def test_an_archive_of_too_many_entries_is_refused(self):
        many_entries_zip(os.path.join(self.www, "many.zip"), 300000)
        url, status, stderr = self.run_for("many.zip")
        self.assertEqual(status, 255, stderr)
        self.assertEqual(support.program_lines(stderr), [
            f"Error: The install agent archive {url} holds 300001 entries, more than the "
            "200000 an agent may have; nothing of it is unpacked. Tell the vendor.",
            messages.AGENT_UNZIP_FAILED, messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
        self.assertEqual(os.listdir(os.path.join(self.home, *CACHE_SUB_PATH)).count(
            "installagent"), 0)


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
