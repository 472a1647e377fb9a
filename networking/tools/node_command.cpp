#include "networking/tools/node_command.h"

#include "networking/control_plane/driver.h"
#include "networking/multiaddr/ext.h"
#include "networking/tools/line_output.h"
#include "networking/tools/receive_stats.h"
#include "networking/tools/stamp.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <istream>
#include <mutex>
#include <sstream>
#include <thread>

namespace networking::tools {

namespace {

namespace asio = boost::asio;
namespace cp = control_plane;
using namespace std::chrono_literals;

// How long a stopping node may take to run its queued commands and close its
// connections before the process leaves anyway.
constexpr auto kStopGrace = 5s;
// A publish refused because every peer's queue is full is tried again after this long:
// the queues drain at the receivers' pace, so the sender follows it.
constexpr auto kQueueFullRetry = 1ms;
// Publishes of one back-to-back burst awaiting their replies at once.
constexpr std::size_t kPublishWindow = 64;
constexpr std::size_t kPublishWindowBytes = 4 << 20;  // and at most this much payload
// Longest stdin command line taken; a longer one ends the reading (it is not ours).
constexpr std::size_t kMaxCommandLine = 4096;

std::string text_of(const cp::PublishReply& r) {
    return r ? "ok" : r.error().display();
}
std::string text_of(const cp::SubscribeReply& r) {
    if (!r) return r.error().display();
    return *r ? "true" : "false";
}

class NodeRun : public std::enable_shared_from_this<NodeRun> {
  public:
    NodeRun(asio::io_context& io, const Args& args, std::unique_ptr<cp::EventStream> stream,
            cp::CommandSender sender, crypto::PeerId id)
        : io_(io),
          args_(args),
          stream_(std::move(stream)),
          control_(asio::make_strand(io)),
          stdin_(control_, ::dup(STDIN_FILENO)),
          timer_(control_),
          grace_(control_),
          root_(sender),
          id_(std::move(id)) {}

    void start() {
        auto self = shared_from_this();
        asio::co_spawn(stream_->executor(), pump(self), asio::detached);
        asio::co_spawn(control_, setup(self), asio::detached);
        asio::co_spawn(control_, read_stdin(self), asio::detached);
    }

    void flush_output() { out_.flush(); }

    // From any thread: the senders go, the stream runs what is queued and ends.
    void stop() {
        asio::post(control_, [self = shared_from_this()] {
            if (self->stopping_) return;
            self->stopping_ = true;
            self->root_.reset();
            boost::system::error_code ignored;
            self->stdin_.close(ignored);
            self->timer_.cancel();
            self->grace_.expires_after(kStopGrace);
            self->grace_.async_wait([self](boost::system::error_code ec) {
                if (!ec) self->io_.stop();
            });
        });
    }

  private:
    static asio::awaitable<void> pump(std::shared_ptr<NodeRun> self) {
        while (auto event = co_await self->stream_->next()) self->show(*event);
        // Every sender is gone and the swarm with it: the run is over.
        asio::post(self->control_, [self] { self->grace_.cancel(); });
        self->io_.stop();
    }

    void show(const cp::FromSwarm& event) {
        if (auto* m = std::get_if<cp::event::Message>(&event)) {
            const auto now = unix_now_ns();
            const auto stamp = read_stamp(m->data);
            std::optional<std::uint64_t> latency;
            if (stamp && now >= stamp->sent_unix_ns) latency = now - stamp->sent_unix_ns;
            if (summary()) {
                std::lock_guard lock(stats_mutex_);
                stats_.record(m->topic, m->data.size(), now, latency);
                return;
            }
            out_.line(fmt::format("message {} {} {} {} {}", m->origin.to_base58(), m->topic,
                                  m->data.size(), stamp ? std::to_string(stamp->seq) : "-",
                                  latency ? std::to_string(*latency / 1000) : "-"));
        } else if (auto* c = std::get_if<cp::event::Connected>(&event)) {
            out_.line(fmt::format("connected {} {} {}", c->peer_id.to_base58(), c->remote_ip,
                                  c->remote_tcp_port));
        } else if (auto* d = std::get_if<cp::event::Disconnected>(&event)) {
            out_.line(fmt::format("disconnected {} {} {}", d->peer_id.to_base58(), d->remote_ip,
                                  d->remote_tcp_port));
        }
    }

    bool summary() const { return args_.flag("summary"); }

    template <typename T>
    asio::awaitable<std::optional<T>> ask(cp::CommandSender& sender,
                                          std::function<cp::ToSwarm(cp::ReplySender<T>)> make) {
        auto [tx, rx] = cp::reply_channel<T>(control_);
        if (!co_await sender.send(make(std::move(tx)))) co_return std::nullopt;
        co_return co_await rx.receive();
    }

    asio::awaitable<void> subscribe(cp::CommandSender& sender, std::string topic, bool on) {
        if (on) {
            auto r = co_await ask<cp::SubscribeReply>(sender, [&](auto reply) {
                return cp::command::Subscribe{topic, std::move(reply)};
            });
            if (r) out_.line(fmt::format("subscribed {} {}", topic, text_of(*r)));
        } else {
            auto r = co_await ask<bool>(sender, [&](auto reply) {
                return cp::command::Unsubscribe{topic, std::move(reply)};
            });
            if (r) out_.line(fmt::format("unsubscribed {} {}", topic, *r ? "true" : "false"));
        }
    }

    // One publish, tried again while every queue is full. The reply, or nothing when the
    // node went away.
    asio::awaitable<std::optional<cp::PublishReply>> publish(cp::CommandSender& sender,
                                                             const std::string& topic,
                                                             gossipsub::Bytes data) {
        asio::steady_timer wait(control_);
        for (;;) {
            auto r = co_await ask<cp::PublishReply>(sender, [&](auto reply) {
                return cp::command::Publish{topic, data, std::move(reply)};
            });
            if (!r || *r || r->error().kind != gossipsub::PublishError::Kind::AllQueuesFull ||
                stopping_)
                co_return r;
            wait.expires_after(kQueueFullRetry);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    gossipsub::Bytes next_payload(std::size_t size, std::uint64_t& seq) {
        seq = ++seq_;
        return stamped_payload(Stamp{seq, unix_now_ns()}, size);
    }

    static asio::awaitable<void> setup(std::shared_ptr<NodeRun> self) {
        if (self->stopping_) co_return;
        cp::CommandSender sender = *self->root_;
        auto addrs = co_await self->ask<std::vector<std::string>>(
            sender, [](auto reply) { return cp::command::ListenAddresses{std::move(reply)}; });
        for (const auto& a : addrs.value_or(std::vector<std::string>{}))
            self->out_.line(fmt::format("listening {}/p2p/{}", a, self->id_.to_base58()));
        for (const auto& topic : self->args_.values("subscribe"))
            co_await self->subscribe(sender, topic, true);

        const auto publishes = self->args_.values("publish");
        if (publishes.empty()) co_return;
        const auto interval = std::chrono::milliseconds(*self->args_.number("interval-ms", 1000));
        const auto count = *self->args_.number("count", 0);
        const auto size = *self->args_.number("size", 64);
        for (std::uint64_t round = 0; !self->stopping_ && (count == 0 || round < count); ++round) {
            if (round > 0) {
                self->timer_.expires_after(interval);
                auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec || self->stopping_) break;
            }
            for (const auto& spec : publishes) {
                // TOPIC:TEXT publishes TEXT as it is; a bare TOPIC a stamped message.
                const auto colon = spec.find(':');
                const auto topic = spec.substr(0, colon);
                std::uint64_t seq = 0;
                gossipsub::Bytes data =
                    colon == std::string::npos
                        ? self->next_payload(size, seq)
                        : gossipsub::Bytes(spec.begin() + colon + 1, spec.end());
                auto r = co_await self->publish(sender, topic, std::move(data));
                if (!r) co_return;
                self->out_.line(fmt::format("published {} {} {}", topic, seq, text_of(*r)));
            }
        }
    }

    static asio::awaitable<void> read_stdin(std::shared_ptr<NodeRun> self) {
        if (self->stopping_) co_return;
        cp::CommandSender sender = *self->root_;
        asio::streambuf buffer(kMaxCommandLine);
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(self->stdin_, buffer, '\n',
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // end of input, an overlong line, or stopping
            std::string line(asio::buffers_begin(buffer.data()),
                             asio::buffers_begin(buffer.data()) + n);
            buffer.consume(n);
            std::istringstream words(line);
            std::string verb, topic;
            words >> verb >> topic;
            if (verb == "quit") {
                self->stop();
                co_return;
            } else if (verb == "stats") {
                std::vector<std::string> lines;
                {
                    std::lock_guard lock(self->stats_mutex_);
                    lines = self->stats_.report();
                }
                for (const auto& l : lines) self->out_.line(l);
                self->out_.line("stats-end");
            } else if (verb == "reset") {
                std::lock_guard lock(self->stats_mutex_);
                self->stats_.reset();
            } else if ((verb == "subscribe" || verb == "unsubscribe") && !topic.empty()) {
                co_await self->subscribe(sender, topic, verb == "subscribe");
            } else if (verb == "publish" && !topic.empty()) {
                std::size_t size = 0, count = 1, gap_ms = 0;
                words >> size;
                if (!(words >> count)) count = 1;
                if (!(words >> gap_ms)) gap_ms = 0;
                co_await self->burst(sender, topic, size, count, std::chrono::milliseconds(gap_ms));
            } else if (!verb.empty()) {
                self->out_.line("error unknown command: " + verb);
            }
        }
    }

    struct InFlight {
        cp::ReplyReceiver<cp::PublishReply> reply;
        std::uint64_t seq;
        gossipsub::Bytes data;  // kept for a retry once every queue refused it
    };
    struct BurstTally {
        std::size_t ok = 0, failed = 0;
        std::string last_error;
    };

    // Takes the reply to the oldest publish in flight; false when the node went away.
    asio::awaitable<bool> settle(cp::CommandSender& sender, const std::string& topic,
                                 std::deque<InFlight>& in_flight, BurstTally& tally) {
        InFlight f = std::move(in_flight.front());
        in_flight.pop_front();
        auto r = co_await f.reply.receive();
        if (r && !*r && r->error().kind == gossipsub::PublishError::Kind::AllQueuesFull &&
            !stopping_)
            r = co_await publish(sender, topic, std::move(f.data));
        if (!r) co_return false;
        if (*r) {
            ++tally.ok;
        } else {
            ++tally.failed;
            tally.last_error = r->error().display();
        }
        if (!summary()) out_.line(fmt::format("published {} {} {}", topic, f.seq, text_of(*r)));
        co_return true;
    }

    // Publishes `count` messages. Back to back (no gap), several are in flight at once
    // (kPublishWindow, kPublishWindowBytes): the node takes the next while the reply to
    // the last is on its way, as any client that publishes a stream of messages would let
    // it. With a gap, each waits for its reply. Replies are taken in order; a publish
    // every queue refused is tried again on its own.
    asio::awaitable<void> burst(cp::CommandSender& sender, const std::string& topic,
                                std::size_t size, std::size_t count,
                                std::chrono::milliseconds gap) {
        const auto start = std::chrono::steady_clock::now();
        asio::steady_timer pause(control_);
        BurstTally tally;
        std::deque<InFlight> in_flight;
        const std::size_t window =
            gap.count() > 0
                ? 1
                : std::clamp<std::size_t>(kPublishWindowBytes / std::max<std::size_t>(size, 1), 1,
                                          kPublishWindow);
        for (std::size_t i = 0; i < count && !stopping_; ++i) {
            if (i > 0 && gap.count() > 0) {
                pause.expires_after(gap);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            std::uint64_t seq = 0;
            gossipsub::Bytes data = next_payload(size, seq);
            auto channel = cp::reply_channel<cp::PublishReply>(control_);
            // A named command: GCC 12 can destroy a temporary built inside a co_await
            // expression twice.
            cp::ToSwarm command = cp::command::Publish{topic, data, std::move(channel.first)};
            if (!co_await sender.send(std::move(command))) co_return;
            in_flight.push_back(InFlight{std::move(channel.second), seq, std::move(data)});
            while (in_flight.size() >= window)
                if (!co_await settle(sender, topic, in_flight, tally)) co_return;
        }
        while (!in_flight.empty())
            if (!co_await settle(sender, topic, in_flight, tally)) co_return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        out_.line(fmt::format("burst {} {} ok={} failed={} elapsed_ns={}{}", topic, size, tally.ok,
                              tally.failed, elapsed.count(),
                              tally.last_error.empty() ? "" : " last_error=" + tally.last_error));
    }

    asio::io_context& io_;
    const Args& args_;
    std::unique_ptr<cp::EventStream> stream_;
    asio::strand<asio::io_context::executor_type> control_;  // everything below but the stream
    asio::posix::stream_descriptor stdin_;
    asio::steady_timer timer_;
    asio::steady_timer grace_;
    std::optional<cp::CommandSender> root_;
    crypto::PeerId id_;
    bool stopping_ = false;
    std::uint64_t seq_ = 0;
    LineOutput out_;
    std::mutex stats_mutex_;  // the stream's strand records, the control strand reports
    ReceiveStats stats_;
};

discovery::managed::MdnsFactory no_mdns() {
    return [](asio::any_io_executor, crypto::PeerId, discovery::mdns::Service::ListenAddresses,
              discovery::mdns::Service::EventHandler)
               -> Result<std::shared_ptr<discovery::mdns::Service>> {
        return std::shared_ptr<discovery::mdns::Service>{};
    };
}

}  // namespace

int run_node(const Args& args, crypto::Ed25519Keypair key) {
    auto listen = multiaddr::Multiaddr::parse(args.value("listen", "/ip4/0.0.0.0/tcp/0"));
    if (!listen) return std::fprintf(stderr, "tavix-p2p: %s\n", listen.error().message.c_str()), 1;
    auto tcp = multiaddr::try_to_tcp_addr(*listen);
    if (!tcp || !tcp->ip.is_v4())
        return std::fprintf(stderr, "tavix-p2p: --listen needs /ip4/<ip>/tcp/<port>\n"), 1;
    for (const char* n : {"interval-ms", "count", "size"})
        if (!args.number(n, 0)) return std::fprintf(stderr, "tavix-p2p: bad --%s\n", n), 1;

    asio::io_context io;
    const auto id = crypto::PeerId::from_public_key(key.public_key());
    // CommandSender has no move: "moving" one copies it, and every copy left alive keeps
    // the stream from ending. The pair goes as soon as the node holds its own copy.
    auto channel = std::make_optional(cp::command_channel(io.get_executor()));
    auto receiver = channel->second;
    cp::SwarmOptions options;
    options.listen_ip = tcp->ip.to_string();
    if (args.flag("no-mdns")) options.mdns = no_mdns();
    auto built = cp::create_swarm(io.get_executor(), std::move(key), std::move(receiver),
                                  args.values("bootstrap"), tcp->port, std::move(options));
    if (!built) {
        std::fprintf(
            stderr, "tavix-p2p: %s\n",
            built.error().message.empty() ? "cannot listen" : built.error().message.c_str());
        return 1;
    }
    std::printf("peer %s\n", id.to_base58().c_str());
    std::fflush(stdout);

    auto run =
        std::make_shared<NodeRun>(io, args, std::move(*built).into_stream(), channel->first, id);
    channel.reset();
    run->start();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([run](boost::system::error_code ec, int) {
        if (!ec) run->stop();
    });
    // The shared runtime: one thread per core, at least two.
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : workers) t.join();
    run->flush_output();
    // Coroutines left suspended (the grace period ran out) would be destroyed against a
    // stopped runtime; leaving at once is the clean way out of that.
    std::_Exit(0);
}

}  // namespace networking::tools
