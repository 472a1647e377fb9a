"""Multicast scouting, only between network namespaces the test makes: both members
of a cluster report the same scouting address and find each other by it."""

import os
import subprocess
import sys
import textwrap

import pytest

from netns import namespace_pair

pytestmark = pytest.mark.timeout(120)

MEMBER = textwrap.dedent(
    """
    import asyncio, time
    from tavix_bindings import ZenohHandle

    async def main():
        h = ZenohHandle(multicast_scouting=True, listen_endpoints=["tls/0.0.0.0:0"])
        print(h.scouting_address(), flush=True)
        deadline = time.monotonic() + 40
        while await h.zenoh_connected_peer_count() < 1 and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        print(await h.zenoh_connected_peer_count(), flush=True)
        await asyncio.sleep(2)  # stay while the other side counts us too

    asyncio.run(main())
    """
)


def test_members_scout_each_other_on_the_clusters_own_port():
    with namespace_pair(f"tvpy{os.getpid()}") as (a, b):
        env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=f"scouting-{os.getpid()}")
        procs = [
            subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", MEMBER], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for ns in (a, b)
        ]
        results = [p.communicate(timeout=90) for p in procs]
    for p, (_out, err) in zip(procs, results, strict=True):
        assert p.returncode == 0, err
    lines = [out.split() for out, _ in results]
    addresses = {line[0] for line in lines}
    assert len(addresses) == 1
    address = addresses.pop()
    host, port = address.split(":")
    assert host == "224.0.0.224" and 20000 <= int(port) <= 26999
    assert [line[1] for line in lines] == ["1", "1"]
