#!/usr/bin/env python3
"""An RFC 3161 time-stamping authority on the loopback address, for tests.

    time_stamp_authority.py FOLDER
    authority = Authority(folder)      # from a test: made, started, waited for
    authority.url('stamp/KEY'), authority.closed, authority.cert
    authority.asked()                  # the paths asked, in order
    authority.stop()

FOLDER holds tsa.cnf, the configuration `openssl ts -reply` reads (its
signer certificate and key are the test's own throwaway ones). The server
listens on 127.0.0.1 on a port the system picks, writes that port to
FOLDER/port once it listens, and ends by itself after 30 minutes at the
latest. It also holds a port of the loopback address where nothing
listens (bound, so that no other program takes it, but never listening,
so that a connection there is refused), and writes it to
FOLDER/closed-port. Every request's path is added, as a line, to FOLDER/asked once
it is read, so that a test can tell which authorities were asked and how
often.

What a POST is answered with depends on its path, whose last part may be
a KEY of the test's that only tells its requests apart in asked:
  /stamp[/KEY]     a time-stamp reply for the query in its body;
  /other[/KEY]     a time-stamp reply for another query than its body's,
                   so of another signature;
  /busy/N/KEY      HTTP 503, as an authority under load says, to the first
                   N requests for that KEY, then a time-stamp reply: each
                   KEY counts its own requests;
  /busy[/KEY]      HTTP 503, always;
  /refuse[/KEY]    HTTP 500, as an authority that is down says;
  /garbage[/KEY]   HTTP 200 with bytes that are no time-stamp reply;
  /silent[/KEY]    nothing at all: the connection stays open and no answer
                   comes, as from an authority that hangs;
  /stream[/KEY]    HTTP 200 with the start of a time-stamp reply of 2 GiB,
                   whose bytes come as fast as they are read, and never end;
  /lengthened[/KEY]  a time-stamp reply whose token's signer names its
                   signature algorithm by its object identifier with two
                   more arcs (1.2.840.113549.1.1.1.1.1, say): nothing else
                   differs, and no key was needed to make it;
  /dated-1990[/KEY]  a time-stamp reply for the query, made by the signer's
                   key, that says it was made on 1990-01-01 (faketime runs
                   `openssl ts -reply`), long before its certificate;
  /stranger[/KEY]  a time-stamp reply for the query from another authority,
                   self-signed (CN=Mevane test TSA too), whose certificate
                   carries a 12 KiB program in an extension: a man in the
                   middle's own, which no root the test trusts covers.
Each request has a thread of its own, so that a silent one holds up no other.
Authority(folder) makes FOLDER, the test's throwaway authority certificate
(CN=Mevane test TSA, for time stamping alone) and its key, the stranger's
(authority.stranger), and tsa.cnf, and runs this server from there until
stop().
"""

import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import tiny_pe

LIFETIME_SECONDS = 1800
# tsa.cnf's section of one authority: {0} the folder, {1} its name, {2} its certificate and key.
SECTION = """[ {1} ]
serial = {0}/serial
crypto_device = builtin
signer_cert = {0}/{2}.pem
signer_key = {0}/{2}.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""
# The test's authority, and the stranger: the same, signed by a key of its own.
CONFIG = '[ tsa ]\ndefault_tsa = tsa_config\n' + SECTION.format('{0}', 'tsa_config', 'tsa') \
    + SECTION.format('{0}', 'stranger_config', 'stranger')
# What the stranger's certificate carries: a program, 12 KiB.
BLOB_SIZE = 12 << 10


class Authority:
    def __init__(self, folder):
        self.folder = folder
        self.cert = os.path.join(folder, "tsa.pem")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=Mevane test TSA", "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=critical,timeStamping",
             "-keyout", os.path.join(folder, "tsa.key"), "-out", self.cert],
            check=True, capture_output=True, timeout=60)
        self.stranger = os.path.join(folder, "stranger.pem")
        program = bytes(tiny_pe.image() * (BLOB_SIZE // len(tiny_pe.image()) + 1))[:BLOB_SIZE]
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=Mevane test TSA", "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=critical,timeStamping",
             "-addext", "1.2.3.4.5=DER:" + program.hex(),
             "-keyout", os.path.join(folder, "stranger.key"), "-out", self.stranger],
            check=True, capture_output=True, timeout=60)
        with open(os.path.join(folder, "serial"), "w") as out:
            out.write("01\n")
        with open(os.path.join(folder, "tsa.cnf"), "w") as out:
            out.write(CONFIG.format(folder))
        self.log = open(os.path.join(folder, "log"), "wb")
        self.server = subprocess.Popen([sys.executable, os.path.abspath(__file__), folder],
                                       stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=self.log)
        # Far longer than a start takes, on a busy machine too.
        for _ in range(1200):
            if os.path.exists(os.path.join(folder, "port")) or self.server.poll() is not None:
                break
            time.sleep(0.05)
        with open(os.path.join(folder, "port")) as f:
            self.base = "http://127.0.0.1:" + f.read()
        with open(os.path.join(folder, "closed-port")) as f:
            self.closed = "http://127.0.0.1:%s/" % f.read()

    def url(self, path):
        return self.base + "/" + path

    def asked(self):
        try:
            with open(os.path.join(self.folder, "asked")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.server.kill()
        self.server.wait()
        self.log.close()


def lengthened(reply):
    """reply with its token's signer's signatureAlgorithm OID two arcs longer."""
    from asn1crypto import core, tsp
    from signatures import _replace_fields, _with_signer_info
    response = tsp.TimeStampResp.load(reply)
    token = response["time_stamp_token"]
    info = token["content"]["signer_infos"][0]
    algorithm = info["signature_algorithm"]
    longer = core.ObjectIdentifier(algorithm["algorithm"].dotted + ".1.1").dump()
    info = _replace_fields(info, signature_algorithm=_replace_fields(algorithm, algorithm=longer))
    return _replace_fields(response, time_stamp_token=_with_signer_info(token.dump(), info))


def main():
    folder = sys.argv[1]
    lock = threading.Lock()
    busy_counts = {}

    def still_busy(n, key):
        with lock:
            busy_counts[key] = busy_counts.get(key, 0) + 1
            return busy_counts[key] <= n

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with lock, open(os.path.join(folder, "asked"), "a") as asked:
                asked.write(self.path + "\n")
            parts = self.path.strip("/").split("/")
            kind = parts[0]
            if kind == "silent":
                threading.Event().wait(LIFETIME_SECONDS)
                return
            if kind == "busy" and (len(parts) < 3 or still_busy(int(parts[1]), parts[2])):
                self.send_error(503, "busy, try again later")
                return
            if kind == "garbage":
                self.answer(b"\x30\x03\x02\x01\x00 this is no time-stamp reply")
                return
            if kind == "stream":
                self.stream()
                return
            if kind not in ("stamp", "other", "busy", "lengthened", "dated-1990", "stranger"):
                self.send_error(500, "refusing to time-stamp")
                return
            with tempfile.TemporaryDirectory(dir=folder) as work:
                query_file = os.path.join(work, "query.tsq")
                reply_file = os.path.join(work, "reply.tsr")
                with open(query_file, "wb") as out:
                    out.write(query)
                if kind == "other":
                    subprocess.run(
                        ["openssl", "ts", "-query", "-data", query_file, "-sha256",
                         "-cert", "-out", query_file + ".other"],
                        capture_output=True, timeout=30, check=True)
                    query_file += ".other"
                made = subprocess.run(
                    (["faketime", "1990-01-01 00:00:00"] if kind == "dated-1990" else [])
                    + ["openssl", "ts", "-reply", "-config",
                     os.path.join(folder, "tsa.cnf"), "-queryfile", query_file,
                     "-out", reply_file]
                    + (["-section", "stranger_config"] if kind == "stranger" else []),
                    capture_output=True, timeout=30)
                if made.returncode != 0:
                    sys.stderr.write(made.stderr.decode(errors="replace"))
                    self.send_error(500, "openssl ts -reply failed")
                    return
                with open(reply_file, "rb") as reply:
                    body = reply.read()
                self.answer(lengthened(body) if kind == "lengthened" else body)

        def stream(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.end_headers()
            chunk = bytes(1 << 20)
            try:
                # A SEQUENCE of 2 GiB, as a reply's DER begins, that never ends.
                self.wfile.write(b"\x30\x84\x80\x00\x00\x00")
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass

        def answer(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    timer = threading.Timer(LIFETIME_SECONDS, server.shutdown)
    timer.daemon = True
    timer.start()
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    for name, port in (("closed-port", closed.getsockname()[1]),
                       ("port", server.server_address[1])):
        port_file = os.path.join(folder, name)
        with open(port_file + ".part", "w") as out:
            out.write(str(port))
        os.rename(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
