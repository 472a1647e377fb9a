#pragma once
// What a behaviour holds of a connection: a StreamOpener. It tells who is at the other
// end, at which address and which side dialled, whether the connection has ended, and
// opens negotiated outbound streams on it; per-connection work runs on its executor (the
// connection's strand). The muxer itself stays with the swarm. Streams the peer opens
// reach the behaviour already negotiated, through on_inbound_stream.

#include "networking/swarm/types.h"
#include "networking/transport/protocol_stream.h"

namespace networking::swarm {

class StreamOpener : public transport::OutboundStreams {
  public:
    StreamOpener(ConnectionId id, crypto::PeerId peer, multiaddr::Multiaddr remote_addr,
                 bool outbound)
        : id_(std::move(id)),
          peer_(std::move(peer)),
          remote_addr_(std::move(remote_addr)),
          outbound_(outbound) {}

    const ConnectionId& id() const { return id_; }
    const crypto::PeerId& peer() const { return peer_; }
    // The dialled address for an outbound connection, the sender's for an inbound one.
    const multiaddr::Multiaddr& remote_addr() const { return remote_addr_; }
    // Whether we dialled.
    bool outbound() const { return outbound_; }

  private:
    ConnectionId id_;
    crypto::PeerId peer_;
    multiaddr::Multiaddr remote_addr_;
    bool outbound_;
};

// The swarm's opener for an established connection: streams on its muxer.
StreamOpenerPtr stream_opener(const ConnectionRef& conn);
// The connection behind an opener the swarm made, for hosts built on the swarm that
// hand connections out (the tests' node); nullptr for any other opener. Behaviours use
// the opener.
ConnectionRef connection_of(const StreamOpener& opener);

}  // namespace networking::swarm
