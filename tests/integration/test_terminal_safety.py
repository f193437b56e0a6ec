"""Text from outside (a server's redirect, an archive's entry names, the
agent URL variable) reaches the terminal only as shown characters: no
control sequence, no reordering character, no byte that is no UTF-8. The
agent's own output is the vendor's and passes untouched."""

import os
import stat
import unittest

import support
from test_builtin_extraction import entry, install, write_archive

RUN_TIMEOUT = 60
# An OSC sequence that retitles the terminal, CSI as one C1 character, a
# right-to-left override.
HOSTILE = "\x1b]0;owned\x07\u009b31m\u202etxt.exe"
BIDI = [chr(c) for c in (*range(0x202A, 0x202F), *range(0x2066, 0x206A), 0x200E, 0x200F)]


def unsafe_in(line):
    """What in a line of ours would steer a terminal; empty when plain."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as error:
        return f"no UTF-8 ({error})"
    found = [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c in BIDI]
    return "".join(f"U+{ord(c):04X} " for c in found)


class TerminalSafetyTest(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)

    def shipped(self, name, entries):
        agent = write_archive(os.path.join(self.dir, name + ".zip"), entries)
        return support.append_payload(os.path.join(self.dir, name), {
            "bundle.zip": support.read_bytes(self.bundle),
            "installAgentURL.txt": b"https://downloads.example.com/agent.zip",
            "InstallAgent.zip": support.read_bytes(agent)})

    def downloading(self, name, url):
        program = os.path.join(self.dir, name)
        support.pack(self.bundle, url, program)
        return program

    def assert_plain(self, output):
        for line in output.split(b"\n"):
            self.assertEqual(unsafe_in(line), "", line)

    def test_outside_text_is_shown_not_obeyed(self):
        port = support.closed_port()
        redirecting = support.ScriptedServer({"redirect": {
            # The scripted server writes header lines as Latin-1: each
            # character a byte, U+009B the lone CSI byte.
            "location": f"http://127.0.0.1:{port}/\x1b]0;owned\x07\u009b31m/agent.zip"}})
        self.addCleanup(redirecting.stop)
        cases = [
            ("an entry name through a link", self.shipped("through-link", [
                install(), entry("lnk", b".", 0o777, stat.S_IFLNK),
                entry("lnk/" + HOSTILE, b"x")]), {}),
            ("an entry name leading out", self.shipped("leading-out", [
                install(), entry("../" + HOSTILE, b"x")]), {}),
            ("a redirect's target", self.downloading(
                "redirected", redirecting.url("/agent.zip")), {}),
            ("the agent URL variable", self.downloading(
                "variable", "https://downloads.example.com/agent.zip"),
             {"VX_INTERNAL_INSTALL_AGENT_URL":
              f"http://127.0.0.1:{port}/{HOSTILE}/agent.zip"}),
        ]
        for label, program, env in cases:
            with self.subTest(label):
                result = support.run_installer(
                    program, env={"HOME": self.home, **env}, timeout=RUN_TIMEOUT, text=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(b"Installation failed.", result.stderr)
                self.assert_plain(result.stderr)
                self.assert_plain(result.stdout)

    def test_the_agents_own_output_is_untouched(self):
        said = b"\x1b[1mbold\x1b[0m \xe2\x80\xae \x9b\n"
        spelt = rb"\033[1mbold\033[0m \342\200\256 \233\n"
        script = b"#!/bin/sh\nprintf '" + spelt + b"'\nprintf '" + spelt + b"' >&2\n"
        program = self.shipped("speaking", [entry("install", script, 0o755)])
        result = support.run_installer(program, env={"HOME": self.home},
                                       timeout=RUN_TIMEOUT, text=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, said, said))


if __name__ == "__main__":
    unittest.main()
