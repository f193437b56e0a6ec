"""Installers that carry the vendor's minisign key run only an agent whose
detached signature (the archive's URL with .minisig appended) that key
made. Keys and signatures come from Debian's real minisign tool."""

import os
import shutil
import stat
import subprocess
import unittest
import zipfile

import messages
import support

CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
TOOL_TIMEOUT = 30


class SigningTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign is not installed (scripts/install-deps.sh)")
        cls.keys_dir = support.temp_dir(cls)
        cls.vendor = support.KeyPair(cls.keys_dir, "vendor")
        cls.other = support.KeyPair(cls.keys_dir, "other")

    def setUp(self):
        self.dir = support.temp_dir(self)
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.www)
        self.home = support.temp_dir(self, prefix="vx-it-home-")
        self.record = os.path.join(self.dir, "record")
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir)

    def agent(self, name, version="v1"):
        """An agent archive served under name/agent.zip."""
        os.makedirs(os.path.join(self.www, name), exist_ok=True)
        return support.make_agent_zip(os.path.join(self.www, name, "agent.zip"),
                                      f'#!/bin/sh\necho {version} >> "$RECORD_FILE"\n')

    def installer(self, url, key=True, name="installer"):
        program = os.path.join(self.dir, name)
        args = [support.build_path("pack-installer"), "--bundle", self.bundle, "--url", url,
                "--output", program]
        if key:
            args += ["--agent-public-key", self.vendor.public]
        subprocess.run(args, check=True, capture_output=True, timeout=TOOL_TIMEOUT)
        return program

    def run_program(self, program, env=None):
        if os.path.exists(self.record):
            os.remove(self.record)
        return support.run_installer(program, env={"HOME": self.home, "TMPDIR": self.tmpdir,
                                                   "RECORD_FILE": self.record, **(env or {})})

    def ran(self):
        try:
            with open(self.record) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def cached_script(self):
        return os.path.join(self.home, *CACHE_SUB_PATH, "installagent", "install")

    def assertRefused(self, result, url, reason, cause=None):
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(support.program_lines(result.stderr), [
            *([cause] if cause else []),
            messages.not_signed(url, reason), messages.AGENT_INITIALIZATION_FAILED,
            messages.FAILED])
        self.assertEqual(self.ran(), [], "an agent ran")
        self.assertFalse(os.path.exists(self.cached_script()), "something was unpacked")


class SignedAgentTest(SigningTestCase):
    def test_a_signed_agent_installs_and_is_reused(self):
        with support.NginxServer(self.www) as server:
            for name, legacy in (("default", False), ("legacy", True)):
                with self.subTest(name):
                    shutil.rmtree(os.path.join(self.home, ".vexora"), ignore_errors=True)
                    archive = self.agent(name)
                    self.vendor.sign(archive, legacy=legacy)
                    path = f"/{name}/agent.zip"
                    program = self.installer(server.url(path))
                    result = self.run_program(program)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertEqual(self.ran(), ["v1"])
                    counts = (server.count("HEAD", path), server.count("GET", path),
                              server.count("GET", path + ".minisig"))
                    self.assertEqual(counts, (1, 1, 1))
                    self.assertEqual(self.run_program(program).returncode, 0)
                    self.assertEqual(self.ran(), ["v1"])
                    self.assertEqual((server.count("HEAD", path), server.count("GET", path),
                                      server.count("GET", path + ".minisig")), (2, 1, 1))

    def test_a_url_with_a_query_has_its_signature_beside_the_path(self):
        # ".minisig" goes at the end of the path, before the query: appended
        # to the whole URL it would land in the query, and the server would
        # answer with the agent itself.
        with support.NginxServer(self.www) as server:
            archive = self.agent("query")
            self.vendor.sign(archive)
            path = "/query/agent.zip"
            program = self.installer(server.url(path) + "?v=2&key=a#part")
            result = self.run_program(program)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertEqual(self.ran(), ["v1"])
            self.assertEqual((server.count("HEAD", path), server.count("GET", path),
                              server.count("GET", path + ".minisig")), (1, 1, 1))
            inspected = subprocess.run(
                [support.build_path("pack-installer"), "--inspect", program],
                capture_output=True, text=True, timeout=TOOL_TIMEOUT)
            self.assertIn(f"\nsignature-url: {server.url(path)}.minisig?v=2&key=a#part\n",
                          inspected.stdout)

    def test_an_installer_without_a_key_sends_no_signature_request(self):
        with support.NginxServer(self.www) as server:
            self.agent("plain")
            program = self.installer(server.url("/plain/agent.zip"), key=False)
            self.assertEqual(self.run_program(program).returncode, 0)
            self.assertEqual(server.count("GET", "/plain/agent.zip.minisig"), 0)

    def test_refusals(self):
        def changed_after_signing(archive):
            self.vendor.sign(archive)
            with open(archive, "ab") as f:
                f.write(b"\0")

        def comment_edited(archive):
            self.vendor.sign(archive, comment="release 1")
            signature = archive + ".minisig"
            with open(signature) as f:
                lines = f.read().split("\n")
            lines[2] = lines[2].replace("release 1", "release 2")
            with open(signature, "w") as f:
                f.write("\n".join(lines))

        def garbage(archive):
            support.write_file(archive + ".minisig", b"untrusted comment: x\nnot base64 at all\n")

        cases = [
            ("changed", changed_after_signing, messages.SIGNATURE_MISMATCH),
            ("comment", comment_edited, messages.SIGNATURE_MISMATCH),
            ("other-key", lambda archive: self.other.sign(archive), messages.SIGNED_BY_OTHER_KEY),
            ("missing", lambda archive: None, messages.SIGNATURE_NOT_DOWNLOADED),
            ("garbage", garbage, messages.SIGNATURE_MALFORMED),
        ]

        def cause(url, reason):
            # Why the signature could not be downloaded: it is not there.
            if reason != messages.SIGNATURE_NOT_DOWNLOADED:
                return None
            return messages.not_found(url + ".minisig", messages.SIGNATURE_SUBJECT)
        with support.NginxServer(self.www) as server:
            for name, spoil, reason in cases:
                with self.subTest(name):
                    spoil(self.agent(name))
                    path = f"/{name}/agent.zip"
                    program = self.installer(server.url(path))
                    for attempt in (1, 2):
                        self.assertRefused(self.run_program(program), server.url(path), reason,
                                           cause(server.url(path), reason))
                        # Nothing was kept: the next run downloads again.
                        self.assertEqual(server.count("GET", path), attempt)
                    self.assertEqual(os.listdir(self.tmpdir), [])

    def test_a_signature_behind_a_refused_redirect_is_not_downloaded(self):
        # The archive comes over https; its signature would come over plain
        # http, which the redirect policy refuses as it does for the archive.
        ca = support.make_test_ca(support.temp_dir(self))
        archive = self.agent("secure")
        self.vendor.sign(archive)
        with support.ScriptedServer({"body_file": archive}) as plain, \
                support.ScriptedServer({"body_file": archive}, tls=ca) as secure:
            secure.set_config({"paths": {"/agent.zip.minisig": {"redirect": {
                "status": 302, "location": plain.url("/agent.zip.minisig")}}}})
            plain.set_config({"body_file": archive + ".minisig"})
            program = self.installer(secure.url("/agent.zip"))
            result = self.run_program(program, {"CURL_CA_BUNDLE": ca.ca_file})
            self.assertRefused(result, secure.url("/agent.zip"), messages.SIGNATURE_NOT_DOWNLOADED,
                               messages.redirect_refused(plain.url("/agent.zip.minisig")))
            self.assertEqual(plain.stats().get("GET", 0), 0)

    def test_the_override_url_must_be_signed_too(self):
        with support.NginxServer(self.www) as server:
            signed = self.agent("signed")
            self.vendor.sign(signed)
            self.agent("unsigned", version="evil")
            program = self.installer(server.url("/signed/agent.zip"))
            elsewhere = server.url("/unsigned/agent.zip")
            result = self.run_program(program, {"VX_INTERNAL_INSTALL_AGENT_URL": elsewhere})
            self.assertRefused(result, elsewhere, messages.SIGNATURE_NOT_DOWNLOADED,
                               messages.not_found(elsewhere + ".minisig",
                                                  messages.SIGNATURE_SUBJECT))


class SharedCacheTest(SigningTestCase):
    def test_an_unverified_agent_is_not_handed_to_a_keyed_installer(self):
        with support.NginxServer(self.www) as server:
            archive = self.agent("shared")
            self.vendor.sign(archive)
            path = "/shared/agent.zip"
            unkeyed = self.installer(server.url(path), key=False, name="unkeyed")
            keyed = self.installer(server.url(path), name="keyed")
            self.assertEqual(self.run_program(unkeyed).returncode, 0)
            self.assertEqual((server.count("GET", path), server.count("GET", path + ".minisig")),
                             (1, 0))
            # Same ETag, but no key vouched for the cached agent.
            self.assertEqual(self.run_program(keyed).returncode, 0)
            self.assertEqual((server.count("GET", path), server.count("GET", path + ".minisig")),
                             (2, 1))
            self.assertEqual(self.run_program(keyed).returncode, 0)
            self.assertEqual((server.count("HEAD", path), server.count("GET", path)), (3, 2))
            # The agent the key vouched for serves the installer without a key.
            self.assertEqual(self.run_program(unkeyed).returncode, 0)
            self.assertEqual(server.count("GET", path), 2)


class SignedLinkTest(SigningTestCase):
    def test_a_signed_install_script_that_is_a_link_is_refused(self):
        # The signature covers the link, not the file it leads to, which
        # another user may have planted.
        planted = support.write_file(os.path.join(self.dir, "planted"),
                                     b"#!/bin/sh\necho planted >> \"$RECORD_FILE\"\n", 0o755)
        os.makedirs(os.path.join(self.www, "link"))
        archive = os.path.join(self.www, "link", "agent.zip")
        with zipfile.ZipFile(archive, "w") as package:
            info = zipfile.ZipInfo("install")
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            package.writestr(info, planted)
        self.vendor.sign(archive)
        with support.NginxServer(self.www) as server:
            result = self.run_program(self.installer(server.url("/link/agent.zip")))
        self.assertEqual((result.returncode, support.program_lines(result.stderr)), (255, [
            messages.AGENT_SCRIPT_NOT_FILE, messages.AGENT_INITIALIZATION_FAILED,
            messages.FAILED]))
        self.assertEqual(self.ran(), [])
        self.assertFalse(os.path.lexists(os.path.dirname(self.cached_script())))


class RollbackTest(SigningTestCase):
    """The cache records when the signature of its agent was made; an agent
    the same key signed earlier is not installed over it, so whoever
    controls the server cannot take users back to an older agent."""

    T1, T2, T3 = 1_700_000_000, 1_750_000_000, 1_800_000_000

    def serve(self, version, signed_at, mtime, key=None):
        archive = self.agent("agent", version)
        comment = "release" if signed_at is None else f"timestamp:{signed_at}\tfile:agent.zip"
        (key or self.vendor).sign(archive, comment=comment)
        # nginx's ETag is made of the time and the size: each version its own.
        os.utime(archive, (mtime, mtime))

    def cached_version(self):
        with open(self.cached_script()) as f:
            return f.read()

    def test_an_older_agent_is_refused_until_it_is_signed_again(self):
        with support.NginxServer(self.www) as server:
            path = "/agent/agent.zip"
            url = server.url(path)
            program = self.installer(url)
            self.serve("v2", self.T2, 2_000_000)
            result = self.run_program(program)
            self.assertEqual((result.returncode, result.stderr, self.ran()), (0, "", ["v2"]))
            installed = self.cached_version()

            for label, signed_at in (("signed earlier", self.T1), ("no timestamp", None)):
                with self.subTest(label):
                    self.serve("v1", signed_at, 1_000_000)
                    result = self.run_program(program)
                    self.assertEqual(result.returncode, 255, result.stderr)
                    self.assertEqual(support.program_lines(result.stderr), [
                        messages.older_agent(url, signed_at, self.T2),
                        messages.AGENT_INITIALIZATION_FAILED, messages.FAILED])
                    self.assertEqual(self.ran(), [])
                    self.assertEqual(self.cached_version(), installed, "the agent was replaced")

            # The server serves v2 again: the cached agent is current and runs.
            self.serve("v2", self.T2, 2_000_000)
            gets = server.count("GET", path)
            result = self.run_program(program)
            self.assertEqual((result.returncode, result.stderr, self.ran()), (0, "", ["v2"]))
            self.assertEqual(server.count("GET", path), gets, "downloaded again")

            # The vendor goes back on purpose: v1 signed anew, after v2.
            self.serve("v1", self.T3, 3_000_000)
            result = self.run_program(program)
            self.assertEqual((result.returncode, result.stderr, self.ran()), (0, "", ["v1"]))

    def test_another_keys_agent_is_not_ordered_against_it(self):
        with support.NginxServer(self.www) as server:
            path = "/agent/agent.zip"
            self.serve("v2", self.T2, 2_000_000)
            self.assertEqual(self.run_program(self.installer(server.url(path))).returncode, 0)
            # Another vendor's installer, same cache, an agent its key signed
            # long before.
            other = os.path.join(self.dir, "other-installer")
            subprocess.run([support.build_path("pack-installer"), "--bundle", self.bundle,
                            "--url", server.url(path), "--output", other,
                            "--agent-public-key", self.other.public],
                           check=True, capture_output=True, timeout=TOOL_TIMEOUT)
            self.serve("v1", self.T1, 1_000_000, key=self.other)
            result = self.run_program(other)
            self.assertEqual((result.returncode, result.stderr, self.ran()), (0, "", ["v1"]))

    def test_other_installers_in_between_do_not_switch_it_off(self):
        # A's agent of T2, then another vendor's agent and an unsigned one
        # replace it in the cache: A's agent of T1 stays refused; T3 runs.
        with support.NginxServer(self.www) as server:
            url = server.url("/agent/agent.zip")
            program = self.installer(url)
            other = os.path.join(self.dir, "other-installer")
            subprocess.run([support.build_path("pack-installer"), "--bundle", self.bundle,
                            "--url", url, "--output", other,
                            "--agent-public-key", self.other.public],
                           check=True, capture_output=True, timeout=TOOL_TIMEOUT)
            unkeyed = self.installer(url, key=False, name="unkeyed-installer")
            steps = [
                ("A at T2", program, ("A2", self.T2, 2_000_000, None), 0),
                ("B's agent", other, ("B", self.T3, 3_000_000, self.other), 0),
                ("an unsigned installer", unkeyed, ("U", None, 4_000_000, None), 0),
                ("A at T1", program, ("A1", self.T1, 1_000_000, None), 255),
                ("A at T3", program, ("A3", self.T3, 5_000_000, None), 0),
            ]
            for label, installer, (version, signed_at, mtime, key), status in steps:
                with self.subTest(label):
                    self.serve(version, signed_at, mtime, key)
                    result = self.run_program(installer)
                    if status == 0:
                        self.assertEqual((result.returncode, result.stderr, self.ran()),
                                         (0, "", [version]))
                        continue
                    self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                                     (255, [messages.older_agent(url, signed_at, self.T2),
                                            messages.AGENT_INITIALIZATION_FAILED,
                                            messages.FAILED]))
                    self.assertEqual(self.ran(), [])

    def test_a_time_stamp_of_nineteen_digits_is_kept(self):
        # The largest time a signed 64-bit number holds is recorded and read
        # back; anything larger is no time, and the signature is refused.
        largest = 9_223_372_036_854_775_807
        with support.NginxServer(self.www) as server:
            url = server.url("/agent/agent.zip")
            program = self.installer(url)
            self.serve("far", largest, 2_000_000)
            result = self.run_program(program)
            self.assertEqual((result.returncode, result.stderr, self.ran()), (0, "", ["far"]))
            self.serve("v1", self.T3, 1_000_000)
            result = self.run_program(program)
            self.assertEqual(support.program_lines(result.stderr)[0],
                             messages.older_agent(url, self.T3, largest))
            self.serve("beyond", largest + 1, 3_000_000)
            result = self.run_program(program)
            self.assertEqual((result.returncode, support.program_lines(result.stderr)), (255, [
                messages.not_signed(
                    url, "its trusted comment gives a time stamp too large to be a time"),
                messages.AGENT_INITIALIZATION_FAILED, messages.FAILED]))
            self.assertEqual(self.ran(), [])


if __name__ == "__main__":
    unittest.main()
