#pragma once
// Small helpers over ByteStream shared by the pipeline stages and protocol handlers.

#include "networking/transport/byte_stream.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace networking::transport {

// Reads exactly buffer.size() bytes; end of stream before that is an error.
asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Bytes read ahead of a stream's consumer, handed out before anything new is read.
class ReadAhead {
  public:
    ReadAhead() = default;
    explicit ReadAhead(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    bool empty() const { return offset_ >= bytes_.size(); }
    // Copies as many bytes as fit into `buffer` and returns how many; the storage is
    // freed once the last byte is handed out.
    std::size_t take(std::span<std::uint8_t> buffer);
    // Hands out every byte left as a view into the storage, which is kept until the
    // next call of take, take_all or release.
    std::span<const std::uint8_t> take_all();
    // Frees the storage once every byte has been handed out.
    void release();

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// A stream that first serves bytes already read from `inner` (read past a protocol
// line) and then reads from `inner`. Writes go straight through. It lends what it
// reads when `inner` does.
class PrefixedStream final : public ByteStream, public ByteSource {
  public:
    PrefixedStream(ByteStreamPtr inner, std::vector<std::uint8_t> prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<Result<std::span<const std::uint8_t>>> read_view() override;
    asio::awaitable<Result<void>> wait_readable() override;
    ByteSource* as_source() override { return inner_->as_source() ? this : nullptr; }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        return inner_->write_all(data);
    }
    asio::awaitable<Result<void>> write_all_consuming(std::span<std::uint8_t> data) override {
        return inner_->write_all_consuming(data);
    }
    asio::awaitable<Result<void>> shutdown_write() override { return inner_->shutdown_write(); }
    void close() override { inner_->close(); }
    asio::any_io_executor executor() const override { return inner_->executor(); }

  private:
    ByteStreamPtr inner_;
    ReadAhead prefix_;
};

// Wraps `stream` in a PrefixedStream only when there are leftover bytes.
ByteStreamPtr with_prefix(ByteStreamPtr stream, std::vector<std::uint8_t> prefix);

// A watchdog: runs `on_expiry` once `timeout` passes unless disarmed first. Closing the
// guarded socket or stream from it makes every pending operation above fail, so a stage
// that knows nothing of time is still bounded.
//
// `executor` must be the strand the guarded coroutine runs on (a connection's strand):
// the timer's handler, disarm() and expired() then never run at the same time, and what
// `on_expiry` touches is touched by nothing else meanwhile. Debug builds check that the
// owner calls in from that strand. `on_expiry` should hold what it closes weakly or by
// value; it is released on the strand once it has run or the deadline is disarmed.
class Deadline {
  public:
    Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
             std::function<void()> on_expiry);
    ~Deadline() { disarm(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void disarm();
    bool expired() const;

  private:
    struct State {
        asio::any_io_executor executor;
        asio::steady_timer timer;
        std::function<void()> on_expiry;
        bool armed = true;
        bool expired = false;
        explicit State(asio::any_io_executor ex) : executor(ex), timer(std::move(ex)) {}
    };
    std::shared_ptr<State> state_;
};

}  // namespace networking::transport
