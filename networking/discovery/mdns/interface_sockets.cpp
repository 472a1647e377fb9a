#include "networking/discovery/mdns/interface_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace networking::discovery::mdns {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

Result<void> set_option(udp::socket& s, int level, int name, const void* value, socklen_t size,
                        const char* what) {
    if (::setsockopt(s.native_handle(), level, name, value, size) != 0)
        return fail(ErrorKind::io,
                    std::string("mdns: cannot set ") + what + ": " + std::strerror(errno));
    return {};
}
Result<void> set_int(udp::socket& s, int level, int name, int value, const char* what) {
    return set_option(s, level, name, &value, sizeof value, what);
}

ip_mreqn membership(std::uint32_t index, asio::ip::address_v4 address) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(kMdnsGroup.to_uint());
    m.imr_address.s_addr = htonl(address.to_uint());
    m.imr_ifindex = static_cast<int>(index);
    return m;
}

}  // namespace

Result<std::shared_ptr<InterfaceSockets>> InterfaceSockets::open(asio::any_io_executor executor,
                                                                 std::uint32_t index,
                                                                 asio::ip::address_v4 address) {
    boost::system::error_code ec;
    udp::socket receive(executor), send(executor);
    if (receive.open(udp::v4(), ec); ec)
        return fail(ErrorKind::io, "mdns: cannot open a socket: " + ec.message());
    if (send.open(udp::v4(), ec); ec)
        return fail(ErrorKind::io, "mdns: cannot open a socket: " + ec.message());

    const ip_mreqn join = membership(index, address);
    for (auto step : {
             set_int(receive, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"),
             set_int(receive, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT"),
             set_int(receive, IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL"),
             set_int(receive, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP"),
             set_int(receive, IPPROTO_IP, IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"),
             set_int(receive, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO"),
         }) {
        if (!step) return std::unexpected(step.error());
    }
    if (receive.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec); ec)
        return fail(ErrorKind::io, "mdns: cannot bind 0.0.0.0:5353: " + ec.message());
    if (auto ok = set_option(receive, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join,
                             "IP_ADD_MEMBERSHIP");
        !ok)
        return std::unexpected(ok.error());

    if (send.bind(udp::endpoint(address, 0), ec); ec)
        return fail(ErrorKind::io,
                    "mdns: cannot bind " + address.to_string() + ": " + ec.message());
    if (auto ok =
            set_option(send, IPPROTO_IP, IP_MULTICAST_IF, &join, sizeof join, "IP_MULTICAST_IF");
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = set_int(send, IPPROTO_IP, IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"); !ok)
        return std::unexpected(ok.error());
    send.non_blocking(true, ec);
    receive.non_blocking(true, ec);

    return std::shared_ptr<InterfaceSockets>(
        new InterfaceSockets(std::move(receive), std::move(send), address, index));
}

Result<std::optional<InterfaceSockets::Datagram>> InterfaceSockets::receive(
    std::span<std::uint8_t> buffer) {
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(receive_.native_handle(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>{};
        return fail(ErrorKind::io, "mdns: receive on " + address_.to_string() +
                                       " failed: " + std::strerror(errno));
    }
    Datagram d;
    d.size = static_cast<std::size_t>(n);
    if ((msg.msg_flags & MSG_TRUNC) != 0) d.size = std::max(d.size, buffer.size() + 1);
    d.source = asio::ip::address_v4(ntohl(from.sin_addr.s_addr));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
        }
    }
    return std::optional<Datagram>{d};
}

Result<void> InterfaceSockets::send(std::span<const std::uint8_t> bytes) {
    boost::system::error_code ec;
    send_.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(kMdnsGroup, kMdnsPort), 0,
                  ec);
    if (ec)
        return fail(ErrorKind::io,
                    "mdns: send on " + address_.to_string() + " failed: " + ec.message());
    return {};
}

void InterfaceSockets::close() {
    boost::system::error_code ec;
    receive_.close(ec);
    send_.close(ec);
}

}  // namespace networking::discovery::mdns
