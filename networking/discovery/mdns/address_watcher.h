#pragma once
// Watches the IPv4 addresses of every interface through rtnetlink: the addresses at
// start (a dump), then each one added or removed. If the kernel drops notifications
// because we fell behind, the watcher dumps again and reports the difference, so the
// caller's view never drifts from the kernel's.

#include "networking/discovery/mdns/netlink.h"
#include "networking/util/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace networking::discovery::mdns {

class AddressWatcher {
  public:
    // Opens and binds the netlink socket and asks for the first dump. Fails when the
    // socket cannot be made (no netlink, no permission): mDNS cannot run then.
    static Result<std::unique_ptr<AddressWatcher>> open(boost::asio::any_io_executor executor);

    // The next changes (only `added` and `removed`). Fails once closed.
    boost::asio::awaitable<Result<std::vector<AddressChange>>> next();
    void close();

  private:
    explicit AddressWatcher(boost::asio::posix::stream_descriptor socket);
    Result<void> request_dump();
    // Folds one datagram's messages into `out`, keeping `known_` in step.
    void apply(const std::vector<AddressChange>& changes, std::vector<AddressChange>& out);

    using Key = std::pair<std::uint32_t, boost::asio::ip::address_v4>;
    boost::asio::posix::stream_descriptor socket_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t sequence_ = 0;
    std::set<Key> known_;
    std::set<Key> seen_in_dump_;
    bool dumping_ = false;
};

}  // namespace networking::discovery::mdns
