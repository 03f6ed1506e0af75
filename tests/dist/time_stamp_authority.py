#!/usr/bin/env python3
"""An RFC 3161 time-stamping authority on the loopback address, for tests.

    time_stamp_authority.py FOLDER

FOLDER holds tsa.cnf, the configuration `openssl ts -reply` reads (its
signer certificate and key are the test's own throwaway ones). The server
listens on 127.0.0.1 on a port the system picks, writes that port to
FOLDER/port once it listens, and ends by itself after 30 minutes at the
latest.

A POST to /stamp is answered with a time-stamp reply for the query in its
body; a POST to /refuse with HTTP 500, as an authority that is down says;
a POST to /silent with nothing at all: the connection stays open and no
answer comes, as from an authority that hangs. Each request has a thread of
its own, so that a silent one holds up no other.
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading

LIFETIME_SECONDS = 1800


def main():
    folder = sys.argv[1]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/silent":
                threading.Event().wait(LIFETIME_SECONDS)
                return
            if self.path != "/stamp":
                self.send_error(500, "refusing to time-stamp")
                return
            with tempfile.TemporaryDirectory(dir=folder) as work:
                query_file = os.path.join(work, "query.tsq")
                reply_file = os.path.join(work, "reply.tsr")
                with open(query_file, "wb") as out:
                    out.write(query)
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
                    body = reply.read()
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
    port_file = os.path.join(folder, "port")
    with open(port_file + ".part", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
