#include "networking/control_plane/commands.h"

namespace networking::control_plane {

CommandSender::CommandSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {
    queue_->senders.fetch_add(1);
}

CommandSender::CommandSender(const CommandSender& other) : queue_(other.queue_) {
    if (queue_) queue_->senders.fetch_add(1);
}

CommandSender::~CommandSender() {
    if (queue_ && queue_->senders.fetch_sub(1) == 1) {
        // The last one: wake the driver so it notices, once it has run what is queued.
        queue_->notify();
    }
}

asio::awaitable<bool> CommandSender::send(ToSwarm command) {
    const boost::system::error_code ok;
    std::optional<ToSwarm> item(std::move(command));
    auto r = co_await queue_->channel.async_send(ok, std::move(item),
                                                 asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return false;
    queue_->notify();
    co_return true;
}

bool CommandSender::try_send(ToSwarm command) {
    if (!queue_->channel.try_send(boost::system::error_code{},
                                  std::optional<ToSwarm>(std::move(command))))
        return false;
    queue_->notify();
    return true;
}

std::pair<CommandSender, CommandReceiver> command_channel(asio::any_io_executor ex) {
    auto queue = std::make_shared<CommandQueue>(std::move(ex));
    return {CommandSender(queue), CommandReceiver{queue}};
}

}  // namespace networking::control_plane
