"""pack-installer as a vendor meets it: --inspect, reproducible packing,
--version, and the tools as `cmake --install` and the Debian package lay
them out.

Needs VX_BUILD_DIR (a built tree: pack-installer and bootstrap-installer).
The installed-tree and package cases install and package that build tree
as it is; they do not build anything.
"""

import base64
import glob
import os
import re
import shutil
import stat
import struct
import subprocess
import time
import unittest
import urllib.parse
import zipfile

import support

URL = "https://downloads.example.com/agent/InstallAgent.zip"
EPOCH = 1700000000
TOOL_TIMEOUT = 120
CPACK_TIMEOUT = 300


def packer_path():
    return support.build_path("pack-installer")


def stub_path():
    return support.build_path("bootstrap-installer")


def run(args, env=None, timeout=TOOL_TIMEOUT, **kwargs):
    """Runs a tool with a bounded wait; text output."""
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=timeout, env=env, **kwargs)


def project_version():
    with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(\S+ VERSION (\S+)", f.read())
    return match.group(1)


def elf_image_length(path):
    """e_shoff + e_shnum * e_shentsize of an ELF64 little-endian file."""
    with open(path, "rb") as f:
        header = f.read(64)
    shoff, = struct.unpack_from("<Q", header, 40)
    shentsize, shnum = struct.unpack_from("<HH", header, 58)
    return shoff + shnum * shentsize


def key_id(public_key_file):
    """The key id minisign prints, from the key line itself: 16 upper-case
    hex digits of the little-endian number after the "Ed" tag."""
    with open(public_key_file, encoding="ascii") as f:
        line = f.read().splitlines()[1]
    raw = base64.b64decode(line)
    return "%016X" % int.from_bytes(raw[2:10], "little")


def signature_url(url):
    """The agent URL with ".minisig" appended to its path, before any query
    or fragment."""
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path=parts.path + ".minisig"))


def expected_report(path, url, key=None):
    """What --inspect must print, worked out with Python's zipfile."""
    lines = [f"image-length: {elf_image_length(path)}"]
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        for info in infos:
            lines.append(f"entry: {info.filename} size={info.file_size} "
                         f"compressed={info.compress_size} crc32={info.CRC:08x}")
    names = [info.filename for info in infos]
    shipped = any(name == "InstallAgent.zip" or
                  (name.startswith("InstallAgent_") and name.endswith(".zip"))
                  for name in names)
    lines += [f"url: {url}", f"public-key-id: {key_id(key) if key else 'none'}",
              f"shipped-agent: {'yes' if shipped else 'no'}"]
    if key:
        lines.append(f"signature-url: {signature_url(url)}")
    return "\n".join(lines) + "\n"


def entry_data_offsets(path):
    """{name: (file offset of its data, compressed size)}."""
    offsets = {}
    with zipfile.ZipFile(path) as archive, open(path, "rb") as f:
        for info in archive.infolist():
            # zipfile counts header_offset from the start of the file.
            f.seek(info.header_offset + 26)
            name_length, extra_length = struct.unpack("<HH", f.read(4))
            offsets[info.filename] = (info.header_offset + 30 + name_length + extra_length,
                                      info.compress_size)
    return offsets


class VendorToolsCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for program in (packer_path(), stub_path()):
            if not os.access(program, os.X_OK):
                raise AssertionError(f"{program} is not built")

    def setUp(self):
        self.dir = support.temp_dir(self, prefix="vx-vendor-")
        # Random data, stored: a package that does not compress.
        self.bundle = support.make_zip(self.path("bundle.zip"), {})
        with zipfile.ZipFile(self.bundle, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("app.bin", os.urandom(150_000))
        self.record = self.path("agent-record")
        self.agent = support.make_agent_zip(self.path("InstallAgent.zip"))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def pack(self, output, *extra, packer=None, env=None, check=True):
        result = run([packer or packer_path(), "--bundle", self.bundle, "--url", URL,
                      "--output", output, *extra], env=env)
        if check:
            self.assertEqual((result.returncode, result.stderr), (0, ""), result.stderr)
        return result

    def inspect(self, path, packer=None):
        return run([packer or packer_path(), "--inspect", path])

    def assertOneLine(self, result, status, *parts):
        """Exit status, nothing on standard output, one line on standard
        error that holds every part."""
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("pack-installer: "), lines[0])
        for part in parts:
            self.assertIn(part, lines[0])

    def assertInstallerWorks(self, installer):
        """Runs an installer that ships the recording agent: the agent gets
        the bundle and the arguments, and the run succeeds."""
        home = support.temp_dir(self, prefix="vx-vendor-home-")
        result = support.run_installer(installer, ["--target", "x"],
                                       env={"HOME": home, "RECORD_FILE": self.record})
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stderr)
        args = support.read_recorded_args(self.record)
        self.assertEqual(args[0], "-installbundle")
        self.assertTrue(args[1].endswith("/bundle.zip"), args)
        self.assertEqual(args[2:], ["--target", "x"])


class InspectTest(VendorToolsCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign is not installed (scripts/install-deps.sh)")
        cls.keys = support.temp_dir(cls, prefix="vx-vendor-key-")
        cls.public_key = os.path.join(cls.keys, "vendor.pub")
        result = run(["minisign", "-G", "-W", "-p", cls.public_key,
                      "-s", os.path.join(cls.keys, "vendor.key")])
        if result.returncode != 0:
            raise AssertionError(f"minisign -G failed: {result.stderr}")

    def test_fresh_installers_report_what_they_carry(self):
        variants = {
            "bundle and URL": [],
            "shipped agent": ["--agent-archive", self.agent],
            "vendor key": ["--agent-public-key", self.public_key],
            "shipped agent and vendor key": ["--agent-archive", self.agent,
                                             "--agent-public-key", self.public_key],
        }
        for label, extra in variants.items():
            with self.subTest(label):
                installer = self.path("installer")
                self.pack(installer, *extra)
                result = self.inspect(installer)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                key = self.public_key if "--agent-public-key" in extra else None
                self.assertEqual(result.stdout, expected_report(installer, URL, key))
                self.assertIn(f"image-length: {elf_image_length(stub_path())}\n",
                              result.stdout)

    def test_a_payload_written_by_another_zip_tool(self):
        # Stored entries, no data descriptors, an agent under a versioned
        # name: all read as the installer reads them.
        payload = self.path("payload.zip")
        with zipfile.ZipFile(payload, "w", compression=zipfile.ZIP_STORED) as archive:
            archive.write(self.bundle, "bundle.zip")
            archive.writestr("installAgentURL.txt", URL + "\n",
                             compress_type=zipfile.ZIP_DEFLATED)
            archive.write(self.agent, "InstallAgent_2.1.zip")
        installer = self.path("installer")
        with open(installer, "wb") as out:
            for part in (stub_path(), payload):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        result = self.inspect(installer)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, expected_report(installer, URL))
        self.assertIn("shipped-agent: yes\n", result.stdout)

    def test_inspect_and_the_installer_agree_on_names_unzip_rewrites(self):
        # unzip drops a leading "/" and "./" and "../" components: each of
        # these entries lands as InstallAgent*.zip, which the installer runs
        # as shipped, without asking any server. --inspect must say so.
        record = self.path("record")
        agent = support.make_agent_zip(self.path("agent-of-payload.zip"),
                                       '#!/bin/sh\necho shipped > "$RECORD_FILE"\n')
        for name in ("./InstallAgent.zip", "/InstallAgent.zip", "./InstallAgent_9.zip",
                     "../InstallAgent.zip", ".//./InstallAgent_x.zip"):
            with self.subTest(name):
                installer = support.append_payload(self.path("installer"), {
                    "bundle.zip": support.read_bytes(self.bundle),
                    "installAgentURL.txt": b"http://127.0.0.1:9/unused.zip\n",
                    name: support.read_bytes(agent)})
                result = self.inspect(installer)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertIn("shipped-agent: yes\n", result.stdout)
                if os.path.exists(record):
                    os.remove(record)
                ran = support.run_installer(installer, env={
                    "HOME": self.dir, "RECORD_FILE": record, "VX_DOWNLOAD_RETRIES": "0"})
                self.assertEqual(ran.returncode, 0, ran.stderr)
                with open(record) as f:
                    self.assertEqual(f.read(), "shipped\n")

    def test_a_damaged_installer_is_named_without_a_report(self):
        # Status 1 and one line, so that a script acts on no half report.
        # Which damage is found, and how each is named, is
        # PayloadInspectionTest.NamesTheEntryAndTheFaultOfADamagedInstaller;
        # a caller's mistake (status 2) is test_packer's.
        good = self.path("good")
        self.pack(good, "--agent-archive", self.agent)
        data = bytearray(support.read_bytes(good))
        offset, size = entry_data_offsets(good)["InstallAgent.zip"]
        data[offset + size // 2] ^= 0x55
        damaged = support.write_file(self.path("damaged"), bytes(data))
        self.assertOneLine(self.inspect(damaged), 1, f"pack-installer: installer {damaged}",
                           ": entry InstallAgent.zip: ")


class ReproduciblePackingTest(VendorToolsCase):
    """Two packings of the same inputs, by different users, at different
    times, with different file times and time zones."""

    def setUp(self):
        super().setUp()
        # Readable by the other users the packer runs as.
        os.chmod(self.dir, 0o755)
        self.stub = shutil.copy(stub_path(), self.path("stub"))
        os.mkdir(self.path("out"))
        os.chmod(self.path("out"), 0o777)
        for path in (self.bundle, self.agent, self.stub):
            os.chmod(path, 0o644)

    def pack_as(self, output, uid, mtime, zone, epoch):
        """Packs with the bundle and agent owned by uid and modified at
        mtime, as uid when running as root."""
        for path in (self.bundle, self.agent):
            os.utime(path, (mtime, mtime))
            if os.geteuid() == 0:
                os.chown(path, uid, uid)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": zone}
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = str(epoch)
        command = [packer_path(), "--bundle", self.bundle, "--url", URL,
                   "--agent-archive", self.agent, "--stub", self.stub, "--output", output]
        if os.geteuid() == 0:
            command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                       *command]
        result = run(command, env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stderr)
        return support.read_bytes(output)

    def packings(self, epoch):
        first = self.pack_as(self.path("out", "first"), 1111, EPOCH + 100, "UTC0", epoch)
        time.sleep(1.1)  # the clock moves on: the generated entries' time
        second = self.pack_as(self.path("out", "second"), 2222, EPOCH + 99999,
                              "XYZ-9", epoch)
        return first, second

    def test_same_bytes_with_source_date_epoch(self):
        first, second = self.packings(EPOCH)
        self.assertTrue(first == second, "the two packings differ")
        with zipfile.ZipFile(self.path("out", "first")) as archive:
            for info in archive.infolist():
                # DOS time, in UTC: 2023-11-14 22:13:20.
                self.assertEqual(info.date_time, (2023, 11, 14, 22, 13, 20), info.filename)
        if os.geteuid() != 0:
            self.skipTest("owners and users not varied: that needs root")

    def test_different_bytes_without_it(self):
        first, second = self.packings(None)
        self.assertNotEqual(first, second)

class VersionTest(VendorToolsCase):

    def test_version_names_the_release_it_packs_for(self):
        result = run([packer_path(), "--version"])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout,
                         f"pack-installer {project_version()} (installers for release "
                         f"Q7734c, platform hostx64)\n"
                         f"installers send User-Agent: bootstrap-installer/{project_version()} "
                         "(Q7734c; hostx64)\n")


class InstalledTreeTest(VendorToolsCase):
    """`cmake --install` of the build tree into a scratch prefix."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("cmake") is None:
            raise unittest.SkipTest("cmake is not installed")
        cls.prefix = support.temp_dir(cls, prefix="vx-vendor-prefix-")
        result = run(["cmake", "--install", support.build_dir(), "--prefix", cls.prefix])
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout(self):
        for relative, mode in [("bin/pack-installer", 0o755),
                               ("libexec/bootstrap-installer/bootstrap-installer", 0o755),
                               ("share/man/man1/pack-installer.1", 0o644),
                               ("share/man/man7/bootstrap-installer.7", 0o644),
                               ("share/bash-completion/completions/pack-installer", 0o644)]:
            with self.subTest(relative):
                info = os.stat(self.installed(relative))
                self.assertEqual(stat.S_IMODE(info.st_mode), mode)
        stub = support.read_bytes(self.installed("libexec", "bootstrap-installer",
                                                 "bootstrap-installer"))
        self.assertEqual(stub, support.read_bytes(stub_path()))

    def test_packs_a_working_installer_without_stub(self):
        # Through a link from elsewhere too: the stub is found from the
        # program's real path.
        os.mkdir(self.path("bin"))
        linked = self.path("bin", "pack-installer")
        os.symlink(self.installed("bin", "pack-installer"), linked)
        for label, packer in [("installed", self.installed("bin", "pack-installer")),
                              ("through a link", linked)]:
            with self.subTest(label):
                installer = self.path("installer")
                result = run([packer, "--bundle", self.bundle, "--url", URL,
                              "--agent-archive", self.agent, "--output", installer])
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                report = self.inspect(installer, packer=packer)
                self.assertEqual(report.stdout, expected_report(installer, URL))
                self.assertInstallerWorks(installer)

    def test_man_pages_lint_clean(self):
        if shutil.which("mandoc") is None:
            self.skipTest("mandoc is not installed (scripts/install-deps.sh)")
        for page in ("share/man/man1/pack-installer.1", "share/man/man7/bootstrap-installer.7"):
            with self.subTest(page):
                result = run(["mandoc", "-T", "lint", "-W", "style", self.installed(page)])
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_bash_completion(self):
        script = self.installed("share", "bash-completion", "completions", "pack-installer")
        cases = {
            "pack-installer --le": "--level",
            "pack-installer --level ": "0 1 2 3 4 5 6 7 8 9",
            "pack-installer --ver": "--version",
            "pack-installer --bundle a.zip --ins": "",  # --inspect stands alone
        }
        for line, expected in cases.items():
            with self.subTest(line):
                words = line.split(" ")
                program = (f'source "$1"; COMP_WORDS=({" ".join(repr(w) for w in words)}); '
                           f"COMP_CWORD={len(words) - 1}; _pack_installer; "
                           'echo "${COMPREPLY[*]}"')
                result = run(["bash", "--norc", "-c", program, "bash", script])
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout, expected + "\n")


def sanitizer_build():
    """Whether the build directory under test was configured with VX_SANITIZE."""
    with open(os.path.join(support.build_dir(), "CMakeCache.txt")) as cache:
        return any(line.strip() == "VX_SANITIZE:BOOL=ON" for line in cache)


class DebianPackageTest(VendorToolsCase):
    """cpack -G DEB on the build tree, as scripts/build-deb.sh does on a
    fresh Release one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for tool in ("cpack", "dpkg-deb"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed")
        config = os.path.join(support.build_dir(), "CPackConfig.cmake")
        if not os.path.exists(config):
            raise unittest.SkipTest(f"{config} is missing: configure the build again")
        cls.out = support.temp_dir(cls, prefix="vx-vendor-deb-")
        result = run(["cpack", "-G", "DEB", "--config", config, "-B", cls.out],
                     timeout=CPACK_TIMEOUT)
        if result.returncode != 0:
            raise AssertionError(f"cpack failed:\n{result.stdout}{result.stderr}")
        debs = glob.glob(os.path.join(cls.out, "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb in {cls.out}, found {debs}")
        cls.deb = debs[0]

    def field(self, name):
        result = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "bootstrap-installer")
        self.assertEqual(self.field("Version"), project_version())
        self.assertEqual(self.field("Architecture"), "amd64")
        self.assertEqual(self.field("Section"), "devel")
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        # What pack-installer links; unzip is the user's machine's business.
        for library in ("libc6", "libstdc++6", "zlib1g"):
            self.assertIn(library, depends)
        self.assertNotIn("unzip", depends)

    def test_contents(self):
        result = run(["dpkg-deb", "-c", self.deb])
        listed = {line.split()[-1]: line.split()[0] for line in result.stdout.splitlines()}
        expected = {
            "./usr/bin/pack-installer": "-rwxr-xr-x",
            "./usr/libexec/bootstrap-installer/bootstrap-installer": "-rwxr-xr-x",
            "./usr/share/man/man1/pack-installer.1.gz": "-rw-r--r--",
            "./usr/share/man/man7/bootstrap-installer.7.gz": "-rw-r--r--",
            "./usr/share/bash-completion/completions/pack-installer": "-rw-r--r--",
            "./usr/share/doc/bootstrap-installer/copyright": "-rw-r--r--",
            "./usr/share/doc/bootstrap-installer/changelog.gz": "-rw-r--r--",
            "./usr/share/lintian/overrides/bootstrap-installer": "-rw-r--r--",
        }
        for path, mode in expected.items():
            self.assertEqual(listed.get(path), mode, path)
        # Nothing but /usr: cpack's own build step must not have installed
        # anything of the build tree (such as libcurl) into the package.
        self.assertEqual([path for path in listed
                          if path != "./" and not path.startswith("./usr/")], [])

    def test_unpacked_package_packs_a_working_installer(self):
        root = self.path("root")
        result = run(["dpkg-deb", "-x", self.deb, root])
        self.assertEqual(result.returncode, 0, result.stderr)
        packer = os.path.join(root, "usr", "bin", "pack-installer")
        installer = self.path("installer")
        self.pack(installer, "--agent-archive", self.agent, packer=packer)
        report = self.inspect(installer, packer=packer)
        self.assertEqual((report.returncode, report.stderr), (0, ""))
        stub = os.path.join(root, "usr", "libexec", "bootstrap-installer", "bootstrap-installer")
        self.assertIn(f"image-length: {elf_image_length(stub)}\n", report.stdout)
        self.assertInstallerWorks(installer)

    def test_lintian_finds_no_errors(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        if sanitizer_build():
            self.skipTest("a sanitizer build's stub is neither static nor stripped, "
                          "and is never packaged for users")
        result = run(["lintian", "--fail-on", "error", self.deb])
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((result.returncode, errors), (0, []), result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
