#pragma once
// Test support: a TCP relay on loopback that holds every byte for a fixed delay in
// each direction, standing in for a long link where the kernel's delay emulation is
// not available. Each accepted connection is forwarded to `target`; what one side
// sends arrives at the other `delay` later, however fast it is sent (the relay reads
// as fast as it can and keeps the bytes in flight in memory, as a link would).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace networking::testing {

class DelayRelay {
  public:
    using tcp = boost::asio::ip::tcp;

    DelayRelay(boost::asio::any_io_executor ex, tcp::endpoint target,
               std::chrono::milliseconds delay)
        : impl_(std::make_shared<Impl>(ex, target, delay)) {
        boost::asio::co_spawn(impl_->acceptor.get_executor(), Impl::accept_loop(impl_),
                              boost::asio::detached);
    }
    ~DelayRelay() { stop(); }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    tcp::endpoint endpoint() const { return endpoint_; }
    // Stops accepting; connections already relayed run until either side closes.
    void stop() {
        boost::asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
            boost::system::error_code ec;
            impl->acceptor.close(ec);
        });
    }

  private:
    // Chunks in flight per direction: at 64 KiB each, some 250 MB at 20 ms.
    static constexpr std::size_t kMaxChunksInFlight = 4096;
    static constexpr std::size_t kChunk = 64 * 1024;

    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;  // empty: the sender finished
    };
    using Line = boost::asio::experimental::channel<void(boost::system::error_code, Chunk)>;

    struct Impl {
        Impl(boost::asio::any_io_executor ex, tcp::endpoint t, std::chrono::milliseconds d)
            : acceptor(boost::asio::make_strand(ex), {boost::asio::ip::address_v4::loopback(), 0}),
              target(t),
              delay(d) {}
        tcp::acceptor acceptor;
        tcp::endpoint target;
        std::chrono::milliseconds delay;

        static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
            namespace asio = boost::asio;
            for (;;) {
                tcp::socket in(asio::make_strand(self->acceptor.get_executor()));
                auto [ec] =
                    co_await self->acceptor.async_accept(in, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                auto ex = in.get_executor();
                auto out = std::make_shared<tcp::socket>(ex);
                auto [cec] =
                    co_await out->async_connect(self->target, asio::as_tuple(asio::use_awaitable));
                if (cec) continue;
                auto inp = std::make_shared<tcp::socket>(std::move(in));
                inp->set_option(tcp::no_delay(true));
                out->set_option(tcp::no_delay(true));
                pipe(inp, out, self->delay);
                pipe(out, inp, self->delay);
            }
        }
    };

    // One direction: a reader stamps each chunk with its due time, a writer delivers
    // it then. Both run on the connection's strand.
    static void pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                     std::chrono::milliseconds delay_) {
        namespace asio = boost::asio;
        auto line = std::make_shared<Line>(from->get_executor(), kMaxChunksInFlight);
        auto read = [from, line, delay = delay_]() -> asio::awaitable<void> {
            for (;;) {
                Chunk c;
                c.bytes.resize(kChunk);
                auto [ec, n] = co_await from->async_read_some(asio::buffer(c.bytes),
                                                              asio::as_tuple(asio::use_awaitable));
                c.bytes.resize(ec ? 0 : n);
                c.due = std::chrono::steady_clock::now() + delay;
                const bool done = c.bytes.empty();
                auto [sec] = co_await line->async_send({}, std::move(c),
                                                       asio::as_tuple(asio::use_awaitable));
                if (done || sec) co_return;
            }
        };
        auto write = [to, line]() -> asio::awaitable<void> {
            asio::steady_timer timer(to->get_executor());
            for (;;) {
                auto [ec, c] = co_await line->async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                timer.expires_at(c.due);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                boost::system::error_code wec;
                if (c.bytes.empty()) {
                    to->shutdown(tcp::socket::shutdown_send, wec);
                    co_return;
                }
                auto [werr, n] = co_await asio::async_write(*to, asio::buffer(c.bytes),
                                                            asio::as_tuple(asio::use_awaitable));
                (void)n;
                if (werr) {
                    line->close();
                    co_return;
                }
            }
        };
        asio::co_spawn(from->get_executor(), std::move(read), asio::detached);
        asio::co_spawn(from->get_executor(), std::move(write), asio::detached);
    }

    std::shared_ptr<Impl> impl_;
    tcp::endpoint endpoint_ = impl_->acceptor.local_endpoint();
};

}  // namespace networking::testing
