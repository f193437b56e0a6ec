"""The per-user install agent cache: it is refused when someone else could
have planted or changed anything in it, and simultaneous runs share it
without one run pulling an agent from under another."""

import contextlib
import os
import threading
import unittest
import urllib.request

import messages
import support

CACHE_SUB_PATH = os.path.join(".vexora", "app_installer_cache", "Q7734c", "hostx64")
LEVELS = (".vexora", "app_installer_cache", "Q7734c", "hostx64", "installagent")
UNUSED_UID = 54321
RUN_TIMEOUT = 120

# The scripted server's default ETag line as the program captures it: the
# header line without its LF, the CR kept.
SCRIPTED_VALIDATE_STRING = b'ETag: "v1"\r'


def cache_directory(home):
    return os.path.join(home, CACHE_SUB_PATH)


def make_private_levels(home):
    path = home
    for level in LEVELS:
        path = os.path.join(path, level)
        os.mkdir(path, 0o700)
    return path


class CachePrivacyTest(unittest.TestCase):
    """A cache anyone else could write to is refused before anything is
    probed or started: otherwise an agent planted there would run, and
    with a current validate string no download would even replace it."""

    @classmethod
    def setUpClass(cls):
        work = support.temp_dir(cls)
        cls.server = support.ScriptedServer()
        cls.addClassCleanup(cls.server.stop)
        bundle = support.make_zip(os.path.join(work, "bundle.zip"), {"readme.txt": b"bundle\n"})
        cls.installer = os.path.join(work, "installer")
        support.pack(bundle, cls.server.url("/agent.zip"), cls.installer)
        os.chmod(cls.installer, 0o755)

    def plant_cache(self, home, marker):
        """A cache that would be used as it is: a current validate string and
        an install script that leaves marker when run."""
        agent = make_private_levels(home)
        self.write_planted_agent(agent, marker)
        support.write_file(os.path.join(cache_directory(home), ".validatestring"),
                           SCRIPTED_VALIDATE_STRING, 0o600)
        return cache_directory(home)

    @staticmethod
    def write_planted_agent(directory, marker):
        support.write_file(os.path.join(directory, "install"),
                           f"#!/bin/sh\n: > '{marker}'\n", 0o755)

    # Each fault changes the planted cache in the home and gives the path the
    # program must name. Which modes, links and kinds of entry are refused,
    # level by level, is cache/agent_cache_test.cc's
    # RefusesTheFirstLevelThatIsNotPrivate; here whole runs meet one of them,
    # and the faults of owner, which only root can make and which no unit
    # test has.

    def level_of_another_user(self, home):
        level = os.path.join(home, ".vexora", "app_installer_cache")
        os.chown(level, UNUSED_UID, UNUSED_UID)
        return level

    def validate_string_of_another_user(self, home):
        path = os.path.join(cache_directory(home), ".validatestring")
        os.chown(path, UNUSED_UID, UNUSED_UID)
        return path

    def lock_of_another_user(self, home):
        path = support.write_file(os.path.join(cache_directory(home), ".lock"), b"", 0o600)
        os.chown(path, UNUSED_UID, UNUSED_UID)
        return path

    def agent_directory_writable_by_others(self, home):
        agent = os.path.join(cache_directory(home), "installagent")
        os.chmod(agent, 0o703)
        return agent

    def test_cache_others_could_write_is_refused_untouched(self):
        as_root = os.geteuid() == 0
        faults = [
            ("installagent writable by others", self.agent_directory_writable_by_others, True),
            ("level owned by another user", self.level_of_another_user, as_root),
            (".validatestring owned by another user", self.validate_string_of_another_user,
             as_root),
            (".lock owned by another user", self.lock_of_another_user, as_root),
        ]
        for name, make_fault, possible in faults:
            with self.subTest(name):
                if not possible:
                    self.skipTest("changing an owner needs root")
                home = support.temp_dir(self, "vx-home-")
                marker = os.path.join(support.temp_dir(self), "planted-agent-ran")
                self.plant_cache(home, marker)
                expected_path = make_fault(home)

                result = support.run_installer(self.installer, ["-quiet"], env={"HOME": home},
                                               timeout=RUN_TIMEOUT)

                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertEqual(support.program_lines(result.stderr),
                                 messages.failed_run(messages.cache_not_private(expected_path)))
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(marker), "the planted install script ran")
                self.assertEqual(self.server.count("HEAD"), 0)
                self.assertEqual(self.server.count("GET"), 0)


class LockFifoTest(unittest.TestCase):
    def test_a_fifo_at_a_lock_is_refused_without_waiting(self):
        # open() of a FIFO waits for a writer that never comes: the run
        # would hang for good. It must end with the privacy line instead,
        # well inside the bound given here.
        work = support.temp_dir(self)
        www = os.path.join(work, "www")
        os.mkdir(www)
        support.make_agent_zip(os.path.join(www, "agent.zip"), "#!/bin/sh\nexit 0\n")
        server = support.NginxServer(www)
        self.addCleanup(server.stop)
        installer = os.path.join(work, "installer")
        support.pack(support.make_zip(os.path.join(work, "bundle.zip"), {"a": b"a"}),
                     server.url("/agent.zip"), installer)
        home = support.temp_dir(self, "vx-home-")
        result = support.run_installer(installer, env={"HOME": home}, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        cache = cache_directory(home)
        download_lock = [name for name in os.listdir(cache) if name.startswith(".downloadlock-")]
        self.assertEqual(len(download_lock), 1, os.listdir(cache))
        for name in (".lock", download_lock[0]):
            with self.subTest(name):
                fifo = os.path.join(cache, name)
                os.remove(fifo)
                os.mkfifo(fifo, 0o600)
                # Not current: the run needs the download lock too.
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(cache, ".validatestring"))
                result = support.run_installer(installer, env={"HOME": home}, timeout=10)
                self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                                 (255, messages.failed_run(messages.cache_not_private(fifo))))
                os.remove(fifo)


# Starts, then holds on (until $HOLD_FILE exists, or for $AGENT_SLEEP
# seconds), then checks that its own script and data file are still the ones
# it started with. Every step is appended to $AGENT_LOG, whose line order
# shows how the runs overlapped.
HOLDING_AGENT_SCRIPT = r"""#!/bin/sh
here=$(dirname "$0")
version=$(cat "$here/data.txt")
note() { echo "$1 $RUN_NAME $version $(date +%s.%N)" >> "$AGENT_LOG"; }
note start
if [ -n "$HOLD_FILE" ]; then
  waited=0
  while [ ! -e "$HOLD_FILE" ]; do
    waited=$((waited + 1))
    if [ "$waited" -gt 1200 ]; then note held-too-long; exit 3; fi
    sleep 0.1
  done
else
  sleep "${AGENT_SLEEP:-2}"
fi
if [ ! -f "$0" ] || [ "$(cat "$here/data.txt" 2>/dev/null)" != "$version" ]; then
  note missing
  exit 1
fi
note end
"""


class SimultaneousRunsTest(unittest.TestCase):
    """Runs sharing one cache against nginx: a current agent is shared at
    once, a new one waits until no run uses the old one."""

    def setUp(self):
        self.root = support.temp_dir(self)
        self.home = support.temp_dir(self, "vx-home-")
        self.work = support.temp_dir(self)
        self.log = os.path.join(self.work, "agents.log")
        self.archive = os.path.join(self.root, "agent.zip")
        self.archive_time = 1_600_000_000
        self.publish_agent("v1")
        self.server = support.NginxServer(self.root)
        self.addCleanup(self.server.stop)
        self.installer = os.path.join(self.work, "installer")
        support.pack(support.make_zip(os.path.join(self.work, "bundle.zip"), {"a": b"a"}),
                     self.server.url("/agent.zip"), self.installer)
        os.chmod(self.installer, 0o755)

    def publish_agent(self, version):
        """Replaces the served archive at once, with a later mtime so that
        nginx gives it a new ETag."""
        staged = os.path.join(self.work, "staged.zip")
        support.make_agent_zip(staged, HOLDING_AGENT_SCRIPT,
                               extra={"data.txt": f"{version}\n".encode()})
        self.archive_time += 100
        os.utime(staged, (self.archive_time, self.archive_time))
        os.replace(staged, self.archive)

    def start(self, name, hold_file=None, sleep=1):
        env = {"HOME": self.home, "RUN_NAME": name, "AGENT_LOG": self.log,
               "AGENT_SLEEP": str(sleep)}
        if hold_file:
            env["HOLD_FILE"] = hold_file
        return support.BackgroundInstaller(self, self.installer, env=env)

    def events(self):
        """[(step, run name, agent version)] in the order the agents wrote them."""
        try:
            with open(self.log, encoding="utf-8") as f:
                return [tuple(line.split()[:3]) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def wait_for_event(self, event):
        if not support.wait_until(lambda: event in self.events(), RUN_TIMEOUT):
            self.fail(f"{event} never came; agents wrote {self.events()}")

    def finish(self, installation, name):
        code = installation.wait(RUN_TIMEOUT)
        self.assertEqual(code, 0, f"{name}:\n{installation.stderr}")
        return installation

    def cached_agent_version(self):
        return support.read_bytes(
            os.path.join(cache_directory(self.home), "installagent", "data.txt")).decode().strip()

    def check_current_agent_is_shared(self, first_downloads):
        runs = []
        if not first_downloads:
            self.finish(self.start("warm", sleep=0), "warm")
            runs = [("start", "warm", "v1"), ("end", "warm", "v1")]
        release = os.path.join(self.work, "release-first")
        first = self.start("first", hold_file=release)
        self.wait_for_event(("start", "first", "v1"))

        # The first agent cannot end before the release file exists, so the
        # second run ending now shows it did not wait for the first.
        second = self.start("second")
        self.assertFalse(second.wait_for_stderr(messages.CACHE_LOCK_WAIT, RUN_TIMEOUT),
                         "the second run waited for the first")
        self.finish(second, "second")
        self.assertIsNone(first.returncode)

        support.write_file(release, b"")
        self.finish(first, "first")
        self.assertEqual(self.events(), runs + [
            ("start", "first", "v1"),
            ("start", "second", "v1"), ("end", "second", "v1"),
            ("end", "first", "v1")])
        self.assertEqual(self.server.count("GET"), 1)
        self.assertEqual(self.server.count("HEAD"), len(runs) // 2 + 2)

    def test_current_agent_is_shared_without_waiting(self):
        self.check_current_agent_is_shared(first_downloads=False)

    def test_agent_just_downloaded_is_shared_without_waiting(self):
        # The run that installed the agent must not keep the cache to itself
        # while its agent runs.
        self.check_current_agent_is_shared(first_downloads=True)

    def test_new_agent_waits_until_the_running_one_ends(self):
        self.finish(self.start("warm", sleep=0), "warm")
        release = os.path.join(self.work, "release-first")
        first = self.start("first", hold_file=release)
        self.wait_for_event(("start", "first", "v1"))

        self.publish_agent("v2")
        second = self.start("second")
        self.assertTrue(second.wait_for_stderr(messages.CACHE_LOCK_WAIT, RUN_TIMEOUT),
                        f"second run did not wait:\n{second.stderr}")
        self.assertIsNone(second.returncode)
        self.assertEqual(self.cached_agent_version(), "v1")

        support.write_file(release, b"")
        self.finish(first, "first")
        self.finish(second, "second")

        self.assertEqual(second.stderr.count(messages.CACHE_LOCK_WAIT), 1, second.stderr)
        self.assertEqual(self.events(), [
            ("start", "warm", "v1"), ("end", "warm", "v1"),
            ("start", "first", "v1"), ("end", "first", "v1"),
            ("start", "second", "v2"), ("end", "second", "v2")])
        self.assertEqual(self.cached_agent_version(), "v2")
        self.assertEqual(self.server.count("GET"), 2)
        request = urllib.request.Request(self.server.url("/agent.zip"), method="HEAD")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=support.CONTROL_TIMEOUT_SECONDS) as response:
            etag = response.headers["ETag"]
        self.assertEqual(
            support.read_bytes(os.path.join(cache_directory(self.home), ".validatestring")),
            f"ETag: {etag}\r".encode())

    def test_eight_runs_while_the_agent_keeps_changing(self):
        stop = threading.Event()

        def keep_publishing():
            for version in range(2, 6):
                if stop.wait(0.4):
                    return
                self.publish_agent(f"v{version}")

        publisher = threading.Thread(target=keep_publishing, daemon=True)
        publisher.start()
        self.addCleanup(publisher.join, 10)
        self.addCleanup(stop.set)

        runs = []
        for number in range(8):
            runs.append((f"run{number}", self.start(f"run{number}", sleep=1)))
            stop.wait(0.1)
        for name, installation in runs:
            self.finish(installation, name)
        publisher.join(10)

        events = self.events()
        self.assertEqual([e for e in events if e[0] not in ("start", "end")], [], events)
        names = sorted(name for name, _ in runs)
        self.assertEqual(sorted(e[1] for e in events if e[0] == "start"), names, events)
        self.assertEqual(sorted(e[1] for e in events if e[0] == "end"), names, events)
        for name, installation in runs:
            # Nothing but at most one announcement of a wait.
            lines = support.program_lines(installation.stderr)
            self.assertLessEqual(len(lines), 1, f"{name}:\n{installation.stderr}")
            self.assertEqual(set(lines) - {messages.CACHE_LOCK_WAIT}, set(),
                             f"{name}:\n{installation.stderr}")


if __name__ == "__main__":
    unittest.main()
