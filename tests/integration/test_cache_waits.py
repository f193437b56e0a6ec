"""Runs sharing one cache under real workloads: an agent that leaves a
process behind, an agent that runs another installer of the same family,
herds of runs that need the same new agent. No run waits for the cache
past its bound (VX_CACHE_WAIT_TIMEOUT), a new agent is downloaded once for
all runs that need it, and no agent is ever replaced while anything it
started still runs."""

import contextlib
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

import messages
import support

CACHE_SUB_PATH = os.path.join(".vexora", "app_installer_cache", "Q7734c", "hostx64")
# Generous: a run on a loaded machine; never a measure of speed.
RUN_TIMEOUT = 180
# Short, so that the runs that give up on the cache do so quickly.
SHORT_BOUND = "2"

# Checks at its start and end that its files are whole and its own (a
# partial agent lacks the last file, tail.txt); may leave a `sleep 600`
# behind (LEAVE_SLEEPER, its pid appended to $SLEEPERS), hold on until
# $HOLD_FILE exists, run $INNER_INSTALLER when it is the agent "outer",
# or sleep $AGENT_SLEEP. Each step is a line in $AGENT_LOG:
# "<step> <run> <version> <its directory>".
AGENT_SCRIPT = r"""#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
version=$(cat "$here/data.txt")
note() { echo "$1 $RUN_NAME $version $here" >> "$AGENT_LOG"; }
whole() { [ -f "$0" ] && [ "$(cat "$here/data.txt" 2>/dev/null)" = "$version" ] &&
          [ "$(cat "$here/tail.txt" 2>/dev/null)" = "$version" ]; }
note start
whole || { note partial; exit 4; }
if [ -n "$LEAVE_SLEEPER" ]; then
  sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! >> "$SLEEPERS"
fi
if [ -n "$INNER_INSTALLER" ] && [ "$version" = outer ]; then
  "$INNER_INSTALLER" || { note inner-failed; exit 5; }
fi
if [ -n "$HOLD_FILE" ]; then
  waited=0
  while [ ! -e "$HOLD_FILE" ]; do
    waited=$((waited + 1))
    if [ "$waited" -gt 1500 ]; then note held-too-long; exit 3; fi
    sleep 0.1
  done
fi
sleep "${AGENT_SLEEP:-0}"
whole || { note changed; exit 1; }
note end
"""


def cache_directory(home):
    return os.path.join(home, CACHE_SUB_PATH)


def agent_entries(version, filler=b""):
    return {"data.txt": f"{version}\n".encode(), "filler.bin": filler,
            "tail.txt": f"{version}\n".encode()}


class CacheWaitTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.www)
        self.home = support.temp_dir(self, "vx-home-")
        self.log = os.path.join(self.dir, "agents.log")
        self.sleepers = os.path.join(self.dir, "sleepers")
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        self.archive_time = 1_600_000_000
        self.addCleanup(self.kill_sleepers)

    def publish(self, name, version, filler=b""):
        """Replaces www/<name> at once, with a later mtime so that nginx
        gives it a new ETag."""
        staged = os.path.join(self.dir, "staged.zip")
        support.make_agent_zip(staged, AGENT_SCRIPT, agent_entries(version, filler))
        self.archive_time += 100
        os.utime(staged, (self.archive_time, self.archive_time))
        path = os.path.join(self.www, name)
        os.replace(staged, path)
        return path

    def installer(self, url, name="installer", key=None):
        program = os.path.join(self.dir, name)
        args = [support.build_path("pack-installer"), "--bundle", self.bundle, "--url", url,
                "--output", program]
        if key:
            args += ["--agent-public-key", key]
        subprocess.run(args, check=True, capture_output=True, timeout=60)
        return program

    def environment(self, name, **extra):
        env = {"HOME": self.home, "RUN_NAME": name, "AGENT_LOG": self.log,
               "SLEEPERS": self.sleepers}
        env.update(extra)
        return env

    def run_program(self, program, name, **extra):
        result = support.run_installer(program, env=self.environment(name, **extra),
                                       timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, f"{name}:\n{result.stderr}")
        return result

    def start(self, program, name, **extra):
        return support.BackgroundInstaller(self, program, env=self.environment(name, **extra))

    def finish(self, installation, name):
        code = installation.wait(RUN_TIMEOUT)
        self.assertEqual(code, 0, f"{name}:\n{installation.stderr}")
        return installation

    def events(self):
        """[(step, run, version, where)], where is "cache" or "work"."""
        try:
            with open(self.log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        cached = os.path.realpath(os.path.join(cache_directory(self.home), "installagent"))
        result = []
        for line in lines:
            step, run, version, here = line.split(" ", 3)
            result.append((step, run, version, "cache" if here == cached else
                           "work" if support.is_work_directory_name(os.path.dirname(here))
                           else here))
        return result

    def events_of(self, run):
        return [e for e in self.events() if e[1] == run]

    def wait_for_event(self, event):
        if not support.wait_until(lambda: event in self.events(), RUN_TIMEOUT):
            self.fail(f"{event} never came; agents wrote {self.events()}")

    def cached_version(self):
        return support.read_bytes(os.path.join(cache_directory(self.home), "installagent",
                                               "data.txt")).decode().strip()

    def record(self):
        return support.read_bytes(os.path.join(cache_directory(self.home), ".validatestring"))

    def sleeper_pids(self):
        try:
            with open(self.sleepers) as f:
                return [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            return []

    def kill_sleepers(self):
        for pid in self.sleeper_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        # A killed process closes its files (and drops its locks) before it
        # is reaped; wait for that.
        support.wait_until(lambda: not any(map(alive, self.sleeper_pids())), 30)

    def assertOnlyWaitLine(self, stderr, name):
        lines = support.program_lines(stderr)
        self.assertLessEqual(len(lines), 1, f"{name}:\n{stderr}")
        self.assertEqual(set(lines) - {messages.CACHE_LOCK_WAIT}, set(), f"{name}:\n{stderr}")


def alive(pid):
    """Whether pid is a process that has not exited (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class LingeringAgentTest(CacheWaitTestCase):
    """A process the agent leaves behind keeps the cache lock (it may still
    use the agent's files): later runs that need a new agent wait for it
    at most the bound, then run their own copy."""

    def test_a_run_after_an_agent_that_left_a_process_ends_within_the_bound(self):
        nginx = support.NginxServer(self.www)
        self.addCleanup(nginx.stop)
        self.publish("agent.zip", "v1")
        program = self.installer(nginx.url("/agent.zip"))
        self.run_program(program, "first", LEAVE_SLEEPER="1")
        sleepers = self.sleeper_pids()
        self.assertEqual(len(sleepers), 1)
        v1_record = self.record()

        self.publish("agent.zip", "v2")
        second = self.run_program(program, "second", VX_CACHE_WAIT_TIMEOUT=SHORT_BOUND)
        self.assertEqual(support.program_lines(second.stderr), [messages.CACHE_LOCK_WAIT])
        self.assertEqual(self.events_of("second"), [("start", "second", "v2", "work"),
                                                    ("end", "second", "v2", "work")])
        # Ended by the bound, not by the sleeper: it still runs, and the
        # agent it may use is still in place with its record.
        self.assertTrue(alive(sleepers[0]))
        self.assertEqual(self.cached_version(), "v1")
        self.assertEqual(self.record(), v1_record)
        self.assertEqual(nginx.count("GET", "/agent.zip"), 2)

        self.kill_sleepers()
        third = self.run_program(program, "third", VX_CACHE_WAIT_TIMEOUT=SHORT_BOUND)
        self.assertEqual(support.program_lines(third.stderr), [])
        self.assertEqual(self.events_of("third"), [("start", "third", "v2", "cache"),
                                                   ("end", "third", "v2", "cache")])
        self.assertEqual(self.cached_version(), "v2")
        self.assertNotEqual(self.record(), v1_record)


class StoppedReplacementTest(CacheWaitTestCase):
    """A run stopped (Ctrl-Z) while it replaces the agent keeps the cache
    exclusively for as long as it stays stopped: other runs, also one whose
    cached agent was current, go their own way past the bound."""

    def test_runs_beside_a_run_stopped_while_it_replaces_the_agent(self):
        nginx = support.NginxServer(self.www)
        self.addCleanup(nginx.stop)
        self.publish("agent.zip", "v1")
        other_url = nginx.url("/other.zip")
        self.publish("other.zip", "other")
        program = self.installer(nginx.url("/agent.zip"))
        other = self.installer(other_url, "other-installer")
        self.run_program(program, "warm")

        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is needed to stop the run while it replaces the agent")
        self.publish("agent.zip", "v2")
        # The extraction into the cache starts by entering the new agent's
        # directory, the only chdir(2) of the run: strace stops the run
        # there (SIGSTOP, as Ctrl-Z does), holding the cache exclusively.
        log = os.path.join(self.dir, "strace")
        # Not its children (-f): the agent's shell changes directory too.
        replacing = support.BackgroundInstaller(self, strace, [
            "-o", log, "-e", "trace=chdir", "-e", "inject=chdir:signal=SIGSTOP:when=1",
            program],
            # LeakSanitizer cannot run under ptrace; the sanitizer build's
            # leak check happens in every other test.
            env=self.environment("replacing", ASAN_OPTIONS="detect_leaks=0"))

        def stopped():
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    return "--- SIGSTOP" in f.read()
            except FileNotFoundError:
                return False
        if not support.wait_until(stopped, RUN_TIMEOUT):
            self.fail(f"the run never unpacked into the cache:\n{replacing.stderr}")

        def resume():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(replacing.proc.pid, signal.SIGCONT)
        self.addCleanup(resume)

        # The same agent (the new one), and another installer's agent.
        for name, installer in (("same", program), ("another", other)):
            result = self.run_program(installer, name, VX_CACHE_WAIT_TIMEOUT=SHORT_BOUND)
            self.assertEqual(support.program_lines(result.stderr), [messages.CACHE_LOCK_WAIT])
        self.assertEqual(self.events_of("same"), [("start", "same", "v2", "work"),
                                                  ("end", "same", "v2", "work")])
        self.assertEqual(self.events_of("another"), [("start", "another", "other", "work"),
                                                     ("end", "another", "other", "work")])

        resume()
        self.finish(replacing, "replacing")
        self.assertEqual(self.events_of("replacing"), [("start", "replacing", "v2", "cache"),
                                                       ("end", "replacing", "v2", "cache")])
        self.assertEqual(self.cached_version(), "v2")


class NestedInstallerTest(CacheWaitTestCase):
    """A product suite's agent runs the installer of a prerequisite (same
    release, so the same cache, but another agent URL) and waits for it."""

    def test_an_installer_run_by_an_agent_of_the_same_cache(self):
        nginx = support.NginxServer(self.www)
        self.addCleanup(nginx.stop)
        self.publish("outer.zip", "outer")
        self.publish("inner.zip", "inner")
        outer = self.installer(nginx.url("/outer.zip"), "outer-installer")
        inner = self.installer(nginx.url("/inner.zip"), "inner-installer")

        # A bound beyond the test's own: the inner installer must see that
        # the cache is held for the agent that started it, and not wait.
        result = self.run_program(outer, "suite", INNER_INSTALLER=inner,
                                  VX_CACHE_WAIT_TIMEOUT="3600")
        self.assertEqual(support.program_lines(result.stderr), [])
        # Each agent found its own files unchanged at its end.
        self.assertEqual(self.events(), [
            ("start", "suite", "outer", "cache"),
            ("start", "suite", "inner", "work"), ("end", "suite", "inner", "work"),
            ("end", "suite", "outer", "cache")])
        self.assertEqual(self.cached_version(), "outer")

        # Alone, the prerequisite's installer takes the cache over.
        alone = self.run_program(inner, "alone", VX_CACHE_WAIT_TIMEOUT=SHORT_BOUND)
        self.assertEqual(support.program_lines(alone.stderr), [])
        self.assertEqual(self.events_of("alone"), [("start", "alone", "inner", "cache"),
                                                   ("end", "alone", "inner", "cache")])
        self.assertEqual(self.cached_version(), "inner")


class HerdTest(CacheWaitTestCase):
    """Runs that find the same new agent at the same time download it once."""

    def test_eight_runs_on_a_stale_cache_download_once(self):
        if shutil.which("minisign") is None:
            self.skipTest("minisign is not installed (scripts/install-deps.sh)")
        vendor = support.KeyPair(self.dir, "vendor")

        def signed(version, filler=b""):
            path = self.publish(f"agent-{version}.zip", version, filler)
            vendor.sign(path)
            return {"body_file": path, "etag_lines": [f'ETag: "{version}"'],
                    "paths": {"/agent.zip.minisig": {"body_file": path + ".minisig"}}}

        server = support.ScriptedServer(signed("v1"))
        self.addCleanup(server.stop)
        program = self.installer(server.url("/agent.zip"), key=vendor.public)
        self.run_program(program, "warm")
        # Slow enough that the runs find the agent stale together.
        server.set_config({**signed("v2", os.urandom(16 * 1024)),
                           "throttle": {"chunk": 1024, "delay": 0.1}})
        gets = (server.count("GET", "/agent.zip"), server.count("GET", "/agent.zip.minisig"))

        runs = [(f"run{n}", self.start(program, f"run{n}")) for n in range(8)]
        for name, installation in runs:
            self.finish(installation, name)
            self.assertOnlyWaitLine(installation.stderr, name)
        self.assertEqual((server.count("GET", "/agent.zip") - gets[0],
                          server.count("GET", "/agent.zip.minisig") - gets[1]), (1, 1))
        self.assertEqual(server.count("HEAD", "/agent.zip"), 9)
        for name, _ in runs:
            self.assertEqual(self.events_of(name), [("start", name, "v2", "cache"),
                                                    ("end", name, "v2", "cache")])
        self.assertEqual(self.cached_version(), "v2")

    def test_two_runs_that_wait_for_a_running_agent_download_once(self):
        nginx = support.NginxServer(self.www)
        self.addCleanup(nginx.stop)
        self.publish("agent.zip", "v1")
        program = self.installer(nginx.url("/agent.zip"))
        self.run_program(program, "warm")
        release = os.path.join(self.dir, "release")
        first = self.start(program, "first", HOLD_FILE=release)
        self.wait_for_event(("start", "first", "v1", "cache"))

        self.publish("agent.zip", "v2")
        # A bound far beyond the test's own: both must wait for the agent.
        waiters = [(name, self.start(program, name, VX_CACHE_WAIT_TIMEOUT="3600"))
                   for name in ("second", "third")]
        for name, installation in waiters:
            self.assertTrue(installation.wait_for_stderr(messages.CACHE_LOCK_WAIT, RUN_TIMEOUT),
                            f"{name} did not wait:\n{installation.stderr}")
        self.assertEqual(self.cached_version(), "v1")

        support.write_file(release, b"")
        self.finish(first, "first")
        for name, installation in waiters:
            self.finish(installation, name)
            self.assertEqual(support.program_lines(installation.stderr),
                             [messages.CACHE_LOCK_WAIT])
            self.assertEqual(self.events_of(name), [("start", name, "v2", "cache"),
                                                    ("end", name, "v2", "cache")])
        self.assertEqual(self.events_of("first"), [("start", "first", "v1", "cache"),
                                                   ("end", "first", "v1", "cache")])
        self.assertEqual(nginx.count("GET", "/agent.zip"), 2)


class SoakTest(CacheWaitTestCase):
    """About a minute of 16 runs at a time while the agent on the server
    changes every fraction of a second, some agents leaving a process
    behind that holds the cache for the rest of the test."""

    DURATION_SECONDS = 45
    PARALLEL = 16

    def test_runs_under_a_changing_agent_and_lingering_processes(self):
        nginx = support.NginxServer(self.www)
        self.addCleanup(nginx.stop)
        self.publish("agent.zip", "v0", os.urandom(32 * 1024))
        program = self.installer(nginx.url("/agent.zip"))
        stop = threading.Event()

        def keep_publishing():
            version = 0
            while not stop.wait(0.3):
                version += 1
                self.publish("agent.zip", f"v{version}", os.urandom(32 * 1024))

        publisher = threading.Thread(target=keep_publishing, daemon=True)
        publisher.start()
        self.addCleanup(publisher.join, 10)
        self.addCleanup(stop.set)

        running, finished = [], []
        deadline = time.monotonic() + self.DURATION_SECONDS
        number = 0
        while time.monotonic() < deadline:
            for entry in [r for r in running if r[1].returncode is not None]:
                running.remove(entry)
                finished.append(entry)
            while len(running) < self.PARALLEL:
                name = f"run{number}"
                extra = {"VX_CACHE_WAIT_TIMEOUT": SHORT_BOUND, "AGENT_SLEEP": "0.2"}
                if number % 10 == 3:
                    extra["LEAVE_SLEEPER"] = "1"
                running.append((name, self.start(program, name, **extra)))
                number += 1
            time.sleep(0.1)
        stop.set()
        publisher.join(10)
        finished += running
        for name, installation in finished:
            self.finish(installation, name)
            self.assertOnlyWaitLine(installation.stderr, name)

        events = self.events()
        self.assertEqual([e for e in events if e[0] not in ("start", "end")], [], events)
        names = sorted(name for name, _ in finished)
        for step in ("start", "end"):
            self.assertEqual(sorted(e[1] for e in events if e[0] == step), names)
        # Every run ended while the lingering processes still held the
        # cache: none waited for them past its bound.
        self.assertTrue(self.sleeper_pids())
        self.assertTrue(all(map(alive, self.sleeper_pids())))


if __name__ == "__main__":
    unittest.main()
