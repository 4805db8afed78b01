#!/usr/bin/env python3
"""A loopback relay that delays each direction by a fixed time, as a nearby data centre would.

usage: delay_relay.py TARGET_PORT [DELAY_MS]

Listens on an ephemeral port of 127.0.0.1, prints "PORT <n>" once it does, and relays every
connection to 127.0.0.1:TARGET_PORT; each piece of data is written on DELAY_MS (default 10)
after it was read, in order, in both directions, so a round trip costs twice the delay. Ends
when killed or when its parent process goes.
"""
import asyncio
import os
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            # Timers that fall due at the same moment run in the order they were set.
            loop.call_later(delay, writer.write, data)
    except (ConnectionError, OSError):
        pass
    await asyncio.sleep(delay)
    try:
        writer.write_eof()
    except (ConnectionError, OSError, RuntimeError):
        writer.close()


async def relay(client_reader, client_writer, target_port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, server_writer, delay),
                         pipe(server_reader, client_writer, delay))
    client_writer.close()
    server_writer.close()


async def watch_parent(parent):
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    os._exit(0)


async def main():
    target_port = int(sys.argv[1])
    delay = (int(sys.argv[2]) if len(sys.argv) > 2 else 10) / 1000.0
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, target_port, delay), "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    asyncio.get_running_loop().create_task(watch_parent(os.getppid()))
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
