#!/usr/bin/env python3
"""Runs lossy_peer's server and client in two network namespaces joined by a
link that loses 2 % of the packets, delays them by 20 ms with jitter, and
reorders and duplicates some.

The link is a veth pair with netem where the kernel has netem; otherwise two
TUN devices with a packet forwarder in this script that does the same. The
two ends carry addresses from 127.0.0.0/8 (route_localnet lets them leave
the loopback device), so no traffic can ever be meant for another host.

Usage: lossy_network_test.py PATH_TO_LOSSY_PEER
Exits 0 when both peers report every byte intact, 77 (skipped) where network
namespaces cannot be made, 1 otherwise. The namespaces are removed on every
way out, and ones left by a run that was killed are removed at the start.
"""
import fcntl
import heapq
import os
import random
import select
import signal
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
PREFIX = "velmor-lossy-"
SERVER_ADDR, CLIENT_ADDR = "127.77.0.2", "127.77.0.1"
PORT = 7000
DEADLINE = 120  # seconds for the whole exchange

LOSS, DELAY, JITTER, REORDER, DUPLICATE = 0.02, 0.020, 0.005, 0.05, 0.01
NETEM = ("netem loss 2% delay 20ms 5ms reorder 5% 50% duplicate 1%").split()

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def in_ns(ns, *cmd, check=True):
    return ip("netns", "exec", ns, *cmd, check=check)


def remove_stale_namespaces():
    listing = ip("netns", "list", check=False).stdout.split()
    for name in listing:
        if not name.startswith(PREFIX):
            continue
        pid = name[len(PREFIX):].split("-")[0]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            ip("netns", "del", name, check=False)


class TunLink:
    """Two TUN devices and a thread that forwards packets between them with
    loss, delay, jitter, reordering and duplication."""

    def __init__(self, tag):
        self.names = (f"vla{tag}"[:15], f"vlb{tag}"[:15])
        self.fds = [self._open(name) for name in self.names]
        self.stats = dict(forwarded=0, dropped=0, duplicated=0, reordered=0)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    @staticmethod
    def _open(name):
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        os.set_blocking(fd, False)
        return fd

    def _run(self):
        rng = random.Random(int(os.environ.get("VELMOR_LOSSY_SEED", "0")) or None)
        pending, order = [], 0
        last_due = [0.0, 0.0]
        while not self.stop.is_set():
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, _, out, packet = heapq.heappop(pending)
                try:
                    os.write(out, packet)
                    self.stats["forwarded"] += 1
                except OSError:
                    pass  # the device is down: the run is ending
            timeout = min(0.05, max(0.0, pending[0][0] - now)) if pending else 0.05
            ready, _, _ = select.select(self.fds, [], [], timeout)
            for side, fd in enumerate(self.fds):
                if fd not in ready:
                    continue
                while True:
                    try:
                        packet = os.read(fd, 65536)
                    except BlockingIOError:
                        break
                    if rng.random() < LOSS:
                        self.stats["dropped"] += 1
                        continue
                    copies = 2 if rng.random() < DUPLICATE else 1
                    self.stats["duplicated"] += copies - 1
                    for _ in range(copies):
                        due = time.monotonic() + DELAY + rng.uniform(-JITTER, JITTER)
                        if rng.random() < REORDER:
                            due -= DELAY / 2  # overtakes the packets before it
                        if due < last_due[side]:
                            self.stats["reordered"] += 1
                        last_due[side] = max(last_due[side], due)
                        order += 1
                        heapq.heappush(pending, (due, order, self.fds[1 - side], packet))

    def start(self, ns_pair):
        for name, ns in zip(self.names, ns_pair):
            ip("link", "set", name, "netns", ns)
        self.thread.start()
        return self.names

    def close(self):
        self.stop.set()
        if self.thread.is_alive():
            self.thread.join(timeout=5)
        for fd in self.fds:
            os.close(fd)

    def describe(self):
        s = self.stats
        return (f"TUN forwarder: {s['forwarded']} packets forwarded, {s['dropped']} dropped, "
                f"{s['duplicated']} duplicated, {s['reordered']} reordered")


def make_veth_with_netem(tag, ns_pair):
    """A veth pair with netem on both ends, or None where netem is missing."""
    names = (f"vea{tag}"[:15], f"veb{tag}"[:15])
    if ip("link", "add", names[0], "type", "veth", "peer", "name", names[1],
          check=False).returncode != 0:
        return None
    for name, ns in zip(names, ns_pair):
        ip("link", "set", name, "netns", ns)
    for name, ns in zip(names, ns_pair):
        if ip("-n", ns, "link", "set", name, "up", check=False).returncode != 0 or \
           subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", name, "root", *NETEM],
                          capture_output=True).returncode != 0:
            ip("-n", ns_pair[0], "link", "del", names[0], check=False)
            return None
    return names


def configure(ns, dev, local, remote):
    for key in ("all", dev):
        in_ns(ns, "sysctl", "-qw", f"net.ipv4.conf.{key}.route_localnet=1")
    ip("-n", ns, "addr", "add", f"{local}/32", "dev", dev)
    ip("-n", ns, "link", "set", dev, "up")
    ip("-n", ns, "route", "add", f"{remote}/32", "dev", dev, "src", local)


def wait_for_line(proc, expected, seconds):
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    return bool(ready) and proc.stdout.readline().strip() == expected


def run_peers(peer, ns_server, ns_client):
    server = subprocess.Popen(["ip", "netns", "exec", ns_server, peer, "server", str(PORT)],
                              stdout=subprocess.PIPE, text=True)
    client = None
    try:
        if not wait_for_line(server, "listening", 10):
            print("lossy: the server did not start")
            return False
        start = time.monotonic()
        client = subprocess.Popen(["ip", "netns", "exec", ns_client, peer, "client",
                                   SERVER_ADDR, str(PORT)], stdout=subprocess.PIPE, text=True)
        ok = True
        for proc in (client, server):
            left = max(1, DEADLINE - (time.monotonic() - start))
            try:
                out, _ = proc.communicate(timeout=left)
            except subprocess.TimeoutExpired:
                print(f"lossy: no result within {DEADLINE} s")
                return False
            print(out.strip())
            ok = ok and proc.returncode == 0
        print(f"lossy: whole exchange took {time.monotonic() - start:.1f} s")
        return ok
    finally:
        for proc in (client, server):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    peer = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("SKIPPED: making network namespaces needs root")
        return SKIP
    # ctest or a user stopping the run still gets the namespaces removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    remove_stale_namespaces()

    tag = str(os.getpid())
    ns_pair = (f"{PREFIX}{tag}-c", f"{PREFIX}{tag}-s")
    made, link = [], None
    try:
        for ns in ns_pair:
            result = ip("netns", "add", ns, check=False)
            if result.returncode != 0:
                print(f"SKIPPED: cannot make network namespaces here: {result.stderr.strip()}")
                return SKIP
            made.append(ns)

        devices = make_veth_with_netem(tag, ns_pair)
        if devices:
            print("lossy: veth pair with netem: " + " ".join(NETEM))
        else:
            if not os.path.exists("/dev/net/tun"):
                print("SKIPPED: the kernel has neither netem nor TUN devices")
                return SKIP
            link = TunLink(tag)
            devices = link.start(ns_pair)
            print(f"lossy: TUN pair (no netem in this kernel): loss {LOSS:.0%}, "
                  f"delay {DELAY * 1000:.0f} ms +- {JITTER * 1000:.0f} ms, "
                  f"reorder {REORDER:.0%}, duplicate {DUPLICATE:.0%}")
        configure(ns_pair[0], devices[0], CLIENT_ADDR, SERVER_ADDR)
        configure(ns_pair[1], devices[1], SERVER_ADDR, CLIENT_ADDR)

        ok = run_peers(peer, ns_server=ns_pair[1], ns_client=ns_pair[0])
        if link:
            print("lossy: " + link.describe())
        print("lossy: " + ("every byte intact" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        if link:
            link.close()
        for ns in made:
            ip("netns", "del", ns, check=False)


if __name__ == "__main__":
    sys.exit(main())
