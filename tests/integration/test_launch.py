"""The launch sequence of packed installers: where the payload lands, how
the payload is extracted (by the program itself: no unzip is run), and the
run's private work directory."""

import os
import shutil
import sys
import unittest
import zipfile

import messages
import support

TEST_MODE = "__VX_BOOTSTRAP_INSTALLER_UNITTEST__"
EXTRACTION_FAILED = [messages.EXTRACTION_FAILED, messages.FAILED]
# Blanks, both quotes, expansions, command substitutions, a backslash and a
# command separator: each breaks a path that reaches the shell badly quoted.
AWKWARD_NAME = "dir with blanks 'single' \"double\" $HOME ${X} `id` $(id) back\\slash; end"


class LaunchTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        self.record = os.path.join(self.dir, "agent-record")
        self.unzip_record = os.path.join(self.dir, "unzip-record")
        # The runs' temporary directories, and nothing else's.
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp, 0o700)
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {
            "app/readme.txt": b"bundle for the launch tests\n",
            "app/run.sh": (b"#!/bin/sh\nexit 0\n", 0o755),
        })
        # The agent also records the work directory's mode, seen while it
        # runs.
        self.agent = support.make_agent_zip(
            os.path.join(self.dir, "agent.zip"),
            support.recording_agent_script(
                'stat -c %a "$(dirname "$2")" > "$RECORD_FILE.mode"\n'
                'cp "$2" "$RECORD_FILE.bundle"\n'
                'ls -d "$TMPDIR"/vx?????? > "$RECORD_FILE.tmp" 2>/dev/null\n'
                'exit "${AGENT_STATUS:-0}"'))
        self.url = f"http://127.0.0.1:{support.closed_port()}/agent.zip"

    def packed(self, directory, shipped_agent=True, name="installer"):
        os.makedirs(directory, exist_ok=True)
        program = os.path.join(directory, name)
        support.pack(self.bundle, self.url, program,
                     agent_archive=self.agent if shipped_agent else None)
        return program

    def run_program(self, program, args=(), env=None):
        full_env = {"HOME": self.home, "RECORD_FILE": self.record,
                    "UNZIP_RECORD": self.unzip_record, "TMPDIR": self.tmp}
        full_env.update(env or {})
        return support.run_installer(program, args, env=full_env)

    def recorded(self):
        """[script path, *arguments] the agent saw."""
        return support.read_recorded_args(self.record)

    def assertSucceeded(self, result):
        self.assertEqual((result.returncode, support.program_lines(result.stderr)), (0, []),
                         result.stderr)

    def assertPayloadBeside(self, program):
        directory = os.path.dirname(program)
        with zipfile.ZipFile(program) as payload:
            for name in ("bundle.zip", "installAgentURL.txt"):
                with self.subTest(entry=name):
                    self.assertEqual(support.read_bytes(os.path.join(directory, name)),
                                     payload.read(name))
        self.assertEqual(support.read_bytes(os.path.join(directory, "bundle.zip")),
                         support.read_bytes(self.bundle))
        self.assertEqual(support.read_bytes(os.path.join(directory, "installAgentURL.txt"))
                         .split(b"\n")[0], self.url.encode())


class PayloadPlacementTest(LaunchTestCase):
    def test_test_mode_unpacks_beside_a_program_in_an_awkward_directory(self):
        for value in ("1", ""):
            for shipped_agent in (True, False):
                with self.subTest(value=value, shipped_agent=shipped_agent):
                    directory = os.path.join(self.dir, f"run-{value or 'empty'}-{shipped_agent}",
                                             AWKWARD_NAME)
                    program = self.packed(directory, shipped_agent)
                    result = self.run_program(program, env={TEST_MODE: value})
                    self.assertPayloadBeside(program)
                    if shipped_agent:
                        self.assertSucceeded(result)
                        self.assertEqual(self.recorded(), [
                            os.path.join(directory, "install"), "-installbundle",
                            os.path.join(directory, "bundle.zip")])
                        os.remove(self.record)
                    else:
                        # Nothing listens at the packed URL.
                        self.assertEqual(result.returncode, 255, result.stderr)
                        self.assertEqual(support.program_lines(result.stderr)[-1],
                                         messages.FAILED)
                        self.assertFalse(os.path.exists(self.record))

    def test_odd_agent_archives_beside_a_test_mode_program_say_what_failed(self):
        # Whatever stands where the shipped agent is looked for, the run
        # names the step and the cause, never just the summary line.
        cases = [
            ("a dangling link", lambda path: os.symlink("nowhere.zip", path),
             "cannot be read: No such file or directory."),
            ("a FIFO", os.mkfifo, "cannot be read: it is not a regular file."),
            ("a directory", os.mkdir, "cannot be read: it is not a regular file."),
        ]
        for index, (label, make, cause) in enumerate(cases):
            with self.subTest(label):
                program = self.packed(os.path.join(self.dir, f"odd-{index}"), shipped_agent=False)
                make(os.path.join(os.path.dirname(program), "InstallAgent.zip"))
                result = self.run_program(program, env={TEST_MODE: "1"})
                lines = support.program_lines(result.stderr)
                self.assertEqual((result.returncode, lines[-3:]),
                                 (255, [messages.AGENT_UNZIP_FAILED,
                                        messages.AGENT_INITIALIZATION_FAILED, messages.FAILED]),
                                 result.stderr)
                self.assertEqual(len(lines), 4, result.stderr)
                self.assertIn(cause, lines[0])
                self.assertFalse(os.path.exists(self.record))

    def test_an_awkward_directory_outside_test_mode(self):
        program = self.packed(os.path.join(self.dir, AWKWARD_NAME))
        result = self.run_program(program, ["after"])
        self.assertSucceeded(result)
        script, *args = self.recorded()
        work = os.path.dirname(script)
        self.assertTrue(work.startswith(self.tmp + "/vx"), work)
        self.assertEqual(args, ["-installbundle", work + "/bundle.zip", "after"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(program))), ["installer"])

    def test_a_program_started_by_name_through_path(self):
        # argv[0] is then a bare name; the payload is found all the same.
        program = self.packed(os.path.join(self.dir, "on-path"))
        result = self.run_program("installer", ["by-name"], env={
            "PATH": support.path_with(os.path.dirname(program))})
        self.assertSucceeded(result)
        self.assertEqual(self.recorded()[1:], [
            "-installbundle", os.path.dirname(self.recorded()[0]) + "/bundle.zip", "by-name"])

    def test_a_program_path_longer_than_1100_bytes(self):
        directory = os.path.join(self.dir, *[f"{i}-" + "n" * 230 for i in range(5)])
        program = self.packed(directory)
        self.assertGreater(len(os.fsencode(program)), 1100)
        with self.subTest(mode="test mode"):
            result = self.run_program(program, env={TEST_MODE: "1"})
            self.assertSucceeded(result)
            self.assertPayloadBeside(program)
            self.assertEqual(self.recorded()[0], os.path.join(directory, "install"))
        with self.subTest(mode="work directory"):
            os.remove(self.record)
            for name in os.listdir(directory):
                if name != "installer":
                    os.remove(os.path.join(directory, name))
            result = self.run_program(program)
            self.assertSucceeded(result)
            script, _, bundle = self.recorded()
            self.assertTrue(script.startswith(self.tmp + "/vx"), script)
            self.assertEqual(os.path.dirname(bundle), os.path.dirname(script))
            self.assertEqual(support.read_bytes(self.record + ".bundle"),
                             support.read_bytes(self.bundle))
            self.assertEqual(sorted(os.listdir(directory)), ["installer"])

    def test_a_program_without_a_payload_fails_cleanly(self):
        program = os.path.join(self.dir, "bare", "bootstrap-installer")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(support.build_path("bootstrap-installer"), program)
        for env in ({}, {TEST_MODE: "1"}):
            with self.subTest(env=env):
                result = self.run_program(program, env=env)
                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertEqual(result.stderr.splitlines()[-2:], EXTRACTION_FAILED)
                self.assertFalse(os.path.exists(self.record))


class PayloadExtractionTest(LaunchTestCase):
    """The program extracts its payload by itself, checking every record,
    size and CRC-32 as it writes: an unzip on PATH is never asked, and a
    machine without one works the same."""

    def test_an_unzip_on_path_is_never_run(self):
        bin_dir = support.fake_unzip(os.path.join(self.dir, "bin"), "exit 9")
        program = self.packed(os.path.join(self.dir, "program"))
        result = self.run_program(program, ["x"], env={"PATH": support.path_with(bin_dir)})
        self.assertSucceeded(result)
        self.assertEqual(support.read_unzip_record(self.unzip_record), [])
        self.assertEqual(support.read_bytes(self.record + ".bundle"),
                         support.read_bytes(self.bundle))

    def test_without_unzip_on_path_the_program_extracts_by_itself(self):
        # A shell for the agent, and nothing else.
        only_sh = os.path.join(self.dir, "bin-without-unzip")
        os.mkdir(only_sh)
        # The agent's script uses a few tools.
        for name in ("sh", "dirname", "stat", "cp", "ls"):
            os.symlink(shutil.which(name), os.path.join(only_sh, name))
        program = self.packed(os.path.join(self.dir, "program"))
        result = self.run_program(program, ["x"], env={"PATH": only_sh})
        self.assertSucceeded(result)
        script, *args = self.recorded()
        bundle = os.path.join(os.path.dirname(script), "bundle.zip")
        self.assertEqual(args, ["-installbundle", bundle, "x"])
        self.assertEqual(support.read_bytes(self.record + ".bundle"),
                         support.read_bytes(self.bundle))

    def test_a_damaged_program_file(self):
        # A flipped byte inside the packed bundle: the line names the entry
        # and what is wrong with it, then the user is told what to do, and
        # nothing of the payload stays.
        program = self.packed(os.path.join(self.dir, "program"))
        damage_bundle(program)
        for env in ({}, {TEST_MODE: "1"}):
            with self.subTest(env=env):
                result = self.run_program(program, env=env)
                lines = support.program_lines(result.stderr)
                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertEqual(len(lines), 4, lines)
                self.assertTrue(lines[0].startswith(f"installer {program}: entry bundle.zip: "),
                                lines[0])
                self.assertEqual(lines[1:], [messages.DAMAGED_INSTALLER] + EXTRACTION_FAILED)
                self.assertFalse(os.path.exists(self.record), "the agent ran")
                self.assertEqual(sorted(os.listdir(os.path.dirname(program))), ["installer"])

    def test_a_parent_that_ignores_sigchld_changes_nothing(self):
        # Ignored SIGCHLD survives exec; the kernel would then reap unzip
        # and the agent itself, and every wait for them would fail.
        program = self.packed(os.path.join(self.dir, "program"))
        ignoring = ("import os, signal, sys\n"
                    "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n")
        result = self.run_program(sys.executable, ["-c", ignoring, program, "x"])
        self.assertSucceeded(result)
        script, *args = self.recorded()
        self.assertEqual(args, ["-installbundle", os.path.dirname(script) + "/bundle.zip", "x"])

    def test_a_program_named_like_a_pattern_reads_its_own_payload(self):
        # Beside a file that a pattern of its name matches, the program must
        # still read its own payload. The decoys ship an agent that must
        # never run.
        decoy_agent = support.make_agent_zip(
            os.path.join(self.dir, "decoy-agent.zip"),
            '#!/bin/sh\ntouch "$RECORD_FILE.decoy"\n')
        for name, decoy in (("setup[1]", "setup1"), ("setup*", "setup-a"),
                            ("setup?", "setupX")):
            with self.subTest(name=name):
                directory = os.path.join(self.dir, "shared-" + decoy)
                os.makedirs(directory)
                support.pack(self.bundle, self.url, os.path.join(directory, decoy),
                             agent_archive=decoy_agent)
                program = self.packed(directory, name=name)
                result = self.run_program(program, ["own"])
                self.assertSucceeded(result)
                self.assertEqual(self.recorded()[-1], "own")
                self.assertFalse(os.path.exists(self.record + ".decoy"), "the decoy's agent ran")


def damage_bundle(program):
    """Flips a byte in the middle of the packed bundle's data."""
    with zipfile.ZipFile(program) as payload:
        info = payload.getinfo("bundle.zip")
    with open(program, "r+b") as f:
        data = bytearray(f.read())
        # The entry's local header, found by its name (the program image
        # may hold the name too, but not behind a header signature).
        name = data.index(b"PK\x03\x04")
        while data[name + 30:name + 40] != b"bundle.zip":
            name = data.index(b"PK\x03\x04", name + 1)
        extra_length = int.from_bytes(data[name + 28:name + 30], "little")
        entry_data = name + 30 + len("bundle.zip") + extra_length
        data[entry_data + info.compress_size // 2] ^= 0xFF
        f.seek(0)
        f.write(data)


class WorkDirectoryTest(LaunchTestCase):
    """Each run works in a fresh private $TMPDIR/vxXXXXXX directory that is
    gone when the run ends, whatever the outcome."""

    def assertGone(self):
        self.assertEqual(os.listdir(self.tmp), [], "work directory left behind")

    def test_work_directory_on_success_and_failure(self):
        not_a_zip = os.path.join(self.dir, "not-a-zip")
        support.write_file(not_a_zip, b"this is no archive\n")
        cases = [
            # (label, shipped agent archive, env, expected status, agent runs)
            ("agent succeeds", self.agent, {}, 0, True),
            ("agent fails", self.agent, {"AGENT_STATUS": "1"}, 255, True),
            ("payload extraction fails", self.agent, {"DAMAGE": "1"}, 255, False),
            ("shipped agent is no ZIP", not_a_zip, {}, 255, False),
            ("download refused", None, {}, 255, False),
        ]
        for label, agent_archive, env, status, agent_runs in cases:
            with self.subTest(case=label):
                for path in (self.record, self.record + ".mode", self.unzip_record):
                    if os.path.exists(path):
                        os.remove(path)
                program = os.path.join(self.dir, label, "installer")
                os.makedirs(os.path.dirname(program))
                if agent_archive == not_a_zip:
                    # pack-installer refuses it; written by other means.
                    support.append_payload(program, {
                        "bundle.zip": support.read_bytes(self.bundle),
                        "installAgentURL.txt": self.url.encode(),
                        "InstallAgent.zip": support.read_bytes(not_a_zip)})
                else:
                    support.pack(self.bundle, self.url, program, agent_archive=agent_archive)
                if env.pop("DAMAGE", None):
                    damage_bundle(program)
                result = self.run_program(program, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertGone()
                self.assertEqual(os.path.exists(self.record), agent_runs)
                if agent_runs:
                    script, _, bundle = self.recorded()
                    work = os.path.dirname(script)
                    self.assertTrue(work.startswith(self.tmp + "/vx"), work)
                    self.assertEqual(os.path.dirname(bundle), work)
                    self.assertEqual(support.read_bytes(self.record + ".mode").strip(), b"700")

    def test_every_run_gets_its_own_directory(self):
        program = self.packed(os.path.join(self.dir, "program"))
        works = []
        for _ in range(2):
            self.assertSucceeded(self.run_program(program))
            works.append(os.path.dirname(self.recorded()[0]))
            self.assertGone()
        self.assertNotEqual(works[0], works[1])

    def test_test_mode_still_makes_and_removes_a_temporary_directory(self):
        # The agent lists the run's TMPDIR while it runs.
        program = self.packed(os.path.join(self.dir, "program"))
        self.assertSucceeded(self.run_program(program, env={TEST_MODE: ""}))
        with open(self.record + ".tmp") as f:
            during = f.read().split()
        self.assertEqual(len(during), 1, during)
        self.assertTrue(during[0].startswith(self.tmp + "/vx"), during)
        self.assertGone()


if __name__ == "__main__":
    unittest.main()
