#pragma once
// A swarm: the connection pool (SwarmCore) driven together with one behaviour. Only the
// task that calls poll() and wait() advances it: between those calls the behaviour and
// the pool stand still (connections keep their sockets; their inputs queue in the
// bounded inbox). Run that task on executor() (the swarm's strand).
//
//   Swarm<MyBehaviour> swarm(core, std::make_unique<MyBehaviour>(...));
//   for (;;) {
//       if (auto event = swarm.poll()) handle(*event);
//       else co_await swarm.wait();
//   }

#include "networking/swarm/behaviour.h"
#include "networking/swarm/swarm_core.h"

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

namespace networking::swarm {

template <typename B>
class Swarm {
  public:
    using Event = typename B::Event;
    static_assert(std::is_base_of_v<NetworkBehaviour<Event>, B>);

    Swarm(std::shared_ptr<SwarmCore> core, std::unique_ptr<B> behaviour)
        : core_(std::move(core)), behaviour_(std::move(behaviour)) {
        std::weak_ptr<SwarmCore> weak = core_;
        behaviour_->attach(SwarmContext{core_->local_peer_id(),
                                        [weak] {
                                            if (auto c = weak.lock()) c->wake();
                                        },
                                        [weak] {
                                            auto c = weak.lock();
                                            return c ? c->listen_addresses()
                                                     : std::vector<multiaddr::Multiaddr>{};
                                        }});
        core_->set_inbound_protocols(behaviour_->inbound_protocols());
    }
    ~Swarm() { core_->shutdown(); }
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    B& behaviour() { return *behaviour_; }
    SwarmCore& core() { return *core_; }
    asio::any_io_executor executor() const { return core_->executor(); }

    // Runs whatever is ready without waiting: inputs from connections and dials, the
    // behaviour's requests, idle connections. The behaviour's next event, if it has one.
    std::optional<Event> poll(Clock::time_point now = Clock::now()) {
        core_->start();
        for (;;) {
            while (auto in = core_->try_take_input()) handle(std::move(*in));
            while (auto dropped = core_->take_dropped_dial()) behaviour_->on_swarm_event(*dropped);
            auto request = behaviour_->poll(now);
            if (!request) break;
            if (auto* event = std::get_if<Event>(&*request)) return std::move(*event);
            if (auto* dial = std::get_if<DialOpts>(&*request)) start_dial(*dial);
            if (auto* close = std::get_if<CloseConnection>(&*request))
                core_->close_connection(close->connection);
        }
        if (idle_sweep_due(now)) {
            idle_deadline_ = core_->close_idle(
                now, [this](const ConnectionId& id) { return behaviour_->keep_alive(id); });
            last_idle_sweep_ = now;
            connections_changed_ = false;
        }
        return std::nullopt;
    }

    // Waits until poll() may have something new: an input, or the next timed work.
    asio::awaitable<void> wait() {
        auto deadline = behaviour_->next_deadline();
        auto earliest = [&](std::optional<Clock::time_point> t) {
            if (t && (!deadline || *t < *deadline)) deadline = t;
        };
        earliest(idle_deadline_);
        // A connection kept alive at the last sweep may have gone idle since.
        if (last_idle_sweep_ && core_->connection_count() > 0)
            earliest(*last_idle_sweep_ + kIdleSweepInterval);
        co_await core_->wait_input(deadline);
    }

    // The next event, waiting as long as it takes.
    asio::awaitable<Event> next_event() {
        for (;;) {
            if (auto event = poll()) co_return std::move(*event);
            co_await wait();
        }
    }

    // Dials as a behaviour would (for the owner's own dials); wakes the driving task,
    // since the behaviour may have heard of a refused dial already. The dial's id (as
    // in its ConnectionEstablished or DialFailure), or none when refused at once.
    std::optional<std::uint64_t> dial(const DialOpts& opts) {
        auto id = start_dial(opts);
        core_->wake();
        return id;
    }

  private:
    // The idle sweep asks the behaviour about every connection, so it does not run on
    // every poll (a busy node polls for each message it receives, and its cost grows
    // with the connections): only when one may be due, when connections came or went,
    // and otherwise once per kIdleSweepInterval. A connection is closed at most that
    // much later than its idle timeout, and one kept alive only between two sweeps
    // counts as idle.
    static constexpr Clock::duration kIdleSweepInterval = std::chrono::seconds(1);
    bool idle_sweep_due(Clock::time_point now) const {
        return !last_idle_sweep_ || connections_changed_ ||
               (idle_deadline_ && now >= *idle_deadline_) ||
               now >= *last_idle_sweep_ + kIdleSweepInterval;
    }

    void handle(Input in) {
        if (auto* stream = std::get_if<input::Stream>(&in)) {
            behaviour_->on_inbound_stream(stream_opener(stream->conn), stream->protocol,
                                          std::move(stream->stream));
            return;
        }
        connections_changed_ = connections_changed_ ||
                               std::holds_alternative<input::Established>(in) ||
                               std::holds_alternative<input::Closed>(in);
        if (auto event = core_->apply(in)) behaviour_->on_swarm_event(*event);
    }

    std::optional<std::uint64_t> start_dial(const DialOpts& opts) {
        auto addresses = opts.addresses;
        if (opts.peer && opts.extend_addresses_through_behaviour) {
            for (auto& a : behaviour_->addresses_of_peer(*opts.peer))
                addresses.push_back(std::move(a));
        }
        auto started = core_->dial(opts, std::move(addresses));
        if (!started) {
            behaviour_->on_swarm_event(
                DialFailure{opts.peer, started.error().message, std::nullopt});
            return std::nullopt;
        }
        return *started;
    }

    std::shared_ptr<SwarmCore> core_;
    std::unique_ptr<B> behaviour_;
    std::optional<Clock::time_point> idle_deadline_;
    std::optional<Clock::time_point> last_idle_sweep_;
    bool connections_changed_ = false;
};

}  // namespace networking::swarm
