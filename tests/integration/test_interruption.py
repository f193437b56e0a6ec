"""SIGINT, SIGTERM, SIGHUP and the other signals that would end the program
end a run cleanly: a download is abandoned, a running agent is waited for,
a wait for the cache is given up; the run then removes its work directory,
says "Installation failed." last and ends by the same signal so that the
calling shell sees it. Also the download progress line, which only a
terminal gets."""

import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import termios
import time
import unittest

import messages
import support

CACHE_SUB_PATH = os.path.join(".vexora", "app_installer_cache", "Q7734c", "hostx64")
RUN_TIMEOUT = 60
# Generous: the program promises to notice a signal within about a second.
SIGNAL_EFFECT_TIMEOUT = 30
WORK_ARCHIVE = re.compile(r"(/tmp/vx[A-Za-z0-9]{6})/InstallAgent\.zip")

# Leaves its work directory and "started" in $MARKERS, holds on, then
# leaves "finished": the markers show whether the agent was let finish.
MARKING_AGENT_SCRIPT = r"""#!/bin/sh
printf '%s\n' "$(dirname "$2")" > "$MARKERS/workdir"
: > "$MARKERS/started"
sleep "${AGENT_SLEEP:-2}"
: > "$MARKERS/finished"
"""


def open_work_directory(pid):
    """The work directory of a running installer, seen through the agent
    archive it holds open while it probes, waits and downloads."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for descriptor in descriptors:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        match = WORK_ARCHIVE.fullmatch(target)
        if match:
            return match.group(1)
    return None


def group_commands(group):
    """The command names of the processes in a process group."""
    names = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                status = f.read()
        except OSError:
            continue
        name_end = status.rfind(")")
        fields = status[name_end + 2:].split()  # state, ppid, pgrp, ...
        if len(fields) > 2 and int(fields[2]) == group:
            names.append(status[status.find("(") + 1:name_end])
    return names


def build_installer(testcase, url, agent_script=None):
    """A packed installer for url, or with a shipped agent when
    agent_script is given (no cache, no network)."""
    work = support.temp_dir(testcase)
    bundle = support.make_zip(os.path.join(work, "bundle.zip"), {"readme.txt": b"bundle\n"})
    agent = None
    if agent_script is not None:
        agent = support.make_agent_zip(os.path.join(work, "agent.zip"), agent_script)
    installer = os.path.join(work, "installer")
    support.pack(bundle, url, installer, agent_archive=agent)
    os.chmod(installer, 0o755)
    return installer


class InterruptionAssertions:
    def removeAtCleanup(self, work_directory):
        """A run killed after a failed check leaves its work directory."""
        if work_directory and support.is_work_directory_name(work_directory):
            self.addCleanup(shutil.rmtree, work_directory, ignore_errors=True)
        return work_directory

    def assertEndedBySignal(self, installation, number, work_directory):
        try:
            code = installation.wait(SIGNAL_EFFECT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail(f"still running {SIGNAL_EFFECT_TIMEOUT}s after "
                      f"{signal.Signals(number).name}:\n{installation.stderr}")
        self.assertEqual(code, -number, installation.stderr)
        self.assertEqual(installation.stderr.splitlines()[-1:], [messages.FAILED],
                         installation.stderr)
        self.assertIsNotNone(work_directory)
        self.assertFalse(os.path.exists(work_directory), f"{work_directory} was left behind")


class StalledDownloadTest(InterruptionAssertions, unittest.TestCase):
    """A signal while the download hangs: only the signal can end it. That
    the transfer is abandoned without a network error is
    download/agent_download_test.cc's ASignalAbortsARunningTransfer;
    which signals are caught, env/interruption_test.cc's
    EverySignalThatWouldEndTheRunIsRecordedInstead. Here each ends a whole
    run, cleaned up, by the signal itself."""

    @classmethod
    def setUpClass(cls):
        work = support.temp_dir(cls)
        body = support.write_file(os.path.join(work, "agent.zip"), os.urandom(256 * 1024))
        cls.server = support.ScriptedServer({"body_file": body, "stall_after": 1000})
        cls.addClassCleanup(cls.server.stop)
        cls.installer = build_installer(cls, cls.server.url("/agent.zip"))

    def test_a_signal_abandons_the_download(self):
        cases = [(number, False) for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                                                signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM)]
        # Ctrl-C on a terminal: the whole process group gets it.
        cases.append((signal.SIGINT, True))
        for number, whole_group in cases:
            with self.subTest(signal=signal.Signals(number).name, whole_group=whole_group):
                self.interrupt_download(number, whole_group)

    def interrupt_download(self, number, whole_group):
        home = support.temp_dir(self, "vx-home-")
        gets = self.server.count("GET")
        installation = support.BackgroundInstaller(
            self, self.installer, env={"HOME": home, "VX_DOWNLOAD_STALL_TIMEOUT": "3600"})
        if not support.wait_until(lambda: self.server.count("GET") > gets, RUN_TIMEOUT):
            self.fail(f"the download never started:\n{installation.stderr}")
        work_directory = self.removeAtCleanup(open_work_directory(installation.pid))
        self.assertIsNotNone(work_directory, installation.stderr)

        if whole_group:
            installation.signal_group(number)
        else:
            installation.send_signal(number)

        self.assertEndedBySignal(installation, number, work_directory)
        self.assertEqual(support.program_lines(installation.stderr), [messages.FAILED])
        # An abandoned download must not be taken for a current agent later.
        cache = os.path.join(home, CACHE_SUB_PATH)
        self.assertFalse(os.path.exists(os.path.join(cache, ".validatestring")))
        self.assertFalse(os.path.exists(os.path.join(cache, "installagent", "install")))


class RunningAgentTest(InterruptionAssertions, unittest.TestCase):
    """A signal while the agent runs (a shipped one, so no server)."""

    @classmethod
    def setUpClass(cls):
        cls.installer = build_installer(cls, "http://127.0.0.1:9/unused.zip",
                                        MARKING_AGENT_SCRIPT)

    def start_agent(self, sleep):
        markers = support.temp_dir(self)
        installation = support.BackgroundInstaller(
            self, self.installer,
            env={"HOME": support.temp_dir(self, "vx-home-"), "MARKERS": markers,
                 "AGENT_SLEEP": str(sleep)})
        started = os.path.join(markers, "started")
        if not support.wait_until(lambda: os.path.exists(started), RUN_TIMEOUT):
            self.fail(f"the agent never started:\n{installation.stderr}")
        with open(os.path.join(markers, "workdir"), encoding="utf-8") as f:
            work_directory = f.read().strip()
        self.assertTrue(support.is_work_directory_name(work_directory), work_directory)
        self.removeAtCleanup(work_directory)
        return installation, markers, work_directory

    def test_signal_to_the_program_waits_for_the_agent(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(number).name):
                installation, markers, work_directory = self.start_agent(sleep=2)
                installation.send_signal(number)
                # Looked at as soon as the program is gone: an agent left
                # running would still hold the output pipes open.
                try:
                    installation.proc.wait(SIGNAL_EFFECT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.fail(f"still running {SIGNAL_EFFECT_TIMEOUT}s after the signal")
                self.assertTrue(os.path.exists(os.path.join(markers, "finished")),
                                "the program did not wait for its agent")
                self.assertEndedBySignal(installation, number, work_directory)

    def test_ctrl_c_to_the_process_group_ends_the_agent_too(self):
        # Long enough that a surviving agent shows as a finished marker or a
        # run that does not end within the bound.
        installation, markers, work_directory = self.start_agent(sleep=SIGNAL_EFFECT_TIMEOUT + 10)
        # A shell that gets SIGINT between forking a command and executing
        # it lets the command live on; only signal once sleep runs.
        if not support.wait_until(lambda: "sleep" in group_commands(installation.pid),
                                  RUN_TIMEOUT):
            self.fail(f"the agent never reached its sleep: {group_commands(installation.pid)}")
        installation.signal_group(signal.SIGINT)
        self.assertEndedBySignal(installation, signal.SIGINT, work_directory)
        self.assertFalse(os.path.exists(os.path.join(markers, "finished")))


class CacheLockWaitTest(InterruptionAssertions, unittest.TestCase):
    """A signal while another run holds the cache: the wait is given up."""

    def test_sigterm_ends_the_wait_for_the_cache(self):
        server = support.ScriptedServer()
        self.addCleanup(server.stop)
        installer = build_installer(self, server.url("/agent.zip"))
        home = support.temp_dir(self, "vx-home-")
        cache = home
        for level in CACHE_SUB_PATH.split(os.sep):
            cache = os.path.join(cache, level)
            os.mkdir(cache, 0o700)
        lock = os.open(os.path.join(cache, ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)

        installation = support.BackgroundInstaller(self, installer, env={"HOME": home})
        self.assertTrue(installation.wait_for_stderr(messages.CACHE_LOCK_WAIT, RUN_TIMEOUT),
                        installation.stderr)
        work_directory = self.removeAtCleanup(open_work_directory(installation.pid))
        installation.send_signal(signal.SIGTERM)

        self.assertEndedBySignal(installation, signal.SIGTERM, work_directory)
        self.assertEqual(server.count("GET"), 0)


class ProgressTest(unittest.TestCase):
    """The progress line is for a person watching a terminal; standard error
    on a pipe (a log, another program) gets none of it."""

    SIZE = 4 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        work = support.temp_dir(cls)
        agent = support.make_agent_zip(os.path.join(work, "agent.zip"),
                                       extra={"payload.bin": os.urandom(cls.SIZE)})
        cls.server = support.ScriptedServer(
            {"body_file": agent, "throttle": {"chunk": 64 * 1024, "delay": 0.02}})
        cls.addClassCleanup(cls.server.stop)
        cls.installer = build_installer(cls, cls.server.url("/agent.zip"))

    def environment(self):
        return {"HOME": support.temp_dir(self, "vx-home-"),
                "RECORD_FILE": os.path.join(support.temp_dir(self), "record")}

    def run_on_terminal(self):
        """Runs the installer with standard error on a pseudo-terminal and
        returns (exit status, bytes the terminal got)."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        # Without output processing the bytes arrive as written ("\n", not
        # "\r\n").
        attributes = termios.tcgetattr(slave)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        try:
            installation = support.BackgroundInstaller(self, self.installer,
                                                       env=self.environment(), stderr=slave)
        finally:
            os.close(slave)

        received = []
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            readable, _, _ = select.select([master], [], [], 0.2)
            if not readable:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal closed it
                break
            if not chunk:
                break
            received.append(chunk)
        else:
            self.fail("the terminal stayed open")
        return installation.wait(RUN_TIMEOUT), b"".join(received).decode("utf-8", "replace")

    def test_terminal_shows_a_redrawn_line_cleared_at_the_end(self):
        # A pseudo-terminal without a size: the whole line, as wide as it is.
        code, shown = self.run_on_terminal()
        self.assertEqual(code, 0, shown)
        draws = shown.split("\rDownloading the install agent: ")[1:]
        self.assertGreaterEqual(len(draws), 3, repr(shown))
        for draw in draws[:-1]:
            self.assertTrue(draw.endswith("\033[K"), repr(draw))
            self.assertIn("MiB", draw)
            self.assertRegex(draw, r"\(\d{1,3}%\)")
        # The last draw is followed by the clearing of the line, and nothing
        # else is written: the terminal is left on a clean line.
        self.assertRegex(draws[-1], r"^[0-9.]+ (B|KiB|MiB) of 4\.0 MiB \(\d{1,3}%\), "
                                    r"[0-9.]+ (B|KiB|MiB|GiB)/s\033\[K\r\033\[K$")
        self.assertNotIn("\n", shown)

    def test_no_line_is_wider_than_a_50_column_terminal(self):
        # A real terminal through script(1), 50 columns wide: every line the
        # program draws, as the terminal shows it between carriage returns
        # and line feeds, fits.
        if shutil.which("script") is None or shutil.which("stty") is None:
            self.skipTest("needs script and stty (util-linux, coreutils)")
        environment = self.environment()
        typescript = os.path.join(support.temp_dir(self), "typescript")
        command = f"stty cols 50 rows 24 && exec {shlex.quote(self.installer)}"
        result = subprocess.run(
            ["script", "--quiet", "--return", "--command", command, typescript],
            env=support.installer_environment(environment), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0)
        # newline="": the carriage returns stay as the terminal got them.
        with open(typescript, encoding="utf-8", errors="replace", newline="") as f:
            shown = f.read()
        # The typescript's own first line ("Script started ...") and last go.
        body = shown.split("\n", 1)[1].rsplit("Script done", 1)[0]
        draws = body.count("\rInstall agent: ")
        self.assertGreaterEqual(draws, 3, repr(body))
        text = re.sub(r"\033\[[0-9;]*[A-Za-z]", "", body)
        for line in re.split(r"[\r\n]", text):
            self.assertLessEqual(len(line), 50, repr(line))
        self.assertNotIn("Downloading the install agent", body)

    def test_pipe_gets_no_progress(self):
        gets = self.server.count("GET")
        installation = support.BackgroundInstaller(self, self.installer, env=self.environment())
        self.assertEqual(installation.wait(RUN_TIMEOUT), 0, installation.stderr)
        self.assertEqual(self.server.count("GET"), gets + 1)
        self.assertNotIn("Downloading the install agent", installation.stderr)
        self.assertNotIn("\r", installation.stderr)


if __name__ == "__main__":
    unittest.main()
