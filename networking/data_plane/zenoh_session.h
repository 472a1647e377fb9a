#pragma once
// The node's data plane: one Zenoh peer session over the cluster's mutual TLS, on which
// the node publishes and receives raw byte payloads on named keys (topics).

#include "networking/data_plane/buffer_pool.h"
#include "networking/data_plane/inbound_queue.h"
#include "networking/data_plane/put_queue.h"
#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_config.h"
#include "networking/data_plane/zenoh_handles.h"
#include "networking/util/async_lock.h"
#include "networking/util/result.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace networking::data_plane {

using util::AsyncLock;

// What the session's puts may hold queued with nobody waiting for them.
inline constexpr PutQueue::Limits PUT_QUEUE_LIMITS{4u << 20, 4096};
// Payload buffers of this size and up are kept for reuse, sent (once Zenoh is done with
// them) and received (once read) alike.
inline constexpr std::size_t REUSED_BUFFER_MIN = 64u << 10;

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

    // Completes once the put is queued behind the session's earlier ones, at once while
    // the put queue is under its limits (PUT_QUEUE_LIMITS); beyond them, once the put
    // itself is done.
    boost::asio::awaitable<Result<void>> publish(std::string topic, std::vector<std::uint8_t> data);
    // publish() without waiting: true if `topic` has its publisher already and the put
    // queue had room, and the put is queued (data moved from); else false and `data`
    // is left as it was.
    bool try_publish(const std::string& topic, std::vector<std::uint8_t>& data);
    // An empty buffer with room for `size` bytes to build a payload in: large ones are
    // reused from earlier puts, their pages already in memory.
    std::vector<std::uint8_t> payload_buffer(std::size_t size) { return buffers_->take(size); }
    // Where a received payload's buffer goes back once its bytes have been read (received
    // payloads are copied into such buffers too). Holding it does not hold the session.
    const std::shared_ptr<BufferPool>& buffers() const { return buffers_; }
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
    // The far-end locators of links that presented the cluster's member certificate:
    // a connect endpoint is up while its locator is among them.
    std::vector<std::string> member_link_destinations() const;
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
    PutQueue::Put make_put(PublisherHandle publisher, std::string topic,
                           std::vector<std::uint8_t> data);
    PublisherHandle find_publisher(const std::string& topic);

    // Every queued put holds a share of the session: the queue is empty whenever the
    // session goes, and it goes first.
    SessionHandle session_;
    // Only looked up or stored under the mutex, never held across a wait.
    std::map<std::string, PublisherHandle, std::less<>> publishers_;
    std::mutex publishers_mutex_;
    std::map<std::string, SubscriberHandle> subscribers_;
    AsyncLock subscribers_lock_;
    std::shared_ptr<InboundSender> inbound_tx_;
    std::shared_ptr<InboundChannel> inbound_rx_;
    AsyncLock inbound_rx_lock_;
    std::string member_name_;
    std::optional<std::string> scouting_address_;
    std::shared_ptr<BufferPool> buffers_ =
        std::make_shared<BufferPool>(REUSED_BUFFER_MIN, PUT_QUEUE_LIMITS.bytes + (1u << 20));
    PutQueue puts_{PUT_QUEUE_LIMITS};
};

}  // namespace networking::data_plane
