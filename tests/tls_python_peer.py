#!/usr/bin/env python3
"""A TLS peer written with Python's ssl, socket and struct modules, for the
TLS tests (started by tls_peer_driver.py). A server prints "PORT n" once it
listens on a loopback port that the system picked, then takes one client.

    tls_python_peer.py --certs DIR --role server|client --mode MODE
                       [--port N] [--host H] [--cert NAME] [--ca NAME]
                       [--clientca NAME] [--servername NAME]

Modes:
  values        the values exchange: a client asks (sends its table, checks
                the answers), a server answers. Each value travels as a tag
                byte (a struct format: B h i q Q ? f d, or s for a string)
                and the value in big-endian order; a string is a u64 length
                and its UTF-8 bytes. Asked: int32 count, then the values.
                Answered per value: its tag and the value transformed
                (integers + 1, wrapping; bool negated; floats doubled;
                strings reversed), so that a byte-order slip on either side
                shows.
  close_notify  sends "bye\\n", then ends TLS with close_notify
  truncate      sends "bye\\n", then cuts TCP without close_notify
  plain         no TLS at all: a server answers a line of plaintext to
                whatever arrives; a client sends a line and prints what
                comes back (hex)
  hangup        a plaintext server that closes once bytes arrive
  slow_reader   a server with a small receive buffer that starts reading
                --delay seconds after its handshake (TLS 1.3 servers send
                session tickets then) and prints "GOT n close_notify", or
                "GOT n cut (why)" for a stream that ended without one

Exit status 0 when everything the peer checked held; it prints why not.
A server with a client certificate prints "CLIENT <common name>".
"""

import argparse
import socket
import ssl
import struct
import sys
import time

TIMEOUT = 30.0
MAX_STRING = 16 << 20

TABLE = [
    ("B", 0), ("B", 255), ("h", -32768), ("h", 32767), ("i", -2),
    ("i", 2147483647), ("q", -(1 << 63)), ("q", 1234567890123456789),
    ("Q", (1 << 64) - 1), ("Q", 0x0102030405060708), ("?", True),
    ("?", False), ("f", 1.5), ("f", -0.0), ("f", float("inf")),
    ("d", 3.141592653589793), ("d", -1e300), ("d", 5e-324),
    ("s", ""), ("s", "abc"), ("s", "a\0b"), ("s", "gr\u00fc\u00dfe"),
    ("s", "\u20ac \U0001F600"), ("s", "x" * 100000 + "\u00e9"),
]

WIDTH = {"B": 8, "h": 16, "i": 32, "q": 64, "Q": 64}


def transform(tag, value):
    if tag in WIDTH:
        bits = WIDTH[tag]
        wrapped = (value + 1) % (1 << bits)
        if tag in "hiq" and wrapped >= 1 << (bits - 1):
            wrapped -= 1 << bits
        return wrapped
    if tag == "?":
        return not value
    if tag in "fd":
        return value * 2
    return value[::-1]


class Stream:
    def __init__(self, sock):
        self.sock = sock

    def exactly(self, size):
        data = bytearray()
        while len(data) < size:
            chunk = self.sock.recv(min(size - len(data), 1 << 16))
            if not chunk:
                raise EOFError("stream ended after %d of %d bytes"
                               % (len(data), size))
            data += chunk
        return bytes(data)

    def read(self, tag):
        if tag == "s":
            (length,) = struct.unpack(">Q", self.exactly(8))
            if length > MAX_STRING:
                raise ValueError("string of %d bytes refused" % length)
            return self.exactly(length).decode("utf-8")
        return struct.unpack(">" + tag, self.exactly(struct.calcsize(tag)))[0]

    @staticmethod
    def encode(tag, value):
        if tag == "s":
            data = value.encode("utf-8")
            return struct.pack(">Q", len(data)) + data
        return struct.pack(">" + tag, value)


def same(tag, got, expected):
    if tag in "fd":
        return struct.pack(">" + tag, got) == struct.pack(">" + tag, expected)
    return got == expected


def ask_values(sock):
    stream = Stream(sock)
    request = struct.pack(">i", len(TABLE)) + b"".join(
        struct.pack(">c", tag.encode()) + Stream.encode(tag, value)
        for tag, value in TABLE)
    sock.sendall(request)
    failures = 0
    for tag, value in TABLE:
        got_tag = stream.exactly(1).decode()
        if got_tag != tag:
            print("answer tagged %r, expected %r" % (got_tag, tag))
            return False
        got = stream.read(tag)
        expected = transform(tag, value)
        if not same(tag, got, expected):
            failures += 1
            print("%s %r: answered %r, expected %r"
                  % (tag, value if tag != "s" else value[:40],
                     got if tag != "s" else got[:40],
                     expected if tag != "s" else expected[:40]))
    return failures == 0


def answer_values(sock):
    stream = Stream(sock)
    (count,) = struct.unpack(">i", stream.exactly(4))
    reply = bytearray()
    for _ in range(count):
        tag = stream.exactly(1).decode()
        value = stream.read(tag)
        reply += tag.encode() + Stream.encode(tag, transform(tag, value))
    sock.sendall(reply)
    return True


def end_tls(sock, mode):
    if mode == "close_notify":
        try:
            sock.unwrap()  # sends close_notify (and awaits the peer's)
        except (OSError, ssl.SSLError):
            pass
        print("SENT close_notify")
    else:
        # The TLS object is dropped without SSL_shutdown: TCP ends bare.
        sock.shutdown(socket.SHUT_RDWR)
        print("CUT without close_notify")


def wait_for_end(sock):
    """Reads until the other side ends the stream (either way)."""
    try:
        while sock.recv(4096):
            pass
    except (OSError, ssl.SSLError):
        pass


def read_slowly(sock, delay):
    time.sleep(delay)
    count, how = 0, "close_notify"
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            count += len(chunk)
    except (OSError, ssl.SSLError) as error:
        how = "cut (%s)" % error
    print("GOT", count, how, flush=True)
    return True


def tls_session(args, raw):
    if args.role == "server":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert_file("server"),
                                args.key_file("server"))
        if args.clientca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.file(args.clientca + ".pem"))
        if args.tls == "1.2":
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        return context.wrap_socket(
            raw, server_side=True,
            suppress_ragged_eofs=args.mode != "slow_reader")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(args.file((args.ca or "ca") + ".pem"))
    if args.cert:
        context.load_cert_chain(args.cert_file(None), args.key_file(None))
    return context.wrap_socket(raw, server_hostname=args.servername)


def run_plain(args, raw):
    if args.role == "server":
        first = raw.recv(4096)
        if args.mode == "plain" and first:
            raw.sendall(b"HTTP/1.0 400 this is plaintext\r\n\r\n")
        # An orderly end (FIN, not a reset): read what is left first.
        raw.shutdown(socket.SHUT_WR)
        try:
            while raw.recv(4096):
                pass
        except OSError:
            pass
        raw.close()
        return True
    raw.sendall(b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n")
    received = bytearray()
    try:
        while True:
            chunk = raw.recv(4096)
            if not chunk:
                break
            received += chunk
    except OSError as error:
        print("ended by", error)
    print("RECEIVED", received.hex() or "-")
    return True


def run(args, raw):
    if args.mode in ("plain", "hangup"):
        return run_plain(args, raw)
    sock = tls_session(args, raw)
    if args.role == "server" and args.clientca:
        subject = dict(item[0] for item in sock.getpeercert()["subject"])
        print("CLIENT", subject.get("commonName", ""))
    sys.stdout.flush()
    if args.mode == "slow_reader":
        return read_slowly(sock, args.delay)
    if args.mode == "reset":
        # Leaves with the client's bytes unread: the system resets.
        sock.recv(1)
        sock.close()
        return True
    if args.mode == "values":
        if args.role == "client":
            passed = ask_values(sock)
            end_tls(sock, "close_notify")
            return passed
        passed = answer_values(sock)
        wait_for_end(sock)
        return passed
    sock.sendall(b"bye\n")
    end_tls(sock, args.mode)
    sock.close()
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--role", choices=["server", "client"], required=True)
    parser.add_argument("--mode", required=True,
                        choices=["values", "close_notify", "truncate",
                                 "plain", "hangup", "slow_reader", "reset"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--ca")
    parser.add_argument("--clientca")
    parser.add_argument("--servername", default="localhost")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--tls", choices=["1.2", "1.3"])
    args = parser.parse_args()
    args.file = lambda name: "%s/%s" % (args.certs, name)
    args.cert_file = lambda default: args.file((args.cert or default) + ".pem")
    args.key_file = lambda default: args.file((args.cert or default) + ".key")

    try:
        if args.role == "server":
            family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
            with socket.create_server((args.host, 0), family=family) as server:
                server.settimeout(TIMEOUT)
                if args.mode == "slow_reader":
                    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                      1 << 16)
                print("PORT", server.getsockname()[1], flush=True)
                raw, _ = server.accept()
        else:
            raw = socket.create_connection((args.host, args.port), TIMEOUT)
        raw.settimeout(TIMEOUT)
        passed = run(args, raw)
    except (OSError, ssl.SSLError, EOFError, ValueError) as error:
        print("FAILED:", type(error).__name__, error)
        passed = False
    sys.stdout.flush()
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
