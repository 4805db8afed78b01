#!/usr/bin/env python3
"""A token endpoint on 127.0.0.1 for tests and benchmarks of the JWT-bearer grant.

It checks a token request the way a real OAuth 2.0 token endpoint does, and answers with JSON.

Usage:
  token_endpoint_server.py [--cert PEM --key PEM] [--account EMAIL=PEM]... [--json-key FILE]...
                           [--expect-user EMAIL] [--expect-scope TEXT] [--token TEXT]
                           [--record FILE] [--port N]

  --cert, --key     serve TLS with this certificate chain and key (both PEM); without them the
                    endpoint speaks plain http
  --account E=PEM   the service account E signs with the key whose public half is in PEM (a
                    public key, a certificate or a private key); may be repeated
  --json-key FILE   a service account JSON key file: "client_email" and the public half of
                    "private_key"; may be repeated
  --expect-user E   the "sub" claim must be E; an empty E means "sub" must be absent
  --expect-scope S  the "scope" claim must be S
  --token TEXT      the access token of every answer (default: a fixed 96-character text)
  --record FILE     append one JSON line per request: method, path, request headers of
                    interest, the verdict ("ok" or what failed), the assertion, its JWT header
                    and claims, the answer's status and its text (before any gzip encoding)
  --port N          listen on port N (default 0: a free port)

On start it prints "PORT <n>" on its first line once it listens, then serves until it is
killed (or its parent goes away).

A request passes when all of these hold: the method is POST; the Content-Type is exactly
"application/x-www-form-urlencoded"; the body is exactly
"grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" and three
base64url segments joined by dots, nothing else; the JWT header is {"alg": "RS256", "typ":
"JWT"}; the signature verifies (RSASSA-PKCS1-v1_5, SHA-256) with the public key of the account
named by "iss"; "aud" equals the URL the request was posted to (scheme, Host header, path);
"exp" - "iat" is 3600 and "iat" is within five minutes of now; and the two --expect options
hold. A request that fails answers 400 {"error": "invalid_request" or "invalid_grant",
"error_description": what failed}.

The answer to a request that passes depends on the path, so that one endpoint can script every
answer (the prefix is part of the URL, and so of the audience):
  /oauth2/v4/token                  200 {"access_token", "expires_in": 3599, "token_type"}
  /gzip/oauth2/v4/token             the same, gzip-encoded (Content-Encoding: gzip)
  /invalid-grant/oauth2/v4/token    400 {"error": "invalid_grant", ...}
  /overloaded/oauth2/v4/token       503 {"error": "unavailable", ...}
  /deep/oauth2/v4/token             200, an access token and a member nested 5000 arrays deep
  /control/oauth2/v4/token          400 {"error", "error_description"} holding ESC, BEL, CR,
                                    LF and U+009B (as JSON escapes), as a terminal attack would
  /nul/oauth2/v4/token              200, the token answer followed by a zero byte and more text
  /invalid-utf8/oauth2/v4/token     200, the token answer with a member holding the lone byte
                                    0xFF (not UTF-8)
  anything else                     404
The last four answer so only when the request passes; their text is recorded as it was sent
(bytes that are not UTF-8 as U+FFFD).
The overloaded answer does not depend on the checks (an overloaded server checks nothing); the
verdict is recorded all the same.
"""
import argparse
import base64
import gzip
import http.server
import json
import re
import ssl
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from announced_server import LoopbackServer, serve_announced

FORM_PREFIX = b"grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="
SEGMENT = rb"[A-Za-z0-9_-]+"
JWT_PATTERN = re.compile(SEGMENT + rb"\." + SEGMENT + rb"\." + SEGMENT)
TOKEN_PATH = "/oauth2/v4/token"
DEFAULT_TOKEN = "tok0.c.test-access-token-" + "0123456789abcdef" * 4 + "-end"
MODES = {"": "token", "/gzip": "gzip", "/invalid-grant": "invalid_grant",
         "/overloaded": "overloaded", "/deep": "deep", "/control": "control", "/nul": "nul",
         "/invalid-utf8": "invalid_utf8"}
DEEP_LEVELS = 5000
CONTROL_ERROR = {"error": "invalid_grant\x1b]0;owned\x07",
                 "error_description": "line one\r\nline two\x1b[2J\x9b31m\x07"}


class Rejected(Exception):
    def __init__(self, error, description):
        super().__init__(description)
        self.error = error
        self.description = description


def b64url_decode(segment):
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))


def public_key_from_pem(data):
    """The RSA public key in a PEM public key, certificate or unencrypted private key."""
    if b"CERTIFICATE" in data:
        return x509.load_pem_x509_certificate(data).public_key()
    if b"PRIVATE KEY" in data:
        return serialization.load_pem_private_key(data, password=None).public_key()
    return serialization.load_pem_public_key(data)


class Endpoint:
    def __init__(self, args):
        self.accounts = {}
        for entry in args.account:
            email, _, path = entry.partition("=")
            with open(path, "rb") as f:
                self.accounts[email] = public_key_from_pem(f.read())
        for path in args.json_key:
            with open(path, "rb") as f:
                key = json.load(f)
            self.accounts[key["client_email"]] = public_key_from_pem(
                key["private_key"].encode())
        self.expect_user = args.expect_user
        self.expect_scope = args.expect_scope
        self.token = args.token
        self.record_path = args.record
        self.record_lock = threading.Lock()

    def check(self, method, url, content_type, body, record):
        if method != "POST":
            raise Rejected("invalid_request", "method %s, not POST" % method)
        if content_type != "application/x-www-form-urlencoded":
            raise Rejected("invalid_request", "content type %r" % content_type)
        if not body.startswith(FORM_PREFIX):
            raise Rejected("invalid_request", "form body does not start with the JWT-bearer "
                           "grant type")
        assertion = body[len(FORM_PREFIX):]
        if JWT_PATTERN.fullmatch(assertion) is None:
            raise Rejected("invalid_request", "assertion is not three base64url segments "
                           "(or the body holds more than the two fields)")
        record["assertion"] = assertion.decode()
        header_segment, claims_segment, signature_segment = assertion.decode().split(".")
        try:
            header = json.loads(b64url_decode(header_segment))
            claims = json.loads(b64url_decode(claims_segment))
        except ValueError:
            raise Rejected("invalid_grant", "JWT header or claim set is not JSON")
        record["jwt_header"] = header
        record["claims"] = claims
        if header != {"alg": "RS256", "typ": "JWT"}:
            raise Rejected("invalid_grant", "JWT header %r" % header)
        key = self.accounts.get(claims.get("iss"))
        if not isinstance(key, rsa.RSAPublicKey):
            raise Rejected("invalid_grant", "unknown issuer %r" % claims.get("iss"))
        try:
            key.verify(b64url_decode(signature_segment),
                       (header_segment + "." + claims_segment).encode(),
                       padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            raise Rejected("invalid_grant", "signature does not verify")
        if claims.get("aud") != url:
            raise Rejected("invalid_grant", "aud %r is not the URL posted to, %r"
                           % (claims.get("aud"), url))
        iat, exp = claims.get("iat"), claims.get("exp")
        if not isinstance(iat, int) or not isinstance(exp, int) or exp - iat != 3600:
            raise Rejected("invalid_grant", "exp - iat is not 3600")
        if abs(iat - time.time()) > 300:
            raise Rejected("invalid_grant", "iat is not now")
        if self.expect_user is not None:
            if self.expect_user == "":
                if "sub" in claims:
                    raise Rejected("invalid_grant", "sub present for the account itself")
            elif claims.get("sub") != self.expect_user:
                raise Rejected("invalid_grant", "sub %r" % claims.get("sub"))
        if self.expect_scope is not None and claims.get("scope") != self.expect_scope:
            raise Rejected("invalid_grant", "scope %r" % claims.get("scope"))

    def record(self, entry):
        if self.record_path is None:
            return
        with self.record_lock:
            with open(self.record_path, "a") as f:
                f.write(json.dumps(entry, sort_keys=True) + "\n")


def answer_text(document):
    return (json.dumps(document, indent=2) + "\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        endpoint = self.server.endpoint
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = urllib.parse.urlsplit(self.path).path
        scheme = "https" if self.server.tls else "http"
        url = "%s://%s%s" % (scheme, self.headers.get("Host", ""), self.path)
        record = {
            "method": self.command,
            "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "accept_encoding": self.headers.get("Accept-encoding"),
            "user_agent": self.headers.get("User-Agent"),
            "body_length": len(body),
        }
        mode = MODES.get(path[:-len(TOKEN_PATH)]) if path.endswith(TOKEN_PATH) else None
        status, document = 404, {"error": "not_found"}
        if mode is not None:
            try:
                endpoint.check(self.command, url, self.headers.get("Content-Type"), body, record)
                record["verdict"] = "ok"
                if mode in ("token", "gzip"):
                    status, document = 200, {"access_token": endpoint.token,
                                             "expires_in": 3599, "token_type": "Bearer"}
                elif mode == "invalid_grant":
                    status, document = 400, {"error": "invalid_grant",
                                             "error_description": "Invalid email or User ID"}
                elif mode == "control":
                    status, document = 400, CONTROL_ERROR
                else:
                    status, document = 200, {"access_token": endpoint.token,
                                             "expires_in": 3599, "token_type": "Bearer"}
            except Rejected as rejected:
                record["verdict"] = rejected.description
                status, document = 400, {"error": rejected.error,
                                         "error_description": rejected.description}
            if mode == "overloaded":
                status, document = 503, {"error": "unavailable",
                                         "error_description": "The service is overloaded"}
        text = answer_text(document)
        if status == 200 and mode == "deep":
            text = (b'{"access_token": "' + endpoint.token.encode() + b'", "nested": ' +
                    b"[" * DEEP_LEVELS + b"]" * DEEP_LEVELS + b"}\n")
        elif status == 200 and mode == "nul":
            text += b"\x00after the zero byte\n"
        elif status == 200 and mode == "invalid_utf8":
            text = text[:-3] + b',\n  "note": "\xff"\n}\n'
        record["status"] = status
        record["answer"] = text.decode(errors="replace")
        endpoint.record(record)
        headers = [("Content-Type", "application/json; charset=utf-8")]
        if mode == "gzip" and status == 200:
            text = gzip.compress(text, mtime=0)
            headers.append(("Content-Encoding", "gzip"))
        headers.append(("Content-Length", str(len(text))))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(text)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(LoopbackServer):
    endpoint = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--json-key", action="append", default=[])
    parser.add_argument("--expect-user")
    parser.add_argument("--expect-scope")
    parser.add_argument("--token", default=DEFAULT_TOKEN)
    parser.add_argument("--record")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.endpoint = Endpoint(args)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    serve_announced(server)


if __name__ == "__main__":
    main()
