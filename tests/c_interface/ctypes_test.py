#!/usr/bin/env python3
"""Drives the C interface from Python through ctypes, as a Python program
would: values both ways with a C++ velmor peer (cxx_peer), over plain TCP
and over TLS, and a wait whose callback runs on the library's thread.

Usage: ctypes_test.py LIBRARY CXX_PEER CERTIFICATE_DIRECTORY
"""

import ctypes
import subprocess
import sys
import threading
import unittest


class Result(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int32), ("reason", ctypes.c_int32),
                ("system_code", ctypes.c_int32), ("message", ctypes.c_char_p)]


READY = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Result))
REASON_LIMIT_EXCEEDED = 10

LIBRARY = PEER = CERTS = None
velmor = None


def declare(library):
    """Result-returning functions; the handles stay opaque pointers."""
    lib = ctypes.CDLL(library)
    handle = ctypes.c_void_p
    signatures = {
        "velmor_connector_make": [ctypes.POINTER(handle)],
        "velmor_connector_on_create_host": [handle, ctypes.c_char_p,
                                            ctypes.c_ushort],
        "velmor_connector_set_timeout": [handle, ctypes.c_int64],
        "velmor_connector_set_tls": [handle, ctypes.c_char_p],
        "velmor_connector_connect": [handle, ctypes.POINTER(handle)],
        "velmor_socket_write_int32": [handle, ctypes.c_int32],
        "velmor_socket_write_double": [handle, ctypes.c_double],
        "velmor_socket_write_string": [handle, ctypes.c_char_p,
                                       ctypes.c_size_t],
        "velmor_socket_write_bool": [handle, ctypes.c_int],
        "velmor_socket_write_uint64": [handle, ctypes.c_uint64],
        "velmor_socket_write_uint8": [handle, ctypes.c_uint8],
        "velmor_socket_read_int32": [handle, ctypes.POINTER(ctypes.c_int32)],
        "velmor_socket_read_double": [handle, ctypes.POINTER(ctypes.c_double)],
        "velmor_socket_read_bool": [handle, ctypes.POINTER(ctypes.c_int)],
        "velmor_socket_read_uint64": [handle, ctypes.POINTER(ctypes.c_uint64)],
        "velmor_socket_read_string": [handle, ctypes.c_char_p, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_size_t)],
        "velmor_socket_read_string_alloc": [
            handle, ctypes.POINTER(ctypes.c_void_p),
            ctypes.POINTER(ctypes.c_size_t)],
        "velmor_socket_wait_readable": [handle, ctypes.c_size_t, READY,
                                        ctypes.c_void_p],
    }
    for name, arguments in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = Result
    for name in ("velmor_socket_free", "velmor_connector_free"):
        getattr(lib, name).argtypes = [handle]
        getattr(lib, name).restype = None
    lib.velmor_free.argtypes = [ctypes.c_void_p]
    lib.velmor_free.restype = None
    lib.velmor_version.restype = ctypes.c_char_p
    return lib


def ok(result):
    if result.code != 0:
        raise AssertionError(result.message.decode())


class Peer:
    """A cxx_peer process and a connected velmor socket to it."""

    def __init__(self, tls):
        command = [PEER]
        if tls:
            command += [f"{CERTS}/server.pem", f"{CERTS}/server.key"]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        text=True)
        port = int(self.process.stdout.readline())
        self.connector = ctypes.c_void_p()
        ok(velmor.velmor_connector_make(ctypes.byref(self.connector)))
        ok(velmor.velmor_connector_on_create_host(self.connector, b"127.0.0.1",
                                                  port))
        ok(velmor.velmor_connector_set_timeout(self.connector, 10000))
        if tls:
            ok(velmor.velmor_connector_set_tls(self.connector,
                                               f"{CERTS}/ca.pem".encode()))
        self.socket = ctypes.c_void_p()
        ok(velmor.velmor_connector_connect(self.connector,
                                           ctypes.byref(self.socket)))

    def close(self):
        velmor.velmor_socket_free(self.socket)
        velmor.velmor_connector_free(self.connector)
        status = self.process.wait(timeout=30)
        self.process.stdout.close()
        return status


class CTypes(unittest.TestCase):
    def exchange(self, tls):
        peer = Peer(tls)
        s = peer.socket
        text = "añb\0c".encode()
        ok(velmor.velmor_socket_write_int32(s, -7))
        ok(velmor.velmor_socket_write_double(s, 1.25))
        ok(velmor.velmor_socket_write_string(s, text, len(text)))
        ok(velmor.velmor_socket_write_bool(s, 1))
        ok(velmor.velmor_socket_write_uint64(s, 2**64 - 1))
        n, x, b = ctypes.c_int32(), ctypes.c_double(), ctypes.c_int()
        u, length = ctypes.c_uint64(), ctypes.c_size_t()
        ok(velmor.velmor_socket_read_int32(s, ctypes.byref(n)))
        ok(velmor.velmor_socket_read_double(s, ctypes.byref(x)))
        small = ctypes.create_string_buffer(2)
        refused = velmor.velmor_socket_read_string(s, small, 2,
                                                   ctypes.byref(length))
        self.assertEqual(refused.reason, REASON_LIMIT_EXCEEDED)
        self.assertEqual(length.value, len(text))
        buffer = ctypes.create_string_buffer(length.value)
        ok(velmor.velmor_socket_read_string(s, buffer, len(buffer),
                                            ctypes.byref(length)))
        ok(velmor.velmor_socket_read_bool(s, ctypes.byref(b)))
        ok(velmor.velmor_socket_read_uint64(s, ctypes.byref(u)))
        self.assertEqual((n.value, x.value, b.value, u.value),
                         (-6, 2.5, 0, 2**64 - 2))
        self.assertEqual(buffer.raw[:length.value], text[::-1])
        self.wait_then_read(s)
        self.assertEqual(peer.close(), 0, "the C++ peer saw another exchange")

    def wait_then_read(self, s):
        """The wait's callback runs on a library thread; the read after it
        finds the bytes already there."""
        called = threading.Event()
        outcome = []

        @READY
        def ready(user, result):
            outcome.append((user, result.contents.code,
                            result.contents.message.decode()))
            called.set()

        ok(velmor.velmor_socket_wait_readable(s, 8 + 300, ready, 1234))
        ok(velmor.velmor_socket_write_uint8(s, 255))
        ok(velmor.velmor_socket_write_uint8(s, 45))
        self.assertTrue(called.wait(10), "the callback was not called")
        self.assertEqual(outcome, [(1234, 0, "ok")])
        text, length = ctypes.c_void_p(), ctypes.c_size_t()
        ok(velmor.velmor_socket_read_string_alloc(s, ctypes.byref(text),
                                                  ctypes.byref(length)))
        self.assertEqual(ctypes.string_at(text, length.value), b"x" * 255)
        velmor.velmor_free(text)
        ok(velmor.velmor_socket_read_string_alloc(s, ctypes.byref(text),
                                                  ctypes.byref(length)))
        self.assertEqual(length.value, 45)
        velmor.velmor_free(text)

    def test_plain(self):
        self.exchange(tls=False)

    def test_tls(self):
        self.exchange(tls=True)

    def test_failures_come_back_as_results(self):
        refused = velmor.velmor_socket_write_int32(None, 1)
        self.assertEqual(refused.code, 2)
        self.assertIn(b"null socket", refused.message)
        self.assertEqual(velmor.velmor_version().decode().count("."), 2)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    LIBRARY, PEER, CERTS = sys.argv[1:4]
    velmor = declare(LIBRARY)
    unittest.main(argv=sys.argv[:1], verbosity=2)
