#pragma once
// The behaviour of the tool's transport commands (listen, ping, perf): it answers ping,
// echo and perf streams, keeps every connection open (an operator's session ends when
// one side leaves, not when it goes quiet) and reports connections and failed dials to
// whoever drives the swarm.

#include "networking/swarm/swarm.h"

#include <deque>
#include <variant>

namespace networking::tools {

namespace service {
struct Connected {
    swarm::StreamOpenerPtr conn;
};
struct Closed {
    crypto::PeerId peer;
    swarm::ConnectionId connection;
    multiaddr::Multiaddr remote_addr;
};
struct DialFailed {
    std::string error;
};
}  // namespace service

using ServiceEvent = std::variant<service::Connected, service::Closed, service::DialFailed>;

class ServiceBehaviour final : public swarm::NetworkBehaviour<ServiceEvent> {
  public:
    std::vector<std::string> inbound_protocols() const override;
    void on_swarm_event(const swarm::SwarmEvent& event) override;
    void on_inbound_stream(const swarm::StreamOpenerPtr& conn, const std::string& protocol,
                           transport::ByteStreamPtr stream) override;
    bool keep_alive(const swarm::ConnectionId&) const override { return true; }
    std::optional<swarm::ToSwarm<ServiceEvent>> poll(swarm::Clock::time_point now) override;

  private:
    // Filled and emptied on the swarm's strand only; one entry per swarm event, which the
    // pool itself bounds.
    std::deque<ServiceEvent> events_;
};

}  // namespace networking::tools
