"""Network namespaces made and removed by the test (two joined by a veth pair, one on its
own, or two sites routed through a third): the only place a test may let multicast
(Zenoh scouting) out."""

import contextlib
import os
import shutil
import subprocess

import pytest


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


@contextlib.contextmanager
def namespace_pair(prefix):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and iproute2 to make network namespaces")
    a, b = f"{prefix}a", f"{prefix}b"
    made = []
    try:
        for ns in (a, b):
            _ip("netns", "add", ns)
            made.append(ns)
        _ip("link", "add", f"{a}v", "type", "veth", "peer", "name", f"{b}v")
        for ns, dev, addr in ((a, f"{a}v", "10.78.0.1/24"), (b, f"{b}v", "10.78.0.2/24")):
            _ip("link", "set", dev, "netns", ns)
            _ip("-n", ns, "addr", "add", addr, "dev", dev)
            _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", ns, "link", "set", dev, "up")
            # Multicast needs a route out; the veth is the only way.
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)
        yield a, b
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


# The two subnets routed_sites() joins: site A, site B.
SITE_A_SUBNET = "10.79.1"
SITE_B_SUBNET = "10.79.2"


@contextlib.contextmanager
def routed_sites(prefix):
    """Three namespaces: site A and site B, each on its own subnet, and a router between
    them that forwards unicast IP and nothing else (the kernel forwards no multicast
    without a multicast routing daemon, and none runs there). Yields the names (a,
    router, b). Site A is 10.79.1.2 behind the router's 10.79.1.1, site B 10.79.2.2
    behind 10.79.2.1; the router's side of each veth is named `prefix` + "r1" (site A)
    and + "r2" (site B). mDNS and Zenoh's multicast scouting stay inside each site, as
    they do between two real subnets. `prefix` may have at most 13 characters."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and iproute2 to make network namespaces")
    a, r, b = f"{prefix}a", f"{prefix}r", f"{prefix}b"
    made = []
    try:
        for ns in (a, r, b):
            _ip("netns", "add", ns)
            made.append(ns)
            _ip("-n", ns, "link", "set", "lo", "up")
        for site, subnet, side in ((a, SITE_A_SUBNET, "1"), (b, SITE_B_SUBNET, "2")):
            inside, outside = f"{prefix}s{side}", f"{prefix}r{side}"
            _ip("link", "add", inside, "type", "veth", "peer", "name", outside)
            _ip("link", "set", inside, "netns", site)
            _ip("link", "set", outside, "netns", r)
            _ip("-n", site, "addr", "add", f"{subnet}.2/24", "dev", inside)
            _ip("-n", r, "addr", "add", f"{subnet}.1/24", "dev", outside)
            _ip("-n", site, "link", "set", inside, "up")
            _ip("-n", r, "link", "set", outside, "up")
            _ip("-n", site, "route", "add", "default", "via", f"{subnet}.1")
            # Multicast needs a route out of the site; it ends at the router.
            _ip("-n", site, "route", "add", "224.0.0.0/4", "dev", inside)
        _ip("netns", "exec", r, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward")
        yield a, r, b
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@contextlib.contextmanager
def namespace(name):
    """One network namespace with only its loopback up: a private 127.0.0.1 (so a node
    can own port 52415 there) and nowhere for multicast to go."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and iproute2 to make network namespaces")
    _ip("netns", "add", name)
    try:
        _ip("-n", name, "link", "set", "lo", "up")
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


@contextlib.contextmanager
def entered(name):
    """Moves the calling thread into namespace `name` until the block ends. Sockets made
    meanwhile live there, and so do the children the thread starts."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    try:
        os.setns(target, os.CLONE_NEWNET)
        try:
            yield
        finally:
            os.setns(own, os.CLONE_NEWNET)
    finally:
        os.close(target)
        os.close(own)
