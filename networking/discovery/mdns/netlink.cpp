#include "networking/discovery/mdns/netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace networking::discovery::mdns {
namespace {

template <typename T>
T read_struct(std::span<const std::uint8_t> bytes, std::size_t at) {
    T out;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return out;
}

}  // namespace

std::vector<std::uint8_t> address_dump_request(std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.ifa_family = AF_INET;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&request);
    return std::vector<std::uint8_t>(p, p + request.header.nlmsg_len);
}

Result<std::vector<AddressChange>> parse_address_messages(std::span<const std::uint8_t> datagram) {
    std::vector<AddressChange> out;
    std::size_t at = 0;
    while (datagram.size() - at >= sizeof(nlmsghdr)) {
        const auto header = read_struct<nlmsghdr>(datagram, at);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - at)
            return fail("netlink: bad message length");
        const auto message = datagram.subspan(at, header.nlmsg_len);
        at += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_type == NLMSG_DONE) {
            out.push_back({AddressChange::Kind::dump_done});
            continue;
        }
        if (header.nlmsg_type == NLMSG_OVERRUN) {
            out.push_back({AddressChange::Kind::overrun});
            continue;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (message.size() < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return fail("netlink: short error message");
            const auto err = read_struct<nlmsgerr>(message, NLMSG_HDRLEN);
            if (err.error != 0)
                return fail("netlink: request failed: " + std::string(std::strerror(-err.error)));
            continue;
        }
        if (header.nlmsg_type != RTM_NEWADDR && header.nlmsg_type != RTM_DELADDR) continue;
        if (message.size() < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return fail("netlink: short address message");
        const auto ifa = read_struct<ifaddrmsg>(message, NLMSG_HDRLEN);
        if (ifa.ifa_family != AF_INET) continue;

        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the same except on
        // point-to-point links, where it names the far end.
        std::optional<boost::asio::ip::address_v4> local, address;
        std::size_t attr_at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg));
        while (message.size() >= attr_at + sizeof(rtattr)) {
            const auto attr = read_struct<rtattr>(message, attr_at);
            if (attr.rta_len < sizeof(rtattr) || attr.rta_len > message.size() - attr_at) break;
            if ((attr.rta_type == IFA_LOCAL || attr.rta_type == IFA_ADDRESS) &&
                attr.rta_len == RTA_LENGTH(4)) {
                boost::asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), message.data() + attr_at + RTA_LENGTH(0), 4);
                (attr.rta_type == IFA_LOCAL ? local : address) = boost::asio::ip::address_v4(b);
            }
            attr_at += RTA_ALIGN(attr.rta_len);
        }
        const auto chosen = local ? local : address;
        if (!chosen || chosen->is_loopback()) continue;
        std::optional<boost::asio::ip::address_v4> far_end;
        if (local && address && *local != *address) far_end = address;
        out.push_back({header.nlmsg_type == RTM_NEWADDR ? AddressChange::Kind::added
                                                        : AddressChange::Kind::removed,
                       ifa.ifa_index, *chosen,
                       static_cast<std::uint8_t>(std::min<unsigned>(ifa.ifa_prefixlen, 32)),
                       far_end});
    }
    return out;
}

}  // namespace networking::discovery::mdns
