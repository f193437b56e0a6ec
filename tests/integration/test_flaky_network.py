"""Whole runs over a flaky network: transient failures are tried again with
a notice, a cut download resumes, and a signal during a wait ends the run at
once, cleaned up."""

import json
import os
import shutil
import signal
import subprocess
import unittest
import urllib.request

import messages
import support

RUN_TIMEOUT = 60


def requests_seen(server):
    with urllib.request.urlopen(server.url("/_requests"), timeout=10) as response:
        return json.loads(response.read())


class FlakyNetworkTest(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir)
        self.home = support.temp_dir(self, prefix="vx-it-home-")
        self.record = os.path.join(self.dir, "record")
        # Big enough to be cut in the middle.
        self.agent = support.make_agent_zip(
            os.path.join(self.dir, "agent.zip"), '#!/bin/sh\necho ran >> "$RECORD_FILE"\n',
            {"payload.bin": os.urandom(256 * 1024)})
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})

    def server(self, config):
        server = support.ScriptedServer({"body_file": self.agent, **config})
        server.__enter__()
        self.addCleanup(server.stop)
        return server

    def env(self, retries="3"):
        return {"HOME": self.home, "TMPDIR": self.tmpdir, "RECORD_FILE": self.record,
                "VX_DOWNLOAD_RETRIES": retries}

    def test_a_cut_download_resumes_and_installs(self):
        server = self.server({"extra_headers": ["Retry-After: 0"],
                              "get_sequence": [{"drop_after": 100_000}]})
        program = os.path.join(self.dir, "installer")
        support.pack(self.bundle, server.url("/agent.zip"), program)
        result = support.run_installer(program, env=self.env(), timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(support.program_lines(result.stderr), [messages.retry_notice(
            "Transferred a partial file", 0, 2, 4)])
        with open(self.record) as f:
            self.assertEqual(f.read(), "ran\n")
        gets = [r for r in requests_seen(server) if r["method"] == "GET"]
        self.assertEqual([r["range"] for r in gets], [None, "bytes=100000-"])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_a_signal_during_a_wait_ends_the_run_at_once(self):
        server = self.server({"get_status": 503, "extra_headers": ["Retry-After: 50"]})
        program = os.path.join(self.dir, "installer")
        support.pack(self.bundle, server.url("/agent.zip"), program)
        run = support.BackgroundInstaller(self, program, env=self.env(), cwd=self.dir)
        notice = messages.retry_notice("HTTP status 503", 50, 2, 4)
        self.assertTrue(run.wait_for_stderr(notice, RUN_TIMEOUT), run.stderr)
        run.signal_group(signal.SIGINT)
        # Far shorter than the wait the server asked for.
        self.assertEqual(run.wait(timeout=10), -signal.SIGINT)
        self.assertEqual(support.program_lines(run.stderr), [notice, messages.FAILED])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_the_signature_is_tried_again_too(self):
        if shutil.which("minisign") is None:
            self.skipTest("minisign is not installed")
        keys = support.temp_dir(self)
        public, secret = os.path.join(keys, "k.pub"), os.path.join(keys, "k.key")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       capture_output=True, timeout=RUN_TIMEOUT)
        subprocess.run(["minisign", "-S", "-s", secret, "-m", self.agent], check=True,
                       capture_output=True, timeout=RUN_TIMEOUT)
        # The archive's GET goes through; the signature's first GET meets 503.
        server = self.server({
            "extra_headers": ["Retry-After: 0"],
            "paths": {"/agent.zip.minisig": {"body_file": self.agent + ".minisig"}},
            "get_sequence": [{}, {"get_status": 503}]})
        program = os.path.join(self.dir, "installer")
        subprocess.run([support.build_path("pack-installer"), "--bundle", self.bundle, "--url",
                        server.url("/agent.zip"), "--agent-public-key", public, "--output",
                        program], check=True, capture_output=True, timeout=RUN_TIMEOUT)
        result = support.run_installer(program, env=self.env(), timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(support.program_lines(result.stderr),
                         [messages.retry_notice("HTTP status 503", 0, 2, 4)])
        self.assertEqual([r["path"] for r in requests_seen(server) if r["method"] == "GET"],
                         ["/agent.zip", "/agent.zip.minisig", "/agent.zip.minisig"])


if __name__ == "__main__":
    unittest.main()
