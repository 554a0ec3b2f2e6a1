#!/usr/bin/env python3
"""Starts TLS peers that velmor did not write, on request of a test program.

    tls_peer_driver.py --certs DIR [--java-sources DIR] -- PROGRAM [ARG...]

Runs PROGRAM (a test program, or the emulator that runs it: Wine for the
Windows build) with VELMOR_TLS_PEERS set to the port of a control listener
on 127.0.0.1 and exits with its status. A Windows program under Wine cannot
start Linux programs itself; through this driver the same tests run on
Linux and under Wine against the same peers: `openssl s_server` and
`openssl s_client`, Python's ssl module (tls_python_peer.py) and Java's
SSLSocket (java/TlsDataStreamPeer.java, compiled on first use).

Control requests, one per connection, one line each; the answer is one line:

    start KIND [KEY=VALUE ...]  ->  ok ID PORT    (PORT 0 for a client)
    wait ID SECONDS             ->  done STATUS OUTPUT_HEX  |  running
    output ID                   ->  output OUTPUT_HEX   (so far)
    stop ID                     ->  ok

KIND: openssl-server, openssl-client, python, java. A server peer prints
the port it listens on (a port that the system picked) before it accepts.
Every peer is killed when it outlives its bound, when it is stopped, and
when this driver ends (also by a signal: the peers die with their parent).
"""

import argparse
import concurrent.futures
import ctypes
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_LIFETIME = 90.0  # seconds; every test case bounds its own waits below it
PORT_WAIT = 60.0  # a cold JVM on a loaded machine takes seconds
SPAWNER = concurrent.futures.ThreadPoolExecutor(max_workers=1)


def die_with_parent():
    """Runs in the child before exec: SIGKILL when the driver dies. The
    signal comes when the thread that started the child ends, so peers are
    started by one thread that lives as long as the driver (SPAWNER)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class Peer:
    def __init__(self, argv, stdin_bytes, is_server):
        self.output = bytearray()
        self.lock = threading.Lock()
        self.port_found = threading.Event()
        self.port = 0
        self.process = SPAWNER.submit(
            subprocess.Popen,
            argv,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            preexec_fn=die_with_parent,
        ).result()
        self.reader = threading.Thread(target=self._read, args=(is_server,),
                                       daemon=True)
        self.reader.start()
        threading.Thread(target=self._feed, args=(stdin_bytes,),
                         daemon=True).start()
        self.killer = threading.Timer(PEER_LIFETIME, self.stop)
        self.killer.daemon = True
        self.killer.start()

    def _feed(self, data):
        try:
            if data:
                self.process.stdin.write(data)
                self.process.stdin.flush()
            self.process.stdin.close()
        except OSError:
            pass

    def _read(self, is_server):
        pending = b""
        for line in iter(self.process.stdout.readline, b""):
            with self.lock:
                self.output += line
            if is_server and not self.port_found.is_set():
                pending += line
                match = re.search(rb"^(?:ACCEPT .*:|PORT )(\d+)\s*$",
                                  pending, re.M)
                if match:
                    self.port = int(match.group(1))
                    self.port_found.set()
        self.port_found.set()

    def wait(self, seconds):
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join(timeout=5)
        self.killer.cancel()
        with self.lock:
            return self.process.returncode, bytes(self.output)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Driver:
    def __init__(self, certs, java_sources):
        self.certs = certs
        self.java_sources = java_sources
        self.java_classes = None
        self.java_lock = threading.Lock()
        self.peers = {}
        self.next_id = 1
        self.lock = threading.Lock()

    def cert(self, name):
        return os.path.join(self.certs, name)

    # --- how each kind of peer is started ---------------------------------

    def openssl_server(self, options):
        host = options.get("host", "127.0.0.1")
        name = options.get("cert", "server")
        argv = ["openssl", "s_server", "-accept",
                ("[%s]:0" if ":" in host else "%s:0") % host,
                "-cert", self.cert(name + ".pem"),
                "-key", self.cert(name + ".key"),
                "-naccept", "1", "-rev"]
        if name == "chain":  # s_server sends only the first certificate
            argv += ["-cert_chain", self.cert("intermediate.pem")]
        if "verify" in options:  # a client certificate is required
            argv += ["-Verify", "2", "-verify_return_error",
                     "-verifyCAfile", self.cert(options["verify"] + ".pem")]
        return argv, b"", True

    def openssl_client(self, options):
        host = options.get("host", "127.0.0.1")
        argv = ["openssl", "s_client", "-brief", "-ign_eof",
                "-connect", ("[%s]:%s" if ":" in host else "%s:%s")
                % (host, options["port"]),
                "-CAfile", self.cert(options.get("ca", "ca") + ".pem"),
                "-verify_return_error"]
        name = options.get("servername", "localhost")
        if re.fullmatch(r"[0-9.]+|[0-9a-fA-F:]+", name):
            argv += ["-noservername", "-verify_ip", name]  # no SNI for an IP
        else:
            argv += ["-servername", name, "-verify_hostname", name]
        if "cert" in options:
            argv += ["-cert", self.cert(options["cert"] + ".pem"),
                     "-key", self.cert(options["cert"] + ".key")]
        if options.get("tls") == "1.2":
            argv += ["-tls1_2"]
        return argv, bytes.fromhex(options.get("input", "")), False

    def python_peer(self, options):
        argv = [sys.executable, os.path.join(HERE, "tls_python_peer.py"),
                "--certs", self.certs]
        for key, value in options.items():
            argv += ["--" + key, value]
        return argv, b"", options.get("role") == "server"

    def java_peer(self, options):
        classes = self.compile_java()
        argv = ["java", "-cp", classes, "TlsDataStreamPeer", self.certs]
        for key, value in options.items():
            argv += [key + "=" + value]
        return argv, b"", options.get("role") == "server"

    def compile_java(self):
        with self.java_lock:
            if self.java_classes is None:
                classes = tempfile.mkdtemp(prefix="velmor-tls-java-")
                subprocess.run(
                    ["javac", "-d", classes,
                     os.path.join(self.java_sources, "TlsDataStreamPeer.java")],
                    check=True, timeout=PORT_WAIT)
                self.java_classes = classes
            return self.java_classes

    # --- requests ------------------------------------------------------------

    def start(self, kind, options):
        makers = {"openssl-server": self.openssl_server,
                  "openssl-client": self.openssl_client,
                  "python": self.python_peer, "java": self.java_peer}
        if kind not in makers:
            raise ValueError("unknown kind of peer " + kind)
        argv, stdin_bytes, is_server = makers[kind](options)
        peer = Peer(argv, stdin_bytes, is_server)
        if is_server:
            peer.port_found.wait(PORT_WAIT)
            if peer.port == 0:
                peer.stop()
                result = peer.wait(5)
                printed = result[1].decode(errors="replace") if result else ""
                raise RuntimeError("%s reported no port: %s"
                                   % (kind, printed.strip()[-300:]))
        with self.lock:
            peer_id = self.next_id
            self.next_id += 1
            self.peers[peer_id] = peer
        return "ok %d %d" % (peer_id, peer.port)

    def answer(self, line):
        words = line.split()
        if not words:
            raise ValueError("empty request")
        if words[0] == "start":
            options = dict(word.split("=", 1) for word in words[2:])
            return self.start(words[1], options)
        with self.lock:
            peer = self.peers[int(words[1])]
        if words[0] == "wait":
            result = peer.wait(float(words[2]))
            if result is None:
                return "running"
            return "done %d %s" % (result[0], result[1].hex() or "-")
        if words[0] == "output":
            with peer.lock:
                return "output " + (bytes(peer.output).hex() or "-")
        if words[0] == "stop":
            peer.stop()
            return "ok"
        raise ValueError("unknown request " + words[0])

    def serve(self, connection):
        with connection:
            try:
                request = b""
                while not request.endswith(b"\n"):
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                reply = self.answer(request.decode().strip())
            except Exception as error:  # the test reads the message
                reply = "error " + " ".join(str(error).split())
            connection.sendall(reply.encode() + b"\n")

    def stop_all(self):
        with self.lock:
            peers = list(self.peers.values())
        for peer in peers:
            peer.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--java-sources", default=os.path.join(HERE, "java"))
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not program:
        parser.error("no program to run")

    driver = Driver(os.path.abspath(args.certs), args.java_sources)
    listener = socket.create_server(("127.0.0.1", 0))

    def accept_forever():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=driver.serve, args=(connection,),
                             daemon=True).start()

    threading.Thread(target=accept_forever, daemon=True).start()
    environment = dict(os.environ,
                       VELMOR_TLS_PEERS=str(listener.getsockname()[1]))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    status = 1
    try:
        status = subprocess.call(program, env=environment,
                                 preexec_fn=die_with_parent)
    finally:
        driver.stop_all()
        listener.close()
        if driver.java_classes:
            subprocess.call(["rm", "-rf", driver.java_classes])
    sys.exit(status)


if __name__ == "__main__":
    main()
