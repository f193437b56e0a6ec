"""Debian's apache2, lighttpd and squid on 127.0.0.1, configured as users
run them: the web servers serve a directory with their own ETags, squid is a
caching forward proxy, with or without authentication.

Each takes a fixed port: a free one is chosen, and another when something
took it in between. Each runs in the foreground as a child of the test, dies
with it, and is stopped by stop() (or leaving a with block).
"""

import os
import pwd
import re
import shutil
import socket
import subprocess
import time

import support

APACHE_MODULES = "/usr/lib/apache2/modules"
SQUID_HELPERS = "/usr/lib/squid"
START_ATTEMPTS = 3


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def _program(name):
    path = shutil.which(name, path=support.TOOL_PATH)
    if path is None:
        raise RuntimeError(f"{name} is not installed (scripts/install-deps.sh)")
    return path


def _readable_by_all(path):
    """Servers that drop root for their own user must reach their files."""
    os.chmod(path, 0o755)


class _Daemon:
    """A server started in the foreground from a configuration file."""

    name = "server"

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        _readable_by_all(directory)
        self.access_log = os.path.join(directory, "access.log")
        self._proc = None
        for _ in range(START_ATTEMPTS):
            self.port = _free_port()
            self._proc = subprocess.Popen(
                self.command(self.write_config()), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=open(self.log_of_start(), "ab"),
                preexec_fn=support._die_with_parent)
            if self._wait_until_listening():
                return
            self.stop()
        raise RuntimeError(f"{self.name} did not start; see {self.log_of_start()}")

    def log_of_start(self):
        return os.path.join(self.dir, "start.log")

    def _wait_until_listening(self):
        deadline = time.monotonic() + support.READY_TIMEOUT_SECONDS
        while time.monotonic() < deadline and self._proc.poll() is None:
            if _listening(self.port):
                return True
            time.sleep(0.05)
        return False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def access_log_lines(self):
        """The lines logged; complete once the server is stopped (lighttpd
        writes its log once a second)."""
        try:
            with open(self.access_log, encoding="latin-1") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        proc, self._proc = self._proc, None
        if proc is not None:
            support.end_process(proc)


class WebServer(_Daemon):
    """A web server serving `root`, logging "METHOD PATH STATUS" lines."""

    def __init__(self, directory, root):
        self.root = root
        _readable_by_all(root)
        super().__init__(directory)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"


class Apache(WebServer):
    """apache2 with mod_deflate on every response, as many sites set it up."""

    name = "apache2"

    def write_config(self):
        user = ("User www-data\nGroup www-data\n" if os.geteuid() == 0 else "")
        modules = "".join(f"LoadModule {name}_module {APACHE_MODULES}/mod_{name}.so\n"
                          for name in ("mpm_event", "authz_core", "mime", "filter", "deflate"))
        return support.write_file(os.path.join(self.dir, "apache2.conf"), f"""\
{modules}{user}ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile {self.dir}/apache2.pid
DefaultRuntimeDir {self.dir}
Mutex file:{self.dir} default
ErrorLog {self.dir}/error.log
LogFormat "%m %U %>s" vx
CustomLog {self.access_log} vx
TypesConfig /etc/mime.types
DocumentRoot "{self.root}"
<Directory "{self.root}">
    Require all granted
</Directory>
SetOutputFilter DEFLATE
""")

    def command(self, config):
        return [_program("apache2"), "-f", config, "-DFOREGROUND"]


class Lighttpd(WebServer):
    name = "lighttpd"

    def write_config(self):
        # It opens its logs after it has dropped root.
        user = ""
        if os.geteuid() == 0:
            user = 'server.username = "www-data"\nserver.groupname = "www-data"\n'
            owner = pwd.getpwnam("www-data")
            os.chown(self.dir, owner.pw_uid, owner.pw_gid)
        return support.write_file(os.path.join(self.dir, "lighttpd.conf"), f"""\
server.document-root = "{self.root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{self.dir}/error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "{self.access_log}"
accesslog.format = "%m %U %s"
mimetype.assign = (".zip" => "application/zip", "" => "application/octet-stream")
# Its stat cache serves a file's old tag for up to a second after a change.
server.stat-cache-engine = "disable"
{user}""")

    def command(self, config):
        return [_program("lighttpd"), "-D", "-f", config]


class Squid(_Daemon):
    """squid as a caching forward proxy with the ordinary heuristic
    freshness (a response without an expiry time stays fresh for a fifth of
    its age, up to three days). `auth`: None, "basic", "digest" or "ntlm",
    with the one user `user` and `password`; NTLM's helper is squid's fake
    one, which takes any password but speaks the whole handshake."""

    name = "squid"

    def __init__(self, directory, auth=None, user="alice", password="s3cret"):
        self.auth = auth
        self.user = user
        self.password = password
        super().__init__(directory)

    def write_config(self):
        auth = ""
        if self.auth == "basic":
            hashed = subprocess.run(["openssl", "passwd", "-apr1", self.password],
                                    capture_output=True, text=True, check=True).stdout.strip()
            passwords = support.write_file(os.path.join(self.dir, "passwd"),
                                           f"{self.user}:{hashed}\n", 0o644)
            auth = f"auth_param basic program {SQUID_HELPERS}/basic_ncsa_auth {passwords}\n"
        elif self.auth == "digest":
            passwords = support.write_file(os.path.join(self.dir, "digest-passwd"),
                                           f"{self.user}:{self.password}\n", 0o644)
            auth = (f"auth_param digest program {SQUID_HELPERS}/digest_file_auth {passwords}\n"
                    "auth_param digest realm vx-test\n")
        elif self.auth == "ntlm":
            auth = (f"auth_param ntlm program {SQUID_HELPERS}/ntlm_fake_auth\n"
                    "auth_param ntlm children 2\n")
        access = ("acl users proxy_auth REQUIRED\nhttp_access deny !users\n" if self.auth
                  else "")
        # Only root can hand squid to the proxy user; anyone else runs it as
        # themselves.
        user = "cache_effective_user proxy\n" if os.geteuid() == 0 else ""
        if os.geteuid() == 0:
            proxy = pwd.getpwnam("proxy")
            os.chown(self.dir, proxy.pw_uid, proxy.pw_gid)
        return support.write_file(os.path.join(self.dir, "squid.conf"), f"""\
http_port 127.0.0.1:{self.port}
pid_filename {self.dir}/squid.pid
{user}logformat vx %rm %ru %Ss/%03>Hs %un
access_log stdio:{self.access_log} vx
cache_log {self.dir}/cache.log
cache_store_log none
coredump_dir {self.dir}
pinger_enable off
shutdown_lifetime 0 seconds
cache_mem 64 MB
maximum_object_size_in_memory 16 MB
refresh_pattern . 0 20% 4320
acl local src 127.0.0.1/32
{auth}http_access deny !local
{access}acl SSL_ports port 1-65535
acl CONNECT method CONNECT
http_access allow local
http_access deny all
""")

    def command(self, config):
        return [_program("squid"), "-N", "-f", config]

    def url(self, credentials=None):
        """The proxy URL for http_proxy, with `credentials` ("user:pw")."""
        who = f"{credentials}@" if credentials else ""
        return f"http://{who}127.0.0.1:{self.port}"

    def requests(self):
        """(method, url, result, user) of each logged request."""
        return [tuple(line.split(" ")) for line in self.access_log_lines()
                if re.match(r"^[A-Z]+ ", line)]
