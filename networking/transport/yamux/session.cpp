#include "networking/transport/yamux/session.h"

#include "networking/transport/buffer_pool.h"
#include "networking/transport/connection_id.h"
#include "networking/transport/noise/framing.h"

#include "networking/util/log.h"
#include "networking/util/strand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <type_traits>

namespace networking::transport::yamux {
namespace {

// One inner read at most this large, over a stream that cannot lend its own buffer
// (a ByteSource, as Noise can): then the session's only raw receive buffer, taken from
// the thread's pool once the stream is readable and given back once the bytes are
// handed to the core, so an idle session holds none.
constexpr std::size_t kReadChunk = 16 * 1024;
struct ReadChunkTag;
using ReadChunkPool = BufferPool<RawBuffer, ReadChunkTag>;
// The writer hands the layer below whole units of this size when it has more than
// one queued: Noise seals that much per frame, so a batch never ends in a short frame
// of its own (with its own tag and write) while more output is waiting. The rest
// goes out on the next round, at once if nothing else came.
constexpr std::size_t kWriteUnit = noise::kSentPlaintextPerFrame;

}  // namespace

class YamuxStream final : public ByteStream {
  public:
    YamuxStream(std::shared_ptr<YamuxSession> session, StreamId id)
        : session_(std::move(session)), id_(id) {}
    ~YamuxStream() override { close(); }

    // Each operation runs on the session's strand, whatever executor the caller is
    // on. A caller already running on that strand (a handler of inbound streams is)
    // calls straight in: its waits resume on the strand as well, and a bulk transfer
    // spares a coroutine and two hops per read or write. (The lambdas are named locals:
    // GCC 12 (networking/README.md) destroys a lambda temporary inside a co_await
    // expression twice.)
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        auto s = session_;  // held by this frame, as the spawned one would
        if (on_session_strand(co_await asio::this_coro::executor))
            co_return co_await s->stream_read(id_, buffer);
        auto op = [s, id = id_, buffer] { return s->stream_read(id, buffer); };
        co_return co_await on_strand(s, std::move(op));
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        auto s = session_;
        if (on_session_strand(co_await asio::this_coro::executor))
            co_return co_await s->stream_write(id_, data);
        auto op = [s, id = id_, data] { return s->stream_write(id, data); };
        co_return co_await on_strand(s, std::move(op));
    }
    // Until the stream has bytes, its end or an error: a reader that waits here holds
    // no buffer of its own while the stream is quiet.
    asio::awaitable<Result<void>> wait_readable() override {
        auto s = session_;
        if (on_session_strand(co_await asio::this_coro::executor)) {
            // The wait itself, here rather than in a frame of stream_wait_readable's.
            while (!s->stream_ready(id_)) co_await s->wait_change();
            co_return Result<void>{};
        }
        auto op = [s, id = id_] { return s->stream_wait_readable(id); };
        co_return co_await on_strand(s, std::move(op));
    }
    asio::awaitable<Result<void>> shutdown_write() override {
        auto op = [s = session_, id = id_] { return s->stream_shutdown(id); };
        co_return co_await asio::co_spawn(session_->strand_, std::move(op), asio::use_awaitable);
    }
    // Safe from any thread, and more than once: a stream may be closed by its reader
    // when the peer ends it while its owner closes it on the way out.
    void close() override {
        if (released_.exchange(true, std::memory_order_acq_rel)) return;
        asio::post(session_->strand_, [s = session_, id = id_] { s->stream_release(id); });
    }
    asio::any_io_executor executor() const override { return session_->strand_; }

  private:
    bool on_session_strand(const asio::any_io_executor& caller) const {
        return caller == session_->strand_;
    }
    // Runs `op` (a coroutine of the session's) on the session's strand for a caller on
    // another executor. A coroutine of its own, so that the frames of the operations
    // above, which a caller on the strand waits in while the stream is idle, carry none
    // of what the hop needs.
    template <typename Op>
    static std::invoke_result_t<Op> on_strand(std::shared_ptr<YamuxSession> s, Op op) {
        co_return co_await asio::co_spawn(s->strand_, std::move(op), asio::use_awaitable);
    }

    std::shared_ptr<YamuxSession> session_;
    StreamId id_;
    std::atomic<bool> released_{false};
};

std::shared_ptr<YamuxSession> YamuxSession::create(ByteStreamPtr connection, bool is_client,
                                                   std::string connection_id) {
    if (connection_id.empty()) connection_id = next_connection_id();
    return std::shared_ptr<YamuxSession>(
        new YamuxSession(std::move(connection), is_client, std::move(connection_id)));
}

YamuxSession::YamuxSession(ByteStreamPtr connection, bool is_client, std::string connection_id)
    : strand_(util::strand_of(connection->executor())),
      connection_(std::move(connection)),
      core_(is_client),
      changed_(strand_, asio::steady_timer::time_point::max()),
      id_(std::move(connection_id)) {
    log::debug(kLogTarget, "[{}] session created as {}", id_, is_client ? "client" : "server");
}

YamuxSession::~YamuxSession() {
    log::trace(kLogTarget, "[{}] session released", id_);
}

void YamuxSession::start() {
    if (started_) return;
    started_ = true;
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->reader(); }, asio::detached);
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->writer(); }, asio::detached);
}

void YamuxSession::notify() {
    changed_.cancel();
}

// Not a coroutine: a waiter suspends in the timer's own operation, with no frame of
// this function's held for every stream, reader and writer that waits.
asio::awaitable<std::tuple<boost::system::error_code>> YamuxSession::wait_change() {
    return changed_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> YamuxSession::reader() {
    // A layer that lends its decrypted bytes spares us a buffer and a copy.
    auto* source = connection_->as_source();
    RawBuffer buf;
    for (;;) {
        // Back-pressure on the peer: do not take in more while our answers pile up.
        while (core_.output_size() >= kReadPauseOutput && !core_.terminated() && !closing_)
            co_await wait_change();
        if (core_.terminated() || closing_) break;
        Result<std::span<const std::uint8_t>> got = std::span<const std::uint8_t>();
        if (source) {
            got = co_await source->read_view();
        } else {
            ReadChunkPool::give(buf);  // on_bytes has copied what it needed
            auto ready = co_await connection_->wait_readable();
            if (!ready) {
                got = std::unexpected(ready.error());
            } else {
                buf = ReadChunkPool::take();
                buf.resize(kReadChunk);
                auto n = co_await connection_->read_some(buf);
                if (n)
                    got = std::span<const std::uint8_t>(buf).first(*n);
                else
                    got = std::unexpected(n.error());
            }
        }
        if (core_.terminated()) break;
        if (!got || got->empty()) {
            const std::string why = got ? "connection closed by peer" : got.error().message;
            log::debug(kLogTarget, "[{}] {}", id_, why);
            core_.on_connection_lost(why);
            notify();
            break;
        }
        auto r = core_.on_bytes(*got);
        notify();
        if (!r) {
            log::warn(kLogTarget, "[{}] closing connection: {}", id_, r.error().message);
            break;
        }
    }
}

asio::awaitable<void> YamuxSession::writer() {
    // The round trip lets streams whose readers keep up grow their windows.
    core_.measure_rtt();
    std::vector<std::uint8_t> buf;
    for (;;) {
        if (core_.has_output()) {
            core_.take_output(buf, kWriteUnit);
            notify();  // writers held back by a full send buffer may continue
            auto r = co_await connection_->write_all(buf);
            if (!r) {
                log::debug(kLogTarget, "[{}] write failed: {}", id_, r.error().message);
                core_.on_connection_lost(r.error().message);
                break;
            }
            continue;
        }
        // Nothing to send: the buffer goes back to the thread's pool while we wait.
        BufferPool<std::vector<std::uint8_t>>::give(buf);
        if (core_.terminated() || closing_) break;
        co_await wait_change();
    }
    core_.on_connection_lost(closing_ ? "session closed" : "connection lost");
    connection_->close();
    finished_ = true;
    log::debug(kLogTarget, "[{}] session ended: {}", id_, core_.termination_reason());
    notify();
}

void YamuxSession::close() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->closing_) return;
        self->core_.go_away();
        self->closing_ = true;
        self->notify();
    });
}

asio::awaitable<Result<ByteStreamPtr>> YamuxSession::open_stream() {
    auto op = [self = shared_from_this()]() -> asio::awaitable<Result<ByteStreamPtr>> {
        for (;;) {
            if (self->closing_) co_return fail(ErrorKind::closed, "yamux: session closed");
            auto id = self->core_.open_stream();
            if (!id) co_return std::unexpected(id.error());
            if (*id) {
                log::trace(kLogTarget, "[{}] opened stream {}", self->id_, **id);
                co_return std::make_unique<YamuxStream>(self, **id);
            }
            co_await self->wait_change();  // ACK backlog full
        }
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

asio::awaitable<Result<ByteStreamPtr>> YamuxSession::accept_stream() {
    auto self = shared_from_this();  // held by this frame, as the spawned one would
    // A caller already on the session's strand (the swarm serves a connection's inbound
    // streams there) waits in place: an idle connection keeps no spawned coroutine and
    // its completion handler for this.
    const auto caller = co_await asio::this_coro::executor;
    if (caller == strand_) co_return co_await self->next_inbound();
    auto op = [self] { return self->next_inbound(); };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

asio::awaitable<Result<ByteStreamPtr>> YamuxSession::next_inbound() {
    for (;;) {
        if (auto id = core_.pop_inbound()) {
            log::trace(kLogTarget, "[{}] accepted stream {}", id_, *id);
            co_return std::make_unique<YamuxStream>(shared_from_this(), *id);
        }
        if (core_.terminated() || closing_)
            co_return fail(ErrorKind::closed,
                           "yamux: session closed: " + core_.termination_reason());
        co_await wait_change();
    }
}

Error YamuxSession::stream_failure(StreamId id) const {
    if (core_.stream_error(id) == StreamError::reset)
        return Error(ErrorKind::closed, "yamux: stream " + std::to_string(id) + " reset");
    return Error(ErrorKind::closed, "yamux: session closed: " + core_.termination_reason());
}

asio::awaitable<Result<std::size_t>> YamuxSession::stream_read(StreamId id,
                                                               std::span<std::uint8_t> buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
        const std::size_t n = core_.read(id, buffer);
        if (n > 0) {
            if (core_.has_output()) notify();  // a window update to send
            co_return n;
        }
        if (core_.stream_error(id) == StreamError::reset)
            co_return std::unexpected(stream_failure(id));
        if (core_.read_finished(id)) co_return std::size_t{0};
        if (core_.terminated() || closing_) co_return std::unexpected(stream_failure(id));
        co_await wait_change();
    }
}

bool YamuxSession::stream_ready(StreamId id) const {
    // What stream_read would return without waiting.
    return core_.buffered(id) > 0 || core_.stream_error(id) == StreamError::reset ||
           core_.read_finished(id) || core_.terminated() || closing_;
}

asio::awaitable<Result<void>> YamuxSession::stream_wait_readable(StreamId id) {
    while (!stream_ready(id)) co_await wait_change();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> YamuxSession::stream_write(StreamId id,
                                                         std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (closing_) co_return fail(ErrorKind::closed, "yamux: session closed");
        auto n = core_.write(id, data);
        if (!n) co_return std::unexpected(n.error());
        if (*n > 0) {
            data = data.subspan(*n);
            notify();
            continue;
        }
        co_await wait_change();  // window exhausted or send buffer full
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> YamuxSession::stream_shutdown(StreamId id) {
    auto r = core_.close_write(id);
    if (r) notify();
    co_return r;
}

void YamuxSession::stream_release(StreamId id) {
    core_.release(id);
    notify();
}

}  // namespace networking::transport::yamux
