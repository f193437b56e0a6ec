#!/usr/bin/env python3
"""HTTP/1.1 server whose responses are scripted byte for byte, for fault tests.

Headers are written by hand instead of through http.server so tests control
the exact header lines and line ends the client has to cope with.

Usage:
  scripted_server.py [--config JSON] [--access-log PATH]
                     [--tls-cert PEM --tls-key PEM]

Prints "PORT <n>" once it accepts connections on 127.0.0.1:<n>; runs until
SIGTERM or SIGINT. See DEFAULT_CONFIG for the behaviour keys; GET
/_config?json=<JSON> merges keys into the live configuration and GET /_stats
returns the request counts per method. Neither control path is logged or
counted.
"""

import argparse
import copy
import http
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import urllib.parse

DEFAULT_BODY = b"scripted agent archive\n"

DEFAULT_CONFIG = {
    "body_file": None,
    "etag_lines": ['ETag: "v1"'],
    "line_end": "\r\n",
    "head_status": 200,
    "get_status": 200,
    "redirect": None,
    "stall_after": None,
    "drop_after": None,
    "throttle": None,
    # Per request path, keys that replace the ones above for that path.
    "paths": {},
    # Keys that replace the ones above for the next HEAD or GET requests,
    # one entry consumed per request of that method (an empty object: as
    # configured), e.g. [{"get_status": 503}, {"drop_after": 1000}].
    "head_sequence": [],
    "get_sequence": [],
    # Header lines added to every response, e.g. ["Retry-After: 2"].
    "extra_headers": [],
    # GET with "Range: bytes=N-" gets 206 and the rest of the body, unless
    # this is false; an "If-Range" that is not the current ETag value gets
    # the whole body (200), as RFC 9110 asks.
    "honour_range": True,
    # A GET's body without Content-Length, ended by closing the connection;
    # "endless": such a body that never ends (until the client leaves).
    "no_length": False,
    "endless": False,
    # Accept connections and never say anything: no TLS handshake, no
    # HTTP answer.
    "silent": False,
    # Answer whatever a connection sends first with these bytes (latin-1),
    # unwrapped, and close it: e.g. plain HTTP to a TLS client.
    "raw_reply": None,
    # A lying server: "If-Range" is not looked at, so any tag gets a 206.
    "ignore_if_range": False,
    # A GET or HEAD whose "If-None-Match" names a current tag (compared
    # weakly, "*" for any) gets 304 without a body, unless this is false.
    "honour_if_none_match": True,
}

# Bounds how long a connection thread may sit on an idle or half-sent
# request, so a misbehaving client cannot pin threads forever.
IDLE_TIMEOUT_SECONDS = 60
MAX_HEADER_BYTES = 64 * 1024


class Stopped(Exception):
    pass


class ClientGone(Exception):
    pass


class Server:
    def __init__(self, config, access_log_path, tls_context):
        self.config = copy.deepcopy(DEFAULT_CONFIG)
        self.config.update(config)
        self.lock = threading.Lock()
        self.counts = {}
        # Method, path and the headers of each request that the tests ask
        # about (see respond()).
        self.requests = []
        self.log = open(access_log_path, "a", encoding="latin-1") if access_log_path else None
        self.tls_context = tls_context
        self.stopping = threading.Event()

    # -- bookkeeping ---------------------------------------------------

    def snapshot_config(self):
        with self.lock:
            return copy.deepcopy(self.config)

    def next_config(self, method, path):
        """The configuration for this request: the path's keys, then the
        next entry of the method's sequence, which is used up."""
        with self.lock:
            config = copy.deepcopy(self.config)
            config.update((config.get("paths") or {}).get(path, {}))
            key = {"HEAD": "head_sequence", "GET": "get_sequence"}.get(method)
            if key and self.config.get(key):
                config.update(self.config[key].pop(0))
        return config

    def record(self, method, path, status):
        with self.lock:
            self.counts[method] = self.counts.get(method, 0) + 1
            if self.log:
                self.log.write(f"{method} {path} {status}\n")
                self.log.flush()

    # -- connection handling -------------------------------------------

    def serve_connection(self, conn):
        try:
            config = self.snapshot_config()
            if config.get("silent"):
                self.hold_open(conn)
                return
            if config.get("raw_reply") is not None:
                conn.settimeout(IDLE_TIMEOUT_SECONDS)
                if conn.recv(65536):
                    conn.sendall(config["raw_reply"].encode("latin-1"))
                return
            conn.settimeout(IDLE_TIMEOUT_SECONDS)
            if self.tls_context is not None:
                conn = self.tls_context.wrap_socket(conn, server_side=True)
            buffered = b""
            while not self.stopping.is_set():
                request, buffered = read_request(conn, buffered)
                if request is None:
                    return
                keep_alive = self.respond(conn, request)
                if not keep_alive:
                    return
        except (OSError, ssl.SSLError, ClientGone, Stopped, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def respond(self, conn, request):
        method, target, version, headers = request
        parsed = urllib.parse.urlsplit(target)
        path = parsed.path or "/"
        connection = headers.get("connection", "").lower()
        keep_alive = (connection != "close") if version == "HTTP/1.1" else (connection == "keep-alive")

        if method == "GET" and path == "/_config":
            return self.handle_config(conn, parsed.query, keep_alive)
        if method == "GET" and path == "/_stats":
            with self.lock:
                body = json.dumps(self.counts).encode()
            send_simple(conn, 200, body, "application/json", keep_alive)
            return keep_alive
        if method == "GET" and path == "/_requests":
            with self.lock:
                body = json.dumps(self.requests).encode()
            send_simple(conn, 200, body, "application/json", keep_alive)
            return keep_alive

        config = self.next_config(method, path)
        with self.lock:
            self.requests.append({"method": method, "path": path,
                                  "range": headers.get("range"),
                                  "if_range": headers.get("if-range"),
                                  "if_none_match": headers.get("if-none-match"),
                                  "user_agent": headers.get("user-agent"),
                                  "cache_control": headers.get("cache-control"),
                                  "pragma": headers.get("pragma")})
        le = config["line_end"].encode("latin-1")

        extra_headers = list(config.get("extra_headers") or [])
        redirect = config.get("redirect")
        if redirect:
            status = int(redirect.get("status", 302))
            self.record(method, path, status)
            extra = ["Location: " + redirect["location"]] + list(redirect.get("etag_lines", []))
            conn.sendall(head_bytes(status, 0, extra + extra_headers, le, keep_alive, None))
            return keep_alive

        if method not in ("HEAD", "GET"):
            self.record(method, path, 405)
            send_simple(conn, 405, b"method not allowed\n", "text/plain", keep_alive, ["Allow: GET, HEAD"])
            return keep_alive

        status = int(config["head_status"] if method == "HEAD" else config["get_status"])
        if status >= 400:
            body = f"error {status}\n".encode()
            content_type = "text/plain"
            etag_lines = []
        else:
            body = load_body(config)
            content_type = "application/zip"
            etag_lines = config["etag_lines"] or []
            if isinstance(etag_lines, str):
                etag_lines = [etag_lines]
        if status == 200 and not_modified(headers, etag_lines, config):
            status, body = 304, b""
        if method == "GET" and status == 200:
            start = range_start(headers, etag_lines, config)
            if start is not None and start < len(body):
                extra_headers.append(f"Content-Range: bytes {start}-{len(body) - 1}/{len(body)}")
                status, body = 206, body[start:]
        length = None if status in (204, 304) or 100 <= status < 200 else len(body)
        unbounded = method == "GET" and status == 200 and (config.get("no_length") or
                                                            config.get("endless"))
        if unbounded:
            length, keep_alive = None, False

        self.record(method, path, status)
        conn.sendall(head_bytes(status, length, etag_lines + extra_headers, le, keep_alive,
                                content_type))
        if unbounded:
            self.send_unbounded(conn, body, config)
            return False
        if method == "HEAD" or length is None:
            return keep_alive
        if status < 400:
            return self.send_scripted_body(conn, body, config) and keep_alive
        conn.sendall(body)
        return keep_alive

    def send_scripted_body(self, conn, body, config):
        """Sends the body honouring the fault keys; False means the
        connection must not be reused."""
        drop_after = config.get("drop_after")
        stall_after = config.get("stall_after")
        if drop_after is not None:
            conn.sendall(body[: int(drop_after)])
            abort(conn)
            return False
        if stall_after is not None:
            conn.sendall(body[: int(stall_after)])
            self.hold_open(conn)
            return False
        throttle = config.get("throttle")
        if throttle:
            chunk = max(1, int(throttle.get("chunk", 1024)))
            delay = float(throttle.get("delay", 0.05))
            for offset in range(0, len(body), chunk):
                if offset and self.stopping.wait(delay):
                    raise Stopped()
                conn.sendall(body[offset : offset + chunk])
            return True
        conn.sendall(body)
        return True

    def send_unbounded(self, conn, body, config):
        if not config.get("endless"):
            conn.sendall(body)
            return
        chunk = b"\0" * 65536
        while not self.stopping.is_set():
            conn.sendall(chunk)

    def hold_open(self, conn):
        """Keeps a stalled connection open until the client leaves or the
        server stops; whatever the client sends meanwhile is ignored."""
        while not self.stopping.is_set():
            readable, _, _ = select.select([conn], [], [], 0.2)
            if readable:
                try:
                    if not conn.recv(4096):
                        return
                except ssl.SSLWantReadError:
                    continue
                except (OSError, ssl.SSLError):
                    return

    def handle_config(self, conn, query, keep_alive):
        try:
            values = urllib.parse.parse_qs(query, keep_blank_values=True).get("json")
            update = json.loads(values[0]) if values else None
            if not isinstance(update, dict):
                raise ValueError("json must be an object")
        except (ValueError, TypeError) as error:
            send_simple(conn, 400, f"bad config: {error}\n".encode(), "text/plain", keep_alive)
            return keep_alive
        with self.lock:
            self.config.update(update)
        send_simple(conn, 200, b"ok", "text/plain", keep_alive)
        return keep_alive


# -- wire helpers ------------------------------------------------------


def read_request(conn, buffered):
    """Returns ((method, target, version, headers), rest) or (None, b"") when
    the client closed between requests."""
    while True:
        end, sep_len = find_header_end(buffered)
        if end >= 0:
            break
        if len(buffered) > MAX_HEADER_BYTES:
            raise ValueError("request header too large")
        chunk = conn.recv(65536)
        if not chunk:
            if buffered.strip():
                raise ClientGone()
            return None, b""
        buffered += chunk
    head = buffered[:end].decode("latin-1")
    rest = buffered[end + sep_len :]
    lines = head.replace("\r\n", "\n").split("\n")
    while lines and not lines[0]:
        lines.pop(0)  # tolerated stray line ends between requests
    parts = lines[0].split() if lines else []
    if len(parts) != 3:
        raise ValueError("bad request line")
    method, target, version = parts
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    # Discard a request body so the next request on the connection parses.
    length = int(headers.get("content-length", "0") or 0)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ClientGone()
        rest += chunk
    return (method, target, version, headers), rest[length:]


def find_header_end(data):
    crlf = data.find(b"\r\n\r\n")
    lf = data.find(b"\n\n")
    candidates = [(pos, n) for pos, n in ((crlf, 4), (lf, 2)) if pos >= 0]
    if not candidates:
        return -1, 0
    return min(candidates)


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def head_bytes(status, length, extra_lines, le, keep_alive, content_type):
    lines = [f"HTTP/1.1 {status} {reason(status)}"]
    if content_type:
        lines.append(f"Content-Type: {content_type}")
    if length is not None:
        lines.append(f"Content-Length: {length}")
    lines.extend(extra_lines)
    if not keep_alive:
        lines.append("Connection: close")
    return b"".join(line.encode("latin-1") + le for line in lines) + le


def range_start(headers, etag_lines, config):
    """Where a "Range: bytes=N-" request is to be served from, or None for
    the whole body."""
    requested = headers.get("range", "")
    if not config.get("honour_range", True) or not requested.startswith("bytes="):
        return None
    first, dash, last = requested[len("bytes="):].partition("-")
    if not dash or last or not first.isdigit():
        return None
    condition = headers.get("if-range")
    if condition is not None and not config.get("ignore_if_range", False):
        current = [line.partition(":")[2].strip() for line in etag_lines]
        if condition not in current:
            return None
    return int(first)


def not_modified(headers, etag_lines, config):
    """Whether "If-None-Match" names the current tag, compared weakly as
    RFC 9110 asks for this header."""
    condition = headers.get("if-none-match")
    if condition is None or not config.get("honour_if_none_match", True):
        return False
    def opaque(tag):
        tag = tag.strip()
        return tag[2:] if tag.startswith("W/") else tag
    current = {opaque(line.partition(":")[2]) for line in etag_lines}
    asked = {opaque(tag) for tag in condition.split(",")}
    return bool(current) and ("*" in asked or bool(current & asked))


def send_simple(conn, status, body, content_type, keep_alive, extra=()):
    conn.sendall(head_bytes(status, len(body), list(extra), b"\r\n", keep_alive, content_type) + body)


def load_body(config):
    path = config.get("body_file")
    if not path:
        return DEFAULT_BODY
    with open(path, "rb") as f:
        return f.read()


def abort(conn):
    """Ends the connection mid-body. TLS gets no close_notify, so the client
    sees a truncated stream rather than an orderly end."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


# -- main --------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default="{}", help="JSON object, or @FILE holding one")
    parser.add_argument("--access-log")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    text = args.config
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            text = f.read()
    config = json.loads(text)
    if not isinstance(config, dict):
        parser.error("--config must be a JSON object")
    unknown = set(config) - set(DEFAULT_CONFIG)
    if unknown:
        parser.error(f"unknown config keys: {sorted(unknown)}")
    args.config = config
    return args


def main(argv):
    args = parse_args(argv)
    tls_context = None
    if args.tls_cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)
        tls_context.set_alpn_protocols(["http/1.1"])
    server = Server(args.config, args.access_log, tls_context)

    def stop(signum, frame):
        raise Stopped()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    # Prove the port takes connections before announcing it; the probe
    # connection reaches the handler as an empty, uncounted connection.
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()

    try:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=server.serve_connection, args=(conn,), daemon=True).start()
    except Stopped:
        pass
    finally:
        server.stopping.set()
        listener.close()
        with server.lock:
            if server.log:
                server.log.close()
                server.log = None
    return 0


if __name__ == "__main__":
    try:
        code = main(sys.argv[1:])
    except Stopped:
        code = 0
    sys.stdout.flush()
    # Daemon threads may sit in stalls or sends; skip interpreter teardown so
    # stopping never waits on them.
    os._exit(code)
