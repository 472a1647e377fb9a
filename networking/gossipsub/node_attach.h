#pragma once
// Test and tool glue: runs gossip behaviours on the transport host `tools::Node` until the
// swarm takes over this job. Inbound streams of the behaviours' ids go to them, each
// connection is announced to every behaviour, and the opener negotiates over the
// connection's yamux session. Everything runs on the node's executor (one thread).

#include "networking/gossipsub/behaviour.h"
#include "networking/tools/node.h"

namespace networking::gossipsub {

// Call before the node listens or dials. Replaces node.on_connection.
void attach_to_node(tools::Node& node, std::vector<std::shared_ptr<Behaviour>> behaviours);

// Negotiates one of the offered ids on a new stream of `muxer`, within the usual timeout.
StreamOpener yamux_opener(std::shared_ptr<transport::yamux::YamuxSession> muxer);

}  // namespace networking::gossipsub
