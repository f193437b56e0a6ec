#!/usr/bin/env python3
"""Measures the installer and the packer against the standard tools doing the
same work, on this machine, in one session, and prints a Markdown table of
medians with their ratios and targets.

Usage (normally through bench/run.sh, which builds the programs first):
  bench.py --build-dir DIR [--quick] [--results FILE]

Every figure is the median of several runs after one warm-up run of each
side; the two sides of a row are run alternately, so that a change in the
machine's load during the session hits both. Everything runs against a
private nginx on 127.0.0.1. All files live in one temporary directory that
is removed on exit, also after Ctrl-C or SIGTERM.

Environment:
  BENCH_QUICK=1       small sizes, for a smoke run (same as --quick)
  BENCH_RUNS=N        measured runs of the heavy rows (default 5, at least 5
                      unless quick; twice that for the download row)
  BENCH_FAST_RUNS=N   measured runs of the millisecond rows (default 25)
  BENCH_TMPDIR=DIR    where the temporary directory goes (default TMPDIR or /tmp)
  BENCH_ONLY=1,3      measure only these rows (numbers 1-10; 7 comes with 3)
"""

import argparse
import ctypes
import datetime
import os
import platform
import random
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
NGINX_SERVER = os.path.join(SOURCE_DIR, "tests", "servers", "nginx_server.py")
GNU_TIME = "/usr/bin/time"
CACHE_SUBPATH = os.path.join(".vexora", "app_installer_cache", "Q7734c", "hostx64")

SERVER_READY_SECONDS = 20
SERVER_STOP_SECONDS = 15
# Generous bounds: they only keep a broken build from hanging the bench.
SHORT_RUN_SECONDS = 60
LONG_RUN_SECONDS = 600
# How often the installer's own peak memory is sampled from /proc.
SAMPLE_INTERVAL_SECONDS = 0.002

TRIVIAL_AGENT = "#!/bin/sh\nexit 0\n"


class Interrupted(Exception):
    pass


class Settings:
    def __init__(self, quick, runs, fast_runs):
        self.quick = quick
        self.runs = runs
        self.fast_runs = fast_runs
        # (large, small) agent archives and bundles, compressible text.
        self.large = 64 * MiB if quick else GiB
        self.small = 10 * MiB
        self.text = 10 * MiB if quick else 100 * MiB
        # What another process writes during the fresh-cache runs of row 8.
        self.writer = 256 * MiB if quick else 2 * GiB
        # The agent of row 7b, and the files of row 10's agent.
        self.medium = 32 * MiB if quick else 256 * MiB
        self.many_files = 2000 if quick else 20000
        # Row 9: a bundle that needs ZIP64 records (4 GiB and more).
        self.huge = 256 * MiB if quick else 6 * GiB
        self.huge_runs = min(runs, 3)

    def space_needed(self):
        # The large archive, one copy being written by a tool, and during a
        # fresh-cache installer run its download plus the unpacked agent;
        # the huge bundle, its installer and one unpacked copy of it.
        return 4 * self.large + 2 * self.text + self.writer + 3 * self.huge + 512 * MiB


# -- processes ---------------------------------------------------------------


class Runner:
    """Starts one measured process at a time, so that cleanup after an
    interruption knows which one to stop."""

    def __init__(self, scratch):
        self.current = None
        self.stderr_path = os.path.join(scratch, "stderr.txt")

    def run(self, argv, env, cwd=None, timeout=SHORT_RUN_SECONDS, check=True, on_start=None):
        """Runs argv to its end; returns (wall seconds, exit status). The
        clock covers the process from spawn to reaped."""
        with open(self.stderr_path, "wb") as stderr:
            start = time.perf_counter()
            proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=stderr)
            self.current = proc
            watchdog = threading.Timer(timeout, stop_process, (proc,))
            watchdog.start()
            try:
                if on_start is not None:
                    on_start(proc)
                _, status, _ = os.wait4(proc.pid, 0)
                elapsed = time.perf_counter() - start
            finally:
                watchdog.cancel()
            proc.returncode = os.waitstatus_to_exitcode(status)
            self.current = None
        if check and proc.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} ended with {proc.returncode}:\n"
                               + read_text(self.stderr_path)[-2000:])
        return elapsed, proc.returncode

    def run_with_memory(self, argv, env, cwd=None, timeout=SHORT_RUN_SECONDS, check=True,
                        sample_own=False):
        """Like run(), through GNU time so that the peak memory is that of a
        process started by a small parent: Linux counts the memory a child
        inherited at fork or vfork in its peak, so a child of this Python
        process would show at least Python's own size. Returns (seconds,
        peak KiB of the program and of the children it waited for, own peak
        KiB sampled from /proc or None)."""
        report = os.path.join(os.path.dirname(self.stderr_path), "time.txt")
        own = []

        def sample(proc):
            if sample_own:
                own.append(sample_own_peak(proc, os.path.basename(argv[0])))

        elapsed, _ = self.run([GNU_TIME, "-f", "%M", "-o", report, *argv], env, cwd,
                                 timeout, check, on_start=sample)
        lines = read_text(report).split()
        peak = int(lines[-1]) if lines else 0
        return elapsed, peak, (own[0] if own else None)

    def stop_current(self):
        if self.current is not None:
            stop_process(self.current)


def stop_process(proc):
    """SIGTERM first: the installer then removes its temporary directory."""
    try:
        proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return
            time.sleep(0.05)
        proc.kill()
    except (OSError, ChildProcessError):
        pass


def child_pid(parent_pid, deadline):
    path = f"/proc/{parent_pid}/task/{parent_pid}/children"
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                children = f.read().split()
        except OSError:
            return None
        if children:
            return int(children[0])
        if read_text(f"/proc/{parent_pid}/stat").rsplit(")", 1)[-1].split()[:1] == ["Z"]:
            return None  # the program came and went between two looks
        time.sleep(0.0005)
    return None


def sample_own_peak(time_proc, program_name):
    """The high-water mark of the program's own resident memory (VmHWM of its
    address space, which starts anew at exec and never falls), read until the
    program exits. The last reading misses at most what it added in its final
    SAMPLE_INTERVAL_SECONDS."""
    pid = child_pid(time_proc.pid, time.monotonic() + 5)
    if pid is None:
        return None
    expected = program_name[:15]
    peak = None
    path = f"/proc/{pid}/status"
    while True:
        try:
            with open(path) as f:
                status = f.read()
        except OSError:
            break
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        # Before exec the child is still a copy of GNU time.
        if fields.get("Name", "").strip() == expected and "VmHWM" in fields:
            peak = int(fields["VmHWM"].split()[0])
        elif "VmHWM" not in fields and peak is not None:
            break  # a zombie: the program has ended
        time.sleep(SAMPLE_INTERVAL_SECONDS)
    return peak


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# -- the server --------------------------------------------------------------


def die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Nginx:
    def __init__(self, root, access_log):
        self.access_log = access_log
        self.proc = subprocess.Popen(
            [sys.executable, NGINX_SERVER, "--root", root, "--access-log", access_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
        self.port = self._read_port()

    def _read_port(self):
        deadline = time.monotonic() + SERVER_READY_SECONDS
        received = b""
        with selectors.DefaultSelector() as selector:
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            while b"\n" not in received:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("nginx_server.py did not report its port")
                if selector.select(left):
                    chunk = os.read(self.proc.stdout.fileno(), 256)
                    if not chunk:
                        raise RuntimeError("nginx_server.py ended before reporting a port")
                    received += chunk
        line = received.split(b"\n", 1)[0].decode("ascii", "replace")
        if not line.startswith("PORT "):
            raise RuntimeError(f"unexpected output of nginx_server.py: {line!r}")
        return int(line[5:])

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def count(self, method, name):
        lines = read_text(self.access_log).splitlines()
        return sum(1 for line in lines if line.startswith(f"{method} /{name} "))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=SERVER_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# -- inputs ------------------------------------------------------------------


def write_random(out, size):
    left = size
    while left > 0:
        chunk = os.urandom(min(left, MiB))
        out.write(chunk)
        left -= len(chunk)


def make_agent_zip(path, payload_size=0):
    """A stored archive: the trivial agent plus incompressible bytes, so that
    it is both a valid agent to unpack and an already-compressed package."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("install", TRIVIAL_AGENT)
        if payload_size:
            with archive.open("payload.bin", "w") as out:
                write_random(out, payload_size)


def make_bundle(path, size):
    """A stored bundle of `size` incompressible bytes: a random MiB over and
    over (deflate sees 32 KiB back, so it finds nothing to shorten), written
    at disk speed; ZIP64 records where its size needs them."""
    block = os.urandom(MiB)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        info = zipfile.ZipInfo("data.bin", (2020, 1, 1, 0, 0, 0))
        with archive.open(info, "w", force_zip64=size >= 2 * GiB) as out:
            for _ in range(size // MiB):
                out.write(block)


def make_many_files_agent(path, count):
    """The trivial agent and `count` small files in directories of 200."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("install", TRIVIAL_AGENT)
        for i in range(count):
            archive.writestr(f"lib/d{i // 200}/f{i % 200}.dat", os.urandom(512))


def make_small_bundle(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("README.txt", "A sample application package.\n" * 40)
        archive.writestr("bin/app", "#!/bin/sh\necho app\n")


def make_text(path, size):
    """Text-like data: pseudo-words of Zipf-like frequency in lines of prose.
    Deflate sees only 32 KiB back, so a 16 MiB stretch repeated compresses
    exactly as unique text would; that keeps the generation quick."""
    rng = random.Random(7734)
    syllables = ["ka", "lo", "mi", "ten", "ra", "sul", "ve", "dor", "in", "pa", "que",
                 "st", "an", "el", "or", "is", "th", "ung", "bre", "co", "fa", "ni"]
    words = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
                    for _ in range(30000)})
    rng.shuffle(words)
    weights = [1.0 / (rank + 1) for rank in range(len(words))]
    cumulative, total = [], 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    block = bytearray()
    while len(block) < min(size, 16 * MiB):
        line = rng.choices(words, cum_weights=cumulative, k=rng.randint(6, 18))
        line[0] = line[0].capitalize()
        block += (" ".join(line) + rng.choice([".", ".", ",", ";", "?"]) + "\n").encode()
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = block[:left]
            out.write(piece)
            left -= len(piece)


# -- measuring ---------------------------------------------------------------


class Series:
    """Samples of one measured quantity."""

    def __init__(self, name, unit):
        self.name = name
        self.unit = unit
        self.values = []

    def add(self, value):
        self.values.append(value)

    @property
    def median(self):
        return statistics.median(self.values)

    def spread(self):
        return (f"| {self.name} | {len(self.values)} | {fmt(min(self.values), self.unit)} | "
                f"{fmt(self.median, self.unit)} | {fmt(max(self.values), self.unit)} |")


def fmt(value, unit):
    if unit == "s":
        return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.2f} s"
    if unit == "ms":
        return f"{value:.1f} ms"
    if unit == "KiB":
        return f"{value / 1024:.1f} MiB"
    if unit == "MiB/s":
        return f"{value:.0f} MiB/s"
    if unit == "B":
        return f"{value / MiB:.2f} MiB"
    return f"{value} {unit}"


def size_name(size):
    for unit, name in ((GiB, "GiB"), (MiB, "MiB")):
        if size >= unit and size % unit == 0:
            return f"{size // unit} {name}"
    return fmt(size, "B")


def alternate(count, first, second):
    """Runs each side once unmeasured, then `count` measured rounds, swapping
    which side goes first every round."""
    first(False)
    second(False)
    for i in range(count):
        if i % 2 == 0:
            first(True)
            second(True)
        else:
            second(True)
            first(True)


class Bench:
    def __init__(self, build_dir, settings, scratch):
        self.s = settings
        self.scratch = scratch
        self.installer_stub = os.path.join(build_dir, "bootstrap-installer")
        self.packer = os.path.join(build_dir, "pack-installer")
        self.download_bench = os.path.join(build_dir, "download-bench")
        self.runner = Runner(scratch)
        self.server = None
        self.series = {}
        self.rows = []
        self.notes = []
        self.info_rows = []
        self.load_at_start = load_average()
        self.path = lambda *parts: os.path.join(scratch, *parts)

    # helpers

    def env(self, home, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "NO_PROXY": "127.0.0.1,localhost", "LANG": "C"}
        env.update(extra)
        return env

    def record(self, key, name, unit):
        self.series[key] = Series(name, unit)
        return self.series[key]

    def fresh_dir(self, *parts):
        path = self.path(*parts)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def pack(self, bundle, url, output, agent_archive=None):
        argv = [self.packer, "--bundle", bundle, "--url", url, "--output", output,
                "--stub", self.installer_stub]
        if agent_archive:
            argv += ["--agent-archive", agent_archive]
        self.runner.run(argv, self.env(self.scratch), timeout=LONG_RUN_SECONDS)

    def remove(self, path):
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.unlink(path)

    def row(self, name, ours, theirs, ratio, target, met):
        self.rows.append((name, ours, theirs, ratio, target, met))

    # setup

    def prepare(self, only):
        log("Making the inputs...")
        www = self.fresh_dir("www")
        agents = {"trivial": 0}
        if only & {3, 8}:
            agents["small"] = self.s.small
        if 3 in only:
            agents["medium"] = self.s.medium
        if only & {2, 3, 4}:
            agents["large"] = self.s.large
        for name, size in agents.items():
            # A little under the round size: the archive adds its headers.
            make_agent_zip(os.path.join(www, f"agent-{name}.zip"), max(size - 256, 0))
        make_small_bundle(self.path("bundle.zip"))
        if 4 in only:
            make_text(self.path("text.txt"), self.s.text)
            # A bundle must be a ZIP archive: the text stored in one, which
            # the packer compresses as it packs.
            with zipfile.ZipFile(self.path("text-bundle.zip"), "w", zipfile.ZIP_STORED) as bundle:
                bundle.write(self.path("text.txt"), "text.txt")
        if 10 in only:
            make_many_files_agent(os.path.join(www, "agent-many.zip"), self.s.many_files)
            agents["many"] = None
        self.server = Nginx(www, self.path("access.log"))
        log(f"nginx serves {www} on 127.0.0.1:{self.server.port}")
        for name in agents:
            self.pack(self.path("bundle.zip"), self.server.url(f"agent-{name}.zip"),
                      self.path(f"installer-{name}"))
        self.pack(self.path("bundle.zip"), "http://127.0.0.1:9/unused",
                  self.path("installer-shipped"), os.path.join(www, "agent-trivial.zip"))

    # 1. cached run

    def cached_run(self):
        log("1. Cached run against unzip + curl -sI + sh + rm...")
        installer = self.path("installer-trivial")
        url = self.server.url("agent-trivial.zip")
        home = self.fresh_dir("home-cached")
        env = self.env(home)
        self.runner.run([installer], env)  # fills the cache
        script = os.path.join(home, CACHE_SUBPATH, "installagent", "install")
        if not os.path.isfile(script):
            raise RuntimeError(f"the first run left no cached agent at {script}")
        gets_before = self.server.count("GET", "agent-trivial.zip")
        heads_before = self.server.count("HEAD", "agent-trivial.zip")
        ours = self.record("cached.ours", "cached run: installer", "s")
        theirs = self.record("cached.plain", "cached run: shell pipeline", "s")
        pipeline = ('unzip -qq "$1" -d "$2"; curl -sI "$3" > /dev/null; '
                    'sh "$4" -installbundle "$2/bundle.zip"; rm -rf "$2"')
        counter = iter(range(1 << 30))

        def run_ours(keep):
            elapsed, _ = self.runner.run([installer], env)
            if keep:
                ours.add(elapsed)

        def run_plain(keep):
            work = self.path(f"pipeline-{next(counter)}")
            elapsed, _ = self.runner.run(["sh", "-c", pipeline, "sh", installer, work, url,
                                          script], env)
            if os.path.exists(work):
                raise RuntimeError("the pipeline left its directory behind")
            if keep:
                theirs.add(elapsed)

        alternate(self.s.fast_runs, run_ours, run_plain)
        if self.server.count("GET", "agent-trivial.zip") != gets_before:
            raise RuntimeError("a cached run downloaded the agent again")
        # nginx may write its log line just after the response.
        time.sleep(0.2)
        heads = self.server.count("HEAD", "agent-trivial.zip") - heads_before
        if heads != 2 * (self.s.fast_runs + 1):
            raise RuntimeError(f"expected one HEAD request per run, saw {heads} "
                               f"for {2 * (self.s.fast_runs + 1)} runs")
        ratio = ours.median / theirs.median
        self.row("1. Cached run (agent current: one HEAD), wall time",
                 fmt(ours.median, "s"), fmt(theirs.median, "s") + " (unzip; curl -sI; sh; rm)",
                 f"{ratio:.2f}", "≤ 0.50", yes(ratio <= 0.5))

    # 2. agent download throughput

    def download(self):
        size_text = size_name(self.s.large)
        log(f"2. Agent download of {size_text} against curl -s -o...")
        url = self.server.url("agent-large.zip")
        size = os.path.getsize(self.path("www", "agent-large.zip"))
        target = self.path("download.bin")
        ours = self.record("download.ours", "download: download-bench", "MiB/s")
        theirs = self.record("download.plain", "download: curl -s -o", "MiB/s")

        def check_and_remove():
            got = os.path.getsize(target)
            os.unlink(target)
            if got != size:
                raise RuntimeError(f"downloaded {got} bytes of {size}")

        def run_ours(keep):
            home = self.fresh_dir("home-download")
            elapsed, _ = self.runner.run([self.download_bench, url, target], self.env(home),
                                         timeout=LONG_RUN_SECONDS)
            check_and_remove()
            if keep:
                ours.add(size / MiB / elapsed)

        def run_plain(keep):
            elapsed, _ = self.runner.run(["curl", "-s", "-o", target, url],
                                         self.env(self.scratch), timeout=LONG_RUN_SECONDS)
            check_and_remove()
            if keep:
                theirs.add(size / MiB / elapsed)

        # A run takes a second or two and varies most with the machine's load.
        alternate(2 * self.s.runs, run_ours, run_plain)
        self.remove(self.path("home-download"))
        ratio = ours.median / theirs.median
        self.row(f"2. Agent download, {size_text} over HTTP (HEAD + GET), throughput",
                 fmt(ours.median, "MiB/s"), fmt(theirs.median, "MiB/s") + " (curl -s -o)",
                 f"{ratio:.2f}", "≥ 0.95", yes(ratio >= 0.95))

    # 3. memory of whole installer runs on a fresh cache

    def installer_memory(self, name, size):
        size_text = size_name(size)
        log(f"3. Memory of a fresh-cache installer run with a {size_text} agent...")
        installer = self.path(f"installer-{name}")
        url = self.server.url(f"agent-{name}.zip")
        own = self.record(f"mem.{name}.own", f"installer {size_text} agent: own peak", "KiB")
        tree = self.record(f"mem.{name}.tree",
                           f"installer {size_text} agent: peak incl. children", "KiB")
        plain = self.record(f"mem.{name}.plain",
                            f"curl -o + unzip {size_text}: largest process peak", "KiB")
        ours_time = self.record(f"time.{name}.ours",
                                f"fresh-cache run {size_text} agent: installer", "s")
        plain_time = self.record(f"time.{name}.plain",
                                 f"fresh-cache run {size_text} agent: curl -o + unzip", "s")
        pipeline = ('curl -s -o "$1/InstallAgent.zip" "$2" && '
                    'unzip -qq -o "$1/InstallAgent.zip" -d "$1/agent"')

        def start_clean():
            # Both sides start alike: the previous runs' files of either side
            # removed and nothing left to write back. Pages that another
            # run's files still hold are not there to reuse, and on a
            # virtual machine fresh memory is slow to touch the first time.
            self.remove(self.path("home-fresh"))
            self.remove(self.path("plain-fresh"))
            os.sync()

        def run_ours(keep):
            start_clean()
            home = self.fresh_dir("home-fresh")
            elapsed, peak, own_peak = self.runner.run_with_memory(
                [installer], self.env(home), timeout=LONG_RUN_SECONDS, sample_own=True)
            if not os.path.isfile(os.path.join(home, CACHE_SUBPATH, "installagent", "install")):
                raise RuntimeError("the installer did not unpack the agent into the cache")
            if keep:
                tree.add(peak)
                if own_peak is None:
                    self.notes.append(f"A {size_text}-agent run ended before its memory "
                                      "could be sampled; its figure includes its children.")
                own.add(own_peak if own_peak is not None else peak)
                ours_time.add(elapsed)

        def run_plain(keep):
            start_clean()
            work = self.fresh_dir("plain-fresh")
            elapsed, peak, _ = self.runner.run_with_memory(
                ["sh", "-c", pipeline, "sh", work, url], self.env(self.scratch),
                timeout=LONG_RUN_SECONDS)
            if keep:
                plain.add(peak)
                plain_time.add(elapsed)

        alternate(self.s.runs, run_ours, run_plain)
        self.remove(self.path("home-fresh"))
        self.remove(self.path("plain-fresh"))
        return own, plain

    def packer_memory_small(self):
        size_text = size_name(self.s.small)
        log(f"3. Memory of packing a {size_text} bundle...")
        bundle = self.path("www", "agent-small.zip")
        ours = self.record("pack.small.mem", f"pack-installer {size_text}: peak", "KiB")
        theirs = self.record("zip.small.mem", f"zip -6 {size_text}: peak", "KiB")
        output = self.path("packed-small")
        zipped = self.path("zipped-small.zip")

        def run_ours(keep):
            _, peak, _ = self.runner.run_with_memory(
                [self.packer, "--bundle", bundle, "--url", "http://127.0.0.1/a.zip",
                 "--output", output], self.env(self.scratch))
            self.remove(output)
            if keep:
                ours.add(peak)

        def run_plain(keep):
            _, peak, _ = self.runner.run_with_memory(["zip", "-6", "-q", zipped, bundle],
                                                     self.env(self.scratch))
            self.remove(zipped)
            if keep:
                theirs.add(peak)

        alternate(self.s.runs, run_ours, run_plain)
        return ours, theirs

    # 4. packing

    def packing(self, time_rows):
        size_text = size_name(self.s.large)
        log(f"4. Packing a {size_text} compressed bundle against zip -6 and cp...")
        # Info-ZIP stores files named *.zip without trying to compress them;
        # under another name of the same file it deflates at level 6 as asked.
        named_zip = self.path("www", "agent-large.zip")
        bundle = self.path("compressed-large.bin")
        os.link(named_zip, bundle)
        output = self.path("packed-large")
        zipped = self.path("zipped-large.zip")
        copied = self.path("copied-large")
        pack_time = self.record("pack.large.time", f"pack-installer {size_text}", "s")
        zip_time = self.record("zip.large.time", f"zip -6 {size_text}", "s")
        stored_time = self.record("zipstore.large.time",
                                  f"zip -6 {size_text}, named *.zip (stored)", "s")
        cp_time = self.record("cp.large.time", f"cp {size_text}", "s")
        pack_mem = self.record("pack.large.mem", f"pack-installer {size_text}: peak", "KiB")
        zip_mem = self.record("zip.large.mem", f"zip -6 {size_text}: peak", "KiB")
        env = self.env(self.scratch)
        sides = [
            ([self.packer, "--bundle", bundle, "--url", "http://127.0.0.1/a.zip",
              "--output", output], output, pack_time, pack_mem),
            (["zip", "-6", "-q", zipped, bundle], zipped, zip_time, zip_mem),
            (["cp", bundle, copied], copied, cp_time, None),
            (["zip", "-6", "-q", zipped, named_zip], zipped, stored_time, None),
        ]
        # One warm-up of each, then rounds in a rotating order.
        for round_number in range(self.s.runs + 1):
            shift = round_number % len(sides)
            for argv, out, times, mem in sides[shift:] + sides[:shift]:
                elapsed, peak, _ = self.runner.run_with_memory(argv, env,
                                                               timeout=LONG_RUN_SECONDS)
                self.remove(out)
                if round_number > 0:
                    times.add(elapsed)
                    if mem is not None:
                        mem.add(peak)
        self.remove(bundle)
        if not time_rows:
            return pack_mem, zip_mem
        ratio_zip = pack_time.median / zip_time.median
        ratio_cp = pack_time.median / cp_time.median
        self.row(f"4a. Packing {size_text} of compressed data vs zip -6, wall time",
                 fmt(pack_time.median, "s"), fmt(zip_time.median, "s") + " (zip -6)",
                 f"{ratio_zip:.3f} ({1 / ratio_zip:.0f}× faster)", "≤ 0.20 (≥ 5× faster)",
                 yes(ratio_zip <= 0.2))
        self.row(f"4b. Packing {size_text} of compressed data vs cp, wall time",
                 fmt(pack_time.median, "s"), fmt(cp_time.median, "s") + " (cp)",
                 f"{ratio_cp:.2f}", "≤ 1.50", yes(ratio_cp <= 1.5))
        self.info_rows.append((
            f"(info) Packing {size_text} of compressed data vs zip -6 of it named *.zip "
            "(Info-ZIP stores such files)",
            fmt(pack_time.median, "s"), fmt(stored_time.median, "s") + " (zip -6, stored)",
            f"{pack_time.median / stored_time.median:.2f}", "none", "—"))
        return pack_mem, zip_mem

    def compressible(self):
        size_text = size_name(self.s.text)
        log(f"4. Packing {size_text} of text against zip -6...")
        text = self.path("text.txt")
        output = self.path("packed-text")
        zipped = self.path("zipped-text.zip")
        pack_size = self.record("pack.text.size", f"pack-installer {size_text} text: bundle entry", "B")
        zip_size = self.record("zip.text.size", f"zip -6 {size_text} text: entry", "B")
        pack_time = self.record("pack.text.time", f"pack-installer {size_text} text", "s")
        zip_time = self.record("zip.text.time", f"zip -6 {size_text} text", "s")
        env = self.env(self.scratch)

        def entry_size(path, name):
            with zipfile.ZipFile(path) as archive:
                return archive.getinfo(name).compress_size

        def run_ours(keep):
            elapsed, _ = self.runner.run([self.packer, "--bundle", self.path("text-bundle.zip"),
                                          "--url",
                                          "http://127.0.0.1/a.zip", "--output", output], env,
                                         timeout=LONG_RUN_SECONDS)
            size = entry_size(output, "bundle.zip")
            self.remove(output)
            if keep:
                pack_time.add(elapsed)
                pack_size.add(size)

        def run_plain(keep):
            elapsed, _ = self.runner.run(["zip", "-6", "-q", "-j", zipped, text], env,
                                         timeout=LONG_RUN_SECONDS)
            size = entry_size(zipped, "text.txt")
            self.remove(zipped)
            if keep:
                zip_time.add(elapsed)
                zip_size.add(size)

        alternate(self.s.runs, run_ours, run_plain)
        ratio = pack_size.median / zip_size.median
        percent = lambda n: f"{100 * n / self.s.text:.1f}%"
        self.row(f"4c. Packing {size_text} of text: compressed size",
                 f"{fmt(pack_size.median, 'B')} ({percent(pack_size.median)}), "
                 f"{fmt(pack_time.median, 's')}",
                 f"{fmt(zip_size.median, 'B')} ({percent(zip_size.median)}), "
                 f"{fmt(zip_time.median, 's')} (zip -6)",
                 f"{ratio:.3f}", "≤ 1.05 (size)", yes(ratio <= 1.05))

    # 5. the program's own overhead

    def overhead(self):
        log("5. Overhead of a run in unit-test mode against /bin/true...")
        source = self.path("installer-shipped")
        ours = self.record("overhead.ours", "unit-test-mode run: installer", "s")
        theirs = self.record("overhead.plain", "unit-test-mode run: /bin/true", "s")
        counter = iter(range(1 << 30))

        def place():
            directory = self.fresh_dir("overhead", str(next(counter)))
            shutil.copy2(source, os.path.join(directory, "installer"))
            return directory

        env = self.env(self.scratch, __VX_BOOTSTRAP_INSTALLER_UNITTEST__="1")

        def run_ours(keep):
            directory = place()
            elapsed, _ = self.runner.run([os.path.join(directory, "installer")], env,
                                         cwd=directory)
            if not os.path.isfile(os.path.join(directory, "install")):
                raise RuntimeError("the unit-test-mode run did not unpack the shipped agent")
            if keep:
                ours.add(elapsed)

        def run_plain(keep):
            directory = place()
            elapsed, _ = self.runner.run(["/bin/true"], env, cwd=directory)
            if keep:
                theirs.add(elapsed)

        alternate(self.s.fast_runs, run_ours, run_plain)
        self.remove(self.path("overhead"))
        difference = (ours.median - theirs.median) * 1000
        self.row("5. Own overhead: tiny bundle, shipped agent, unit-test mode, start to exit",
                 f"{fmt(ours.median, 's')} (+{difference:.1f} ms)",
                 fmt(theirs.median, "s") + " (/bin/true)",
                 f"{ours.median / theirs.median:.1f}", "≤ 15 ms over /bin/true",
                 yes(difference <= 15))

    # 6. the shipped stub

    def stub_size(self):
        log("6. Size of the shipped stub...")
        size = os.path.getsize(self.installer_stub)
        with open(self.installer_stub, "rb") as f:
            debug_info = b".debug_info" in f.read()
        limit = 8 * MiB
        self.row("6. Shipped stub (bootstrap-installer, static, stripped), size",
                 fmt(size, "B") + (" (with debug information!)" if debug_info else ""),
                 "—", "—", "≤ 8 MiB, no debug information",
                 yes(size <= limit and not debug_info))

    # 8 and 10. fresh-cache runs alone and while another process writes

    def alone_and_beside_a_writer(self, key, label, installer, url, pipeline):
        """Fresh-cache runs of `installer` and of the shell `pipeline` (given
        a work directory and the URL), each alone and while `dd` writes
        beside them; returns {(side, busy): Series}."""
        size_text = size_name(self.s.writer)
        target = self.path("writer.bin")
        series = {
            (side, busy): self.record(
                f"{key}.{side}.{'busy' if busy else 'alone'}",
                f"fresh-cache run, {label}, "
                f"{'installer' if side == 'ours' else 'plain tools'}: "
                + (f"beside a {size_text} writer" if busy else "alone"), "s")
            for side in ("ours", "plain") for busy in (True, False)}

        def run_side(side):
            if side == "ours":
                home = self.fresh_dir("home-writer")
                elapsed, _ = self.runner.run([installer], self.env(home),
                                             timeout=LONG_RUN_SECONDS)
            else:
                work = self.fresh_dir("plain-writer")
                elapsed, _ = self.runner.run(["sh", "-c", pipeline, "sh", work, url],
                                             self.env(self.scratch), timeout=LONG_RUN_SECONDS)
            return elapsed

        def beside_writer(side):
            # No sync of its own: its data stays dirty in the page cache, as
            # a busy machine's does, until the kernel writes it back.
            writer = subprocess.Popen(
                ["dd", "if=/dev/zero", f"of={target}", "bs=1M",
                 f"count={self.s.writer // MiB}", "status=none"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
            try:
                deadline = time.monotonic() + SHORT_RUN_SECONDS
                while writer.poll() is None and time.monotonic() < deadline:
                    if os.path.exists(target) and os.path.getsize(target) >= self.s.writer // 4:
                        break
                    time.sleep(0.01)
                return run_side(side)
            finally:
                stop_process(writer)
                self.remove(target)

        def settled():
            # Each run starts with nothing of the others left to write.
            self.remove(self.path("home-writer"))
            self.remove(self.path("plain-writer"))
            os.sync()

        def run_busy(keep):
            for side in ("ours", "plain"):
                settled()
                elapsed = beside_writer(side)
                if keep:
                    series[(side, True)].add(elapsed)

        def run_alone(keep):
            for side in ("ours", "plain"):
                settled()
                elapsed = run_side(side)
                if keep:
                    series[(side, False)].add(elapsed)

        alternate(self.s.runs, run_busy, run_alone)
        settled()
        return series

    def beside_a_writer(self):
        size_text = size_name(self.s.writer)
        agent = size_name(self.s.small)
        log(f"8. Fresh-cache run with a {agent} agent while another process writes "
            f"{size_text} to the same file system...")
        series = self.alone_and_beside_a_writer(
            "writer", f"{agent} agent", self.path("installer-small"),
            self.server.url("agent-small.zip"),
            'curl -s -o "$1/InstallAgent.zip" "$2" && '
            'unzip -qq -o "$1/InstallAgent.zip" -d "$1/agent"')
        ours = series[("ours", True)].median / series[("ours", False)].median
        plain = series[("plain", True)].median / series[("plain", False)].median
        self.row(f"8. Fresh-cache run, {agent} agent, while another process "
                 f"writes {size_text} to the same file system, against the same run alone",
                 f"{fmt(series[('ours', True)].median, 's')} against "
                 f"{fmt(series[('ours', False)].median, 's')}",
                 f"curl -o && unzip: {fmt(series[('plain', True)].median, 's')} against "
                 f"{fmt(series[('plain', False)].median, 's')} ({plain:.2f})",
                 f"{ours:.2f}", "≤ 1.20", yes(ours <= 1.20))

    def many_files(self):
        count = self.s.many_files
        size_text = size_name(self.s.writer)
        log(f"10. Fresh-cache run with a {count}-file agent, alone and while another "
            f"process writes {size_text}, against curl -o && unzip && sync...")
        series = self.alone_and_beside_a_writer(
            "many", f"{count}-file agent", self.path("installer-many"),
            self.server.url("agent-many.zip"),
            'curl -s -o "$1/InstallAgent.zip" "$2" && '
            'unzip -qq -o "$1/InstallAgent.zip" -d "$1/agent" && sync')
        alone = series[("ours", False)].median / series[("plain", False)].median
        busy = series[("ours", True)].median / series[("plain", True)].median
        pipeline = "curl -o && unzip && sync"
        self.row(f"10a. Fresh-cache run, {count}-file agent, wall time",
                 fmt(series[("ours", False)].median, "s"),
                 fmt(series[("plain", False)].median, "s") + f" ({pipeline})",
                 f"{alone:.2f}", "≤ 1.50", yes(alone <= 1.5))
        self.row(f"10b. Fresh-cache run, {count}-file agent, while another process writes "
                 f"{size_text} to the same file system",
                 fmt(series[("ours", True)].median, "s"),
                 fmt(series[("plain", True)].median, "s") + f" ({pipeline}, beside the same "
                 "writer)", f"{busy:.2f}", "≤ 2.00", yes(busy <= 2.0))

    # 9. large bundles through the whole run

    def bundle_runs(self, name, size, runs, pack_too):
        size_text = size_name(size)
        log(f"9. A {size_text} bundle: " + ("packed and " if pack_too else "") +
            "run, against cp...")
        bundle = self.path(f"bundle-{name}.zip")
        make_bundle(bundle, size)
        installer = self.path(f"installer-bundle-{name}")
        shipped = self.path("www", "agent-trivial.zip")
        pack_argv = [self.packer, "--bundle", bundle, "--url", "http://127.0.0.1:9/unused",
                     "--agent-archive", shipped, "--output", installer]
        tmp = self.fresh_dir(f"tmp-{name}")
        env = self.env(self.fresh_dir("home-bundle"), TMPDIR=tmp)
        copy = os.path.join(tmp, "copy.zip")
        times = {key: self.record(f"bundle.{name}.{key}", f"{size_text} bundle: {what}", "s")
                 for key, what in (("pack", "pack-installer"), ("packcp", "cp (packing)"),
                                   ("run", "installer run"), ("runcp", "cp (running)"))}
        memory = {key: self.record(f"bundle.{name}.{key}.mem",
                                   f"{size_text} bundle: {what}, own peak", "KiB")
                  for key, what in (("pack", "pack-installer"), ("run", "installer run"))}

        def settled():
            self.remove(copy)
            os.sync()

        def pack(keep):
            settled()
            self.remove(installer)
            elapsed, peak, _ = self.runner.run_with_memory(pack_argv, self.env(self.scratch),
                                                           timeout=LONG_RUN_SECONDS)
            if keep:
                times["pack"].add(elapsed)
                memory["pack"].add(peak)

        def copy_bundle(key):
            def run(keep):
                settled()
                elapsed, _ = self.runner.run(["cp", bundle, copy], self.env(self.scratch),
                                             timeout=LONG_RUN_SECONDS)
                if keep:
                    times[key].add(elapsed)
            return run

        def run_installer(keep):
            settled()
            elapsed, _, own = self.runner.run_with_memory([installer], env,
                                                          timeout=LONG_RUN_SECONDS,
                                                          sample_own=True)
            if os.listdir(tmp):
                raise RuntimeError(f"the installer left {os.listdir(tmp)} in {tmp}")
            if keep:
                times["run"].add(elapsed)
                memory["run"].add(own if own is not None else 0)

        if pack_too:
            alternate(runs, pack, copy_bundle("packcp"))
        else:
            pack(False)
        alternate(runs, run_installer, copy_bundle("runcp"))
        self.remove(installer)
        self.remove(bundle)
        settled()
        limit = 16 * 1024  # KiB
        letter = "b" if pack_too else "a"
        if pack_too:
            ratio = times["pack"].median / times["packcp"].median
            self.row(f"9{letter}. Packing a {size_text} bundle (ZIP64), wall time; peak memory",
                     f"{fmt(times['pack'].median, 's')}; {fmt(memory['pack'].median, 'KiB')}",
                     fmt(times["packcp"].median, "s") + " (cp)", f"{ratio:.2f}",
                     "≤ 1.50; ≤ 16 MiB",
                     yes(ratio <= 1.5 and memory["pack"].median <= limit))
            letter = "c"
        ratio = times["run"].median / times["runcp"].median
        self.row(f"9{letter}. Installer run with a {size_text} bundle"
                 + (" (ZIP64)" if pack_too else "") + ", wall time; own peak memory",
                 f"{fmt(times['run'].median, 's')}; {fmt(memory['run'].median, 'KiB')}",
                 fmt(times["runcp"].median, "s") + " (cp of the bundle)", f"{ratio:.2f}",
                 "≤ 1.50; ≤ 16 MiB",
                 yes(ratio <= 1.5 and memory["run"].median <= limit))

    # everything

    def run_all(self, only):
        self.prepare(only)
        if 1 in only:
            self.cached_run()
        if 2 in only:
            self.download()
        if 3 in only:
            small_own, small_plain = self.installer_memory("small", self.s.small)
            large_own, large_plain = self.installer_memory("large", self.s.large)
            pack_small, zip_small = self.packer_memory_small()
            self.memory_rows("ab", small_own, small_plain, large_own, large_plain,
                             "installer's own, fresh-cache run",
                             "curl -o + unzip, largest process")
            ours, theirs = (self.series[k].median for k in ("time.large.ours", "time.large.plain"))
            self.row(f"7a. Fresh-cache run, {size_name(self.s.large)} agent, wall time",
                     fmt(ours, "s"), fmt(theirs, "s") + " (curl -o && unzip)",
                     f"{ours / theirs:.2f}", "≤ 1.10", yes(ours / theirs <= 1.10))
            self.installer_memory("medium", self.s.medium)
            ours, theirs = (self.series[k].median
                            for k in ("time.medium.ours", "time.medium.plain"))
            self.row(f"7b. Fresh-cache run, {size_name(self.s.medium)} agent, wall time",
                     fmt(ours, "s"), fmt(theirs, "s") + " (curl -o && unzip)",
                     f"{ours / theirs:.2f}", "≤ 1.00", yes(ours / theirs <= 1.00))
        if 3 in only or 4 in only:
            # The 1 GiB packing runs serve both the memory and the time rows.
            pack_large, zip_large = self.packing(4 in only)
            if 3 in only:
                self.memory_rows("cd", pack_small, zip_small, pack_large, zip_large, "packing",
                                 "zip -6")
        if 4 in only:
            self.compressible()
        if 5 in only:
            self.overhead()
        if 6 in only:
            self.stub_size()
        if 8 in only:
            self.beside_a_writer()
        if 9 in only:
            self.bundle_runs("large", self.s.large, self.s.runs, pack_too=False)
            self.bundle_runs("huge", self.s.huge, self.s.huge_runs, pack_too=True)
        if 10 in only:
            self.many_files()
        self.rows.sort(key=lambda r: r[0])
        self.rows += self.info_rows

    def memory_rows(self, letters, small, small_plain, large, large_plain, what, plain_name):
        limit = 16 * 1024  # KiB
        growth = large.median / small.median - 1
        cases = ((letters[0], small, small_plain, self.s.small),
                 (letters[1], large, large_plain, self.s.large))
        for letter, series, plain, size in cases:
            figure = fmt(series.median, "KiB")
            target = "≤ 16 MiB"
            ok = series.median <= limit
            if series is large:
                figure += f" ({growth * 100:+.1f}% vs {size_name(self.s.small)})"
                target += f", within 10% of 3{letters[0]}"
                ok = ok and abs(growth) <= 0.10
            self.row(f"3{letter}. Peak memory, {what}, {size_name(size)}", figure,
                     fmt(plain.median, "KiB") + f" ({plain_name})",
                     f"{series.median / plain.median:.2f}", target, yes(ok))


def yes(ok):
    return "yes" if ok else "**no**"


def log(text):
    print(text, file=sys.stderr, flush=True)


# -- report ------------------------------------------------------------------


def load_average():
    return " ".join(read_text("/proc/loadavg").split()[:3])


def machine_description():
    model = "unknown CPU"
    try:
        for line in read_text("/proc/cpuinfo").splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs ({model}), Linux {platform.release()}"


def report(bench, started, finished, settings):
    lines = []
    title = "Benchmark results" + (" (QUICK smoke run: reduced sizes)" if settings.quick else "")
    lines.append(f"# {title}")
    lines.append("")
    lines.append(f"Measured {started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC on "
                 f"{machine_description()}; load average {bench.load_at_start} at the start, "
                 f"{load_average()} at the end. Release build. Medians of {settings.runs} runs "
                 f"({2 * settings.runs} for the download row, {settings.fast_runs} for the "
                 "millisecond rows) after one warm-up run per side; the sides alternate run "
                 "by run.")
    lines.append("")
    lines.append("| row | installer | plain tool | ratio | target | met? |")
    lines.append("|---|---|---|---|---|---|")
    for row in bench.rows:
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("How each figure is taken:")
    lines.append("")
    lines.extend([
        "- Wall times: from spawning the process to reaping it, measured by the "
        "bench's Python process.",
        "- Row 2: `download-bench` (bench/download_bench.cc) runs the installer's own "
        "download step (HEAD probe, then GET into a file) on an empty cache; "
        "throughput = archive size / whole process wall time, for curl too.",
        "- Row 3, peak memory: the installer's own peak is VmHWM of its process "
        f"read from /proc every {SAMPLE_INTERVAL_SECONDS * 1000:.0f} ms until it exits; "
        "its agent is not included. With it (GNU time's maximum "
        "resident set size, i.e. wait4 of the installer, which takes the largest "
        "of the process and the children it waited for) see the spread table. "
        "Plain tools and pack-installer: GNU time's maximum resident set size (the "
        "largest single process). GNU time is used because Linux counts what a "
        "child inherited from a large parent (this Python) in the child's peak.",
        "- Row 7 comes from the row-3 runs, during which the bench "
        "samples the installer's memory; that costs the installer a little CPU time. "
        "Before every run of either side the previous runs' files of both sides are "
        "removed and `sync` is called (unmeasured): a run that found the other side's "
        "gigabytes still dirty, or still holding memory that this virtual machine must "
        "then hand out fresh, was up to 50% slower for that alone. The installer's "
        "time includes flushing the agent it records (the plain tools flush nothing) "
        "and removing its downloaded archive.",
        "- Row 8: `dd` writes zeros to a file beside the cache (no sync of its own, so "
        "its data stays dirty until the kernel writes it back); each installer run "
        "starts once a quarter of it is written, and the writer is stopped and its file "
        "removed after the run. The ratio is against the same run alone; the plain "
        "column shows what the writer does to `curl -o && unzip` (its own CPU time "
        "and the kernel's throttling of every writer once too much is dirty), which "
        "no way of flushing avoids.",
        "- Row 4: the tools read the same file from the page cache (each warmed "
        "by an unmeasured run) and write to the same file system; outputs are deleted "
        "between runs; every tool runs under GNU time, for the memory figures. "
        "The file is a stored ZIP of random bytes, given to all tools "
        "under a name not ending in .zip, since Info-ZIP stores *.zip files without "
        "compressing them (the info row shows zip -6 on the *.zip name). cp is GNU cp "
        "as installed (it copies inside the kernel with copy_file_range). "
        "Compressed sizes are the ZIP entries' compressed sizes. In 4c the packer gets "
        "the text stored in a ZIP archive (a bundle must be one) and compresses that as "
        "it packs; zip -6 gets the text itself.",
        "- Row 9: the bundle is a stored ZIP of a random MiB repeated (incompressible "
        "to deflate), packed with a shipped trivial agent; a run unpacks the payload into "
        "its TMPDIR, runs the agent and removes its directory again; the plain side is "
        "`cp` of the bundle into the same TMPDIR (copy_file_range inside the kernel). Each "
        "run of either side starts with the other's copy removed and `sync` called. "
        "Memory: the installer's own peak sampled from /proc; pack-installer's by GNU "
        "time. The 6 GiB bundle needs ZIP64 records; its rows take 3 runs.",
        "- Row 10: an agent of that many 512-byte files in directories of 200, "
        "deflated; the installer downloads, unpacks, flushes and records it (durable "
        "before it counts), the plain side runs `curl -o && unzip && sync`. Beside a "
        "writer as in row 8; every run starts after both sides' files are removed and "
        "`sync` is called.",
        "- Row 5: the installer copied into a fresh directory, run with "
        "`__VX_BOOTSTRAP_INSTALLER_UNITTEST__=1` there and a shipped trivial agent "
        "(no network); /bin/true spawned the same way from the same directory.",
    ])
    for note in bench.notes:
        lines.append(f"- {note}")
    lines.append("")
    lines.append("Spread of every measured series:")
    lines.append("")
    lines.append("| series | runs | min | median | max |")
    lines.append("|---|---|---|---|---|")
    for series in bench.series.values():
        if series.values:
            lines.append(series.spread())
    return "\n".join(lines) + "\n"


# -- main --------------------------------------------------------------------


def positive_int(name, default):
    text = os.environ.get(name, "")
    if not text:
        return default
    value = int(text)
    if value < 1:
        raise SystemExit(f"{name} must be at least 1")
    return value


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--results", help="write the report here too")
    args = parser.parse_args(argv)

    quick = args.quick or os.environ.get("BENCH_QUICK", "") not in ("", "0")
    runs = positive_int("BENCH_RUNS", 5)
    fast_runs = positive_int("BENCH_FAST_RUNS", 25)
    if not quick and min(runs, fast_runs) < 5:
        raise SystemExit("BENCH_RUNS and BENCH_FAST_RUNS must be at least 5 for a full run")
    settings = Settings(quick, runs, fast_runs)
    try:
        only = {int(n) for n in os.environ.get("BENCH_ONLY", "1,2,3,4,5,6,8,9,10").split(",")
                if n}
    except ValueError:
        raise SystemExit("BENCH_ONLY is a comma-separated list of row numbers 1-10")

    for tool in ("curl", "zip", "unzip", "cp", GNU_TIME):
        if shutil.which(tool) is None:
            raise SystemExit(f"bench: {tool} is missing (bench/run.sh installs it)")
    for program in ("bootstrap-installer", "pack-installer", "download-bench"):
        if not os.access(os.path.join(args.build_dir, program), os.X_OK):
            raise SystemExit(f"bench: {program} is not built in {args.build_dir}")

    parent = os.environ.get("BENCH_TMPDIR") or tempfile.gettempdir()
    needed = settings.space_needed()
    free = shutil.disk_usage(parent).free
    if free < needed:
        raise SystemExit(f"bench: {parent} has {free / GiB:.1f} GiB free, the bench needs "
                         f"{needed / GiB:.1f} GiB; set BENCH_TMPDIR to a roomier place")
    # The installer always makes its work directory under /tmp.
    if os.stat("/tmp").st_dev != os.stat(parent).st_dev:
        tmp_free = shutil.disk_usage("/tmp").free
        if tmp_free < settings.large + 256 * MiB:
            raise SystemExit(f"bench: /tmp has {tmp_free / GiB:.1f} GiB free; the installer "
                             f"downloads {settings.large / GiB:.1f} GiB there")
    log(f"bench: {free / GiB:.1f} GiB free in {parent}, {needed / GiB:.1f} GiB needed")

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, on_signal)
    scratch = tempfile.mkdtemp(prefix="vx-bench-", dir=parent)
    bench = Bench(os.path.abspath(args.build_dir), settings, scratch)
    started = datetime.datetime.now(datetime.timezone.utc)
    try:
        bench.run_all(only)
    except (Interrupted, KeyboardInterrupt) as stop:
        log(f"bench: interrupted ({stop or 'SIGINT'}); cleaning up")
        return 130
    finally:
        # A second signal must not cut the cleanup short.
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(signum, signal.SIG_IGN)
        bench.runner.stop_current()
        if bench.server is not None:
            bench.server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    finished = datetime.datetime.now(datetime.timezone.utc)
    text = report(bench, started, finished, settings)
    sys.stdout.write(text)
    if args.results:
        with open(args.results, "w", encoding="utf-8") as f:
            f.write(text)
        log(f"bench: wrote {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
