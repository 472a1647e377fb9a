#pragma once
// Test support: a ByteStream that passes everything to the stream it wraps and tells
// what the reader above it is waiting in: a read, with a buffer lent to the layers
// below, or a readiness wait that lends none. Tests of idle connections check that
// a quiet reader waits without a buffer.

#include "networking/transport/byte_stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace networking::testing {

namespace asio = boost::asio;

class ReadSpy final : public transport::ByteStream {
  public:
    enum class Waiting { nothing, read, readiness };

    struct State {
        std::atomic<Waiting> waiting{Waiting::nothing};
        // The size of the buffer a pending read holds (0 while no read is pending).
        std::atomic<std::size_t> lent{0};
    };

    explicit ReadSpy(transport::ByteStreamPtr inner)
        : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

    // Stays valid after the spy is gone.
    std::shared_ptr<const State> state() const { return state_; }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        auto state = state_;
        state->lent = buffer.size();
        state->waiting = Waiting::read;
        auto r = co_await inner_->read_some(buffer);
        state->waiting = Waiting::nothing;
        state->lent = 0;
        co_return r;
    }
    asio::awaitable<Result<void>> wait_readable() override {
        auto state = state_;
        state->waiting = Waiting::readiness;
        auto r = co_await inner_->wait_readable();
        state->waiting = Waiting::nothing;
        co_return r;
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        return inner_->write_all(data);
    }
    asio::awaitable<Result<void>> shutdown_write() override { return inner_->shutdown_write(); }
    void close() override { inner_->close(); }
    asio::any_io_executor executor() const override { return inner_->executor(); }

  private:
    transport::ByteStreamPtr inner_;
    std::shared_ptr<State> state_;
};

// Waits (on the caller's executor, in steps of a millisecond, at most `limit`) until the
// reader above a spy waits in a read or a readiness wait, and says which. Call it once
// the reader has had everything the peer sends: it then waits for good. The limit only
// keeps a broken reader from hanging the test; the assertion is on what the reader
// waits in, not on how soon it gets there.
inline asio::awaitable<ReadSpy::Waiting> idle_wait(
    const ReadSpy::State& state, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto waited = std::chrono::milliseconds(0); waited < limit;
         waited += std::chrono::milliseconds(1)) {
        if (state.waiting != ReadSpy::Waiting::nothing) co_return state.waiting.load();
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return ReadSpy::Waiting::nothing;
}

}  // namespace networking::testing
