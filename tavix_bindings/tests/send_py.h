#pragma once
// send_py, for the bridge probe: enqueue a command on a bounded command queue from a
// native body. It waits for room on the shared runtime, never with the interpreter lock;
// a queue whose receiving side is gone drops the command and reports ChannelClosed,
// which Python sees as ConnectionError "Receiver channel closed unexpectedly"
// (bridge::finish_channel_closed).

#include "bridge/convert.h"
#include "bridge/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <utility>

namespace tavix::bridge {

struct ChannelClosed {};

template <typename Channel, typename Command>
boost::asio::awaitable<std::expected<void, ChannelClosed>> send_py(Channel& queue,
                                                                   Command command) {
    auto [ec] = co_await queue.async_send(boost::system::error_code{}, std::move(command),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ChannelClosed{});
    co_return std::expected<void, ChannelClosed>{};
}

}  // namespace tavix::bridge
