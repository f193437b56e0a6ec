"""A run killed while it replaces the cached agent never leaves a partial
agent that a later run starts: the cache holds the old agent with its
record, no agent, or the new one with its record, and the next run ends
with the current agent in place. Each window is hit without timing luck:
strace holds the program at a system call that only that point of the
replacement makes, and the run is killed there."""

import os
import re
import shutil
import signal
import subprocess
import unittest
import zipfile

import support

CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
RUN_TIMEOUT = 60
# Big enough that a partly written agent would show, small enough to be quick.
PAYLOAD_SIZE = 3 * 1024 * 1024

# The agent checks that it is whole before it counts as run: the payload
# beside it must have its full size, or it says so and fails.
AGENT_SCRIPT = """#!/bin/sh
here=$(dirname "$0")
size=$(wc -c < "$here/payload.bin" 2>/dev/null || echo 0)
if [ "$size" -ne {size} ] || [ "$(cat "$here/version" 2>/dev/null)" != "{version}" ]; then
  echo "partial agent" >> "$RECORD_FILE"
  exit 1
fi
echo "{version}" >> "$RECORD_FILE"
"""


def agent_zip(path, version):
    return support.make_zip(path, {
        "install": (AGENT_SCRIPT.format(size=PAYLOAD_SIZE, version=version).encode(), 0o755),
        "payload.bin": os.urandom(PAYLOAD_SIZE),
        "version": version.encode() + b"\n",
        "lib/helper.sh": b"#!/bin/sh\n",
    })


class CrashSafetyTest(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.home = support.temp_dir(self, prefix="vx-it-home-")
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.www)
        self.record = os.path.join(self.dir, "record")
        self.server = support.NginxServer(self.www)
        self.server.__enter__()
        self.addCleanup(self.server.stop)
        bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a.txt": b"a\n"})
        self.program = os.path.join(self.dir, "installer")
        support.pack(bundle, self.server.url("/agent.zip"), self.program)
        self.serve("v1", mtime=1_000_000)
        self.assertEqual(self.run_normally(), ["v1"])
        self.serve("v2", mtime=2_000_000)

    def serve(self, version, mtime):
        path = os.path.join(self.www, "agent.zip")
        agent_zip(path, version)
        os.utime(path, (mtime, mtime))
        # nginx's ETag: modification time and size in hex.
        self.served_etag = f'"{mtime:x}-{os.path.getsize(path):x}"'

    def cache(self, *names):
        return os.path.join(self.home, *CACHE_SUB_PATH, *names)

    def env(self, path=None):
        env = {"HOME": self.home, "RECORD_FILE": self.record, "VX_DOWNLOAD_STALL_TIMEOUT": "5"}
        if path:
            env["PATH"] = support.path_with(path)
        return env

    def run_normally(self):
        if os.path.exists(self.record):
            os.remove(self.record)
        result = support.run_installer(self.program, env=self.env(), timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.record) as f:
            return f.read().split()

    def stored_validate_string(self):
        try:
            with open(self.cache(".validatestring"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def kill_when(self, run, reached, what):
        if not support.wait_until(reached, RUN_TIMEOUT):
            self.fail(f"the run never reached the window: {what}\n{run.stderr}")
        run.signal_group(signal.SIGKILL)
        run.wait(RUN_TIMEOUT)

    def assertRecoversWithTheNewAgent(self):
        self.assertEqual(self.run_normally(), ["v2"], "a partial or old agent ran")
        self.assertEqual(self.stored_validate_string(),
                         f"ETag: {self.served_etag}\r".encode())
        leftovers = [name for name in os.listdir(self.cache())
                     if name.startswith(".installagent-")]
        self.assertEqual(leftovers, [], "the replacing run removes what a killed run left")
        self.assertEqual(self.run_normally(), ["v2"])

    def held(self, syscall, when, at):
        """The program under strace, held for good at the `when`th call of
        `syscall` (at "enter" or "exit"); `held.reached()` tells when it is
        there, by the line strace writes before it waits."""
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is needed to hold the run at a point")
        log = os.path.join(self.dir, f"strace-{syscall.replace(',', '-')}-{when}-{at}")
        # The program alone (no -f): the calls are its main thread's.
        run = support.BackgroundInstaller(self, strace, [
            "-o", log, "-e", f"trace={syscall}",
            "-e", f"inject={syscall}:delay_{at}={RUN_TIMEOUT * 1_000_000}:when={when}",
            self.program], env={**self.env(), "ASAN_OPTIONS": "detect_leaks=0"})

        def reached():
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    lines = [line for line in f
                             if line.startswith(tuple(f"{call}(" for call in syscall.split(",")))]
            except FileNotFoundError:
                return False
            return len(lines) >= when
        run.reached = reached
        return run

    def test_killed_while_unpacking_or_before_the_move(self):
        # The agent's one directory is the only mkdir(2) of a run (the rest
        # are mkdirat): right after it, the files before it in the archive
        # are there and the one after it is not. The first syncfs(2) or
        # fsync(2) is the flush of the unpacked agent, which comes before
        # anything of the record changes.
        windows = (("while unpacking", "mkdir", 1, "exit"),
                   ("unpacked, not moved", "syncfs,fsync", 1, "enter"))
        for label, syscall, when, at in windows:
            with self.subTest(label):
                run = self.held(syscall, when, at)
                self.kill_when(run, run.reached, label)
                # The old agent and its record are untouched.
                with open(self.cache("installagent", "version")) as f:
                    self.assertEqual(f.read(), "v1\n")
                self.assertIsNotNone(self.stored_validate_string())
                self.assertNotEqual(self.stored_validate_string(),
                                    f"ETag: {self.served_etag}\r".encode())
                staged = [name for name in os.listdir(self.cache())
                          if name.startswith(".installagent-new-")]
                self.assertEqual(len(staged), 1, "the killed run's staging directory")
                self.assertRecoversWithTheNewAgent()
                # Back to the old agent for the next window.
                self.serve("v1", mtime=1_000_000)
                self.assertEqual(self.run_normally(), ["v1"])
                self.serve("v2", mtime=2_000_000)

    def test_killed_after_the_move_before_the_record(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is needed to hold the run after the move")
        # The second rename moves the new agent into place (the first moves
        # the old one aside); strace holds the run for a while right after it.
        run = support.BackgroundInstaller(self, strace, [
            "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
            "-e", f"inject=rename,renameat,renameat2:delay_exit={RUN_TIMEOUT * 1_000_000}:when=2",
            self.program], env=self.env())

        def moved_without_record():
            try:
                with open(self.cache("installagent", "version")) as f:
                    return f.read() == "v2\n" and self.stored_validate_string() is None
            except FileNotFoundError:
                return False

        self.kill_when(run, moved_without_record, "the new agent in place, no record yet")
        self.assertRecoversWithTheNewAgent()

    # What makes a power loss harmless is flushing the new agent before it
    # is recorded: with little else unwritten, the whole file system in one
    # commit (syncfs); beside another program's heavy writing, each of the
    # agent's files and directories and nothing else, so that the run never
    # waits for that program's data; then the cache directory after the
    # move. Never sync() of every file system, and never the downloaded
    # archive, which no later run reads.
    SYSCALL = re.compile(r'^\d+ +(\w+)\((?:\d+<([^>]*)>)?(.*)$')

    def traced_calls(self):
        trace = os.path.join(self.dir, "trace")
        result = subprocess.run(
            ["strace", "-f", "-qq", "-y", "-o", trace,
             "-e", "trace=fsync,fdatasync,sync,syncfs,sync_file_range,rename,renameat,renameat2",
             self.program],
            # LeakSanitizer cannot run under ptrace; the sanitizer build's
            # leak check happens in every other test.
            env=support.installer_environment({**self.env(), "ASAN_OPTIONS": "detect_leaks=0"}),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = []
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = self.SYSCALL.match(line)
                if match:
                    calls.append(match.groups())
        return calls

    def assertFlushedBeforeTheMove(self, calls, whole_file_system):
        self.assertEqual([c for c in calls if c[0] == "sync"], [], "every file system flushed")
        self.assertEqual([c for c in calls if c[0] in ("fsync", "fdatasync") and c[1] and
                          c[1].endswith("InstallAgent.zip")], [], "the archive is flushed")
        cache = os.path.realpath(self.cache())
        moves = [i for i, c in enumerate(calls)
                 if c[0].startswith("rename") and
                 re.search(r', "installagent"(?:, \w+)?\) = 0$', c[2].rstrip())]
        self.assertEqual(len(moves), 1, calls)
        before = calls[:moves[0]]
        syncfs = [c for c in before if c[0] == "syncfs"]
        if whole_file_system and syncfs:
            self.assertTrue(all(c[1].startswith(cache + "/.installagent-new-") for c in syncfs),
                            syncfs)
        else:
            self.assertEqual(syncfs, [], "another program's data was waited for")
            staged = set()
            for name, path, _ in before:
                if name == "fsync" and path and path.startswith(cache + "/.installagent-new-"):
                    parts = path[len(cache) + 1:].split("/", 1)
                    staged.add(parts[1] if len(parts) > 1 else ".")
            self.assertEqual(staged, {".", "install", "payload.bin", "version", "lib",
                                      "lib/helper.sh"})
        self.assertIn(("fsync", cache), [c[:2] for c in calls[moves[0]:]],
                      "the cache directory after the move")

    def test_the_new_agent_is_flushed_before_it_is_recorded(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (scripts/install-deps.sh)")
        # Others may write meanwhile (tests run side by side): either way
        # is right then.
        self.assertFlushedBeforeTheMove(self.traced_calls(), whole_file_system=True)

    def test_beside_a_heavy_writer_the_new_agent_alone_is_flushed(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (scripts/install-deps.sh)")
        # 512 MiB unwritten in memory, far more than the agent: as another
        # program's download or build leaves them.
        writer = os.path.join(self.dir, "writer.bin")
        with open(writer, "wb") as f:
            chunk = bytes(1 << 20)
            for _ in range(512):
                f.write(chunk)
        try:
            self.assertFlushedBeforeTheMove(self.traced_calls(), whole_file_system=False)
        finally:
            os.remove(writer)


MANY_FILES = 20_000
# Counts its files before it counts as run: all of them must be there.
MANY_FILES_SCRIPT = """#!/bin/sh
here=$(dirname "$0")
if [ "$(find "$here/lib" -type f | wc -l)" -ne {count} ] ||
   [ "$(cat "$here/version")" != "{version}" ]; then
  echo "partial agent" >> "$RECORD_FILE"
  exit 1
fi
echo "{version}" >> "$RECORD_FILE"
"""


class ManyFilesTest(CrashSafetyTest):
    """An agent of 20,000 files: flushed at the cost of a few flushes, and
    a run killed at its flush leaves the old agent or the whole new one."""

    def serve(self, version, mtime):
        path = os.path.join(self.www, "agent.zip")
        with zipfile.ZipFile(path, "w") as archive:
            script = zipfile.ZipInfo("install")
            script.external_attr = 0o100755 << 16
            archive.writestr(script, MANY_FILES_SCRIPT.format(count=MANY_FILES,
                                                              version=version))
            archive.writestr("version", version + "\n")
            for i in range(MANY_FILES):
                archive.writestr(f"lib/d{i // 200}/f{i % 200}", f"{version} {i}\n")
        os.utime(path, (mtime, mtime))
        self.served_etag = f'"{mtime:x}-{os.path.getsize(path):x}"'

    def test_killed_at_the_flush_of_20000_files(self):
        run = self.held("syncfs,fsync", 1, "enter")
        self.kill_when(run, run.reached, "the flush")
        with open(self.cache("installagent", "version")) as f:
            self.assertEqual(f.read(), "v1\n")
        self.assertRecoversWithTheNewAgent()

    # The windows of the small agent are its own.
    test_killed_while_unpacking_or_before_the_move = None
    test_killed_after_the_move_before_the_record = None
    test_the_new_agent_is_flushed_before_it_is_recorded = None
    test_beside_a_heavy_writer_the_new_agent_alone_is_flushed = None


class KilledInstallerTest(unittest.TestCase):
    """The cache lock stays with the running agent: an installer killed
    outright (SIGKILL to it alone) does not let another run replace the
    agent under the agent that is still running."""

    def test_a_running_agent_keeps_the_cache_after_its_installer_is_killed(self):
        directory = support.temp_dir(self)
        www = os.path.join(directory, "www")
        os.mkdir(www)
        home = support.temp_dir(self, prefix="vx-it-home-")
        record = os.path.join(directory, "record")
        release = os.path.join(directory, "release")
        script = ('#!/bin/sh\necho "{v} started" >> "$RECORD_FILE"\n'
                  'i=0; while [ ! -e "$RELEASE" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n'
                  'echo "{v} finished with $(cat "$(dirname "$0")/version")" >> "$RECORD_FILE"\n')

        def serve(version, mtime):
            path = support.make_agent_zip(os.path.join(www, "agent.zip"),
                                          script.format(v=version),
                                          {"version": version.encode()})
            os.utime(path, (mtime, mtime))

        def recorded():
            try:
                with open(record) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        serve("v1", 1_000_000)
        with support.NginxServer(www) as server:
            bundle = support.make_zip(os.path.join(directory, "bundle.zip"), {"a": b"a"})
            program = os.path.join(directory, "installer")
            support.pack(bundle, server.url("/agent.zip"), program)
            env = {"HOME": home, "RECORD_FILE": record, "RELEASE": release}
            first = support.BackgroundInstaller(self, program, env=env)
            self.assertTrue(support.wait_until(lambda: recorded() == ["v1 started"], RUN_TIMEOUT))
            first.send_signal(signal.SIGKILL)
            # Its agent lives on and holds its output open: wait for the
            # installer process alone.
            first.proc.wait(RUN_TIMEOUT)
            serve("v2", 2_000_000)
            second = support.BackgroundInstaller(self, program, env=env)
            self.assertTrue(second.wait_for_stderr(
                "Waiting for another installation to release the install agent cache...",
                RUN_TIMEOUT), second.stderr)
            with open(os.path.join(home, *CACHE_SUB_PATH, "installagent", "version")) as f:
                self.assertEqual(f.read(), "v1", "replaced under the running agent")
            support.write_file(release, b"")
            self.assertEqual(second.wait(RUN_TIMEOUT), 0, second.stderr)
            self.assertEqual(recorded(), ["v1 started", "v1 finished with v1", "v2 started",
                                          "v2 finished with v2"])


if __name__ == "__main__":
    unittest.main()
