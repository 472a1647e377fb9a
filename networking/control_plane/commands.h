#pragma once
// What the node's owner sends in (ToSwarm, each with a one-shot reply) and what comes
// out (FromSwarm). Commands travel a bounded channel of kCommandCapacity; the stream
// ends once every sender is gone and the commands already queued have run.

#include "networking/control_plane/routing.h"
#include "networking/crypto/peer_id.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace networking::control_plane {

namespace asio = boost::asio;

// Commands queued at most; a sender waits beyond it (only while nobody polls the node).
inline constexpr std::size_t kCommandCapacity = 1024;

// One-shot reply: a channel of one. Dropping the sending side without a value closes it,
// so the waiting side learns the node went away instead of waiting forever.
template <typename T>
class ReplySender;

template <typename T>
class ReplyReceiver {
  public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
    explicit ReplyReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // The value, or nothing when the node dropped the command without replying.
    asio::awaitable<std::optional<T>> receive();

  private:
    std::shared_ptr<Channel> channel_;
};

template <typename T>
class ReplySender {
  public:
    using Channel = typename ReplyReceiver<T>::Channel;
    explicit ReplySender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ReplySender(ReplySender&&) = default;
    ReplySender& operator=(ReplySender&&) = default;
    ~ReplySender() {
        if (channel_) channel_->close();
    }
    // A reply nobody waits for any more is dropped.
    void send(T value) {
        if (!channel_) return;
        channel_->try_send(boost::system::error_code{}, std::move(value));
        channel_.reset();
    }

  private:
    std::shared_ptr<Channel> channel_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel(asio::any_io_executor ex) {
    auto ch = std::make_shared<typename ReplyReceiver<T>::Channel>(std::move(ex), 1);
    return {ReplySender<T>(ch), ReplyReceiver<T>(ch)};
}

namespace command {
struct Publish {
    std::string topic;
    gossipsub::Bytes data;
    ReplySender<PublishReply> reply;
};
struct Subscribe {
    std::string topic;
    ReplySender<SubscribeReply> reply;
};
struct Unsubscribe {
    std::string topic;
    ReplySender<bool> reply;
};
struct ListenAddresses {
    ReplySender<std::vector<std::string>> reply;
};
}  // namespace command

using ToSwarm = std::variant<command::Publish, command::Subscribe, command::Unsubscribe,
                             command::ListenAddresses>;

namespace event {
struct Message {
    crypto::PeerId origin;  // the author (signed source), not the forwarding neighbour
    std::string topic;
    gossipsub::Bytes data;
};
struct Connected {
    crypto::PeerId peer_id;
    std::string remote_ip;  // dotted IPv4, compressed IPv6
    std::uint16_t remote_tcp_port = 0;
};
struct Disconnected {
    crypto::PeerId peer_id;
    // The closed connection's remote end, for logs and operators' tools; the Python
    // event carries the peer only.
    std::string remote_ip;
    std::uint16_t remote_tcp_port = 0;
};
}  // namespace event

using FromSwarm = std::variant<event::Message, event::Connected, event::Disconnected>;

// The channel's shared state. An empty optional is no command: it only wakes the driver
// when the last sender goes.
// The driver only ever reads it without waiting and learns of new commands through
// `notify`, which the node sets once it runs.
struct CommandQueue {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::optional<ToSwarm>)>;
    explicit CommandQueue(asio::any_io_executor ex) : channel(std::move(ex), kCommandCapacity) {}
    Channel channel;
    std::atomic<std::size_t> senders{0};

    void set_notify(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        notify_fn = std::move(fn);
    }
    void notify() {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex);
            fn = notify_fn;
        }
        if (fn) fn();
    }

  private:
    std::mutex mutex;
    std::function<void()> notify_fn;
};

// The sending side; copies share the queue. The last one to go ends the stream (after
// what is queued).
class CommandSender {
  public:
    explicit CommandSender(std::shared_ptr<CommandQueue> queue);
    CommandSender(const CommandSender& other);
    // A moved-from sender no longer counts: only live senders keep the stream going.
    CommandSender(CommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}
    CommandSender& operator=(const CommandSender&) = delete;
    ~CommandSender();

    // Waits while the queue is full; false when the node is gone.
    asio::awaitable<bool> send(ToSwarm command);
    // Without waiting; false when full or gone.
    bool try_send(ToSwarm command);

  private:
    std::shared_ptr<CommandQueue> queue_;
};

struct CommandReceiver {
    std::shared_ptr<CommandQueue> queue;
};

std::pair<CommandSender, CommandReceiver> command_channel(asio::any_io_executor ex);

template <typename T>
asio::awaitable<std::optional<T>> ReplyReceiver<T>::receive() {
    auto r = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return std::nullopt;
    co_return std::move(std::get<1>(r));
}

}  // namespace networking::control_plane
