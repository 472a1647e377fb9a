#include "networking/control_plane/driver.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "networking/util/log.h"
#include "networking/util/log_targets.h"

namespace networking::control_plane {

namespace {
constexpr std::string_view kLogTarget = log_targets::kSwarm;
}

std::unique_ptr<EventStream> Swarm::into_stream() && {
    return std::make_unique<EventStream>(std::move(swarm), std::move(from_client));
}

EventStream::EventStream(std::unique_ptr<NodeSwarm> swarm, CommandReceiver commands)
    : swarm_(std::move(swarm)), commands_(std::move(commands)), executor_(swarm_->executor()) {
    commands_.queue->set_notify([notifier = swarm_->core().notifier()] { notifier->notify(); });
}

EventStream::~EventStream() {
    commands_.queue->set_notify({});
    // Senders still around learn that the node is gone.
    commands_.queue->channel.close();
}

void EventStream::finish() {
    swarm_.reset();  // closes listeners and connections
    commands_.queue->channel.close();
}

std::optional<ToSwarm> EventStream::take_command() {
    while (true) {
        std::optional<ToSwarm> item;
        bool got = false;
        commands_.queue->channel.try_receive(
            [&](boost::system::error_code ec, std::optional<ToSwarm> c) {
                if (ec) return;
                item = std::move(c);
                got = true;
            });
        if (!got) return std::nullopt;
        if (item) return item;
        // A wake-up from the last sender going: nothing to run; look again.
    }
}

asio::awaitable<std::optional<FromSwarm>> EventStream::next() {
    while (swarm_) {
        // A cancelled caller takes nothing more: an event taken now would be lost with
        // it. Cancellation reaches this strand serially, so no event slips past the check.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        bool progressed = false;
        const bool commands_first = (rng_() & 1) != 0;
        for (int i = 0; i < 2 && !progressed; ++i) {
            if ((i == 0) == commands_first) {
                if (auto command = take_command()) {
                    execute(std::move(*command));
                    progressed = true;
                }
            } else if (auto event = swarm_->poll()) {
                progressed = true;
                if (auto out = translate(std::move(*event))) co_return out;
            }
        }
        if (progressed) continue;
        // Nothing ready on either side. With every sender gone and nothing queued, the
        // stream ends.
        if (commands_.queue->senders.load() == 0) {
            if (auto last = take_command()) {
                execute(std::move(*last));
                continue;
            }
            finish();
            break;
        }
        // Connections, timers and new commands all come through the swarm's notifier.
        co_await swarm_->wait();
    }
    co_return std::nullopt;
}

std::optional<FromSwarm> EventStream::try_next() {
    // Bounded: commands and events that give the caller nothing do not keep it here.
    constexpr int kMaxSteps = 64;
    for (int step = 0; swarm_ && step < kMaxSteps; ++step) {
        bool progressed = false;
        if (auto command = take_command()) {
            execute(std::move(*command));
            progressed = true;
        }
        if (auto event = swarm_->poll()) {
            progressed = true;
            if (auto out = translate(std::move(*event))) return out;
        }
        if (!progressed) break;
    }
    return std::nullopt;
}

std::optional<FromSwarm> EventStream::translate(BehaviourEvent event) const {
    if (auto* d = std::get_if<DiscoveryEvent>(&event)) {
        if (auto* e = std::get_if<discovery::ConnectionEstablished>(&d->event)) {
            return event::Connected{e->peer, e->remote_ip.to_string(), e->remote_port};
        }
        auto& c = std::get<discovery::ConnectionClosed>(d->event);
        return event::Disconnected{c.peer, c.remote_ip.to_string(), c.remote_port};
    }
    auto message = [](gossipsub::MessageEvent& m) -> FromSwarm {
        return event::Message{std::move(m.author), std::move(m.topic), std::move(m.data)};
    };
    if (auto* g = std::get_if<GossipsubEvent>(&event)) return message(g->event);
    if (auto* e = std::get_if<ElectionEvent>(&event)) return message(e->event);
    return message(std::get<TelemetryEvent>(event).event);
}

void EventStream::execute(ToSwarm command) {
    auto& b = swarm_->behaviour();
    if (auto* c = std::get_if<command::ListenAddresses>(&command)) {
        std::vector<std::string> out;
        for (const auto& a : swarm_->core().listen_addresses()) out.push_back(a.to_string());
        c->reply.send(std::move(out));
    } else if (auto* c = std::get_if<command::Subscribe>(&command)) {
        switch (route_for(c->topic)) {
            case Route::telemetry_only:
                c->reply.send(b.telemetry().subscribe(c->topic));
                break;
            case Route::default_only:
                c->reply.send(b.gossipsub().subscribe(c->topic));
                break;
            case Route::election_and_default: {
                auto election = b.election().subscribe(c->topic);
                auto fallback = b.gossipsub().subscribe(c->topic);
                c->reply.send(combine_subscribe(std::move(election), std::move(fallback)));
                break;
            }
        }
    } else if (auto* c = std::get_if<command::Unsubscribe>(&command)) {
        switch (route_for(c->topic)) {
            case Route::telemetry_only:
                c->reply.send(b.telemetry().unsubscribe(c->topic));
                break;
            case Route::default_only:
                c->reply.send(b.gossipsub().unsubscribe(c->topic));
                break;
            case Route::election_and_default: {
                const bool election = b.election().unsubscribe(c->topic);
                const bool fallback = b.gossipsub().unsubscribe(c->topic);
                c->reply.send(election || fallback);
                break;
            }
        }
    } else if (auto* c = std::get_if<command::Publish>(&command)) {
        switch (route_for(c->topic)) {
            case Route::telemetry_only:
                c->reply.send(b.telemetry().publish(c->topic, std::move(c->data)));
                break;
            case Route::default_only:
                c->reply.send(b.gossipsub().publish(c->topic, std::move(c->data)));
                break;
            case Route::election_and_default: {
                auto election = b.election().publish(c->topic, c->data);
                auto fallback = b.gossipsub().publish(c->topic, std::move(c->data));
                c->reply.send(combine_publish(std::move(election), std::move(fallback)));
                break;
            }
        }
    }
}

Result<Swarm> create_swarm(asio::any_io_executor executor, crypto::Ed25519Keypair keypair,
                           CommandReceiver from_client,
                           const std::vector<std::string>& bootstrap_peers,
                           std::uint16_t listen_port, SwarmOptions options) {
    std::vector<multiaddr::Multiaddr> bootstrap;
    for (const auto& text : bootstrap_peers) {
        if (text.empty()) continue;
        if (auto addr = multiaddr::Multiaddr::parse(text)) bootstrap.push_back(std::move(*addr));
    }
    std::shared_ptr<transport::Transport> transport;
    if (options.key) {
        transport = transport::tcp_transport_with_key(keypair, *options.key);
    } else {
        auto t = transport::tcp_transport(keypair);
        if (!t) return fail(t.error(), "failed to build transport");
        transport = std::move(*t);
    }
    auto core = swarm::SwarmCore::create(std::move(executor), transport, options.swarm);
    auto behaviour =
        Behaviour::create(core->executor(), keypair, std::move(bootstrap), std::move(options.mdns));
    if (!behaviour) return fail(behaviour.error(), "failed to build behaviour");
    auto node = std::make_unique<NodeSwarm>(core, std::move(*behaviour));

    const auto listen = multiaddr::Multiaddr::parse("/ip4/" + options.listen_ip + "/tcp/" +
                                                    std::to_string(listen_port));
    if (!listen) {
        return fail(ErrorKind::unsupported, "Multiaddr is not supported: /ip4/" +
                                                options.listen_ip + "/tcp/" +
                                                std::to_string(listen_port));
    }
    if (auto bound = core->listen_on(*listen); !bound) {
        if (bound.error().kind == ErrorKind::unsupported) return std::unexpected(bound.error());
        // The operating system refused the socket: the error text stays empty, as
        // callers expect; the reason goes to the log.
        log::warn(kLogTarget, "cannot listen on {}: {}", listen->to_string(),
                  bound.error().message);
        return fail(bound.error().kind, "");
    }
    return Swarm{std::move(node), std::move(from_client)};
}

}  // namespace networking::control_plane
