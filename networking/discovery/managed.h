#pragma once
// The inner part of peer discovery: mDNS and ping, in that order. mDNS reports pairs of
// (peer, address) heard of and pairs whose time ran out; ping measures every connection
// every 5 s and reports each success or failure. Reports queue here (from the mDNS
// service and from the pingers on the connections' strands) and come out of poll(),
// mDNS first.

#include "networking/discovery/mdns/service.h"
#include "networking/protocols/ping.h"
#include "networking/swarm/behaviour.h"
#include "networking/util/waker_deque.h"

#include <map>
#include <memory>
#include <vector>

namespace networking::discovery::managed {

namespace asio = boost::asio;

// mDNS settings of the cluster: announcements live 2,500 s and are queried every
// 1,500 s (plus 0-99 ms per interface), IPv4 only.
inline constexpr std::chrono::seconds kMdnsTtl{2500};
inline constexpr std::chrono::seconds kMdnsQueryInterval{1500};

struct MdnsDiscovered {
    std::vector<mdns::Discovered> pairs;
};
struct MdnsExpired {
    std::vector<mdns::Expired> pairs;
};
struct PingResult {
    crypto::PeerId peer;
    swarm::ConnectionId connection;
    bool ok = false;
};
using Event = std::variant<MdnsDiscovered, MdnsExpired, PingResult>;

// How the mDNS member is made; tests replace it to feed made-up reports.
using MdnsFactory = std::function<Result<std::shared_ptr<mdns::Service>>(
    asio::any_io_executor, crypto::PeerId, mdns::Service::ListenAddresses,
    mdns::Service::EventHandler)>;
MdnsFactory real_mdns();

class Behaviour {
  public:
    // Opens mDNS (fails only when its interface watcher cannot start); it starts
    // watching interfaces, querying and answering at the first poll, once the swarm
    // accepts connections, so no peer hears of an address nobody serves yet.
    // `executor` is the swarm's strand, where mDNS reports arrive.
    static Result<std::unique_ptr<Behaviour>> create(asio::any_io_executor executor,
                                                     const crypto::PeerId& local,
                                                     protocols::PingConfig ping = {},
                                                     MdnsFactory mdns = real_mdns());
    ~Behaviour();

    void attach(const swarm::SwarmContext& ctx);
    std::vector<std::string> inbound_protocols() const { return {protocols::kPingProtocol}; }
    void on_swarm_event(const swarm::SwarmEvent& event);
    void on_inbound_stream(const swarm::StreamOpenerPtr& conn, const std::string& protocol,
                           transport::ByteStreamPtr stream);
    // mDNS first, then ping; one report per call.
    std::optional<Event> poll();
    // Where pingers report (from any thread).
    void report_ping(PingResult result) { ping_events_->push_back(std::move(result)); }

  private:
    Behaviour(protocols::PingConfig ping);

    struct Listen {
        std::mutex mutex;
        std::function<std::vector<multiaddr::Multiaddr>()> fn;
    };

    protocols::PingConfig ping_config_;
    std::shared_ptr<Listen> listen_ = std::make_shared<Listen>();
    std::shared_ptr<util::WakerDeque<mdns::Event>> mdns_events_ =
        std::make_shared<util::WakerDeque<mdns::Event>>();
    std::shared_ptr<util::WakerDeque<PingResult>> ping_events_ =
        std::make_shared<util::WakerDeque<PingResult>>();
    std::shared_ptr<mdns::Service> mdns_;
    bool mdns_running_ = false;
    struct Pinging {
        std::shared_ptr<protocols::Pinger> pinger;
        asio::any_io_executor executor;  // the connection's strand, where it runs and stops
    };
    std::map<swarm::ConnectionId, Pinging> pingers_;
};

}  // namespace networking::discovery::managed
