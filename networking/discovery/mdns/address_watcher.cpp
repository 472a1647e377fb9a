#include "networking/discovery/mdns/address_watcher.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace networking::discovery::mdns {
namespace asio = boost::asio;

namespace {
// Dump replies come in datagrams of up to 32 KiB; twice that leaves headroom.
constexpr std::size_t kNetlinkBuffer = 64 * 1024;
}  // namespace

AddressWatcher::AddressWatcher(asio::posix::stream_descriptor socket)
    : socket_(std::move(socket)), buffer_(kNetlinkBuffer) {}

Result<std::unique_ptr<AddressWatcher>> AddressWatcher::open(asio::any_io_executor executor) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return fail(ErrorKind::io, "mdns: cannot open the interface watcher: " +
                                       std::string(std::strerror(errno)));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(ErrorKind::io,
                    "mdns: cannot bind the interface watcher: " + std::string(std::strerror(err)));
    }
    std::unique_ptr<AddressWatcher> watcher(
        new AddressWatcher(asio::posix::stream_descriptor(executor, fd)));
    if (auto ok = watcher->request_dump(); !ok) return std::unexpected(ok.error());
    return watcher;
}

Result<void> AddressWatcher::request_dump() {
    const auto request = address_dump_request(++sequence_);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_.native_handle(), request.data(), request.size(), 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(ErrorKind::io, "mdns: cannot ask for the interface addresses: " +
                                       std::string(std::strerror(errno)));
    dumping_ = true;
    seen_in_dump_.clear();
    return {};
}

void AddressWatcher::apply(const std::vector<AddressChange>& changes,
                           std::vector<AddressChange>& out) {
    for (const AddressChange& c : changes) {
        const Key key{c.interface_index, c.address};
        switch (c.kind) {
            case AddressChange::Kind::added:
                if (dumping_) seen_in_dump_.insert(key);
                if (known_.insert(key).second) out.push_back(c);
                break;
            case AddressChange::Kind::removed:
                if (known_.erase(key)) out.push_back(c);
                break;
            case AddressChange::Kind::dump_done:
                if (!dumping_) break;
                dumping_ = false;
                for (auto it = known_.begin(); it != known_.end();) {
                    if (seen_in_dump_.contains(*it)) {
                        ++it;
                        continue;
                    }
                    out.push_back({AddressChange::Kind::removed, it->first, it->second});
                    it = known_.erase(it);
                }
                break;
            case AddressChange::Kind::overrun:
                (void)request_dump();
                break;
        }
    }
}

asio::awaitable<Result<std::vector<AddressChange>>> AddressWatcher::next() {
    std::vector<AddressChange> out;
    while (out.empty()) {
        boost::system::error_code ec;
        co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !socket_.is_open())
            co_return fail(ErrorKind::closed, "mdns: interface watcher closed");
        while (true) {
            const ssize_t n =
                ::recv(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                // ENOBUFS: the kernel dropped notifications; start over from a dump.
                if (errno == ENOBUFS) {
                    if (auto ok = request_dump(); !ok) co_return std::unexpected(ok.error());
                    continue;
                }
                co_return fail(ErrorKind::io, "mdns: interface watcher failed: " +
                                                  std::string(std::strerror(errno)));
            }
            auto changes =
                parse_address_messages(std::span(buffer_).first(static_cast<std::size_t>(n)));
            if (changes) apply(*changes, out);
        }
    }
    co_return out;
}

void AddressWatcher::close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

}  // namespace networking::discovery::mdns
