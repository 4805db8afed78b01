"""Serving for the loopback test servers that tests start as child processes.

`LoopbackServer` is the threaded (and, given a context, TLS) server they share;
`serve_announced` prints "PORT <n>" once the server listens, the line the tests wait for, and
serves until killed; a test that dies without stopping its server must not leave it behind,
so the server also ends when its parent process goes.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time


class LoopbackServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """A threaded HTTP server that speaks TLS when given a context (`tls`), each connection's
    handshake on the connection's own thread, so that a client that stalls in it holds up no
    one else."""
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def process_request_thread(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                self.shutdown_request(request)
                return
        super().process_request_thread(request, client_address)


def serve_announced(server):
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()
