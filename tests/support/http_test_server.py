#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the WinHTTP layer's tests.

Prints "PORT <n>" on its first line once it listens on an ephemeral port, then serves until
it is killed. With --cert and --key it speaks TLS. Each path is one scripted answer:

  /fixed?size=N        N body bytes with Content-Length
  /chunked?size=N      N body bytes in chunks
  /close?size=N        N body bytes ended by closing the connection (no length, no chunks)
  /short               Content-Length 100, 50 bytes, then the connection closes
  /long                Content-Length 10, 20 bytes sent
  /gzip                gzip bytes with Content-Encoding: gzip
  /interim             a 100 Continue and a 103 before the final 200
  /redirect            302 to /fixed?size=5
  /status?code=N       that status with a short body
  /reset-headers       half a header block, then a reset
  /reset-body          headers and 1000 of 100000 bytes, then a reset
  /stall-headers       never answers
  /stall-body          headers and 10 of 1000 bytes, then nothing
  /echo                the request line and header lines, then "body-length: N"
  /connection          the number of the connection that carried it (1 for the first
                       the server accepted), kept open
  /connection-close    the same, then the connection closes without saying so beforehand
  .../oauth2/v4/token  a token endpoint's 200 answer, fixed JSON, in one write (the request is
                       not checked)
  CONNECT              refused with 407, as by a proxy that wants credentials
Absolute-form request lines are answered by their path, so the server can stand in for a
plain-http proxy.
Body byte i is i % 251, so a reader can check every byte.
"""
import argparse
import gzip
import http.server
import socket
import ssl
import struct
import threading
import time
import urllib.parse

from announced_server import serve_announced

# What a token endpoint answers for a granted request, about the usual size.
TOKEN_ANSWER = (b'{\n  "access_token": "tok0.c.' + b"0123456789abcdef" * 12 +
                b'",\n  "expires_in": 3599,\n  "token_type": "Bearer"\n}\n')
PATTERN = bytes(i % 251 for i in range(251 * 4096))  # about 1 MiB, a whole number of cycles


def body_bytes(size, offset=0):
    out = bytearray()
    position = offset % 251
    while len(out) < size:
        take = min(size - len(out), len(PATTERN) - position)
        out += PATTERN[position:position + take]
        position = 0
    return bytes(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection_number = self.server.count_connection()

    def reset(self):
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def stall(self, seconds=120):
        end = time.time() + seconds
        while time.time() < end:
            time.sleep(0.05)

    def send_body_streamed(self, size):
        # Views, not slices: a large body costs the server its socket writes, not a copy of
        # every megabyte, so that a client reading fast is not held back by the server.
        pattern = memoryview(PATTERN)
        sent = 0
        while sent < size:
            take = min(size - sent, len(PATTERN))
            self.wfile.write(pattern[:take])
            sent += take

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        size = int(query.get("size", "0"))
        length = int(self.headers.get("Content-Length", "0"))
        request_body = self.rfile.read(length) if length else b""
        path = url.path
        if path == "/fixed":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.send_body_streamed(size)
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = body_bytes(size)
            for start in range(0, len(data), 1000):
                piece = data[start:start + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/close":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            self.wfile.write(body_bytes(size))
            self.close_connection = True
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(body_bytes(50))
            self.close_connection = True
        elif path == "/long":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(body_bytes(20))
            self.close_connection = True
        elif path == "/gzip":
            data = gzip.compress(b"hello, gzip", mtime=0)
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif path == "/interim":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n")
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Final: yes\r\n\r\nfinal")
        elif path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/fixed?size=5")
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"moved")
        elif path == "/status":
            self.send_response(int(query.get("code", "200")))
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"body")
        elif path == "/reset-headers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-")
            self.reset()
        elif path == "/reset-body":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(body_bytes(1000))
            self.reset()
        elif path == "/stall-headers":
            self.stall()
            self.close_connection = True
        elif path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(body_bytes(10))
            self.wfile.flush()
            self.stall()
            self.close_connection = True
        elif path in ("/connection", "/connection-close"):
            data = str(self.connection_number).encode("ascii")
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = path == "/connection-close"
        elif path == "/echo":
            text = self.requestline + "\r\n" + str(self.headers).replace("\n", "\r\n")
            text += "body-length: %d\r\n" % len(request_body)
            data = text.encode("latin-1")
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif path.endswith("/oauth2/v4/token"):
            # Status line, headers and body in one write, as a server sends a short answer: in
            # two writes each would wake the client, a round that real endpoints do not cost it.
            head = ("HTTP/1.1 200 OK\r\nServer: %s\r\nDate: %s\r\n"
                    "Content-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n\r\n"
                    % (self.version_string(), self.date_time_string(), len(TOKEN_ANSWER)))
            self.wfile.write(head.encode("latin-1") + TOKEN_ANSWER)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_CONNECT(self):
        # As a proxy that wants credentials it never accepts: the tunnel is refused.
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="tovrel-test"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    connections = 0
    connections_lock = threading.Lock()

    def count_connection(self):
        with self.connections_lock:
            self.connections += 1
            return self.connections


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    serve_announced(server)


if __name__ == "__main__":
    main()
