"""`tavix-node --data-connect`: which endpoints the command line takes, and how the node
shows each one's link (up while the session holds a member link whose far end is that
endpoint) on its state and /metrics."""

import asyncio
import weakref

import pytest
from prometheus_client.parser import text_string_to_metric_families

from standin import StandInControlPlane, StandInDataPlane
from tavix_node import cli, metrics
from tavix_node.node import Node
from tavix_node.state import NodeState

pytestmark = pytest.mark.timeout(30)


@pytest.mark.parametrize("argv, connect, data_plane", [
    ([], [], False),
    (["--data-connect", "tls/10.0.0.1:7447"], ["tls/10.0.0.1:7447"], True),
    (["--data-connect", "tls/10.0.0.1:7447", "--data-connect", "tls/router.example:7447"],
     ["tls/10.0.0.1:7447", "tls/router.example:7447"], True),
    (["--data-plane", "--data-listen", "tls/0.0.0.0:7448"], [], True),
])
def test_connect_endpoints_are_kept_in_order_and_open_the_data_plane(argv, connect, data_plane):
    args = cli.parse_args(argv)
    assert args.data_connect == connect
    assert args.data_plane is data_plane


@pytest.mark.parametrize("argv", [
    ["--data-connect", "tcp/10.0.0.1:7447"],
    ["--data-connect", "tls/10.0.0.1:7447", "--data-connect", "TLS/10.0.0.2:7447"],
    ["--data-connect", ""],
    ["--data-plane", "--data-listen", "udp/0.0.0.0:7447"],
])
def test_an_endpoint_off_tls_is_a_usage_error(argv, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.parse_args(argv)
    assert exit_.value.code == 2
    assert "must start with tls/" in capsys.readouterr().err


ENDPOINTS = [
    "tls/10.9.0.7:7447",             # linked
    "tls/10.9.0.8:7447",             # not linked
    "tls/10.9.0.9:7447?rel=1",       # linked; metadata does not take part
    "tls/localhost:7447#iface=lo",   # linked through the name's address
    "tls/[fd00::1]:7447",            # linked, IPv6
    "tls/10.9.0.7:7448",             # same host, other port: not linked
]


def test_each_connect_endpoint_shows_whether_its_link_is_up():
    async def body():
        data_plane = StandInDataPlane()
        data_plane.linked = ["tls/10.9.0.7:7447", "tls/10.9.0.9:7447", "tls/127.0.0.1:7447",
                             "tls/[fd00::1]:7447"]
        linked = weakref.proxy(data_plane)
        state = NodeState("self")
        node = Node(StandInControlPlane(), state, data_plane=data_plane,
                    data_topics=["tavix/test"], data_connect=ENDPOINTS)
        del data_plane
        await node.start()
        try:
            assert state.data_plane["connect"] == [
                {"endpoint": e, "up": up}
                for e, up in zip(ENDPOINTS, [True, False, True, True, True, False], strict=True)]
            samples = {s.labels["endpoint"]: s.value for family in text_string_to_metric_families(
                metrics.render(metrics.registry_for(state)).decode())
                for s in family.samples if s.name == "tavix_data_plane_connect_up"}
            assert samples == {e: 1.0 if up else 0.0 for e, up in zip(
                ENDPOINTS, [True, False, True, True, True, False], strict=True)}

            # The router goes away: the next look shows every link down, and a change
            # of state is announced to the page.
            version = state.version
            linked.linked = []
            await node._refresh_data_plane()
            assert [link["up"] for link in state.data_plane["connect"]] == [False] * 6
            assert state.version > version
        finally:
            await node.close()

    asyncio.run(body())


def test_without_connect_endpoints_the_link_list_is_empty_and_links_are_not_asked_for():
    async def body():
        data_plane = StandInDataPlane()

        async def refuse():
            raise AssertionError("link_destinations asked for with no connect endpoints")

        data_plane.link_destinations = refuse
        state = NodeState("self")
        node = Node(StandInControlPlane(), state, data_plane=data_plane, data_topics=["k"])
        del data_plane
        await node.start()
        try:
            assert state.data_plane["connect"] == []
        finally:
            await node.close()

    asyncio.run(body())
