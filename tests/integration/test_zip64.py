"""Bundles in ZIP64 form, as tools that stream or write large archives make
them, and a bundle over 4 GiB: packed, inspected and installed, the agent
getting the bundle byte for byte."""

import hashlib
import os
import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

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
# Compares the bundle it is given with VX_EXPECTED_BUNDLE.
COMPARING_AGENT = """#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = -installbundle ]; then
    if cmp -s "$2" "$VX_EXPECTED_BUNDLE"; then echo same; else echo differs; fi > "$RECORD_FILE"
  fi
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
            for tool in ("sh", "sha256sum", "cut", "cmp"):
                os.symlink(shutil.which(tool), os.path.join(directory, tool))
        return directory

    @unittest.skipIf(os.environ.get("VX_SANITIZE") == "ON",
                     "the size is the test, not the code: the plain build runs it")
    def test_a_bundle_over_4_gib(self):
        # Sparse files throughout: only the installer and the unpacked
        # bundle take disk space.
        free = shutil.disk_usage(self.dir).free
        if free < 12 * GIB:
            self.skipTest(f"needs 12 GiB free in {self.dir} (the installer and its unpacked "
                          f"bundle), has {free >> 30} GiB")
        bundle = sparse_stored_zip(os.path.join(self.dir, "bundle.zip"), "sparse.bin",
                                   5 * GIB, 3 * GIB, b"not all zeros")
        with zipfile.ZipFile(bundle) as archive:
            self.assertEqual(archive.getinfo("sparse.bin").file_size, 5 * GIB)
        # The agent compares what it gets with the bundle, byte for byte.
        self.agent = support.make_agent_zip(os.path.join(self.dir, "agent.zip"), COMPARING_AGENT)
        program = self.pack(bundle)
        self.assertIn(f"entry: bundle.zip size={os.path.getsize(bundle)} ",
                      self.inspect(program))
        self.assertEqual(self.install(program, {"PATH": self.only_sh(),
                                                "VX_EXPECTED_BUNDLE": bundle}), "same")


def sparse_stored_zip(path, name, size, marker_at, marker):
    """A ZIP archive of one stored entry of `size` bytes, all zeros but
    `marker` at `marker_at`, with the ZIP64 records its size needs, written
    as a sparse file: it takes no disk space, and is made in a second."""
    crc = 0
    zeros = bytes(64 << 20)
    def crc_of_zeros(count, crc):
        while count:
            chunk = min(count, len(zeros))
            crc = zlib.crc32(zeros[:chunk], crc)
            count -= chunk
        return crc
    crc = crc_of_zeros(marker_at, crc)
    crc = zlib.crc32(marker, crc)
    crc = crc_of_zeros(size - marker_at - len(marker), crc)
    encoded = name.encode()
    local_extra = struct.pack("<HHQQ", 1, 16, size, size)
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0x21, crc, 0xffffffff,
                        0xffffffff, len(encoded), len(local_extra)) + encoded + local_extra
    central_extra = struct.pack("<HHQQ", 1, 16, size, size)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x032d, 45, 0, 0, 0, 0x21, crc,
                          0xffffffff, 0xffffffff, len(encoded), len(central_extra), 0, 0, 0,
                          0o100644 << 16, 0) + encoded + central_extra
    directory_at = len(local) + size
    zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 0x032d, 45, 0, 0, 1, 1,
                            len(central), directory_at)
    locator = struct.pack("<IIQI", 0x07064b50, 0, directory_at + len(central), 1)
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), 0xffffffff, 0)
    with open(path, "wb") as f:
        f.write(local)
        f.seek(len(local) + marker_at)
        f.write(marker)
        f.seek(directory_at)
        f.write(central + zip64_end + locator + end)
    return path


if __name__ == "__main__":
    unittest.main()
