#pragma once
// The node's data plane: one Zenoh peer session over the cluster's mutual TLS, on which
// the node publishes and receives raw byte payloads on named keys (topics).

#include "networking/util/async_lock.h"
#include "networking/util/blocking.h"
#include "networking/data_plane/inbound_queue.h"
#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_config.h"
#include "networking/data_plane/zenoh_handles.h"
#include "networking/util/result.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace networking::data_plane {

using util::AsyncLock;
using util::BlockingLane;

// One transport link as Zenoh reports it: the peer's id and, for TLS, the common name
// of the certificate the peer presented.
struct LinkView {
    std::string peer_id;
    std::optional<std::string> auth_identifier;
};

// Peers all of whose links carry member_name; a peer with any other link does not count.
std::size_t count_member_peers(const std::vector<LinkView>& links, std::string_view member_name);

class ZenohSession : public std::enable_shared_from_this<ZenohSession> {
public:
    using Pointer = std::shared_ptr<ZenohSession>;

    // Derives the trust from the process-wide cluster key, then opens as below.
    static boost::asio::awaitable<Result<Pointer>> open(ZenohConfig config);
    static boost::asio::awaitable<Result<Pointer>> open_with_trust(ZenohConfig config,
                                                                   DataPlaneTrust trust);

    boost::asio::awaitable<Result<void>> publish(std::string topic, std::vector<std::uint8_t> data);
    // Idempotent per topic; subscribers live as long as the session.
    boost::asio::awaitable<Result<void>> subscribe(std::string topic);
    // The next inbound pair, in arrival order; empty only once the queue is closed.
    boost::asio::awaitable<std::optional<InboundPair>> recv();
    // The next pair if one is queued and no recv() is waiting before us; never waits.
    std::optional<InboundPair> try_recv();

    // Locators the session really listens on, ports chosen by the system included.
    std::vector<std::string> listen_addresses() const;
    // Peers whose every link presented the cluster's member certificate.
    std::size_t connected_peer_count() const;
    const std::optional<std::string>& scouting_address() const { return scouting_address_; }

    ~ZenohSession();
    ZenohSession(const ZenohSession&) = delete;
    ZenohSession& operator=(const ZenohSession&) = delete;

private:
    struct Token {};

public:
    ZenohSession(Token, SessionHandle session, const boost::asio::any_io_executor& executor,
                 std::string member_name, std::optional<std::string> scouting_address);

private:
    // Declared first so it goes last: no put is queued on it once the rest is released.
    BlockingLane put_lane_;
    std::atomic<bool> put_lane_busy_{false};
    SessionHandle session_;
    std::map<std::string, PublisherHandle> publishers_;
    AsyncLock publishers_lock_;
    std::map<std::string, SubscriberHandle> subscribers_;
    AsyncLock subscribers_lock_;
    std::shared_ptr<InboundSender> inbound_tx_;
    std::shared_ptr<InboundChannel> inbound_rx_;
    AsyncLock inbound_rx_lock_;
    std::string member_name_;
    std::optional<std::string> scouting_address_;
};

}  // namespace networking::data_plane
