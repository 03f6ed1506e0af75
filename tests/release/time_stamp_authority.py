#!/usr/bin/env python3
"""An RFC 3161 time-stamping authority on the loopback address, for tests.

    time_stamp_authority.py FOLDER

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
                   comes, as from an authority that hangs.
Each request has a thread of its own, so that a silent one holds up no other.
"""

import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading

LIFETIME_SECONDS = 1800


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
            if kind not in ("stamp", "other", "busy"):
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
                    ["openssl", "ts", "-reply", "-config",
                     os.path.join(folder, "tsa.cnf"), "-queryfile", query_file,
                     "-out", reply_file],
                    capture_output=True, timeout=30)
                if made.returncode != 0:
                    sys.stderr.write(made.stderr.decode(errors="replace"))
                    self.send_error(500, "openssl ts -reply failed")
                    return
                with open(reply_file, "rb") as reply:
                    self.answer(reply.read())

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
