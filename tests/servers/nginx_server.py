#!/usr/bin/env python3
"""Runs Debian's nginx on 127.0.0.1 serving a directory, for tests that need
an ordinary, well-behaved web server.

Usage:
  nginx_server.py --root DIR [--access-log PATH]
                  [--tls-cert PEM --tls-key PEM [--http2]]

Prints "PORT <n>" once nginx answers a probe request; on SIGTERM or SIGINT stops
nginx and removes its private prefix directory. The access log holds one
"METHOD URI STATUS" line per request.
"""

import argparse
import ctypes
import os
import shutil
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

NGINX = "/usr/sbin/nginx"
START_ATTEMPTS = 5
READY_TIMEOUT_SECONDS = 10
STOP_TIMEOUT_SECONDS = 5

CONFIG_TEMPLATE = """\
daemon off;
master_process on;
user root;
worker_processes 1;
pid "{prefix}/nginx.pid";
error_log "{prefix}/error.log" info;
# A graceful stop would otherwise wait for slow clients indefinitely.
worker_shutdown_timeout 2s;

events {{
    worker_connections 64;
}}

http {{
    types {{
        application/zip zip;
        text/plain txt;
        text/html html;
    }}
    default_type application/octet-stream;
    client_body_temp_path "{prefix}/client_body";
    proxy_temp_path "{prefix}/proxy";
    fastcgi_temp_path "{prefix}/fastcgi";
    uwsgi_temp_path "{prefix}/uwsgi";
    scgi_temp_path "{prefix}/scgi";
    log_format vx_test '$request_method $uri $status';
    access_log "{access_log}" vx_test;
    keepalive_timeout 30s;

    server {{
        listen {listen};
        server_name localhost;
        root "{root}";
        etag on;
{tls}
        # Readiness probe: the token proves this nginx, and not whoever else
        # may hold the port, answers; it stays out of the access log.
        location = /_vx_probe {{
            access_log off;
            return 200 "{token}";
        }}
    }}
}}
"""


class Stop(Exception):
    pass


def ensure_nginx():
    if os.access(NGINX, os.X_OK):
        return
    subprocess.run(["apt-get", "install", "-y", "nginx"], check=True, timeout=600,
                   stdout=sys.stderr, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(prefix, args, port, token):
    listen = f"127.0.0.1:{port}"
    tls = ""
    if args.tls_cert:
        listen += " ssl http2" if args.http2 else " ssl"
        tls = (f'        ssl_certificate "{os.path.abspath(args.tls_cert)}";\n'
               f'        ssl_certificate_key "{os.path.abspath(args.tls_key)}";\n')
    text = CONFIG_TEMPLATE.format(prefix=prefix, access_log=os.path.abspath(args.access_log),
                                  listen=listen, root=os.path.abspath(args.root), tls=tls,
                                  token=token)
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def die_with_parent():
    # If this wrapper is killed outright, nginx must not outlive it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start_nginx(prefix, conf, error_log):
    return subprocess.Popen([NGINX, "-p", prefix + "/", "-c", conf, "-e", error_log],
                            stdin=subprocess.DEVNULL, stdout=sys.stderr,
                            preexec_fn=die_with_parent)


def answers_probe(port, tls, token):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as sock:
            if tls:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                sock = context.wrap_socket(sock)
            sock.sendall(b"GET /_vx_probe HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            response = b""
            while chunk := sock.recv(4096):
                response += chunk
            return response.startswith(b"HTTP/1.1 200") and response.endswith(token.encode())
    except (OSError, ssl.SSLError):
        return False


def wait_ready(proc, port, tls, token):
    """True once nginx answers on the port, False if it exited first."""
    deadline = time.monotonic() + READY_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if answers_probe(port, tls, token):
            return True
        time.sleep(0.05)
    raise RuntimeError(f"nginx did not answer within {READY_TIMEOUT_SECONDS}s")


def stop_nginx(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGQUIT)
    try:
        proc.wait(timeout=STOP_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--access-log")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--http2", action="store_true")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.http2 and not args.tls_cert:
        parser.error("--http2 needs --tls-cert and --tls-key")
    if not os.path.isdir(args.root):
        parser.error(f"--root {args.root} is not a directory")
    return args


def main(argv):
    args = parse_args(argv)

    def on_signal(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    ensure_nginx()
    prefix = tempfile.mkdtemp(prefix="vx-nginx-")
    if not args.access_log:
        args.access_log = os.path.join(prefix, "access.log")
    error_log = os.path.join(prefix, "error.log")
    proc = None
    try:
        for attempt in range(START_ATTEMPTS):
            port = free_port()
            token = secrets.token_hex(16)
            conf = write_config(prefix, args, port, token)
            open(error_log, "w").close()
            proc = start_nginx(prefix, conf, error_log)
            if wait_ready(proc, port, bool(args.tls_cert), token):
                break
            proc.wait()
            log = read_text(error_log)
            # Another process may have taken the port between probe and bind.
            if "Address already in use" not in log or attempt == START_ATTEMPTS - 1:
                raise RuntimeError(f"nginx exited with {proc.returncode}")
            proc = None
        sys.stdout.write(f"PORT {port}\n")
        sys.stdout.flush()
        code = proc.wait()
        sys.stderr.write(f"nginx exited unexpectedly with {code}:\n{read_text(error_log)}")
        return 1
    except Stop:
        return 0
    except RuntimeError as error:
        sys.stderr.write(f"nginx_server: {error}; error log:\n{read_text(error_log)}")
        return 1
    finally:
        # A second signal must not cut the cleanup short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if proc is not None:
            stop_nginx(proc)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
