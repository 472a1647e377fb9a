#include "networking/tools/service_behaviour.h"

#include "networking/protocols/echo.h"
#include "networking/protocols/perf.h"
#include "networking/protocols/ping.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace networking::tools {

namespace asio = boost::asio;

std::vector<std::string> ServiceBehaviour::inbound_protocols() const {
    return {protocols::kPingProtocol, protocols::kEchoProtocol, protocols::kPerfProtocol};
}

void ServiceBehaviour::on_swarm_event(const swarm::SwarmEvent& event) {
    if (auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
        events_.push_back(service::Connected{e->opener});
    } else if (auto* c = std::get_if<swarm::ConnectionClosed>(&event)) {
        events_.push_back(service::Closed{c->peer, c->connection, c->remote_addr});
    } else if (auto* f = std::get_if<swarm::DialFailure>(&event)) {
        events_.push_back(service::DialFailed{f->error});
    }
}

void ServiceBehaviour::on_inbound_stream(const swarm::StreamOpenerPtr& conn,
                                         const std::string& protocol,
                                         transport::ByteStreamPtr stream) {
    // Each responder runs on its connection's strand and owns its stream.
    auto ex = conn->executor();
    if (protocol == protocols::kPingProtocol) {
        asio::co_spawn(ex, protocols::ping_responder(std::move(stream)), asio::detached);
    } else if (protocol == protocols::kEchoProtocol) {
        asio::co_spawn(ex, protocols::echo_responder(std::move(stream)), asio::detached);
    } else if (protocol == protocols::kPerfProtocol) {
        asio::co_spawn(ex, protocols::perf_responder(std::move(stream)), asio::detached);
    }
}

std::optional<swarm::ToSwarm<ServiceEvent>> ServiceBehaviour::poll(swarm::Clock::time_point) {
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

}  // namespace networking::tools
