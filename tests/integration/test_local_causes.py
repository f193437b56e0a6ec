"""Failures on the user's own machine name their real cause and what to do:
a HOME the cache cannot be made in (no permission, a read-only mount, full),
the HOME of another user under sudo, an installer file its user may not
read, /proc not mounted, and how the agent ended. Each row: the exact lines
the user reads and the exit status."""

import os
import re
import shutil
import signal
import stat
import subprocess
import unittest

import messages
import support
from test_portability import sanitizer_build

USER_UID = 54331
OTHER_UID = 54332
CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
RUN_TIMEOUT = 60


def as_user(uid, argv):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *argv]


def in_private_mounts(shell_setup, argv):
    """argv run after shell_setup (sh text, argv in "$@") in a private mount
    namespace: nothing it mounts is seen outside, and it all goes when the
    run ends."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            shell_setup + ' && exec "$@"', "sh", *argv]


def needs(testcase, *tools, root=True):
    if root and os.geteuid() != 0:
        testcase.skipTest("needs root to act as other users and to mount")
    for tool in tools:
        if shutil.which(tool) is None:
            testcase.skipTest(f"needs {tool}")


def mounts_work(testcase):
    """Whether this machine lets a private mount namespace bind-mount
    read-only (a container may not)."""
    probe = support.temp_dir(testcase)
    result = subprocess.run(
        in_private_mounts('mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"'
                          .replace('"$0"', f"'{probe}'"), ["true"]),
        stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
    return result.returncode == 0


class LocalCauseTestCase(unittest.TestCase):
    """An nginx serving an agent that records that it ran, an installer for
    it, and everything under a directory every user may enter."""

    def setUp(self):
        self.dir = support.temp_dir(self)
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        self.agent = support.make_agent_zip(
            os.path.join(www, "agent.zip"),
            '#!/bin/sh\necho ran >> "$RECORD_FILE"\nexit "${AGENT_STATUS:-0}"\n')
        self.server = support.NginxServer(www)
        self.addCleanup(self.server.stop)
        bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        self.program = os.path.join(self.dir, "installer")
        support.pack(bundle, self.server.url("/agent.zip"), self.program)
        self.record = os.path.join(self.dir, "record")

    def home(self, name, uid=0, mode=0o755):
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        os.chown(path, uid, uid)
        os.chmod(path, mode)
        return path

    def run_installer(self, argv, home, env=None):
        if os.path.exists(self.record):
            os.remove(self.record)
        # The record is written by whichever user runs the agent.
        with open(self.record, "w"):
            pass
        os.chmod(self.record, 0o666)
        os.truncate(self.record, 0)
        full_env = {"HOME": home, "RECORD_FILE": self.record}
        full_env.update(env or {})
        return support.run_installer(argv[0], argv[1:], env=full_env, timeout=RUN_TIMEOUT)

    def agent_ran(self):
        with open(self.record) as f:
            return f.read() == "ran\n"

    def assertOutcome(self, result, status, lines, ran):
        self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                         (status, lines), result.stderr)
        self.assertEqual(self.agent_ran(), ran, "the agent ran" if not ran else "no agent ran")


class UnwritableHomeTest(LocalCauseTestCase):
    def test_a_home_the_cache_cannot_be_made_in(self):
        # (label, how to run, HOME, cached agent first, status, lines)
        needs(self, "setpriv", "unshare")
        can_mount = mounts_work(self)

        def read_only_mount(home):
            setup = f"mount --bind '{home}' '{home}' && mount -o remount,bind,ro '{home}'"
            return in_private_mounts(setup, [self.program])

        def cannot_create(directory, reason):
            return messages.failed_run(messages.cache_create_failed(directory, reason),
                                       messages.cache_create_advice(directory, reason))

        cases = [
            ("mode 0555, as an ordinary user", "0555", False, 255,
             lambda home: cannot_create(home, "Permission denied")),
            ("mode 0555 with a current agent", "0555", True, 0, lambda home: []),
            ("a read-only mount", "ro", False, 255,
             lambda home: cannot_create(home, "Read-only file system")),
            ("a read-only mount with a current agent", "ro", True, 0, lambda home: []),
        ]
        if not os.path.lexists("/.vexora"):
            cases.append(("HOME=/ for an ordinary user", "/", False, 255,
                          lambda home: cannot_create("/", "Permission denied")))
        for index, (label, kind, cached, status, lines) in enumerate(cases):
            with self.subTest(label):
                if kind == "ro" and not can_mount:
                    self.skipTest("no read-only bind mounts in a private namespace here")
                uid = USER_UID if kind in ("0555", "/") else 0
                home = "/" if kind == "/" else self.home(f"home-{index}", uid)
                if cached:
                    warm = self.run_installer(as_user(uid, [self.program]), home)
                    self.assertOutcome(warm, 0, [], True)
                if kind == "0555":
                    os.chmod(home, 0o555)
                argv = read_only_mount(home) if kind == "ro" else as_user(uid, [self.program])
                heads, gets = self.server.count("HEAD"), self.server.count("GET")
                result = self.run_installer(argv, home)
                self.assertOutcome(result, status, lines(home), status == 0)
                if cached:
                    self.assertEqual((self.server.count("HEAD"), self.server.count("GET")),
                                     (heads + 1, gets), "a current agent is used as it is")
                else:
                    self.assertEqual(self.server.count("HEAD"), heads, "probed for nothing")
                if kind != "/":
                    self.assertEqual(os.listdir(home), [".vexora"] if cached else [])

    def test_a_new_agent_for_a_read_only_home_is_not_downloaded(self):
        # The cached agent is stale and the cache cannot take the new one:
        # said after the probe, before a download that could only be lost.
        needs(self, "unshare")
        if not mounts_work(self):
            self.skipTest("no read-only bind mounts in a private namespace here")
        home = self.home("stale")
        self.assertOutcome(self.run_installer([self.program], home), 0, [], True)
        later = os.stat(self.agent).st_mtime + 100
        os.utime(self.agent, (later, later))  # a new ETag
        heads, gets = self.server.count("HEAD"), self.server.count("GET")
        setup = f"mount --bind '{home}' '{home}' && mount -o remount,bind,ro '{home}'"
        result = self.run_installer(in_private_mounts(setup, [self.program]), home)
        cache = os.path.join(home, *CACHE_SUB_PATH)
        self.assertOutcome(result, 255, messages.failed_run(
            messages.cache_create_failed(cache, "Read-only file system"),
            messages.cache_create_advice(cache, "Read-only file system")), False)
        self.assertEqual((self.server.count("HEAD"), self.server.count("GET")),
                         (heads + 1, gets))

    def test_an_agent_larger_than_the_cache_file_system(self):
        # A HOME of 1 MiB and an agent of 2 MiB that does not compress: the
        # archive's own directory says so before anything is unpacked, and
        # the user learns where, what it takes and how much is free.
        needs(self, "unshare")
        home = self.home("small-home")
        support.make_agent_zip(os.path.join(self.dir, "www", "agent.zip"),
                               '#!/bin/sh\necho ran >> "$RECORD_FILE"\n',
                               {"big.bin": os.urandom(2 * 1024 * 1024)})
        setup = f"mount -t tmpfs -o size=1m,mode=0700 vx-small '{home}'"
        result = self.run_installer(in_private_mounts(setup, [self.program]), home)
        if result.returncode != 0 and "mount:" in result.stderr:
            self.skipTest(f"no tmpfs mounts in a private namespace here: {result.stderr}")
        lines = support.program_lines(result.stderr)
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(lines[-3:], messages.failed_run(messages.AGENT_UNZIP_FAILED,
                                                         messages.AGENT_INITIALIZATION_FAILED)[-3:],
                         result.stderr)
        cache = os.path.join(home, *CACHE_SUB_PATH)
        self.assertEqual(lines[:-3], [messages.no_room(cache, 3 << 20, 1 << 20,
                                                      messages.HOME_ADVICE)], result.stderr)
        self.assertFalse(self.agent_ran())


    def test_an_endless_body_without_length_stops_at_the_reserve(self):
        # No Content-Length to check beforehand: the download itself stops
        # while 1 MiB of TMPDIR's file system is still free, and says how
        # much is free at that moment.
        needs(self, "unshare")
        endless = support.ScriptedServer({"endless": True})
        self.addCleanup(endless.stop)
        program = os.path.join(self.dir, "endless-installer")
        support.pack(os.path.join(self.dir, "bundle.zip"), endless.url("/agent.zip"), program)
        tmpdir = os.path.join(self.dir, "small-tmp")
        os.mkdir(tmpdir, 0o700)
        setup = f"mount -t tmpfs -o size=8m,mode=0700 vx-small '{tmpdir}'"
        result = self.run_installer(in_private_mounts(setup, [program]), self.home("endless"),
                                    {"TMPDIR": tmpdir})
        if result.returncode != 0 and "mount:" in result.stderr:
            self.skipTest(f"no tmpfs mounts in a private namespace here: {result.stderr}")
        self.assertEqual(result.returncode, 255, result.stderr)
        found = re.search(re.escape(messages.no_room_start(tmpdir)) +
                          r"([0-9.]+) (KiB|MiB) free\)\. " +
                          re.escape(messages.TMPDIR_ADVICE), result.stderr)
        self.assertIsNotNone(found, result.stderr)
        free = float(found.group(1)) * (1024 if found.group(2) == "KiB" else 1024 * 1024)
        self.assertGreaterEqual(free, 1024 * 1024 * 0.95, "the reserve is gone")
        self.assertLess(free, 2 * 1024 * 1024, "not the figure of the start")
        self.assertFalse(self.agent_ran())


class HomeOfAnotherUserTest(LocalCauseTestCase):
    def test_root_with_the_home_of_the_user_who_ran_sudo(self):
        needs(self)
        home = self.home("ann", OTHER_UID)
        result = self.run_installer([self.program], home)
        self.assertOutcome(result, 255, messages.failed_run(
            messages.home_of_another_user(home), messages.cache_root_untrusted(home)), False)
        self.assertEqual(os.listdir(home), [], "nothing made in the user's directory")
        self.assertEqual(self.server.count("HEAD"), 0)


class InstallerFileTest(LocalCauseTestCase):
    def test_an_installer_file_that_cannot_be_read(self):
        needs(self, "setpriv", "unshare")
        unreadable = os.path.join(self.dir, "unreadable-installer")
        shutil.copy(self.program, unreadable)
        os.chmod(unreadable, 0o711)
        cases = [
            ("mode 0711, run by another user", as_user(USER_UID, [unreadable]),
             messages.installer_unreadable(unreadable, "Permission denied")),
        ]
        # The sanitizers' runtime itself needs /proc.
        if not sanitizer_build():
            cases.append(("no /proc", in_private_mounts("umount -l /proc", [self.program]),
                          messages.PROC_NOT_MOUNTED))
        for label, argv, line in cases:
            with self.subTest(label):
                home = support.temp_dir(self)
                os.chown(home, USER_UID, USER_UID)
                result = self.run_installer(argv, home)
                if "umount:" in result.stderr:
                    self.skipTest(f"cannot unmount /proc here: {result.stderr}")
                self.assertOutcome(result, 255,
                                   messages.failed_run(line, messages.EXTRACTION_FAILED), False)
                self.assertEqual(os.listdir(home), [])


class AgentEndTest(LocalCauseTestCase):
    def test_how_the_agent_ended_comes_before_the_outcome(self):
        cases = [
            ("status 3", "exit 3", messages.agent_exit_status(3)),
            ("status 255", "exit 255", messages.agent_exit_status(255)),
            ("SIGTERM", "kill -TERM $$", messages.agent_signal(signal.SIGTERM, "SIGTERM")),
            ("SIGSEGV", "kill -SEGV $$", messages.agent_signal(signal.SIGSEGV, "SIGSEGV")),
        ]
        bundle = support.make_zip(os.path.join(self.dir, "shipped-bundle.zip"), {"a": b"a"})
        for label, ending, line in cases:
            with self.subTest(label):
                agent = support.make_agent_zip(
                    os.path.join(self.dir, "shipped-agent.zip"),
                    f'#!/bin/sh\necho ran >> "$RECORD_FILE"\n{ending}\n')
                program = os.path.join(self.dir, "shipped-installer")
                support.pack(bundle, "https://127.0.0.1:9/unused.zip", program,
                             agent_archive=agent)
                result = self.run_installer([program], support.temp_dir(self))
                self.assertOutcome(result, 255, messages.failed_run(
                    line, messages.AGENT_NOT_SUCCESSFUL), True)


if __name__ == "__main__":
    unittest.main()
