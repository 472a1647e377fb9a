"""Two network namespaces joined by a veth pair, made and removed by the test: the only
place a test may let multicast (Zenoh scouting) out."""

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
