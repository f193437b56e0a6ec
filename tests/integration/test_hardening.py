"""The programs are built hardened (cmake/Hardening.cmake), as far as their
ELF files show it: position independent, relocations read-only after
start with every symbol bound then, no executable stack, stack canaries,
fortified C library calls, and CET markings.

What the linked programs carry can come from the libraries linked into
them (libcurl, OpenSSL and glibc have canaries and fortified calls of
their own), so our own code is checked too: the folder libraries, member
by member.

Not visible in the files, so not checked: -fstack-clash-protection (its
stack probes look like any other memory access)."""

import glob
import os
import re
import shutil
import subprocess
import unittest

import support

TOOL_TIMEOUT = 60
PROGRAMS = ("bootstrap-installer", "pack-installer")
CET_MARKING = "x86 feature: IBT, SHSTK"
FORTIFIED = re.compile(r"^__\w+_chk$")
SYMBOL_LINE = re.compile(r"^\s*\d+:\s+\S+\s+\d+\s+\S+\s+\S+\s+\S+\s+(\S+)\s+(\S+)")
MEMBER_LINE = re.compile(r"^File: .*\((.*)\)$")

NO_FORTIFY_UNDER_SANITIZER = ("the sanitizer build leaves _FORTIFY_SOURCE out: AddressSanitizer "
                              "checks those calls itself")


def tool(name):
    return shutil.which(name, path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")


def readelf(*arguments):
    return subprocess.run(["readelf", "-W", *arguments], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, check=True,
                          timeout=TOOL_TIMEOUT).stdout


def symbols(path):
    """{name: defined} of the symbol tables of an ELF file, versions cut."""
    found = {}
    for line in readelf("-s", path).splitlines():
        match = SYMBOL_LINE.match(line)
        if match:
            name = match.group(2).split("@")[0]
            found[name] = found.get(name, False) or match.group(1) != "UND"
    return found


def undefined_by_member(archive):
    """{member: set of symbols it uses but does not define} of a static library."""
    members = {}
    member = None
    for line in readelf("-s", archive).splitlines():
        heading = MEMBER_LINE.match(line)
        if heading:
            member = heading.group(1)
            members[member] = set()
            continue
        match = SYMBOL_LINE.match(line)
        if member and match and match.group(1) == "UND":
            members[member].add(match.group(2))
    return members


def notes_by_member(archive):
    """{member: text of its notes} of a static library."""
    members = {}
    member = None
    for line in readelf("-n", archive).splitlines():
        heading = MEMBER_LINE.match(line)
        if heading:
            member = heading.group(1)
            members[member] = ""
        elif member:
            members[member] += line + "\n"
    return members


def segment_flags(segments, kind):
    """The flags (e.g. "RW") of each program header of that type, from
    `readelf -l`: the columns between the sizes and the alignment."""
    return ["".join(line.split()[6:-1]) for line in segments.splitlines()
            if line.split()[:1] == [kind]]


def symbol_file(program):
    """The file holding the program's symbols: the shipped installer is
    stripped, its symbols are in <program>.debug beside it."""
    debug = program + ".debug"
    return debug if os.path.isfile(debug) else program


def start_files_without_cet():
    """The C library's start files that lack the CET marking; the linker
    marks a program only when every object it links is marked."""
    compiler = tool("cc") or tool("gcc")
    if compiler is None:
        return ["(no compiler to ask for the start files)"]
    unmarked = []
    for name in ("Scrt1.o", "rcrt1.o", "crti.o", "crtn.o"):
        path = subprocess.run([compiler, f"-print-file-name={name}"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=True,
                              timeout=TOOL_TIMEOUT).stdout.strip()
        if os.path.isabs(path) and CET_MARKING not in readelf("-n", path):
            unmarked.append(os.path.normpath(path))
    return unmarked


class ProgramHardeningTest(unittest.TestCase):
    """Each program's headers, dynamic section, notes and symbols."""

    def setUp(self):
        if tool("readelf") is None:
            self.skipTest("readelf (binutils) is not installed")

    def test_each_program(self):
        for name in PROGRAMS:
            program = support.build_path(name)
            header = readelf("-h", program)
            segments = readelf("-l", program)
            dynamic = readelf("-d", program)
            notes = readelf("-n", program)
            defined = symbols(symbol_file(program))
            sanitizer = any(symbol.startswith("__asan_") for symbol in defined)
            flags = " ".join(re.findall(r"\(FLAGS(?:_1)?\)\s+(.*)", dynamic))
            stack = segment_flags(segments, "GNU_STACK")
            fortified = sorted(symbol for symbol in defined if FORTIFIED.match(symbol))
            # (what, holds, detail, why it cannot hold under the sanitizer or None)
            checks = [
                ("position independent: ELF type DYN, FLAGS_1 PIE",
                 re.search(r"^\s*Type:\s+DYN\b", header, re.MULTILINE) is not None
                 and re.search(r"\bPIE\b", flags) is not None,
                 f"{re.findall(r'Type:.*', header)}, flags {flags!r}", None),
                ("full RELRO: a GNU_RELRO segment",
                 re.search(r"^\s*GNU_RELRO\s", segments, re.MULTILINE) is not None,
                 "no GNU_RELRO segment", None),
                ("bound at start: FLAGS BIND_NOW and FLAGS_1 NOW",
                 re.search(r"\bBIND_NOW\b", flags) is not None
                 and re.search(r"Flags:.*\bNOW\b", flags) is not None,
                 f"flags {flags!r}", None),
                ("no executable stack: GNU_STACK RW", stack == ["RW"], f"GNU_STACK {stack}",
                 None),
                ("stack canaries: __stack_chk_fail referenced", "__stack_chk_fail" in defined,
                 "no __stack_chk_fail", None),
                ("fortified calls: a __*_chk function referenced", fortified != [],
                 "no __*_chk function", NO_FORTIFY_UNDER_SANITIZER),
            ]
            for what, holds, detail, not_under_sanitizer in checks:
                with self.subTest(program=name, check=what):
                    if sanitizer and not_under_sanitizer:
                        self.skipTest(not_under_sanitizer)
                    self.assertTrue(holds, f"{program}: {detail}")
            with self.subTest(program=name, check="CET: IBT and SHSTK marked"):
                if CET_MARKING not in notes:
                    unmarked = start_files_without_cet()
                    if unmarked:
                        self.skipTest("the linker marks a program only when every object "
                                      "linked is marked, and these start files of the C "
                                      "library are not: " + ", ".join(unmarked))
                    self.fail(f"{program}: no '{CET_MARKING}' note, although the C "
                              "library's start files are marked: is an object of ours "
                              "built without -fcf-protection?")


class OwnCodeHardeningTest(unittest.TestCase):
    """The folder libraries, which hold all code of ours but the programs'
    main files."""

    def setUp(self):
        if tool("readelf") is None:
            self.skipTest("readelf (binutils) is not installed")
        self.libraries = sorted(glob.glob(os.path.join(support.build_dir(), "*",
                                                       "libvx_*.a")))
        self.assertTrue(self.libraries, "no folder library libvx_*.a in the build directory")

    def test_every_object_is_marked_for_cet(self):
        for library in self.libraries:
            for member, notes in notes_by_member(library).items():
                with self.subTest(library=os.path.basename(library), member=member):
                    self.assertIn(CET_MARKING, notes, "built without -fcf-protection?")

    def test_every_library_has_canaries_and_fortified_calls(self):
        used = {library: undefined_by_member(library) for library in self.libraries}
        everything = set().union(*(symbols for members in used.values()
                                   for symbols in members.values()))
        sanitizer = any(symbol.startswith("__asan_") for symbol in everything)
        for library, members in used.items():
            with self.subTest(library=os.path.basename(library)):
                canaries = [member for member, symbols in members.items()
                            if "__stack_chk_fail" in symbols]
                self.assertTrue(canaries, "no object with a stack canary: built without "
                                          "-fstack-protector-strong?")
        with self.subTest("fortified calls"):
            if sanitizer:
                self.skipTest(NO_FORTIFY_UNDER_SANITIZER)
            fortified = {symbol for symbol in everything if FORTIFIED.match(symbol)}
            self.assertTrue(fortified, "no __*_chk call in any library of ours: built without "
                                       "_FORTIFY_SOURCE?")


if __name__ == "__main__":
    unittest.main()
