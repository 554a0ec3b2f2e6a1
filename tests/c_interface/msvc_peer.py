#!/usr/bin/env python3
"""The Linux peer of msvc_client.c: listens on 127.0.0.1 (a port the system
picks), runs the client with VELMOR_PEER_PORT set, checks the exact bytes it
sends and answers them.

    msvc_peer.py -- [EMULATOR...] msvc_client.exe

Exit status 0 when the bytes were as expected and the client succeeded.
"""

import os
import socket
import struct
import subprocess
import sys

EXPECTED = (struct.pack(">ihQdf?", -2, -3, 0x0102030405060708, 0.5, 1.5, True)
            + struct.pack(">Q", 4) + b"msvc")


def receive(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def framed(text):
    return struct.pack(">Q", len(text)) + text


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    client = argv[argv.index("--") + 1:]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    environment = dict(os.environ,
                       VELMOR_PEER_PORT=str(listener.getsockname()[1]))
    process = subprocess.Popen(client, env=environment)
    try:
        connection, _ = listener.accept()
        connection.settimeout(30)
        received = receive(connection, len(EXPECTED))
        if received != EXPECTED:
            print(f"msvc_peer: got {received.hex(' ')}\n"
                  f"       expected {EXPECTED.hex(' ')}")
            return 1
        connection.sendall(struct.pack(">id", -1, 1.0) + framed(b"cvsm")
                           + framed(b"end"))
        connection.close()
        status = process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    print(f"msvc_peer: the bytes matched; the client exited {status}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
