#include "networking/transport/stream_util.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <typeinfo>

namespace networking::transport {

asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto n = co_await stream.read_some(buffer.subspan(got));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return fail(ErrorKind::closed, "unexpected end of stream");
        got += *n;
    }
    co_return Result<void>{};
}

std::size_t ReadAhead::take(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    if (offset_ == bytes_.size()) {
        bytes_ = {};
        offset_ = 0;
    }
    return n;
}

std::span<const std::uint8_t> ReadAhead::take_all() {
    release();
    auto out = std::span<const std::uint8_t>(bytes_).subspan(offset_);
    offset_ = bytes_.size();
    return out;
}

void ReadAhead::release() {
    if (!empty() || bytes_.capacity() == 0) return;
    bytes_ = {};
    offset_ = 0;
}

asio::awaitable<Result<std::size_t>> PrefixedStream::read_some(std::span<std::uint8_t> buffer) {
    prefix_.release();  // a view lent earlier
    if (!prefix_.empty()) co_return prefix_.take(buffer);
    co_return co_await inner_->read_some(buffer);
}

asio::awaitable<Result<std::span<const std::uint8_t>>> PrefixedStream::read_view() {
    prefix_.release();
    if (!prefix_.empty()) co_return prefix_.take_all();
    co_return co_await inner_->as_source()->read_view();
}

asio::awaitable<Result<void>> PrefixedStream::wait_readable() {
    if (!prefix_.empty()) co_return Result<void>{};
    co_return co_await inner_->wait_readable();
}

ByteStreamPtr with_prefix(ByteStreamPtr stream, std::vector<std::uint8_t> prefix) {
    if (prefix.empty()) return stream;
    return std::make_unique<PrefixedStream>(std::move(stream), std::move(prefix));
}

namespace {

// Debug builds: the caller must be on the deadline's strand (when it is one). The one
// exception is a context being torn down: it destroys the coroutine frames still
// suspended on it, with no thread in any strand, and their Deadlines disarm from there.
// While ~execution_context runs, the context's dynamic type is the base class itself.
void check_on_strand([[maybe_unused]] const asio::any_io_executor& ex) {
#ifndef NDEBUG
    auto check = [](const auto& strand) {
        asio::execution_context& context =
            asio::query(strand.get_inner_executor(), asio::execution::context);
        if (typeid(context) == typeid(asio::execution_context)) return;
        assert(strand.running_in_this_thread() && "Deadline used off its strand");
    };
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) check(*strand);
    if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) check(*strand);
#endif
}

}  // namespace

Deadline::Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
                   std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor))) {
    check_on_strand(state_->executor);
    state_->on_expiry = std::move(on_expiry);
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([s = state_](const boost::system::error_code& ec) {
        if (ec || !s->armed) return;
        s->armed = false;
        s->expired = true;
        // Moved out first: whatever it calls may disarm or drop the Deadline.
        auto run = std::move(s->on_expiry);
        s->on_expiry = nullptr;
        if (run) run();
    });
}

bool Deadline::expired() const {
    check_on_strand(state_->executor);
    return state_->expired;
}

void Deadline::disarm() {
    if (!state_ || !state_->armed) return;
    check_on_strand(state_->executor);
    state_->armed = false;
    state_->on_expiry = nullptr;
    state_->timer.cancel();
}

}  // namespace networking::transport
