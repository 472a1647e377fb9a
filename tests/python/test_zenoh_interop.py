"""A plain eclipse-zenoh session, configured with the certificates this process's
cluster key derives, exchanges samples with a ZenohHandle both ways; with another
cluster's certificates it gets nothing."""

import asyncio
import base64
import json
import os
import subprocess
import sys
import time

import pytest

zenoh = pytest.importorskip("zenoh")

import tavix_bridge_probe as probe
from tavix_bindings import ZenohHandle
from zenoh_util import LOOPBACK, eventually

pytestmark = pytest.mark.timeout(120)


def b64(text: str) -> str:
    return json.dumps(base64.b64encode(text.encode()).decode())


def foreign_session(connect, trust):
    ca, cert, key, _name = trust
    conf = zenoh.Config()
    for path, value in [
        ("mode", '"peer"'),
        ("scouting/multicast/enabled", "false"),
        ("listen/endpoints", "[]"),
        ("connect/endpoints", json.dumps(connect)),
        ("transport/link/tls/root_ca_certificate_base64", b64(ca)),
        ("transport/link/tls/connect_certificate_base64", b64(cert)),
        ("transport/link/tls/connect_private_key_base64", b64(key)),
        ("transport/link/tls/listen_certificate_base64", b64(cert)),
        ("transport/link/tls/listen_private_key_base64", b64(key)),
        ("transport/link/tls/enable_mtls", "true"),
        ("transport/link/tls/verify_name_on_connect", "false"),
    ]:
        conf.insert_json5(path, value)
    return zenoh.open(conf)


def other_cluster_trust():
    code = "import tavix_bridge_probe as p; print(repr(p.cluster_trust()))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE="some-other-cluster"))
    assert out.returncode == 0, out.stderr
    return eval(out.stdout)  # a tuple of four str, printed by repr


def test_eclipse_zenoh_member_exchanges_samples_both_ways():
    async def main():
        ours = ZenohHandle(listen_endpoints=LOOPBACK)
        session = foreign_session(await ours.listen_addresses(), probe.cluster_trust())
        try:
            assert await eventually(ours.zenoh_connected_peer_count, 1) == 1
            received = []
            sub = session.declare_subscriber("interop/in", lambda s: received.append(
                (str(s.key_expr), s.payload.to_bytes())))
            await ours.zenoh_subscribe("interop/out")

            deadline = time.monotonic() + 20
            while not received and time.monotonic() < deadline:
                await ours.zenoh_publish("interop/in", b"from tavix")
                await asyncio.sleep(0.1)
            assert received and received[0] == ("interop/in", b"from tavix")

            got = None
            while got is None and time.monotonic() < deadline:
                session.put("interop/out", b"from eclipse-zenoh")
                try:
                    async with asyncio.timeout(0.2):
                        got = await ours.recv()
                except TimeoutError:
                    pass
            assert got is not None
            assert (got.topic, got.data) == ("interop/out", b"from eclipse-zenoh")
            sub.undeclare()
        finally:
            session.close()

    asyncio.run(main())


def test_eclipse_zenoh_with_another_clusters_certificates_gets_nothing():
    async def main():
        ours = ZenohHandle(listen_endpoints=LOOPBACK)
        session = foreign_session(await ours.listen_addresses(), other_cluster_trust())
        try:
            received = []
            session.declare_subscriber("interop/in", lambda s: received.append(s))
            await ours.zenoh_subscribe("interop/out")
            for _ in range(20):
                await ours.zenoh_publish("interop/in", b"secret")
                session.put("interop/out", b"intruder")
                await asyncio.sleep(0.1)
            assert received == []
            assert await ours.zenoh_connected_peer_count() == 0
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.5):
                    await ours.recv()
        finally:
            session.close()

    asyncio.run(main())
