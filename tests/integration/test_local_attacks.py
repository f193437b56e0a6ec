"""What another local user, a full /tmp or a closed pipe can do to a run:
never get an agent of theirs run, never make the run work in a shared
place, never leave the run's temporary directory behind."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import messages
import support

ATTACKER_UID = 54321
VICTIM_UID = 54322
CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
RACE_TRIES = 200
# The race runs beside the other tests on a busy machine: it stops after
# RACE_SECONDS even with fewer tries, but never counts as tried with fewer
# than MIN_RACE_TRIES.
RACE_SECONDS = 50
MIN_RACE_TRIES = 40
RUN_TIMEOUT = 60

# Renames the attacker's own tree into the victim's cache place and out
# again, as fast as it can, until it is killed.
FLIPPER = """
import os, sys
tree, target = sys.argv[1], sys.argv[2]
while True:
    try:
        os.rename(tree, target)
    except OSError:
        pass
    try:
        os.rename(target, tree)
    except OSError:
        pass
"""


def needs_root(testcase, *tools):
    if os.geteuid() != 0:
        testcase.skipTest("needs root to act as other users")
    for tool in tools:
        if shutil.which(tool) is None:
            testcase.skipTest(f"needs {tool}")


def as_user(uid, argv):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *argv]


def chown_tree(path, uid):
    for directory, names, files in os.walk(path):
        os.lchown(directory, uid, uid)
        for name in names + files:
            os.lchown(os.path.join(directory, name), uid, uid)


class RacingUserTest(unittest.TestCase):
    """A second user keeps swapping a tree of their own, with their install
    script and a current validate string, in and out of the cache's place in
    a shared sticky directory, as /tmp is. Each run either installs with
    the real agent or refuses; the planted script never runs."""

    def setUp(self):
        needs_root(self, "setpriv")
        # Everything the victim must reach lies below directories anyone
        # may enter.
        self.dir = support.temp_dir(self)
        os.chmod(self.dir, 0o755)
        self.shared = os.path.join(self.dir, "shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        self.planted_marker = os.path.join(self.shared, "PLANTED-RAN")
        self.record = os.path.join(self.shared, "agent-record")
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        os.chmod(www, 0o755)
        support.make_agent_zip(os.path.join(www, "agent.zip"),
                               '#!/bin/sh\necho real >> "$RECORD_FILE"\n')
        self.server = support.NginxServer(www)
        self.server.__enter__()
        self.addCleanup(self.server.stop)
        bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        self.program = os.path.join(self.dir, "installer")
        support.pack(bundle, self.server.url("/agent.zip"), self.program)
        os.chmod(self.dir, 0o755)
        etag = self.served_etag()
        self.plant_tree(etag)
        self.start_flipper()

    def served_etag(self):
        path = os.path.join(self.dir, "www", "agent.zip")
        status = os.stat(path)
        return f'ETag: "{int(status.st_mtime):x}-{status.st_size:x}"\r'

    def plant_tree(self, etag_line):
        self.tree = os.path.join(self.shared, "attacker-tree")
        cache = os.path.join(self.tree, *CACHE_SUB_PATH[1:])
        agent = os.path.join(cache, "installagent")
        os.makedirs(agent)
        support.write_file(os.path.join(agent, "install"),
                           f"#!/bin/sh\ntouch '{self.planted_marker}'\n".encode(), 0o777)
        support.write_file(os.path.join(cache, ".validatestring"), etag_line.encode(), 0o666)
        support.write_file(os.path.join(cache, ".lock"), b"", 0o666)
        for directory, _, _ in os.walk(self.tree):
            os.chmod(directory, 0o777)
        chown_tree(self.tree, ATTACKER_UID)

    def start_flipper(self):
        script = support.write_file(os.path.join(self.dir, "flipper.py"), FLIPPER.encode(), 0o755)
        self.flipper = subprocess.Popen(
            as_user(ATTACKER_UID, [sys.executable, script, self.tree,
                                   os.path.join(self.shared, ".vexora")]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            self.flipper.kill()
            self.flipper.wait(RUN_TIMEOUT)
        self.addCleanup(stop)

    def remove_victims_cache(self, uid):
        top = os.path.join(self.shared, ".vexora")
        try:
            if os.lstat(top).st_uid == uid:
                shutil.rmtree(top)
        except FileNotFoundError:
            pass

    def race(self, uid):
        refusals = {messages.cache_not_private(os.path.join(self.shared, ".vexora")),
                    messages.cache_taken(os.path.join(self.shared, ".vexora"))}
        outcomes = {"installed": 0, "refused": 0}
        env = {"HOME": self.shared, "RECORD_FILE": self.record}
        argv = [self.program] if uid == 0 else as_user(uid, [self.program])
        deadline = time.monotonic() + RACE_SECONDS
        for attempt in range(RACE_TRIES):
            if time.monotonic() > deadline and attempt >= MIN_RACE_TRIES:
                break
            self.remove_victims_cache(uid)
            if os.path.exists(self.record):
                os.remove(self.record)
            result = support.run_installer(argv[0], argv[1:], env=env, timeout=RUN_TIMEOUT)
            self.assertFalse(os.path.exists(self.planted_marker),
                             f"the planted agent ran (try {attempt}):\n{result.stderr}")
            if result.returncode == 0:
                with open(self.record) as f:
                    self.assertEqual(f.read(), "real\n")
                outcomes["installed"] += 1
            else:
                lines = support.program_lines(result.stderr)
                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertIn(lines[0], refusals, result.stderr)
                self.assertEqual(lines[1:], [messages.FAILED])
                outcomes["refused"] += 1
        self.assertTrue(self.flipper.poll() is None, "the flipper kept going")
        return outcomes

    def test_an_ordinary_user_never_runs_the_planted_agent(self):
        outcomes = self.race(VICTIM_UID)
        self.assertGreaterEqual(sum(outcomes.values()), MIN_RACE_TRIES, outcomes)

    def test_root_never_runs_the_planted_agent(self):
        outcomes = self.race(0)
        self.assertGreaterEqual(sum(outcomes.values()), MIN_RACE_TRIES, outcomes)


# Re-points the attacker's link between two targets, as fast as it can,
# until it is killed: a new link is made beside it and renamed over it.
LINK_FLIPPER = """
import os, sys
link, targets = sys.argv[1], sys.argv[2:]
spare = link + ".next"
while True:
    for target in targets:
        try:
            os.symlink(target, spare)
            os.rename(spare, link)
        except OSError:
            try:
                os.remove(spare)
            except OSError:
                pass
"""
# Per place; each run is refused before it reaches the network, so all are
# made however busy the machine is.
FLIP_TRIES = 100


class LinksOnTheWayTest(unittest.TestCase):
    """TMPDIR and HOME are walked from / without the kernel following links:
    a link another user owns, or one in a directory of theirs, is refused
    whatever it points to at the moment; links of the user's own or root's
    are followed by hand, and the run then works through what was walked."""

    def setUp(self):
        needs_root(self, "setpriv")
        self.dir = support.temp_dir(self)
        os.chmod(self.dir, 0o755)
        # Shared like /tmp, and the attacker's own directory in it.
        self.shared = os.path.join(self.dir, "shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        self.theirs = os.path.join(self.shared, "attacker")
        os.mkdir(self.theirs, 0o755)
        os.chown(self.theirs, ATTACKER_UID, ATTACKER_UID)
        # Root's, not sticky: the kernel itself follows any link here.
        self.links = os.path.join(self.dir, "links")
        os.mkdir(self.links, 0o755)
        self.home = self.victims_directory("home")
        self.tmp = self.victims_directory("tmp")
        self.record = os.path.join(self.dir, "record")
        support.write_file(self.record, b"", 0o666)
        self.planted_marker = os.path.join(self.dir, "PLANTED-RAN")
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        os.chmod(www, 0o755)
        support.make_agent_zip(os.path.join(www, "agent.zip"),
                               '#!/bin/sh\necho real >> "$RECORD_FILE"\n')
        self.server = support.NginxServer(www)
        self.server.__enter__()
        self.addCleanup(self.server.stop)
        bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        self.program = os.path.join(self.dir, "installer")
        support.pack(bundle, self.server.url("/agent.zip"), self.program)

    def victims_directory(self, name):
        path = os.path.join(self.dir, name)
        os.mkdir(path, 0o700)
        os.chown(path, VICTIM_UID, VICTIM_UID)
        return path

    def link(self, path, target, uid):
        os.symlink(target, path)
        os.lchown(path, uid, uid)
        return path

    def run_as_victim(self, home=None, tmpdir=None):
        env = {"HOME": home or self.home, "TMPDIR": tmpdir or self.tmp,
               "RECORD_FILE": self.record}
        return support.run_installer("setpriv", [
            f"--reuid={VICTIM_UID}", f"--regid={VICTIM_UID}", "--clear-groups", "--",
            self.program], env=env, timeout=RUN_TIMEOUT)

    def assert_refused(self, result, line):
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(support.program_lines(result.stderr), [line, messages.FAILED])
        self.assertFalse(os.path.exists(self.planted_marker), "the planted agent ran")

    def assert_installed(self, result):
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.record) as f:
            self.assertEqual(f.read(), "real\n")
        os.truncate(self.record, 0)

    def test_a_link_another_user_controls_is_refused(self):
        in_their_directory = self.link(os.path.join(self.theirs, "link"), self.tmp,
                                       ATTACKER_UID)
        theirs_in_ours = self.link(os.path.join(self.links, "theirs"), self.tmp, ATTACKER_UID)
        ours_in_theirs = os.path.join(self.theirs, "root-made")
        self.link(ours_in_theirs, self.home, 0)
        cases = [
            ({"tmpdir": in_their_directory}, messages.temporary_directory_failed(
                in_their_directory, messages.others_can_rename_reason(self.theirs))),
            ({"tmpdir": theirs_in_ours}, messages.temporary_directory_failed(
                theirs_in_ours, messages.foreign_link_reason(theirs_in_ours))),
            ({"home": theirs_in_ours}, messages.cache_root_untrusted(theirs_in_ours)),
            # Root's link, but in a directory the attacker may rewrite.
            ({"home": ours_in_theirs}, messages.cache_root_untrusted(self.theirs)),
        ]
        for place, line in cases:
            with self.subTest(**place):
                self.assert_refused(self.run_as_victim(**place), line)
                self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual(os.listdir(self.home), [], "no cache was made")

    def test_links_of_the_user_or_root_are_followed(self):
        # /tmp -> /var/tmp made by root; a home reached through a link of
        # the user's own in a shared sticky directory.
        roots = self.link(os.path.join(self.shared, "roots-tmp"), self.tmp, 0)
        own = self.link(os.path.join(self.shared, "own-home"), self.home, VICTIM_UID)
        self.assert_installed(self.run_as_victim(home=own, tmpdir=roots))
        self.assertTrue(os.path.isfile(os.path.join(self.home, *CACHE_SUB_PATH, "installagent",
                                                    "install")))
        self.assertEqual(os.listdir(self.tmp), [], "the work directory is removed")

    def plant_home(self):
        """A home of the attacker's with an install script where the
        victim's cached agent would be."""
        evil = os.path.join(self.theirs, "evil-home")
        agent = os.path.join(evil, *CACHE_SUB_PATH, "installagent")
        os.makedirs(agent)
        support.write_file(os.path.join(agent, "install"),
                           f"#!/bin/sh\ntouch '{self.planted_marker}'\n".encode(), 0o755)
        chown_tree(evil, ATTACKER_UID)
        return evil

    def start_link_flipper(self, link, *targets):
        script = support.write_file(os.path.join(self.dir, "link-flipper.py"),
                                    LINK_FLIPPER.encode(), 0o755)
        flipper = subprocess.Popen(
            as_user(ATTACKER_UID, [sys.executable, script, link, *targets]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            flipper.kill()
            flipper.wait(RUN_TIMEOUT)
        self.addCleanup(stop)
        return flipper

    def test_a_flipping_link_never_gets_the_planted_agent_run(self):
        # The victim's agent is current, so a run that trusted the link
        # would go straight to starting the script it names.
        self.assert_installed(self.run_as_victim())
        home_link = os.path.join(self.theirs, "home")
        tmp_link = os.path.join(self.theirs, "tmp")
        evil_tmp = os.path.join(self.theirs, "evil-tmp")
        os.mkdir(evil_tmp, 0o777)
        os.chown(evil_tmp, ATTACKER_UID, ATTACKER_UID)
        flippers = [self.start_link_flipper(home_link, self.home, self.plant_home()),
                    self.start_link_flipper(tmp_link, self.tmp, evil_tmp)]
        self.assertTrue(support.wait_until(
            lambda: os.path.islink(home_link) and os.path.islink(tmp_link), RUN_TIMEOUT))
        refusals = {"home": messages.cache_root_untrusted(self.theirs),
                    "tmpdir": messages.temporary_directory_failed(
                        tmp_link, messages.others_can_rename_reason(self.theirs))}
        for attempt in range(2 * FLIP_TRIES):
            place = "home" if attempt % 2 == 0 else "tmpdir"
            result = self.run_as_victim(**{place: home_link if place == "home" else tmp_link})
            with self.subTest(attempt=attempt, place=place):
                self.assert_refused(result, refusals[place])
        for flipper in flippers:
            self.assertIsNone(flipper.poll(), "the flipper kept going")
        self.assertEqual(os.listdir(evil_tmp), [], "nothing was made in the attacker's place")


class NoSharedFallbackTest(unittest.TestCase):
    """Without a temporary directory the run stops: it never works beside
    the program, where someone may have left an agent archive."""

    def setUp(self):
        needs_root(self, "unshare")
        # Outside /tmp, which the test replaces for the run.
        self.dir = tempfile.mkdtemp(prefix="vx-it-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        self.record = os.path.join(self.dir, "record")
        support.make_agent_zip(os.path.join(www, "agent.zip"),
                               '#!/bin/sh\necho real >> "$RECORD_FILE"\n')
        self.server = support.NginxServer(www)
        self.server.__enter__()
        self.addCleanup(self.server.stop)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        program_dir = os.path.join(self.dir, "downloads")
        os.mkdir(program_dir)
        bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        self.program = os.path.join(program_dir, "installer")
        support.pack(bundle, self.server.url("/agent.zip"), self.program)
        support.make_agent_zip(os.path.join(program_dir, "InstallAgent.zip"),
                               '#!/bin/sh\necho planted >> "$RECORD_FILE"\n')

    def run_with_full_tmp(self, env):
        # A /tmp that has no inode left for a directory.
        return support.run_installer("unshare", [
            "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=64k,nr_inodes=1 vx-full /tmp && exec "$@"', "sh",
            self.program], env={"HOME": self.home, "RECORD_FILE": self.record, **env},
            timeout=RUN_TIMEOUT)

    def test_a_full_tmp_stops_the_run_and_tmpdir_is_the_way_out(self):
        beside = sorted(os.listdir(os.path.dirname(self.program)))
        result = self.run_with_full_tmp({})
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(support.program_lines(result.stderr), [
            messages.temporary_directory_failed("/tmp", "No space left on device"),
            messages.FAILED])
        self.assertFalse(os.path.exists(self.record), "an agent ran")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.program))), beside)

        roomy = os.path.join(self.dir, "roomy")
        os.mkdir(roomy)
        result = self.run_with_full_tmp({"TMPDIR": roomy})
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.record) as f:
            self.assertEqual(f.read(), "real\n")
        self.assertEqual(os.listdir(roomy), [], "the work directory is removed")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.program))), beside)


class TestModeTest(unittest.TestCase):
    """The test-mode variable makes the program's own directory the work
    directory; it works there only when nobody else can write to it, or an
    archive someone left beside the program would be run as the agent."""

    def test_a_directory_others_can_write_to_is_refused(self):
        directory = support.temp_dir(self)
        shared = os.path.join(directory, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        bundle = support.make_zip(os.path.join(directory, "bundle.zip"), {"a": b"a"})
        program = os.path.join(shared, "installer")
        support.pack(bundle, "http://127.0.0.1:9/unused.zip", program)
        marker = os.path.join(directory, "planted-ran")
        support.make_agent_zip(os.path.join(shared, "InstallAgent_1.zip"),
                               f"#!/bin/sh\ntouch '{marker}'\n")
        beside = sorted(os.listdir(shared))
        result = support.run_installer(program, env={
            "HOME": directory, "__VX_BOOTSTRAP_INSTALLER_UNITTEST__": "1"}, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(support.program_lines(result.stderr),
                         [messages.shared_test_directory(shared), messages.FAILED])
        self.assertFalse(os.path.exists(marker), "the planted agent ran")
        self.assertEqual(sorted(os.listdir(shared)), beside)


class ClosedPipeTest(unittest.TestCase):
    """A closed standard error ends nothing: the run still cleans up. The
    signals that would end the program at once are test_interruption's."""

    def setUp(self):
        self.dir = support.temp_dir(self)
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir)
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})

    def test_a_closed_pipe_leaves_no_temporary_directory(self):
        # The agent says something and fails after the reader has gone; the
        # program's own lines then meet a closed pipe.
        agent = support.make_agent_zip(os.path.join(self.dir, "agent.zip"),
                                       "#!/bin/sh\necho 'agent: failing' >&2\nsleep 1\nexit 1\n")
        program = os.path.join(self.dir, "installer")
        support.pack(self.bundle, "http://127.0.0.1:9/unused.zip", program, agent_archive=agent)
        result = subprocess.run(
            ["bash", "-c", '"$0" 2>&1 | head -1; exit "${PIPESTATUS[0]}"', program],
            env=support.installer_environment({"HOME": self.dir, "TMPDIR": self.tmpdir}),
            capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(result.stdout, "agent: failing\n")
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(os.listdir(self.tmpdir), [])

class SlowServerTest(unittest.TestCase):
    """A download holds no lock: a slow or stalling server keeps only its
    own run waiting, never another run of the same user."""

    def test_another_run_installs_while_a_slow_download_goes_on(self):
        directory = support.temp_dir(self)
        home = support.temp_dir(self, prefix="vx-it-home-")
        bundle = support.make_zip(os.path.join(directory, "bundle.zip"), {"a": b"a"})
        programs = {}
        for name, throttle in (("slow", {"chunk": 1024, "delay": 0.05}), ("fast", None)):
            agent = support.make_agent_zip(
                os.path.join(directory, f"{name}.zip"),
                f'#!/bin/sh\necho {name} >> "$RECORD_FILE"\n',
                {"payload.bin": os.urandom(96 * 1024)})
            server = support.ScriptedServer({"body_file": agent, "throttle": throttle})
            server.__enter__()
            self.addCleanup(server.stop)
            programs[name] = os.path.join(directory, name)
            support.pack(bundle, server.url("/agent.zip"), programs[name])
        record = os.path.join(directory, "record")
        env = {"HOME": home, "RECORD_FILE": record}
        slow = support.BackgroundInstaller(self, programs["slow"], env=env)
        fast = support.run_installer(programs["fast"], env=env, timeout=RUN_TIMEOUT)
        self.assertEqual((fast.returncode, fast.stderr), (0, ""), "the fast run waited")
        self.assertIsNone(slow.returncode, "the slow download finished first: no test")
        self.assertEqual(slow.wait(RUN_TIMEOUT), 0, slow.stderr)
        with open(record) as f:
            self.assertEqual(f.read(), "fast\nslow\n")


class ReadOnlyAgentTest(unittest.TestCase):
    """An agent that ships a directory without write permission is replaced
    by an ordinary user all the same."""

    def test_a_newer_agent_replaces_one_with_a_read_only_directory(self):
        needs_root(self, "setpriv")
        directory = support.temp_dir(self)
        os.chmod(directory, 0o755)
        www = os.path.join(directory, "www")
        os.mkdir(www)
        home = os.path.join(directory, "home")
        os.mkdir(home, 0o700)
        os.chown(home, VICTIM_UID, VICTIM_UID)
        record = os.path.join(home, "record")
        with support.NginxServer(www) as server:
            bundle = support.make_zip(os.path.join(directory, "bundle.zip"), {"a": b"a"})
            program = os.path.join(directory, "installer")
            support.pack(bundle, server.url("/agent.zip"), program)
            for version, mtime in (("v1", 1_000_000), ("v2", 2_000_000)):
                with self.subTest(version):
                    path = support.make_agent_zip(
                        os.path.join(www, "agent.zip"),
                        f'#!/bin/sh\necho {version} > "$RECORD_FILE"\n',
                        {"ro/": (b"", 0o555), "ro/data": (b"x", 0o444)})
                    os.utime(path, (mtime, mtime))
                    result = support.run_installer(
                        "setpriv", [f"--reuid={VICTIM_UID}", f"--regid={VICTIM_UID}",
                                    "--clear-groups", "--", program],
                        env={"HOME": home, "RECORD_FILE": record}, timeout=RUN_TIMEOUT)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    with open(record) as f:
                        self.assertEqual(f.read(), version + "\n")
                    cache = os.path.join(home, *CACHE_SUB_PATH)
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(
                        cache, "installagent", "ro")).st_mode), 0o555)
                    self.assertEqual([n for n in os.listdir(cache) if n.startswith(".installagent-")],
                                     [], "the replaced agent is gone")


if __name__ == "__main__":
    unittest.main()
