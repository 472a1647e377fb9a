#include "networking/multiaddr/ext.h"

namespace networking::multiaddr {

std::optional<TcpAddr> try_to_tcp_addr(const Multiaddr& addr) {
    const auto& c = addr.components();
    if (c.size() < 2 || c[1].protocol != Protocol::tcp) return std::nullopt;
    const std::uint16_t port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
    if (c[0].protocol == Protocol::ip4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
        return TcpAddr{boost::asio::ip::address_v4(b), port};
    }
    if (c[0].protocol == Protocol::ip6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
        return TcpAddr{boost::asio::ip::address_v6(b), port};
    }
    return std::nullopt;
}

Multiaddr from_tcp_addr(const TcpAddr& addr) {
    Multiaddr out;
    if (addr.ip.is_v4()) {
        auto b = addr.ip.to_v4().to_bytes();
        out.push_ip4(b);
    } else {
        auto b = addr.ip.to_v6().to_bytes();
        out.push_ip6(b);
    }
    out.push_tcp(addr.port);
    return out;
}

}  // namespace networking::multiaddr
