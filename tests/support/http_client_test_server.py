#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests.

Prints "PORT <n>" on its first line once it listens on an ephemeral port, then serves until
it is killed. Each path is one scripted answer:

  /status?code=N[&server=TEXT]   that status with the body "status N" (and a Server header)
  /body?size=N[&length=L]        N body bytes (byte i is i % 251); Content-Length L when given
                                 (sent chunked then, so L may disagree), else N
  /chunked?size=N                N body bytes in chunks, no Content-Length
  /gzip?kind=K                   a gzip body of "hello, gzip" * 100: K is good, trailing,
                                 truncated, zlib or lower (header in lower case)
  /token                         a token endpoint's JSON answer
  /stall                         reads the request and never answers
  /echo                          the request's header lines and "body-length: N" as the body
  /count                         the number of requests served so far (this one not counted)
  /connection                    the number of the connection that carried it (1 for the first
                                 the server accepted)
"""
import gzip
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse
import zlib

TOKEN = "tok0." + "T" * 180 + "-tail"
GZIP_TEXT = b"hello, gzip " * 100
COUNT = [0]
CONNECTIONS = [0]
COUNT_LOCK = threading.Lock()


def pattern(size):
    return bytes(i % 251 for i in range(size))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with COUNT_LOCK:
            CONNECTIONS[0] += 1
            self.connection_number = CONNECTIONS[0]

    def send_all(self, status, headers, body):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length", "0"))
        request_body = self.rfile.read(length) if length else b""
        if url.path != "/count":
            with COUNT_LOCK:
                COUNT[0] += 1
        if url.path == "/status":
            code = int(query["code"])
            body = b"status %d" % code
            headers = [("Content-Length", str(len(body)))]
            if "server" in query:
                headers.append(("Server", query["server"]))
            self.send_all(code, headers, body)
        elif url.path == "/body":
            size = int(query.get("size", "0"))
            data = pattern(size)
            if "length" in query:
                # Chunked, so the announced length may disagree with what comes.
                self.send_response_only(200)
                self.send_header("Content-Length", query["length"])
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for start in range(0, len(data), 4096):
                    piece = data[start:start + 4096]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_all(200, [("Content-Length", str(size))], data)
        elif url.path == "/chunked":
            data = pattern(int(query.get("size", "0")))
            self.send_response_only(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(data), 1000):
                piece = data[start:start + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/gzip":
            kind = query.get("kind", "good")
            data = gzip.compress(GZIP_TEXT, mtime=0)
            name = "Content-Encoding"
            if kind == "trailing":
                data += b"trailing bytes after the member"
            elif kind == "truncated":
                data = data[:len(data) - 12]
            elif kind == "zlib":
                data = zlib.compress(GZIP_TEXT)
            elif kind == "lower":
                name = "content-encoding"
            self.send_all(200, [(name, "gzip"), ("Content-Length", str(len(data)))], data)
        elif url.path == "/token":
            body = ('{\n  "access_token": "%s",\n  "expires_in": 3599,\n'
                    '  "token_type": "Bearer"\n}' % TOKEN).encode()
            self.send_all(200, [("Content-Type", "application/json"),
                                ("Content-Length", str(len(body)))], body)
        elif url.path == "/stall":
            time.sleep(120)
        elif url.path == "/echo":
            body = str(self.headers).encode() + b"body-length: %d" % len(request_body)
            self.send_all(200, [("Content-Length", str(len(body)))], body)
        elif url.path == "/connection":
            body = b"%d" % self.connection_number
            self.send_all(200, [("Content-Length", str(len(body)))], body)
        elif url.path == "/count":
            with COUNT_LOCK:
                body = b"%d" % COUNT[0]
            self.send_all(200, [("Content-Length", str(len(body)))], body)
        else:
            self.send_all(404, [("Content-Length", "0")], b"")

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
