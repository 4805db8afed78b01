"""Serving for the loopback test servers that tests start as child processes.

`serve_announced` prints "PORT <n>" once the server listens, the line the tests wait for, and
serves until killed; a test that dies without stopping its server must not leave it behind,
so the server also ends when its parent process goes.
"""
import os
import sys
import threading
import time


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
