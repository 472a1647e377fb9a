"""GET /metrics: the node's counters in the Prometheus text format, read from the node
state at scrape time (nothing is counted twice, nothing here can drift from the page).

Ping round-trip times are not exported: the control plane pings every connection but
keeps the results to itself (they only decide when a silent connection is closed), so
there is no honest number to give.
"""

from __future__ import annotations

from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, InfoMetricFamily
from prometheus_client.exposition import CONTENT_TYPE_PLAIN_0_0_4
from prometheus_client.process_collector import ProcessCollector

from .state import NodeState

CONTENT_TYPE = CONTENT_TYPE_PLAIN_0_0_4


class NodeCollector:
    def __init__(self, state: NodeState):
        self.state = state

    def collect(self):
        s = self.state
        info = InfoMetricFamily("tavix_node", "This node.")
        info.add_metric([], {"node_id": s.node_id})
        yield info
        yield GaugeMetricFamily("tavix_node_start_time_seconds",
                                "When the runtime started, in seconds since the epoch.",
                                value=s.started_at)
        yield GaugeMetricFamily("tavix_connected_peers",
                                "Peers with at least one open control-plane connection.",
                                value=s.connected_peer_count())
        yield GaugeMetricFamily("tavix_control_plane_listen_addresses",
                                "Addresses the control plane listens on.",
                                value=len(s.listen_addresses))

        events = CounterMetricFamily("tavix_connection_events",
                                     "Control-plane connections opened and closed.",
                                     labels=["event"])
        for event, count in s.connection_events.items():
            events.add_metric([event], count)
        yield events

        for direction, table in (("received", s.received), ("sent", s.sent)):
            messages = CounterMetricFamily(f"tavix_messages_{direction}",
                                           f"Messages {direction}, per overlay.",
                                           labels=["overlay"])
            volume = CounterMetricFamily(f"tavix_message_bytes_{direction}",
                                         f"Payload bytes {direction}, per overlay.",
                                         labels=["overlay"])
            for overlay, traffic in table.items():
                messages.add_metric([overlay], traffic.messages)
                volume.add_metric([overlay], traffic.bytes)
            yield messages
            yield volume

        errors = CounterMetricFamily("tavix_publish_errors",
                                     "Publishes the network refused, per overlay and reason.",
                                     labels=["overlay", "kind"])
        for (overlay, kind), count in sorted(s.publish_errors.items()):
            errors.add_metric([overlay, kind], count)
        yield errors

        yield GaugeMetricFamily("tavix_data_plane_enabled",
                                "1 when this node runs the data plane.",
                                value=0 if s.data_plane is None else 1)
        if s.data_plane is not None:
            yield GaugeMetricFamily("tavix_data_plane_links",
                                    "Cluster members the data plane holds an authenticated link to.",
                                    value=s.data_plane["peers"])
            connect = GaugeMetricFamily(
                "tavix_data_plane_connect_up",
                "1 while a member link to this configured connect endpoint is up.",
                labels=["endpoint"])
            for link in s.data_plane["connect"]:
                connect.add_metric([link["endpoint"]], 1 if link["up"] else 0)
            yield connect


def registry_for(state: NodeState) -> CollectorRegistry:
    registry = CollectorRegistry(auto_describe=False)
    registry.register(NodeCollector(state))
    ProcessCollector(registry=registry)
    return registry


def render(registry: CollectorRegistry) -> bytes:
    return generate_latest(registry)
