"""Bundles in ZIP64 form, as tools that stream or write large archives make
them, and a bundle over 4 GiB: packed, inspected and installed, the agent
getting the bundle byte for byte."""

import hashlib
import os
import shutil
import subprocess
import unittest
import zipfile

import support

TOOL_TIMEOUT = 300
# An agent that leaves the SHA-256 of the bundle it is given where the test
# can read it, so that a bundle of gigabytes is compared without a copy.
HASHING_AGENT = """#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = -installbundle ]; then sha256sum "$2" | cut -d' ' -f1 > "$RECORD_FILE"; fi
  shift
done
"""
GIB = 1 << 30


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


class Zip64Test(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir, 0o700)
        self.record = os.path.join(self.dir, "record")
        self.agent = support.make_agent_zip(os.path.join(self.dir, "agent.zip"), HASHING_AGENT)

    def pack(self, bundle):
        program = os.path.join(self.dir, "installer")
        result = subprocess.run(
            [support.build_path("pack-installer"), "--bundle", bundle, "--url",
             "https://downloads.example.com/agent.zip", "--agent-archive", self.agent,
             "--output", program], capture_output=True, text=True, timeout=TOOL_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return program

    def inspect(self, program):
        result = subprocess.run([support.build_path("pack-installer"), "--inspect", program],
                                capture_output=True, text=True, timeout=TOOL_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return result.stdout

    def install(self, program, env=None):
        """Runs the installer; returns the SHA-256 the agent saw."""
        if os.path.exists(self.record):
            os.remove(self.record)
        result = support.run_installer(program, env={
            "HOME": self.home, "TMPDIR": self.tmpdir, "RECORD_FILE": self.record,
            **(env or {})}, timeout=TOOL_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.record) as f:
            return f.read().strip()

    def test_bundles_with_zip64_records_are_packed_inspected_and_installed(self):
        data = os.urandom(1 << 20)
        python = os.path.join(self.dir, "python-zip64.zip")
        with zipfile.ZipFile(python, "w") as archive:
            with archive.open("data.bin", "w", force_zip64=True) as f:
                f.write(data)
            archive.writestr("small.txt", b"small")
        made = {"Python's zipfile (force_zip64)": python}
        if shutil.which("zip"):
            payload = os.path.join(self.dir, "data.bin")
            with open(payload, "wb") as f:
                f.write(data)
            by_zip = os.path.join(self.dir, "zip-fz.zip")
            subprocess.run(["zip", "-q", "-fz", by_zip, "data.bin"], cwd=self.dir, check=True,
                           timeout=TOOL_TIMEOUT)
            made["zip -fz"] = by_zip
        for maker, bundle in made.items():
            with self.subTest(maker):
                program = self.pack(bundle)
                self.assertIn(f"entry: bundle.zip size={os.path.getsize(bundle)} ",
                              self.inspect(program))
                for label, env in (("with unzip", {}),
                                   ("extracting by itself", {"PATH": self.only_sh()})):
                    with self.subTest(label):
                        self.assertEqual(self.install(program, env), sha256_of(bundle))

    def only_sh(self):
        """A PATH with sh and the agent's tools, but no unzip."""
        directory = os.path.join(self.dir, "only-sh")
        if not os.path.isdir(directory):
            os.mkdir(directory)
            for tool in ("sh", "sha256sum", "cut"):
                os.symlink(shutil.which(tool), os.path.join(directory, tool))
        return directory

    def test_a_bundle_over_4_gib(self):
        # A stored entry of a sparse file: the bundle takes no disk space,
        # and reads as 5 GiB.
        free = shutil.disk_usage(self.dir).free
        if free < 12 * GIB:
            self.skipTest(f"needs 12 GiB free in {self.dir} (the installer and its unpacked "
                          f"bundle), has {free >> 30} GiB")
        payload = os.path.join(self.dir, "sparse.bin")
        with open(payload, "wb") as f:
            f.truncate(5 * GIB)
            f.seek(3 * GIB)
            f.write(b"not all zeros")
        bundle = os.path.join(self.dir, "bundle.zip")
        with zipfile.ZipFile(bundle, "w", zipfile.ZIP_STORED) as archive:
            archive.write(payload, "sparse.bin")
        os.remove(payload)
        program = self.pack(bundle)
        report = self.inspect(program)
        self.assertIn(f"entry: bundle.zip size={os.path.getsize(bundle)} ", report)
        expected = sha256_of(bundle)
        os.remove(bundle)
        self.assertEqual(self.install(program, {"PATH": self.only_sh()}), expected)


if __name__ == "__main__":
    unittest.main()
