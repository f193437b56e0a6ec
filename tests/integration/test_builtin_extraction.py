"""The installer extracts by itself: its payload, and the agent archive
after it. The result must be what Info-ZIP's `unzip -o` makes of the same
archive (unzip is run by the tests alone); names that would write outside
the destination are refused, where unzip strips them."""

import io
import os
import shutil
import stat
import subprocess
import time
import unittest
import warnings
import zipfile

import messages
import support

CACHE_SUB_PATH = (".vexora", "app_installer_cache", "Q7734c", "hostx64")
INSTALL_SCRIPT = b"#!/bin/sh\nexit 0\n"
RUN_TIMEOUT = 120
DATE = (2021, 6, 5, 4, 3, 2)


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in: it writes data descriptors."""

    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, data):
        return self.target.write(data)


def entry(name, data=b"", mode=0o644, kind=stat.S_IFREG, method=zipfile.ZIP_DEFLATED,
          date=DATE):
    info = zipfile.ZipInfo(name, date_time=date)
    info.create_system = 3
    info.external_attr = (kind | mode) << 16 | (0x10 if kind == stat.S_IFDIR else 0)
    info.compress_type = method
    return info, data


def write_archive(path, entries, descriptors=False, zip64=False):
    with open(path, "wb") as raw:
        target = Unseekable(raw) if descriptors else raw
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the duplicate name is meant
            with zipfile.ZipFile(target, "w") as archive:
                for info, data in entries:
                    if zip64:
                        with archive.open(info, "w", force_zip64=True) as f:
                            f.write(data)
                    else:
                        archive.writestr(info, data)
    return path


def install():
    return entry("install", INSTALL_SCRIPT, 0o755)


# label, entries, write_archive options
CASES = [
    ("nested and empty directories", [
        install(), entry("a/", kind=stat.S_IFDIR, mode=0o750), entry("a/b/c/deep.txt", b"deep"),
        entry("empty/", kind=stat.S_IFDIR, mode=0o700), entry("implicit/x/file", b"x")], {}),
    ("executable and setuid bits", [
        install(), entry("tool", b"#!/bin/sh\n", 0o755), entry("suid", b"s", 0o4755),
        entry("sgid", b"g", 0o2750), entry("sticky-dir/", kind=stat.S_IFDIR, mode=0o1777),
        entry("readonly", b"r", 0o444)], {}),
    ("symbolic links inside and leading out", [
        install(), entry("data/target.txt", b"target"),
        entry("data/inside", b"target.txt", 0o777, stat.S_IFLNK),
        entry("out", b"../../../../etc/passwd", 0o777, stat.S_IFLNK),
        entry("dangling", b"nowhere", 0o777, stat.S_IFLNK)], {}),
    ("stored and deflated", [
        install(), entry("stored.bin", bytes(range(256)) * 40, method=zipfile.ZIP_STORED),
        entry("deflated.txt", b"abc" * 100000), entry("empty-file", b"")], {}),
    ("data descriptors", [
        install(), entry("described.txt", b"described " * 1000),
        entry("stored-described", b"plain", method=zipfile.ZIP_STORED)], {"descriptors": True}),
    ("ZIP64 records", [install(), entry("big-records.txt", b"zip64 " * 5000)], {"zip64": True}),
    ("UTF-8 names", [
        install(), entry("d\u00edr/\u00f1ame \u65e5\u672c.txt", "\u00e9".encode()),
        entry("space and 'quote'.txt", b"q")], {}),
    # The directory extracted into keeps its own mode and time.
    ("an entry naming the destination itself", [
        entry("./", kind=stat.S_IFDIR, mode=0o777, date=(2000, 1, 1, 0, 0, 0)), install(),
        entry("tool", b"t", 0o755)], {}),
    # A FIFO entry the archive reader takes as a plain file, as unzip does.
    ("a FIFO entry", [install(), entry("fifo", b"f", 0o644, stat.S_IFIFO)], {}),
    ("a duplicate name", [
        install(), entry("dup.txt", b"first"), entry("dup.txt", b"second, longer")], {}),
    ("modification times", [
        install(), entry("old.txt", b"old", date=(1985, 1, 2, 3, 4, 6)),
        entry("dir/", kind=stat.S_IFDIR, mode=0o755, date=(1999, 12, 31, 23, 59, 58)),
        # Not past 2100: unzip counts 2100 as a leap year, one day off.
        entry("dir/new.txt", b"new", date=(2099, 12, 31, 23, 59, 58))], {}),
]


def tree(root):
    """{relative path: (type, permission bits, link target or content,
    mtime)} for everything under root, links not followed."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                body = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                body = ("dir", None)
            else:
                body = ("file", support.read_bytes(path))
            # Links carry no mode or time of their own worth comparing.
            mode = None if body[0] == "link" else stat.S_IMODE(info.st_mode)
            mtime = None if body[0] == "link" else int(info.st_mtime)
            # A directory the archive does not list (implied by a deeper
            # name) gets the time it was made at, which two extractions a
            # moment apart need not share; the archive's own times are years
            # old.
            if body[0] == "dir" and info.st_mtime > time.time() - 3600:
                mtime = None
            found[relative] = (*body, mode, mtime)
    return found


class BuiltinExtractionTest(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir(self)
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.www)
        self.bundle = support.make_zip(os.path.join(self.dir, "bundle.zip"), {"a": b"a"})
        # PATH holds a shell for the agent, and no unzip.
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(shutil.which("sh"), os.path.join(self.bin, "sh"))

    def installer(self, url, name="installer"):
        program = os.path.join(self.dir, name)
        support.pack(self.bundle, url, program)
        return program

    def run_without_unzip(self, program, home):
        os.makedirs(home, mode=0o700, exist_ok=True)
        return support.run_installer(program, env={"HOME": home, "PATH": self.bin},
                                     timeout=RUN_TIMEOUT)

    def test_extracts_as_unzip_does(self):
        with support.NginxServer(self.www) as server:
            for index, (label, entries, options) in enumerate(CASES):
                with self.subTest(label):
                    name = f"case{index}.zip"
                    archive = write_archive(os.path.join(self.www, name), entries, **options)
                    by_unzip = os.path.join(self.dir, f"unzip{index}")
                    subprocess.run([support.real_unzip(), "-qq", "-o", archive, "-d", by_unzip],
                                   check=True, capture_output=True, timeout=RUN_TIMEOUT,
                                   stdin=subprocess.DEVNULL)
                    home = os.path.join(self.dir, f"home{index}")
                    result = self.run_without_unzip(
                        self.installer(server.url("/" + name), f"installer{index}"), home)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    by_program = os.path.join(home, *CACHE_SUB_PATH, "installagent")
                    self.assertEqual(tree(by_program), tree(by_unzip))
                    self.assertEqual(stat.S_IMODE(os.stat(by_program).st_mode), 0o700)

    def test_extracts_its_payload_as_unzip_does(self):
        # In test mode the payload lands beside the program: there it is
        # compared with what unzip makes of the same file (which it reads
        # past the program image).
        agent = write_archive(os.path.join(self.dir, "agent.zip"), [install()])
        key = os.path.join(self.dir, "vendor.pub")
        support.write_file(key, "untrusted comment: minisign public key\n"
                                "RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG\n")
        for label, extra in (("bundle and URL", []),
                             ("with an agent and a key", ["--agent-archive", agent,
                                                          "--agent-public-key", key])):
            with self.subTest(label):
                directory = os.path.join(self.dir, label.replace(" ", "-"))
                os.mkdir(directory)
                program = os.path.join(directory, "installer")
                subprocess.run([support.build_path("pack-installer"), "--bundle", self.bundle,
                                "--url", "https://downloads.example.com/agent.zip",
                                "--output", program, *extra],
                               check=True, capture_output=True, timeout=RUN_TIMEOUT)
                by_unzip = os.path.join(self.dir, label.replace(" ", "-") + "-unzip")
                subprocess.run([support.real_unzip(), "-qq", "-o", program, "-d", by_unzip],
                               capture_output=True, timeout=RUN_TIMEOUT,
                               stdin=subprocess.DEVNULL)
                home = os.path.join(self.dir, "home-" + label.replace(" ", "-"))
                os.makedirs(home, mode=0o700)
                support.run_installer(program, env={
                    "HOME": home, "PATH": self.bin, "__VX_BOOTSTRAP_INSTALLER_UNITTEST__": "1"},
                    timeout=RUN_TIMEOUT)
                by_program = {name: entry for name, entry in tree(directory).items()
                              if name in tree(by_unzip)}
                self.assertEqual(sorted(by_program), sorted(tree(by_unzip)))
                self.assertEqual(by_program, tree(by_unzip))

    def test_a_shipped_agent_never_loosens_the_work_directory(self):
        # The agent notes its directory's mode while it runs: another user
        # could otherwise replace its files under it.
        script = b'#!/bin/sh\nstat -c %a "$(dirname "$0")" > "$RECORD_FILE"\n'
        agent = write_archive(os.path.join(self.dir, "loosening.zip"), [
            entry("./", kind=stat.S_IFDIR, mode=0o777), entry("install", script, 0o755)])
        program = support.append_payload(os.path.join(self.dir, "shipped"), {
            "bundle.zip": support.read_bytes(self.bundle),
            "installAgentURL.txt": b"https://downloads.example.com/agent.zip",
            "InstallAgent.zip": support.read_bytes(agent)})
        record = os.path.join(self.dir, "mode-record")
        home = os.path.join(self.dir, "shipped-home")
        os.makedirs(home, mode=0o700)
        result = support.run_installer(program, env={"HOME": home, "PATH": "/usr/bin:/bin",
                                                     "RECORD_FILE": record},
                                       timeout=RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(support.read_bytes(record), b"700\n")

    def test_names_that_lead_outside_are_refused(self):
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        cases = [
            ("dot-dot", [install(), entry("../../../../escaped.txt", b"x")]),
            ("absolute", [install(), entry(os.path.join(outside, "absolute.txt"), b"x")]),
            ("through a link", [install(), entry("link", outside.encode(), 0o777, stat.S_IFLNK),
                                entry("link/through.txt", b"x")]),
        ]
        with support.NginxServer(self.www) as server:
            for index, (label, entries) in enumerate(cases):
                with self.subTest(label):
                    name = f"bad{index}.zip"
                    write_archive(os.path.join(self.www, name), entries)
                    home = os.path.join(self.dir, f"bad-home{index}")
                    url = server.url("/" + name)
                    result = self.run_without_unzip(self.installer(url, f"bad{index}"), home)
                    self.assertEqual(result.returncode, 255, result.stderr)
                    lines = support.program_lines(result.stderr)
                    self.assertEqual(lines[-3:], [messages.AGENT_UNZIP_FAILED,
                                                  messages.AGENT_INITIALIZATION_FAILED,
                                                  messages.FAILED])
                    self.assertTrue(lines[0].startswith(f"Error: Cannot extract {url}: "),
                                    result.stderr)
                    self.assertFalse(os.path.exists(
                        os.path.join(home, *CACHE_SUB_PATH, "installagent", "install")))
                    self.assertEqual(os.listdir(outside), [])
                    escaped = [path for path in ("escaped.txt", "../escaped.txt")
                               if os.path.exists(os.path.join(home, path))]
                    self.assertEqual(escaped, [])

    def test_an_install_script_that_is_a_link_is_refused(self):
        # A link's target is nothing the archive (or its signature) holds:
        # another user may have planted it.
        planted = support.write_file(os.path.join(self.dir, "planted"),
                                     b"#!/bin/sh\necho planted > \"$0.ran\"\n", 0o755)
        entries = [entry("install", planted.encode(), 0o777, stat.S_IFLNK)]
        refusal = [messages.AGENT_SCRIPT_NOT_FILE, messages.AGENT_INITIALIZATION_FAILED,
                   messages.FAILED]
        shipped = support.append_payload(os.path.join(self.dir, "shipped-link"), {
            "bundle.zip": support.read_bytes(self.bundle),
            "installAgentURL.txt": b"https://downloads.example.com/agent.zip",
            "InstallAgent.zip": support.read_bytes(
                write_archive(os.path.join(self.dir, "link.zip"), entries))})
        write_archive(os.path.join(self.www, "link.zip"), entries)
        with support.NginxServer(self.www) as server:
            downloaded = self.installer(server.url("/link.zip"), "downloaded-link")
            for label, program in (("shipped", shipped), ("downloaded", downloaded)):
                with self.subTest(label):
                    home = os.path.join(self.dir, f"link-home-{label}")
                    result = self.run_without_unzip(program, home)
                    self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                                     (255, refusal))
                    self.assertFalse(os.path.exists(planted + ".ran"), "the planted file ran")
                    self.assertFalse(os.path.lexists(
                        os.path.join(home, *CACHE_SUB_PATH, "installagent")))

    def test_devices_fifos_and_sockets_are_refused(self):
        # A device node in an agent opens the hardware behind it. unzip
        # makes such entries regular files: refused here.
        kinds = [("a character device", stat.S_IFCHR), ("a block device", stat.S_IFBLK),
                 ("a socket", stat.S_IFSOCK)]
        with support.NginxServer(self.www) as server:
            for index, (label, kind) in enumerate(kinds):
                with self.subTest(label):
                    name = f"odd{index}.zip"
                    write_archive(os.path.join(self.www, name),
                                  [install(), entry("odd", b"data", 0o644, kind)])
                    home = os.path.join(self.dir, f"odd-home{index}")
                    url = server.url("/" + name)
                    result = self.run_without_unzip(self.installer(url, f"odd{index}"), home)
                    self.assertEqual((result.returncode, support.program_lines(result.stderr)),
                                     (255, [f"Error: Cannot extract {url}: entry odd is a "
                                            "device, FIFO or socket, which an agent may not "
                                            "hold.", messages.AGENT_UNZIP_FAILED,
                                            messages.AGENT_INITIALIZATION_FAILED,
                                            messages.FAILED]))


if __name__ == "__main__":
    unittest.main()
