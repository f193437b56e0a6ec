#!/usr/bin/env python3
"""Makes a throwaway certificate authority and a server certificate it signed
for 127.0.0.1 and localhost, with the openssl command line tool.

Usage:
  make_test_ca.py DIR

Writes DIR/ca.pem, DIR/server.pem and DIR/server.key (plus the CA key and
scratch files) and prints the three paths as "ca.pem <path>", "server.pem
<path>", "server.key <path>" lines.
"""

import collections
import os
import subprocess
import sys

TestCa = collections.namedtuple("TestCa", "ca_file server_cert server_key")

# Own config files keep the result independent of the host's openssl.cnf.
# Key usages and key identifiers are present because strict verifiers
# (OpenSSL 3 with X509_STRICT, recent Python) reject certificates without them.
CA_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext

[dn]
CN = VX Throwaway Test CA

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

SERVER_CONFIG = """\
[req]
distinguished_name = dn
prompt = no

[dn]
CN = localhost
"""

SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""

VALID_DAYS = "30"
OPENSSL_TIMEOUT_SECONDS = 60


def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=OPENSSL_TIMEOUT_SECONDS)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr.decode(errors='replace')}")


def _write(directory, name, text):
    with open(os.path.join(directory, name), "w", encoding="ascii") as f:
        f.write(text)


def make_test_ca(directory):
    """Creates the CA and server files in directory and returns a TestCa of
    absolute paths."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    _write(directory, "ca.cnf", CA_CONFIG)
    _write(directory, "server.cnf", SERVER_CONFIG)
    _write(directory, "server_ext.cnf", SERVER_EXTENSIONS)
    ec_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec_key, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", VALID_DAYS, "-config", "ca.cnf", cwd=directory)
    _openssl("req", "-new", *ec_key, "-keyout", "server.key", "-out", "server.csr",
             "-config", "server.cnf", cwd=directory)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", VALID_DAYS,
             "-extfile", "server_ext.cnf", cwd=directory)
    return TestCa(os.path.join(directory, "ca.pem"),
                  os.path.join(directory, "server.pem"),
                  os.path.join(directory, "server.key"))


def main(argv):
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    ca = make_test_ca(argv[0])
    sys.stdout.write(f"ca.pem {ca.ca_file}\nserver.pem {ca.server_cert}\nserver.key {ca.server_key}\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
