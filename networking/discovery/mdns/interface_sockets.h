#pragma once
// The two UDP sockets mDNS keeps per IPv4 interface address, laid out as rust-libp2p
// does so that every libp2p stack on the host can share port 5353:
// - receive: bound to 0.0.0.0:5353 with SO_REUSEADDR and SO_REUSEPORT, member of
//   224.0.0.251 on this interface only (IP_MULTICAST_ALL off, so another interface's
//   traffic does not arrive here too), loopback on, multicast TTL 255;
// - send: bound to <address>:0, multicasting out of this interface (IP_MULTICAST_IF),
//   TTL 255 as RFC 6762 asks. Its own packets loop back to the receive socket, which
//   is how we answer our own queries.
// Every receive socket of the process shares the port, and the kernel may hand a
// datagram that came in on one interface to the receive socket of another; so each
// datagram is read with the index of the interface it really arrived on (IP_PKTINFO).

#include "networking/util/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace networking::discovery::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline const boost::asio::ip::address_v4 kMdnsGroup =
    boost::asio::ip::make_address_v4("224.0.0.251");

class InterfaceSockets {
  public:
    static Result<std::shared_ptr<InterfaceSockets>> open(boost::asio::any_io_executor executor,
                                                          std::uint32_t interface_index,
                                                          boost::asio::ip::address_v4 address);

    boost::asio::ip::udp::socket& receiver() { return receive_; }
    boost::asio::ip::address_v4 address() const { return address_; }
    std::uint32_t interface_index() const { return index_; }

    struct Datagram {
        std::size_t size = 0;  // more than the buffer holds: cut short
        boost::asio::ip::address_v4 source;
        std::uint32_t interface_index = 0;  // where it arrived; 0 if the kernel did not say
    };
    // One datagram waiting on the receive socket, without blocking; nothing when none
    // is waiting, an error when the socket failed.
    Result<std::optional<Datagram>> receive(std::span<std::uint8_t> buffer);
    // To 224.0.0.251:5353 without waiting; a full socket buffer drops the packet
    // (mDNS repeats itself, and a queue here would be one more thing to bound).
    Result<void> send(std::span<const std::uint8_t> bytes);
    void close();

  private:
    InterfaceSockets(boost::asio::ip::udp::socket receive, boost::asio::ip::udp::socket send,
                     boost::asio::ip::address_v4 address, std::uint32_t index)
        : receive_(std::move(receive)), send_(std::move(send)), address_(address), index_(index) {}

    boost::asio::ip::udp::socket receive_;
    boost::asio::ip::udp::socket send_;
    boost::asio::ip::address_v4 address_;
    std::uint32_t index_ = 0;
};

}  // namespace networking::discovery::mdns
