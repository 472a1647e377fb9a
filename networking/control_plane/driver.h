#pragma once
// The control-plane node: create_swarm builds it (transport, composite behaviour, the
// listener on all IPv4 interfaces), into_stream turns it into the lazy event stream.
// The node advances (accepts, discovers, gossips, runs commands) only while next() is
// awaited; between calls it stands still, its sockets bound. Commands run in the order
// sent; the two sources (commands, swarm) are tried in random order so neither starves.

#include "networking/control_plane/behaviour.h"
#include "networking/control_plane/commands.h"
#include "networking/swarm/swarm.h"

#include <memory>
#include <optional>
#include <random>

namespace networking::control_plane {

using NodeSwarm = swarm::Swarm<Behaviour>;

class EventStream {
  public:
    EventStream(std::unique_ptr<NodeSwarm> swarm, CommandReceiver commands);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next event; nothing once every command sender is gone and the queued commands
    // have run (the swarm is dropped then, closing its connections). Await it on
    // executor(), one caller at a time.
    asio::awaitable<std::optional<FromSwarm>> next();
    // The next event if one is ready now, queued commands run on the way; never waits
    // and never ends the stream. Call it on executor(), never while next() is pending.
    std::optional<FromSwarm> try_next();
    asio::any_io_executor executor() const { return executor_; }
    bool finished() const { return !swarm_; }

  private:
    void execute(ToSwarm command);
    std::optional<FromSwarm> translate(BehaviourEvent event) const;
    // A command waiting, or whether the queue has ended.
    std::optional<ToSwarm> take_command();
    void finish();

    std::unique_ptr<NodeSwarm> swarm_;
    CommandReceiver commands_;
    asio::any_io_executor executor_;
    std::minstd_rand rng_{std::random_device{}()};
};

struct Swarm {
    std::unique_ptr<NodeSwarm> swarm;
    CommandReceiver from_client;
    // Consumes the node. Dropping the stream drops the swarm.
    std::unique_ptr<EventStream> into_stream() &&;
};

// Settings the tests may shorten; the defaults are the node's.
struct SwarmOptions {
    swarm::SwarmConfig swarm;
    discovery::managed::MdnsFactory mdns = discovery::managed::real_mdns();
    std::optional<crypto::ClusterKey> key;  // the process key when unset
    std::string listen_ip = "0.0.0.0";
};

// Errors: "failed to build transport: ...", "failed to build behaviour: ...", the
// listener's "Multiaddr is not supported: <addr>" (kind unsupported), or an empty text
// when the operating system refuses the listening socket (kind io; the reason is logged).
Result<Swarm> create_swarm(asio::any_io_executor executor, crypto::Ed25519Keypair keypair,
                           CommandReceiver from_client,
                           const std::vector<std::string>& bootstrap_peers,
                           std::uint16_t listen_port, SwarmOptions options = {});

}  // namespace networking::control_plane
