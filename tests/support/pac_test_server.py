#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 that serves proxy auto-config scripts for tests.

Usage: pac_test_server.py FOLDER. Prints "PORT <n>" once it listens on an ephemeral port, then
serves until it is killed. Every request is appended to FOLDER/requests.log as one line,
"<Host header> <path>", before it is answered, so a test can tell what was fetched and how
often. Answers:

  /wpad.dat            FOLDER/wpad/<Host header without port>.dat, else 404 (WPAD: the test
                       maps every wpad.<domain> name to this server and decides which answer)
  /status?code=N       that status, with a short script as the body
  /huge?size=N         N bytes of a JavaScript comment, with Content-Length
  /huge-chunked?size=N the same in chunks, with no length announced
  /stall               headers and nothing more for 60 s
  /redirect?to=PATH    302 to PATH
  /<name>              FOLDER/scripts/<name>, else 404
"""
import http.server
import os
import socketserver
import sys
import time
import urllib.parse

FOLDER = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        host = self.headers.get("Host", "")
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write("%s %s\n" % (host, self.path))
        path = url.path
        if path == "/wpad.dat":
            name = os.path.join(FOLDER, "wpad", host.split(":")[0] + ".dat")
            if os.path.isfile(name):
                with open(name, "rb") as f:
                    self.answer(200, f.read())
            else:
                self.answer(404, b"not here")
        elif path == "/status":
            self.answer(int(query.get("code", "200")),
                        b'function FindProxyForURL(url, host) { return "DIRECT"; }')
        elif path == "/huge":
            size = int(query["size"])
            self.answer(200, b"//" + b"x" * (size - 2))
        elif path == "/huge-chunked":
            size = int(query["size"])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            sent = 0
            while sent < size:
                piece = b"/" * min(65536, size - sent)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                sent += len(piece)
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
        elif path == "/redirect":
            self.answer(302, b"", [("Location", query["to"])])
        else:
            name = os.path.join(FOLDER, "scripts", path.lstrip("/"))
            if "/" not in path.lstrip("/") and os.path.isfile(name):
                with open(name, "rb") as f:
                    self.answer(200, f.read())
            else:
                self.answer(404, b"not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (a download refused as too large) is expected


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
