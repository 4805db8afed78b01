#!/usr/bin/env python3
"""A hostile token endpoint, or a broken proxy, on 127.0.0.1 for the tests of what a client
survives.

Usage:
  hostile_server.py --cert PEM --key PEM    an HTTPS endpoint; the path prefix picks the answer
  hostile_server.py --proxy MODE            a proxy that answers every CONNECT badly

On start it prints "PORT <n>" once it listens, then serves until it is killed (or its parent
goes away). Nothing is checked: every request to ".../oauth2/v4/token" gets the answer of its
prefix, streamed where it is large, so that nothing large is ever held here:

  /token             200, a token answer (the well-behaved baseline)
  /endless           200 without a length, then zeros until the client hangs up
  /endless-chunks    200 chunked, chunks of zeros until the client hangs up
  /huge-length       200 announcing 10 GB, then zeros until the client hangs up
  /gzip-bomb         200 gzip-encoded, a 4 MB gzip member of zeros (4 GB inflated)
  /deep              200 with arrays nested 100000 deep
  /escaped-name      200 whose token member's name is written with an escape
  /control           400 whose error texts hold ESC, BEL, CR and LF
  /nul               400 with a NUL byte and bytes after the JSON
  /redirect          302 with a token answer as its body
  /error-with-token  400 whose refusal also holds an access token

Proxy modes: "garbage" answers CONNECT with a line that is not HTTP; "407" asks for
credentials (Proxy-Authenticate: Basic) whatever the request carries.

Every stream ends after 60 s or 8 GB at the latest, so a client that never hangs up cannot keep
this server busy for longer than a test may run.
"""
import argparse
import http.server
import json
import ssl
import time
import zlib

from announced_server import LoopbackServer, serve_announced

TOKEN_PATH = "/oauth2/v4/token"
# The secrets of the answers: a test looks for them where they must never appear.
TOKEN = "tok0.hostile-secret-" + "5f3c" * 16
ESCAPED_TOKEN = "tok0.escaped-secret-" + "a9e1" * 16
STREAM_SECONDS = 60
STREAM_BYTES = 8 << 30
ZEROS = b"\0" * 65536


def token_answer(token=TOKEN):
    return json.dumps({"access_token": token, "expires_in": 3599,
                       "token_type": "Bearer"}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, headers):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def answer(self, status, body, headers=()):
        self.head(status, [("Content-Type", "application/json"),
                           ("Content-Length", str(len(body)))] + list(headers))
        self.wfile.write(body)

    def stream(self, piece_of):
        """Writes piece_of(sent) until the client hangs up or the bounds are reached."""
        start, sent = time.monotonic(), 0
        try:
            while time.monotonic() - start < STREAM_SECONDS and sent < STREAM_BYTES:
                piece = piece_of(sent)
                if not piece:
                    break
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length:
            self.rfile.read(length)
        path = self.path.split("?")[0]
        mode = path[:-len(TOKEN_PATH)] if path.endswith(TOKEN_PATH) else None
        if mode == "/token":
            self.answer(200, token_answer())
        elif mode == "/endless":
            self.head(200, [("Content-Type", "application/json"), ("Connection", "close")])
            self.stream(lambda sent: ZEROS)
        elif mode == "/endless-chunks":
            self.head(200, [("Content-Type", "application/json"),
                            ("Transfer-Encoding", "chunked")])
            self.stream(lambda sent: b"%x\r\n%s\r\n" % (len(ZEROS), ZEROS))
        elif mode == "/huge-length":
            self.head(200, [("Content-Type", "application/json"),
                            ("Content-Length", str(10 * 1000 ** 3))])
            self.stream(lambda sent: ZEROS)
        elif mode == "/gzip-bomb":
            self.head(200, [("Content-Type", "application/json"),
                            ("Content-Encoding", "gzip"), ("Connection", "close")])
            compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
            member = 4 << 20

            def piece_of(sent):
                piece = b""
                while not piece and sent < member:
                    piece = compressor.compress(ZEROS * 16)
                return piece if sent < member else b""
            self.stream(piece_of)
        elif mode == "/deep":
            self.answer(200, b"[" * 100000 + b"]" * 100000)
        elif mode == "/escaped-name":
            self.answer(200, b'{"access\\u005ftoken": "%s", "token_type": "Bearer"}'
                        % ESCAPED_TOKEN.encode())
        elif mode == "/control":
            self.answer(400, json.dumps({
                "error": "invalid_grant\u001b[2J",
                "error_description": "bad\u0007 grant\r\nFAKE: line\u001b]0;title\u0007",
            }).encode())
        elif mode == "/nul":
            self.answer(400, b'{"error": "invalid_request"}\0after the NUL')
        elif mode == "/error-with-token":
            self.answer(400, json.dumps({"error": "invalid_grant", "access_token": TOKEN}).encode())
        elif mode == "/redirect":
            self.answer(302, token_answer(), [("Location", "https://127.0.0.1:1/elsewhere")])
        else:
            self.answer(404, b'{"error": "not_found"}')

    do_GET = do_POST = handle_any


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        if self.server.mode == "garbage":
            self.wfile.write(b"this is not an HTTP answer\r\n\r\n")
        else:
            self.send_response_only(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="example"')
            self.send_header("Content-Length", "0")
            self.end_headers()
        self.wfile.flush()
        self.close_connection = True

    do_GET = do_POST = do_CONNECT


class Server(LoopbackServer):
    mode = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--proxy", choices=["garbage", "407"])
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), ProxyHandler if args.proxy else Handler)
    server.mode = args.proxy
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    serve_announced(server)


if __name__ == "__main__":
    main()
