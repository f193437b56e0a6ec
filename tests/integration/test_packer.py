"""Drives the built pack-installer and reads its output with independent tools.

Needs VX_BUILD_DIR: the build directory holding pack-installer and
bootstrap-installer, the only program pack-installer takes as a stub (it
carries the project's mark, an ELF note; a program built here gets one with
objcopy).
"""

import io
import os
import pty
import random
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile

BUILD_DIR = os.environ.get("VX_BUILD_DIR", "")
PACKER = os.path.join(BUILD_DIR, "pack-installer")
BUILT_STUB = os.path.join(BUILD_DIR, "bootstrap-installer")

URL = "https://downloads.example.com/agent/latest?channel=stable"
ENTRY_NAMES = ["bundle.zip", "installAgentURL.txt"]
AGENT_ENTRY = "InstallAgent.zip"
KEY_ENTRY = "installAgentPublicKey.txt"
# A public key file as `minisign -G` writes it.
KEY_LINE = "RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG"
KEY_FILE = ("untrusted comment: minisign public key F4673FA6AEE84CBD\n" +
            KEY_LINE + "\n")
WORDS = [b"install ", b"bundle ", b"agent ", b"launcher ", b"payload ",
         b"section ", b"offset ", b"stream ", b"the ", b"of ", b"and ", b"\n"]


def text_bytes(size, seed):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS)
    return bytes(out[:size])


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def stored_zip(entries):
    """A ZIP archive of stored entries ({name: bytes}): its bytes are the
    entries' own, compressible or not, but for a few records. The packer
    takes only archives as the bundle and the agent."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name, data in entries.items():
            archive.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)
    return buffer.getvalue()


def agent_zip(data):
    """An agent archive: an install script and data."""
    return stored_zip({"install": b"#!/bin/sh\n", "agent.bin": data})


def stub_note(version="0.0.0-test"):
    """The mark of the installer program, as objcopy adds it to another
    program: an ELF note owned by "Vexora", type 1, carrying a version."""
    owner = b"Vexora\0"
    descriptor = version.encode() + b"\0"
    def pad(data):
        return data + b"\0" * (-len(data) % 4)
    return (struct.pack("<III", len(owner), len(descriptor), 1) + pad(owner) +
            pad(descriptor))


def elf_image_length(data):
    """e_shoff + e_shnum * e_shentsize of an ELF64 little-endian file."""
    shoff, = struct.unpack_from("<Q", data, 40)
    shentsize, shnum = struct.unpack_from("<HH", data, 58)
    return shoff + shnum * shentsize


def archive_start(data):
    """Where the archive at the end of data begins: its end record's
    directory offset counts from there."""
    (signature, _, _, _, _, directory_size,
     directory_offset, _) = struct.unpack("<IHHHHIIH", data[-22:])
    assert signature == 0x06054b50, "no end record in the last 22 bytes"
    return len(data) - 22 - directory_size - directory_offset


ZIPDETAILS_RECORD = re.compile(
    r"^([0-9A-F]{4,}) (LOCAL HEADER|CENTRAL HEADER|STREAMING DATA HEADER|"
    r"END CENTRAL HEADER)(?: #\d+)?\s+([0-9A-F]{8})$")
# The value starts with a hex number or a quoted string; long field names
# leave a single space before it.
ZIPDETAILS_FIELD = re.compile(
    r"^([0-9A-F]{4,})\s+(\S.*?)\s+((?:[0-9A-F]{2,}(?=\s|$)|').*)$")


def zipdetails_records(path):
    """zipdetails' listing as records: (kind, offset, {field: value})."""
    result = subprocess.run(["zipdetails", path], capture_output=True,
                            text=True, check=False)
    records = []
    for line in result.stdout.splitlines():
        record = ZIPDETAILS_RECORD.match(line)
        if record:
            offset, kind, signature = record.groups()
            records.append((kind, int(offset, 16), {"Signature": signature}))
            continue
        match = ZIPDETAILS_FIELD.match(line)
        if match and records:
            _, name, value = match.groups()
            fields = records[-1][2]
            fields.setdefault(name, value)
            if name.startswith("Extra ID"):
                fields.setdefault("extra ids", []).append(value.split()[0])
    return result, records


class PackerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not BUILD_DIR:
            raise unittest.SkipTest("VX_BUILD_DIR is not set")
        for program in (PACKER, BUILT_STUB):
            if not os.access(program, os.X_OK):
                raise AssertionError(f"{program} is not built")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="packer-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.stub = self.path("stub")
        shutil.copy(BUILT_STUB, self.stub)
        self.bundle = self.write("bundle.zip", stored_zip({"app.txt": text_bytes(300_000, 1)}))
        self.output = self.path("out", "installer")
        os.mkdir(self.path("out"))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def run_packer(self, *args, packer=PACKER, umask=None):
        return subprocess.run(
            [packer, *args], capture_output=True, check=False,
            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)

    def pack(self, *extra, bundle=None, stub=None, output=None):
        args = ["--bundle", bundle or self.bundle, "--url", URL,
                "--output", output or self.output]
        if stub is not False:
            args += ["--stub", stub or self.stub]
        result = self.run_packer(*args, *extra)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stderr, b"")
        return self.read(output or self.output)

    def assert_unzip_accepts(self, path):
        test = subprocess.run(["unzip", "-t", path], capture_output=True,
                              text=True, check=False)
        # 1 is unzip's warning about the bytes before the archive.
        self.assertIn(test.returncode, (0, 1), test.stdout + test.stderr)
        self.assertIn("No errors detected", test.stdout)

    # What independent readers make of it; the value of every field is the
    # writer's unit test.

    def test_python_zipfile_reads_it(self):
        old = time.mktime((2021, 3, 4, 5, 6, 7, 0, 0, -1))
        os.utime(self.bundle, (old, old))
        self.pack()
        with zipfile.ZipFile(self.output) as archive:
            self.assertIsNone(archive.testzip())
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos], ENTRY_NAMES)
            for info in infos:
                # A regular file, readable by all, as a Unix tool restores it.
                self.assertEqual((info.create_system, info.external_attr >> 16),
                                 (3, 0o100644))
            self.assertEqual(infos[0].date_time, (2021, 3, 4, 5, 6, 6))
            self.assertEqual(archive.read("bundle.zip"), self.read(self.bundle))
            self.assertEqual(archive.read("installAgentURL.txt"),
                             URL.encode())

    def test_zipdetails_finds_every_record_where_the_offsets_say(self):
        if not shutil.which("zipdetails"):
            self.skipTest("zipdetails is not installed")
        agent = self.write("agent.zip", agent_zip(random_bytes(3000, 2)))
        output = self.pack("--agent-archive", agent)
        start = archive_start(output)
        # zipdetails takes offsets from the file's start, so it gets the
        # archive alone: it must find every record where the offsets say.
        archive_path = self.write("archive.zip", output[start:])
        result, records = zipdetails_records(archive_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotRegex(result.stdout + result.stderr,
                            r"(?i)warning|unexpected|error")
        kinds = [kind for kind, _, _ in records]
        names = ENTRY_NAMES + [AGENT_ENTRY]
        self.assertEqual(kinds, ["LOCAL HEADER", "STREAMING DATA HEADER"] * 3 +
                         ["CENTRAL HEADER"] * 3 + ["END CENTRAL HEADER"])
        locals_ = [r for r in records if r[0] == "LOCAL HEADER"]
        descriptors = [r for r in records if r[0] == "STREAMING DATA HEADER"]
        centrals = [r for r in records if r[0] == "CENTRAL HEADER"]
        for name, local, descriptor, central in zip(names, locals_,
                                                    descriptors, centrals):
            with self.subTest(entry=name):
                _, local_offset, lf = local
                _, _, df = descriptor
                _, _, cf = central
                for fields in (lf, cf):
                    self.assertEqual(fields["Filename"], f"'{name}'")
                    # The extra fields are read as the owner they carry.
                    self.assertEqual(fields["extra ids"], ["7875", "5455"])
                    self.assertEqual(int(fields["UID"], 16), os.getuid())
                    self.assertEqual(int(fields["GID"], 16), os.getgid())
                # The sizes and CRC follow the data, as the flag announces.
                for field in ("CRC", "Compressed Length",
                              "Uncompressed Length"):
                    self.assertEqual(df[field], cf[field])
                self.assertEqual(int(cf["Local Header Offset"], 16),
                                 local_offset)
        _, _, end = records[-1]
        self.assertEqual(end["Total Entries"], "0003")
        self.assertEqual(int(end["Offset to Central Dir"], 16),
                         centrals[0][1])

    # Other readers and other stubs.

    def test_unzip_tests_and_extracts(self):
        # Deflate blocks, stored stretches inside one entry, and an entry of
        # no data at all.
        bundles = {
            "text": self.read(self.bundle),
            "text, random, text": stored_zip({"app.bin": text_bytes(1 << 20, 11) +
                                              random_bytes(1 << 20, 12) +
                                              text_bytes(1 << 19, 13)}),
            # The smallest archive: an end record alone.
            "empty": stored_zip({}),
        }
        for label, data in bundles.items():
            with self.subTest(bundle=label):
                bundle = self.write("bundle.zip", data)
                self.pack(bundle=bundle)
                self.assert_unzip_accepts(self.output)
                target = self.path("extracted")
                shutil.rmtree(target, ignore_errors=True)
                result = subprocess.run(["unzip", "-qq", self.output, "-d", target],
                                        capture_output=True, check=False)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                self.assertEqual(sorted(os.listdir(target)), sorted(ENTRY_NAMES))
                self.assertEqual(self.read(os.path.join(target, "bundle.zip")), data)
                self.assertEqual(self.read(os.path.join(target, "installAgentURL.txt")),
                                 URL.encode())

    def test_payload_moves_to_a_stub_of_another_length(self):
        output = self.pack()
        payload = output[archive_start(output):]
        for prefix_length in (0, 1, 4097, 70001):
            with self.subTest(prefix=prefix_length):
                moved = self.write("moved", random_bytes(prefix_length, 3) +
                                   payload)
                self.assert_unzip_accepts(moved)
                with zipfile.ZipFile(moved) as archive:
                    self.assertEqual(archive.read("bundle.zip"),
                                     self.read(self.bundle))

    def build_hello_stub(self):
        """A stub whose running proves the program survived packing: a
        program built here, marked as the installer program."""
        if not shutil.which("cc"):
            return self.stub, None
        source = self.write("hello.c", b'#include <stdio.h>\n'
                            b'int main(void) { puts("hello from stub"); '
                            b'return 0; }\n')
        binary = self.path("hello")
        subprocess.run(["cc", "-O1", "-o", binary + ".plain", source], check=True)
        note = self.write("note", stub_note())
        subprocess.run(["objcopy", "--add-section", f".note.vexora.stub={note}",
                        "--set-section-flags", ".note.vexora.stub=noload,readonly",
                        binary + ".plain", binary], check=True)
        return binary, b"hello from stub\n"

    def test_stub_with_added_sections_packs_and_runs(self):
        stub, expected_output = self.build_hello_stub()
        names = [".certificate", ".cachain", ".signature", ".timestamp"]
        command = ["objcopy"]
        for index, name in enumerate(names):
            blob = self.write(f"blob{index}", random_bytes(1000 + index, index))
            command += ["--add-section", f"{name}={blob}",
                        "--set-section-flags", f"{name}=noload,readonly"]
        signed = self.path("signed-stub")
        subprocess.run(command + [stub, signed], check=True)
        output = self.pack(stub=signed)
        self.assertEqual(archive_start(output), os.path.getsize(signed))
        if expected_output is not None:
            run = subprocess.run([self.output], capture_output=True, check=False)
            self.assertEqual(run.returncode, 0)
            self.assertEqual(run.stdout, expected_output)
        sections = subprocess.run(["readelf", "-S", "-W", self.output],
                                  capture_output=True, text=True, check=True)
        for name in names:
            self.assertIn(name, sections.stdout)

    # Options.

    def test_agent_archive_and_public_key_entries(self):
        # The key as a file and as the bare key line; the entries' order and
        # form are the packer's unit tests (AgentArchiveBecomesTheThirdEntry,
        # AgentPublicKeyFollowsTheUrlInTheSameForm), here other readers take
        # them as written.
        key_file = self.write("minisign.pub", KEY_FILE.encode())
        agent_data = agent_zip(random_bytes(20_000, 6))
        agent = self.write("agent.zip", agent_data)
        for key in (key_file, KEY_LINE):
            with self.subTest(key=key):
                self.pack("--agent-public-key", key, "--agent-archive", agent)
                self.assert_unzip_accepts(self.output)
                target = self.path("extracted")
                shutil.rmtree(target, ignore_errors=True)
                result = subprocess.run(
                    ["unzip", "-qq", self.output, "-d", target],
                    capture_output=True, check=False)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                self.assertEqual(self.read(os.path.join(target, KEY_ENTRY)), KEY_LINE.encode())
                self.assertEqual(self.read(os.path.join(target, AGENT_ENTRY)), agent_data)
                with zipfile.ZipFile(self.output) as archive:
                    self.assertEqual(archive.namelist(),
                                     ENTRY_NAMES + [KEY_ENTRY, AGENT_ENTRY])
                    self.assertIsNone(archive.testzip())

    def test_explicit_levels(self):
        size = len(self.read(self.bundle))
        sizes = {}
        for level in ("0", "9"):
            with self.subTest(level=level):
                self.pack("--level", level)
                self.assert_unzip_accepts(self.output)
                with zipfile.ZipFile(self.output) as archive:
                    self.assertIsNone(archive.testzip())
                    sizes[level] = archive.getinfo("bundle.zip").compress_size
        self.assertGreater(sizes["0"], size)
        self.assertLess(sizes["9"], size // 2)

    def test_compression_matches_zip_for_text_and_stores_random_data(self):
        if not shutil.which("zip"):
            self.skipTest("zip is not installed")
        cases = {"text": text_bytes(2 << 20, 7),
                 "random": random_bytes(2 << 20, 8)}
        for kind, data in cases.items():
            with self.subTest(kind=kind):
                bundle = self.write(f"{kind}-bundle.zip", stored_zip({"app.bin": data}))
                self.pack(bundle=bundle)
                with zipfile.ZipFile(self.output) as archive:
                    ours = archive.getinfo("bundle.zip").compress_size
                reference = self.path(f"{kind}.zip")
                subprocess.run(["zip", "-q", "-6", reference, bundle],
                               check=True)
                with zipfile.ZipFile(reference) as archive:
                    theirs = archive.infolist()[0].compress_size
                if kind == "text":
                    self.assertLess(ours, len(data) // 2)
                    self.assertLessEqual(ours, theirs * 1.03)
                else:
                    self.assertLessEqual(ours, len(data) * 1.001 + 64)

    def test_help(self):
        result = self.run_packer("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Usage: pack-installer", result.stdout)
        self.assertIn(b"--agent-archive", result.stdout)
        self.assertIn(b"--agent-public-key", result.stdout)
        self.assertEqual(result.stderr, b"")

    def test_plain_http_is_packed_with_a_warning(self):
        # Without a signature nothing vouches for an agent fetched over http.
        plain = "http://downloads.example.com/InstallAgent.zip"
        key = self.write("key.pub", ("untrusted comment: minisign public key\n" +
                                     KEY_LINE + "\n").encode())
        agent = self.write("agent.zip", agent_zip(b"agent"))
        for extra, warned in (([], True), (["--agent-public-key", key], False),
                              # Shipped inside the installer: nothing is fetched.
                              (["--agent-archive", agent], False)):
            with self.subTest(extra=extra[:1]):
                result = self.run_packer("--bundle", self.bundle, "--url", plain,
                                         "--output", self.output, "--stub", self.stub,
                                         *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1 if warned else 0, lines)
                if warned:
                    self.assertTrue(lines[0].startswith(
                        f"pack-installer: warning: --url '{plain}' is plain http"), lines[0])
                with zipfile.ZipFile(self.output) as payload:
                    self.assertEqual(payload.read("installAgentURL.txt"), plain.encode())
        # The warning reaches terminals and build logs; the password stays
        # in the installer alone.
        with self.subTest("a password in the URL"):
            secret = plain.replace("http://", "http://ann:s3cret@")
            result = self.run_packer("--bundle", self.bundle, "--url", secret,
                                     "--output", self.output, "--stub", self.stub)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr.decode().splitlines()[0].split(" is plain")[0],
                             f"pack-installer: warning: --url '{plain}'")
            self.assertNotIn(b"s3cret", result.stderr)
            with zipfile.ZipFile(self.output) as payload:
                self.assertEqual(payload.read("installAgentURL.txt"), secret.encode())

    def test_refusals_end_the_program_with_one_line(self):
        # Status 2, one line naming what was refused, nothing on standard
        # output and nothing written: one row for each place the program
        # refuses. The cases of each place are unit tests:
        # PackOptionsTest.RejectsBadCommandLines and CheckUrlTest,
        # AgentPublicKeyTest.RefusesWhatHoldsNoKey, SourceDateEpochTest,
        # PackingTest.BadInputLeavesTheOutputAlone, ElfImageTest,
        # OutputSafetyTest.RefusesOutputsItWouldDestroy and
        # PayloadInspectionTest.OpeningTellsTheCallersMistakeFromDamage.
        missing = self.path("missing.zip")
        base = ["--url", URL, "--output", self.output, "--stub", self.stub]
        pack = ["--bundle", self.bundle] + base
        cases = [
            # (label, arguments, environment, what the line names)
            ("unknown option", pack + ["--fast"], {}, "--fast"),
            # Escaped, so that nothing given can break the line in two.
            ("URL with a line feed",
             ["--bundle", self.bundle, "--url", "http://a/b\nc", "--output", self.output,
              "--stub", self.stub], {}, "'http://a/b\\nc'"),
            ("unusable SOURCE_DATE_EPOCH", pack, {"SOURCE_DATE_EPOCH": "1.5"},
             "SOURCE_DATE_EPOCH '1.5'"),
            ("missing bundle", ["--bundle", missing] + base, {}, missing),
            # Inputs that are no archive: refused here, not met by every
            # user. The faults a reader can find are PayloadInspectionTest's.
            ("bundle that is no ZIP archive",
             ["--bundle", self.write("text.zip", text_bytes(5000, 4))] + base, {},
             f"bundle {self.path('text.zip')}: not a ZIP archive: it has no ZIP end record"),
            ("agent archive that is no ZIP archive",
             pack + ["--agent-archive", self.write("html.zip", b"<html>moved</html>\n")], {},
             f"agent archive {self.path('html.zip')}: not a ZIP archive: it has no ZIP end "
             "record"),
            # Only the installer program goes in front of a payload; the
            # line says what was given instead.
            ("stub that is another program", pack[:-2] + ["--stub", "/bin/ls"], {},
             "stub /bin/ls is not the bootstrap-installer program of this project: it carries "
             "no .note.vexora.stub mark; it is another x86-64 position-independent program, "
             "dynamically linked (interpreter "),
            ("agent archive without an install script",
             pack + ["--agent-archive", self.write("no-script.zip",
                                                   stored_zip({"setup": b"#!/bin/sh\n"}))],
             {}, f"agent archive {self.path('no-script.zip')}: no install script at its top: "
             "the installer would refuse the agent"),
            ("--inspect of a missing file", ["--inspect", missing], {},
             f"installer {missing}"),
        ]
        if os.geteuid() != 0:
            locked = self.path("locked")
            os.mkdir(locked, 0o555)
            cases.append(("output directory read-only",
                          ["--bundle", self.bundle, "--url", URL, "--output",
                           os.path.join(locked, "x"), "--stub", self.stub], {}, locked))
        before = sorted(os.listdir(self.dir))
        for name, args, env, named in cases:
            with self.subTest(case=name):
                result = subprocess.run([PACKER, *args], capture_output=True, check=False,
                                        env=dict(os.environ, **env))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("pack-installer: "), lines[0])
                self.assertIn(named, lines[0])
                self.assertEqual(os.listdir(self.path("out")), [])
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_output_to_standard_output(self):
        # `--output /dev/stdout >> build.log` would rename the installer over
        # build.log; it is refused with the way that works.
        log = self.write("build.log", b"earlier build output\n")
        os.chmod(log, 0o644)
        base = ["--bundle", self.bundle, "--url", URL, "--stub", self.stub]
        for name in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"):
            with self.subTest(output=name):
                with open(log, "ab") as appended:
                    result = subprocess.run([PACKER, *base, "--output", name], stdout=appended,
                                            stderr=subprocess.PIPE, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"use --output - to write the installer to standard output",
                              result.stderr)
                self.assertEqual(self.read(log), b"earlier build output\n")
                self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o644)

        # "-" streams it: the same bytes as a file, through a pipe.
        epoch = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
        subprocess.run([PACKER, *base, "--output", self.output], env=epoch, check=True)
        piped = self.path("out", "piped")
        subprocess.run(["sh", "-c", '"$@" | cat > "$0"', piped, PACKER, *base, "--output", "-"],
                       env=epoch, check=True)
        self.assertEqual(self.read(piped), self.read(self.output))

        # Not onto a terminal.
        controller, terminal = pty.openpty()
        try:
            result = subprocess.run([PACKER, *base, "--output", "-"], stdout=terminal,
                                    stderr=subprocess.PIPE, check=False)
        finally:
            os.close(terminal)
            os.close(controller)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"to a terminal", result.stderr)

    # Where the stub comes from by default.

    def test_default_stub_sits_beside_pack_installer(self):
        tools = self.path("tools")
        os.mkdir(tools)
        packer = shutil.copy(PACKER, tools)
        result = self.run_packer("--bundle", self.bundle, "--url", URL,
                                 "--output", self.output, packer=packer)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(
            result.stderr.decode(),
            f"pack-installer: cannot read stub "
            f"{os.path.join(tools, 'bootstrap-installer')}: "
            f"No such file or directory\n")
        self.assertFalse(os.path.exists(self.output))

        shutil.copy(self.stub, os.path.join(tools, "bootstrap-installer"))
        result = self.run_packer("--bundle", self.bundle, "--url", URL,
                                 "--output", self.output, packer=packer)
        self.assertEqual(result.returncode, 0, result.stderr)
        stub = self.read(self.stub)
        self.assertEqual(self.read(self.output)[:len(stub)], stub)

    def test_default_stub_is_the_built_launcher(self):
        if not os.path.exists(BUILT_STUB):
            self.skipTest(f"{BUILT_STUB} is not built yet")
        output = self.pack(stub=False)
        stub = self.read(BUILT_STUB)
        image_length = elf_image_length(stub)
        self.assertEqual(archive_start(output), image_length)
        self.assertEqual(output[:image_length], stub[:image_length])
        self.assert_unzip_accepts(self.output)


if __name__ == "__main__":
    unittest.main()
