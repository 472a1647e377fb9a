#pragma once
// yamux over a byte stream: one reader and one writer coroutine per connection drive
// a SessionCore; streams are ByteStreams. All session state lives on one strand.
//
//   auto session = YamuxSession::create(std::move(secured), /*is_client=*/true);
//   session->start();
//   auto stream = co_await session->open_stream();
//
// Streams: read_some waits for data (0 after the peer's FIN); write_all respects the
// peer's window and waits while it is exhausted or the send buffer is full;
// shutdown_write sends FIN; close (or destruction) sends RST while our side is still
// open (FIN instead when the peer has already finished), and nothing once our FIN
// is out. Inbound streams beyond kMaxStreams are refused with RST, not by ending
// the connection; the other streams carry on.

#include "networking/transport/byte_stream.h"
#include "networking/transport/yamux/session_core.h"
#include "networking/util/log_targets.h"
#include "networking/util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <tuple>

namespace networking::transport::yamux {

namespace asio = boost::asio;

// Multistream-select protocol id of this layer.
inline constexpr const char* kProtocolId = "/yamux/1.0.0";
inline constexpr std::string_view kLogTarget = log_targets::kYamux;

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
  public:
    // `is_client`: the dialing side (odd stream ids).
    // `connection_id` labels log lines (the transport passes its own; a fresh one if empty).
    static std::shared_ptr<YamuxSession> create(ByteStreamPtr connection, bool is_client,
                                                std::string connection_id = {});
    ~YamuxSession();

    // Starts the reader and writer coroutines. Call once.
    void start();

    // A new outbound stream. Nothing is sent until it writes. Waits while 256 of our
    // streams are unacknowledged; fails when the session is closed or going away, or
    // holds kMaxStreams streams.
    asio::awaitable<Result<ByteStreamPtr>> open_stream();
    // The next stream the peer opened; fails once the session has ended.
    asio::awaitable<Result<ByteStreamPtr>> accept_stream();
    // Sends GoAway (normal) and closes the connection; every stream fails afterwards.
    void close();

    bool is_closed() const { return finished_.load(); }
    // Short id carried by every log line of this connection.
    const std::string& id() const { return id_; }
    asio::any_io_executor executor() const { return strand_; }

  private:
    friend class YamuxStream;
    YamuxSession(ByteStreamPtr connection, bool is_client, std::string connection_id);

    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    asio::awaitable<std::tuple<boost::system::error_code>> wait_change();
    // accept_stream() on the strand.
    asio::awaitable<Result<ByteStreamPtr>> next_inbound();
    void notify();

    asio::awaitable<Result<std::size_t>> stream_read(StreamId id, std::span<std::uint8_t> buffer);
    // Whether a read of the stream would return without waiting (bytes, its end, an
    // error).
    bool stream_ready(StreamId id) const;
    asio::awaitable<Result<void>> stream_wait_readable(StreamId id);
    asio::awaitable<Result<void>> stream_write(StreamId id, std::span<const std::uint8_t> data);
    asio::awaitable<Result<void>> stream_shutdown(StreamId id);
    void stream_release(StreamId id);
    Error stream_failure(StreamId id) const;

    // The connection's own strand when it has one (a TCP stream does): the session and
    // the layers below it then share one, which serialises them as a strand nested in
    // theirs would, without a second one.
    asio::any_io_executor strand_;
    ByteStreamPtr connection_;
    SessionCore core_;
    // Never expires; cancelling it wakes every coroutine waiting for a change.
    asio::steady_timer changed_;
    std::string id_;
    bool started_ = false;
    bool closing_ = false;
    std::atomic<bool> finished_ = false;  // read from any thread
};

}  // namespace networking::transport::yamux
