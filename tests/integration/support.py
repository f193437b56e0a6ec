"""Helpers for the integration tests: real servers on 127.0.0.1, archives,
and running the built programs in a controlled environment.

CTest runs the tests with the working directory tests/integration and sets
VX_BUILD_DIR (holding bootstrap-installer and pack-installer) and
VX_SOURCE_DIR (the repository root).
"""

import contextlib
import ctypes
import json
import os
import selectors
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zipfile

SOURCE_DIR = os.environ.get("VX_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SERVERS_DIR = os.path.join(SOURCE_DIR, "tests", "servers")

sys.path.insert(0, SERVERS_DIR)
import make_test_ca as _make_test_ca  # noqa: E402

TestCa = _make_test_ca.TestCa

READY_TIMEOUT_SECONDS = 15
# nginx_server.py itself allows nginx 5 s to quit.
STOP_TIMEOUT_SECONDS = 10
CONTROL_TIMEOUT_SECONDS = 10

PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                   "ALL_PROXY", "all_proxy", "ftp_proxy", "FTP_PROXY")
CA_VARIABLES = ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")

RECORDING_INSTALL_SCRIPT = """#!/bin/sh
# Leaves the arguments it got in $RECORD_FILE, NUL-terminated each, so any
# byte a shell argument can hold survives the trip.
printf '%s\\0' "$@" > "${RECORD_FILE:?RECORD_FILE is not set}"
"""


def build_dir():
    path = os.environ.get("VX_BUILD_DIR")
    if not path:
        raise RuntimeError("VX_BUILD_DIR is not set; run the integration tests through ctest")
    return path


def build_path(name):
    """A program of the CMake build, e.g. build_path("bootstrap-installer")."""
    return os.path.join(build_dir(), name)


def temp_dir(testcase, prefix="vx-it-"):
    """A private directory removed when the test (or, given the class in
    setUpClass, the test class) finishes, pass or fail."""
    path = tempfile.mkdtemp(prefix=prefix)
    add_cleanup = testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup
    add_cleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def make_test_ca(directory):
    """Throwaway CA plus a server certificate for 127.0.0.1 and localhost;
    returns TestCa(ca_file, server_cert, server_key)."""
    return _make_test_ca.make_test_ca(directory)


# -- servers -----------------------------------------------------------------


def _die_with_parent():
    # Servers must not outlive a test process that is killed outright.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _read_port(proc, timeout):
    deadline = time.monotonic() + timeout
    received = b""
    with selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ)
        while b"\n" not in received:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"server did not report its port within {timeout}s")
            if not selector.select(left):
                continue
            chunk = os.read(proc.stdout.fileno(), 256)
            if not chunk:
                try:
                    code = proc.wait(timeout=STOP_TIMEOUT_SECONDS)
                except subprocess.TimeoutExpired:
                    code = None
                raise RuntimeError(f"server ended before reporting a port (exit {code}); "
                                   "see its stderr")
            received += chunk
    line = received.split(b"\n", 1)[0].decode("ascii", "replace")
    if not line.startswith("PORT "):
        raise RuntimeError(f"unexpected server output: {line!r}")
    return int(line[5:])


def end_process(proc):
    """Asks proc to end, and kills it when it has not within
    STOP_TIMEOUT_SECONDS."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=STOP_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class _ServerProcess:
    """One server script run as a child; ready once constructed, stopped by
    stop(), by leaving a with block, or by a test's addCleanup(server.stop)."""

    def __init__(self, script, args, tls):
        self.tls = tls
        self._dir = tempfile.mkdtemp(prefix="vx-server-")
        self.access_log = os.path.join(self._dir, "access.log")
        self._proc = None
        try:
            self._proc = subprocess.Popen(
                [sys.executable, os.path.join(SERVERS_DIR, script), *args,
                 "--access-log", self.access_log],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
            self.port = _read_port(self._proc, READY_TIMEOUT_SECONDS)
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def access_log_lines(self):
        try:
            with open(self.access_log, encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def count(self, method, path=None):
        """Requests logged for method (and path, when given). nginx logs just
        after answering, so wait briefly for the count to settle."""
        def matches(fields):
            return fields[0] == method and (path is None or fields[1:2] == [path])

        def current():
            return sum(1 for line in self.access_log_lines() if matches(line.split(" ")))
        last = current()
        for _ in range(5):
            time.sleep(0.02)
            now = current()
            if now == last:
                break
            last = now
        return last

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def stop(self):
        proc, self._proc = self._proc, None
        if proc is not None:
            end_process(proc)
            proc.stdout.close()
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None


def _tls_args(tls):
    if tls is None:
        return []
    return ["--tls-cert", tls.server_cert, "--tls-key", tls.server_key]


class ScriptedServer(_ServerProcess):
    """tests/servers/scripted_server.py with a behaviour dict (see that
    script); tls is a TestCa from make_test_ca()."""

    def __init__(self, config=None, tls=None):
        super().__init__("scripted_server.py",
                         ["--config", json.dumps(config or {}), *_tls_args(tls)], tls)

    def _control(self, path):
        handlers = [urllib.request.ProxyHandler({})]
        if self.tls:
            context = ssl.create_default_context(cafile=self.tls.ca_file)
            handlers.append(urllib.request.HTTPSHandler(context=context))
        opener = urllib.request.build_opener(*handlers)
        with opener.open(self.url(path), timeout=CONTROL_TIMEOUT_SECONDS) as response:
            return response.read()

    def set_config(self, changes):
        """Merges changes into the live behaviour."""
        query = urllib.parse.urlencode({"json": json.dumps(changes)})
        body = self._control("/_config?" + query)
        if body != b"ok":
            raise RuntimeError(f"set_config answered {body!r}")

    def stats(self):
        """Requests per method counted by the server itself."""
        return json.loads(self._control("/_stats"))


class NginxServer(_ServerProcess):
    """Debian's nginx serving root (ETag on, HEAD answered)."""

    def __init__(self, root, tls=None, http2=False):
        args = ["--root", os.fspath(root), *_tls_args(tls)]
        if http2:
            args.append("--http2")
        super().__init__("nginx_server.py", args, tls)


# -- archives ----------------------------------------------------------------

# Fixed, so archives made twice are byte-identical.
_ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def make_zip(path, entries):
    """Writes a ZIP with Unix modes. entries maps name -> bytes, or
    (bytes, mode); names ending in "/" make directories."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, value in entries.items():
            data, mode = value if isinstance(value, tuple) else (value, None)
            info = zipfile.ZipInfo(name, date_time=_ZIP_TIME)
            info.create_system = 3  # Unix, so external_attr holds the mode
            if name.endswith("/"):
                info.external_attr = ((mode or 0o755) | stat.S_IFDIR) << 16 | 0x10
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = ((mode or 0o644) | stat.S_IFREG) << 16
                archive.writestr(info, data)
    return path


def make_agent_zip(path, script_text=RECORDING_INSTALL_SCRIPT, extra=None):
    """An install agent archive: an executable "install" script plus extra
    entries in make_zip form."""
    entries = {"install": (script_text.encode(), 0o755)}
    entries.update(extra or {})
    return make_zip(path, entries)


def read_recorded_args(record_file):
    """The arguments RECORDING_INSTALL_SCRIPT saw, as str."""
    with open(record_file, "rb") as f:
        data = f.read()
    return [os.fsdecode(arg) for arg in data.split(b"\0")[:-1]]


# -- programs ----------------------------------------------------------------


def pack(bundle, url, output, agent_archive=None, stub=None, level=None, check=True,
         timeout=60):
    """Runs pack-installer; raises with its output when it fails and check."""
    args = [build_path("pack-installer"), f"--bundle={bundle}", f"--url={url}",
            f"--output={output}"]
    if agent_archive is not None:
        args.append(f"--agent-archive={agent_archive}")
    if stub is not None:
        args.append(f"--stub={stub}")
    if level is not None:
        args.append(f"--level={level}")
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            errors="replace", timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"pack-installer failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result


def installer_environment(env=None):
    """A minimal environment without proxies or CA overrides; env entries
    are added, and None values remove a variable."""
    clean = {"PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin")}
    # Sanitizer builds read their settings from the environment.
    for name, value in os.environ.items():
        if name.startswith(("ASAN_", "UBSAN_", "LSAN_")):
            clean[name] = value
    clean["NO_PROXY"] = clean["no_proxy"] = "127.0.0.1,localhost"
    # One attempt per request, unless a test is about retrying: a refused
    # connection or a 503 would otherwise wait seconds between attempts.
    clean["VX_DOWNLOAD_RETRIES"] = "0"
    for name, value in (env or {}).items():
        if value is None:
            clean.pop(name, None)
        else:
            clean[name] = os.fspath(value)
    return clean


def run_installer(path, args=(), env=None, timeout=60, cwd=None, input=None, text=True):
    """Runs a built installer and returns the CompletedProcess (text output,
    or bytes with text=False). The caller sets HOME in env. On timeout the
    whole process group is killed and TimeoutExpired raised."""
    proc = subprocess.Popen([os.fspath(path), *args], cwd=cwd, env=installer_environment(env),
                            stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=text,
                            errors="replace" if text else None, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(input, timeout=timeout)
    except BaseException:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


# -- end-to-end runs of packed installers ------------------------------------

import re  # noqa: E402
import socket  # noqa: E402

WORK_DIRECTORY_PATTERN = re.compile(r"/tmp/vx[A-Za-z0-9]{6}")


def program_lines(stderr):
    """What the user reads on standard error, line by line."""
    return stderr.splitlines()


def is_work_directory_name(path):
    return WORK_DIRECTORY_PATTERN.fullmatch(path) is not None


def real_unzip():
    path = shutil.which("unzip", path="/usr/local/bin:/usr/bin:/bin")
    if path is None:
        raise RuntimeError("unzip is not installed")
    return path


def write_file(path, data, mode=None):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def recording_agent_script(then=""):
    """An install script that leaves its own path and then its arguments in
    $RECORD_FILE (NUL-terminated; read_recorded_args gives [path, *args])
    and then runs the shell text then."""
    return ("#!/bin/sh\n"
            "printf '%s\\0' \"$0\" \"$@\" > \"${RECORD_FILE:?RECORD_FILE is not set}\"\n"
            + then + "\n")


def fake_unzip(directory, then='exec "$VX_REAL_UNZIP" "$@"'):
    """Makes directory/unzip, a shell script that appends "<dir> <mode>" of
    its -d argument to $UNZIP_RECORD (when set) and then runs the shell text
    then (by default the real unzip). Returns directory, for PATH."""
    os.makedirs(directory, exist_ok=True)
    script = f"""#!/bin/sh
VX_REAL_UNZIP='{real_unzip()}'
if [ -n "$UNZIP_RECORD" ]; then
  previous=
  for argument in "$@"; do
    if [ "$previous" = -d ]; then
      mode=$(stat -c %a "$argument" 2>/dev/null || echo missing)
      printf '%s %s\\n' "$argument" "$mode" >> "$UNZIP_RECORD"
    fi
    previous=$argument
  done
fi
{then}
"""
    write_file(os.path.join(directory, "unzip"), script, 0o755)
    return directory


def read_unzip_record(record_file):
    """[(directory, mode text)] per fake_unzip call, oldest first."""
    try:
        with open(record_file, encoding="utf-8", errors="surrogateescape") as f:
            return [tuple(line.rsplit(" ", 1)) for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def path_with(directory):
    """PATH with directory searched first."""
    return directory + os.pathsep + installer_environment()["PATH"]


def append_payload(output, entries, stub=None):
    """An installer written without pack-installer: a copy of the stub
    followed by a ZIP of entries (make_zip form), for payloads pack-installer
    does not write."""
    archive = output + ".payload.zip"
    make_zip(archive, entries)
    with open(output, "wb") as out:
        with open(stub or build_path("bootstrap-installer"), "rb") as f:
            shutil.copyfileobj(f, out)
        with open(archive, "rb") as f:
            shutil.copyfileobj(f, out)
    os.remove(archive)
    os.chmod(output, 0o755)
    return output


def closed_port():
    """A port on 127.0.0.1 that nothing listens on (free when checked)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def request_count(server, method, path):
    """Requests for path logged with method."""
    return server.count(method, path)


# -- installers running while a test acts on them ------------------------------

import threading  # noqa: E402

INTERRUPTION_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it is true or timeout seconds pass; returns its
    last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def _default_interruption_dispositions():
    # The installer keeps a signal ignored when it starts with it ignored, as
    # under nohup or as a background job of a script; a test runner started
    # that way must not turn the signal tests into no-ops.
    for number in INTERRUPTION_SIGNALS:
        signal.signal(number, signal.SIG_DFL)


class BackgroundInstaller:
    """A built installer running in its own session (its pid is also its
    process group) while the test acts on it. Threads collect standard
    output and, unless stderr (a file descriptor) is given, standard error.
    The whole group is killed at the test's cleanup if still there."""

    def __init__(self, testcase, path, args=(), env=None, cwd=None, stderr=None, umask=-1):
        self._output = {"stdout": b"", "stderr": b""}
        self._changed = threading.Condition()
        self._readers = []
        self.proc = subprocess.Popen(
            [os.fspath(path), *args], cwd=cwd, env=installer_environment(env),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if stderr is None else stderr,
            start_new_session=True, umask=umask,
            preexec_fn=_default_interruption_dispositions)
        testcase.addCleanup(self.kill)
        for name, stream in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr)):
            if stream is not None:
                reader = threading.Thread(target=self._collect, args=(name, stream), daemon=True)
                reader.start()
                self._readers.append(reader)

    def _collect(self, name, stream):
        while True:
            try:
                chunk = os.read(stream.fileno(), 65536)
            except OSError:
                chunk = b""
            with self._changed:
                self._output[name] += chunk
                self._changed.notify_all()
            if not chunk:
                return

    @property
    def pid(self):
        return self.proc.pid

    @property
    def returncode(self):
        return self.proc.poll()

    def _text(self, name):
        with self._changed:
            data = self._output[name]
        return data.decode("utf-8", "replace")

    @property
    def stdout(self):
        return self._text("stdout")

    @property
    def stderr(self):
        return self._text("stderr")

    def wait_for_stderr(self, text, timeout):
        """True once standard error holds text; False when it does not within
        timeout seconds or the program ended without writing it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while text.encode() not in self._output["stderr"]:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and
                                 not any(r.is_alive() for r in self._readers)):
                    return False
                self._changed.wait(min(left, 0.1))
            return True

    def wait(self, timeout):
        """The exit status (negative: the signal that ended it) once the
        program and its output have ended; subprocess.TimeoutExpired if not
        within timeout seconds (the cleanup then kills it)."""
        deadline = time.monotonic() + timeout
        code = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(max(0.1, deadline - time.monotonic()))
            if reader.is_alive():
                # Something the program started still holds the output open.
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
        return code

    def send_signal(self, number):
        """To the program alone."""
        self.proc.send_signal(number)

    def signal_group(self, number):
        """To the program's whole process group, as a terminal's Ctrl-C."""
        os.killpg(self.proc.pid, number)

    def kill(self):
        # Only while the program is not reaped: until then its pid, and so
        # its group id, cannot belong to anyone else. SIGTERM first, so that
        # the program still removes its work directory.
        for number, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, STOP_TIMEOUT_SECONDS)):
            if self.proc.returncode is not None:
                break
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self.proc.pid, number)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=grace)
        for reader in self._readers:
            reader.join(STOP_TIMEOUT_SECONDS)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


# -- traces --------------------------------------------------------------------

_EXECVE_LINE = re.compile(r'^execve\("([^"]*)", .* = (-?\d+)')
_OPEN_LINE = re.compile(r'^(?:openat\((?:AT_FDCWD|-?\d+), |open\()"([^"]*)"')


def traced_opens(trace_prefix, installer):
    """From `strace -ff -o trace_prefix` files: ([(pid, program, path)] of
    every open attempted while a process ran the installer, the same for all
    other opens). A process counts as the program it last executed; before
    that, as its parent's, which for every process the installer starts is
    the installer."""
    directory, prefix = os.path.split(trace_prefix)
    opens, others = [], []
    for name in sorted(os.listdir(directory)):
        if not name.startswith(prefix + "."):
            continue
        pid = name[len(prefix) + 1:]
        image = None
        with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                executed = _EXECVE_LINE.match(line)
                if executed and executed.group(2) == "0":
                    image = executed.group(1)
                    continue
                opened = _OPEN_LINE.match(line)
                if opened:
                    mine = image is None or image == installer
                    (opens if mine else others).append((pid, image, opened.group(1)))
    return opens, others


# -- minisign --------------------------------------------------------------------

MINISIGN_TIMEOUT = 30


def minisign(*args):
    subprocess.run(["minisign", *args], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=MINISIGN_TIMEOUT)


class KeyPair:
    """A vendor's minisign key pair, made by the real tool, in directory."""

    def __init__(self, directory, name):
        self.public = os.path.join(directory, f"{name}.pub")
        self.secret = os.path.join(directory, f"{name}.key")
        minisign("-G", "-W", "-p", self.public, "-s", self.secret)

    def sign(self, path, legacy=False, comment="release"):
        """Writes path.minisig; the trusted comment gets the time stamp
        minisign adds by default."""
        minisign("-S", "-s", self.secret, "-m", path, "-x", path + ".minisig",
                 "-t", comment, *(["-l"] if legacy else []))


# -- a real proxy ----------------------------------------------------------------

TOOL_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Tinyproxy:
    """Debian's tinyproxy on a loopback address: a forward proxy, or with
    reverse_to a reverse proxy for that URL alone."""

    ATTEMPTS = 3

    def __init__(self, directory, address="127.0.0.1", reverse_to=None, extra_config=()):
        self.address = address
        self.log = os.path.join(directory, "tinyproxy.log")
        self._proc = None
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        # tinyproxy takes a fixed port: a free one is chosen, and another
        # one when something took it in between.
        for _ in range(self.ATTEMPTS):
            self.port = self._free_port(family)
            config = write_file(os.path.join(directory, "tinyproxy.conf"), "".join([
                f"Port {self.port}\n", f"Listen {address}\n", "Timeout 30\n",
                f'LogFile "{self.log}"\n', "LogLevel Info\n", "MaxClients 20\n",
                *([f'ReversePath "/" "{reverse_to}"\n', "ReverseOnly Yes\n"]
                  if reverse_to else []),
                *(line + "\n" for line in extra_config)]))
            self._proc = subprocess.Popen(
                [shutil.which("tinyproxy", path=TOOL_PATH), "-d", "-c", config],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                # Gone with a killed test, as the servers are.
                preexec_fn=_die_with_parent)
            if self._wait_until_listening():
                return
            self.stop()
        raise RuntimeError(f"tinyproxy did not start; see {self.log}")

    @staticmethod
    def _free_port(family):
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
            return sock.getsockname()[1]

    def _wait_until_listening(self):
        deadline = time.monotonic() + READY_TIMEOUT_SECONDS
        while time.monotonic() < deadline and self._proc.poll() is None:
            try:
                socket.create_connection((self.address, self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    @property
    def url(self):
        host = f"[{self.address}]" if ":" in self.address else self.address
        return f"http://{host}:{self.port}"

    def access_log_lines(self):
        """The request lines tinyproxy logged, e.g. "GET http://... HTTP/1.1"."""
        try:
            with open(self.log, encoding="latin-1") as f:
                return re.findall(r"Request \(file descriptor \d+\): (.*)", f.read())
        except FileNotFoundError:
            return []

    def stop(self):
        proc, self._proc = self._proc, None
        if proc is not None:
            end_process(proc)
