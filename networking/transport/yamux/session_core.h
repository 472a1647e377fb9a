#pragma once
// The yamux session as a state machine without I/O: received bytes in, frames to
// send out; the application's stream operations are calls that either make progress
// or say "not now" (the I/O shell then waits for the next change). One instance per
// connection; not thread-safe (the shell serialises access).

#include "networking/transport/yamux/frame.h"
#include "networking/transport/yamux/recv_buffer.h"
#include "networking/util/lazy_deque.h"
#include "networking/util/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace networking::transport::yamux {

// Every stream starts with this much credit in each direction (the wire default).
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
// Streams held per connection, inbound and outbound, until the application lets go
// of them. rust-yamux's default; each may buffer up to its receive window.
inline constexpr std::size_t kMaxStreams = 512;
// The connection's receive budget: what the receive windows of all its streams may
// add up to, and so the cap on what a peer can make us buffer on one connection. A
// stream whose reader keeps up has its window doubled (see SessionCore::read) so that
// one stream can fill a fast link, up to kMaxStreamWindow; the growth of all streams
// together is capped at kConnectionWindow - kMaxStreams * kInitialWindow, so the sum
// stays within this even with every stream open: every stream at its initial window
// and eight grown to their cap.
inline constexpr std::uint64_t kConnectionWindow = 256ull * 1024 * 1024;
// The largest receive window of one stream: 16 MiB fills a 1 Gbit/s link with a
// 130 ms round trip, far more than a LAN needs.
inline constexpr std::uint32_t kMaxStreamWindow = 16 * 1024 * 1024;
// Round trips measured above this are not believed: the peer times its pong, and a
// long round trip would let it pass slow reads off as fast ones and grow windows. Such
// a sample leaves the previous measurement in place.
inline constexpr std::chrono::milliseconds kMaxRttSample{1000};
inline constexpr std::uint64_t kWindowGrowthBudget =
    kConnectionWindow - kMaxStreams * kInitialWindow;
// Heap held for unread inbound data: a stream with receive window W holds at most
// RecvBuffer::memory_bound(W) (W plus 0.1% and two 16 KiB blocks), however small
// the peer's Data frames; a connection at most this much.
inline constexpr std::uint64_t kMaxBufferedMemory =
    RecvBuffer::memory_bound(kConnectionWindow) +
    kMaxStreams * 2 * (RecvBuffer::kBlockSize + RecvBuffer::kAllocOverhead);
// How often the round trip is measured again (with a Ping) while streams are
// re-credited; the first measurement is taken when the session starts.
inline constexpr std::chrono::seconds kRttInterval{10};
// Outbound streams the peer has not acknowledged yet; beyond this, opening waits
// (rust stops at 256 unacknowledged streams as well).
inline constexpr std::size_t kMaxAckBacklog = 256;
// Largest Data payload we send: keeps streams interleaved fairly on the connection.
inline constexpr std::uint32_t kMaxDataFrame = 16 * 1024;
// Bytes queued for sending beyond which application writes wait for the writer:
// bounds the session's send buffer.
inline constexpr std::size_t kSendHighWater = 256 * 1024;
// Bytes queued for sending beyond which the shell stops reading from the peer: a
// peer that floods us with pings or window updates but never reads our answers
// cannot grow our memory.
inline constexpr std::size_t kReadPauseOutput = 1024 * 1024;

enum class StreamError { none, reset, session_closed };

class SessionCore {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // `clock` times round trips and window updates (tests drive it by hand).
    explicit SessionCore(
        bool is_client, Clock clock = [] { return std::chrono::steady_clock::now(); });

    // ---- input from the peer
    // Processes received bytes. An error means the peer broke the protocol: a
    // GoAway with the matching code has been queued, and the connection must close
    // once the output is flushed.
    Result<void> on_bytes(std::span<const std::uint8_t> bytes);
    // The connection is gone (EOF or I/O error): every stream fails.
    void on_connection_lost(std::string reason);

    // ---- session control
    // A new outbound stream (nothing is sent until it writes: SYN is lazy). nullopt
    // means "wait": the ACK backlog is full. Errors: too many streams, going away.
    Result<std::optional<StreamId>> open_stream();
    std::optional<StreamId> pop_inbound();
    // Queues GoAway(normal); no new streams either way afterwards.
    void go_away();
    // Queues a Ping with SYN; its ACK is expected with the same value, and times the
    // round trip.
    void ping(std::uint32_t value);
    std::optional<std::uint32_t> last_pong() const { return last_pong_; }
    // Measures the round trip now (a Ping, unless one is out) and again every
    // kRttInterval while streams are re-credited. Receive windows only grow once a
    // round trip is known.
    void measure_rtt();
    std::optional<std::chrono::nanoseconds> rtt() const { return rtt_; }

    // ---- stream operations
    // Copies buffered bytes out; 0 with read_finished() = EOF, 0 otherwise = wait.
    // Once half the stream's window has been read, the peer is credited again with a
    // WindowUpdate; if the previous update is less than two round trips old and at
    // most a quarter of the window is still unread, the reader keeps up with the
    // link and the window doubles first (up to kMaxStreamWindow, and what
    // kWindowGrowthBudget has left).
    std::size_t read(StreamId id, std::span<std::uint8_t> out);
    bool read_finished(StreamId id) const;
    // Queues as much of `data` as the send window and the send buffer allow; returns
    // how much (0 = wait). Errors when the stream cannot send any more.
    Result<std::size_t> write(StreamId id, std::span<const std::uint8_t> data);
    Result<void> close_write(StreamId id);  // FIN
    // The application is done with the stream. Our side still open: RST, unless the
    // peer has finished, in which case FIN closes it cleanly. Our side finished
    // (FIN sent): nothing is sent; the peer still receives all we wrote.
    void release(StreamId id);
    StreamError stream_error(StreamId id) const;

    // ---- output
    bool has_output() const { return !out_.empty(); }
    std::size_t output_size() const { return out_.size(); }
    // Moves the queued frames into `into` (which is cleared first). With `unit`,
    // when more than one unit is queued only whole units are taken and the rest
    // stays for the next call (frames may be cut anywhere: the output is one byte
    // stream).
    void take_output(std::vector<std::uint8_t>& into, std::size_t unit = 0);

    bool terminated() const { return terminated_; }
    const std::string& termination_reason() const { return reason_; }
    std::size_t stream_count() const { return streams_.size(); }
    std::size_t ack_backlog() const { return unacked_outbound_; }
    // Send credit we hold for a stream (tests and diagnostics).
    std::uint32_t send_window(StreamId id) const;
    std::size_t buffered(StreamId id) const;
    // Current receive window of a stream, and the heap its unread bytes take.
    std::uint32_t receive_window(StreamId id) const;
    std::size_t buffered_memory(StreamId id) const;
    // Heap all streams' unread bytes take.
    std::size_t buffered_memory() const;

  private:
    struct Stream {
        bool outbound = false;
        bool syn_pending = false;  // outbound: the next frame carries SYN
        bool ack_pending = false;  // inbound: the next frame carries ACK
        bool acked = false;        // outbound: the peer acknowledged it
        std::uint32_t send_window = kInitialWindow;
        std::uint32_t window = kInitialWindow;       // receive window, grows while read fast
        std::uint32_t recv_credit = kInitialWindow;  // what the peer may still send
        std::uint32_t consumed = 0;                  // read but not yet re-credited
        TimePoint last_update{};                     // last re-credit (or the opening)
        RecvBuffer recv;
        bool fin_received = false, fin_sent = false, reset = false, released = false;
    };

    Result<void> on_header(const Header& h);
    Result<void> on_stream_header(const Header& h);
    void on_body(std::span<const std::uint8_t> body);
    void on_frame_end(const Header& h);
    void maybe_recredit(StreamId id, Stream& s);
    Result<void> protocol_error(GoAwayCode code, std::string why);
    void push_frame(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length,
                    std::span<const std::uint8_t> body = {});
    std::uint16_t opening_flags(Stream& s);
    Stream& add_stream(StreamId id, Stream s);
    void remove_if_done(StreamId id);
    bool peer_id_valid(StreamId id) const;
    Stream* find(StreamId id);
    const Stream* find(StreamId id) const;

    bool is_client_;
    StreamId next_id_;
    FrameDecoder decoder_;
    std::unordered_map<StreamId, Stream> streams_;
    util::ReleasingDeque<StreamId> inbound_;  // no memory between inbound streams
    std::size_t unacked_outbound_ = 0;
    std::vector<std::uint8_t> out_;
    bool local_go_away_ = false, remote_go_away_ = false;
    bool terminated_ = false;
    std::string reason_;
    Clock clock_;
    // The Data frame whose body is arriving: its body goes to this stream (if it is
    // still held and reading).
    StreamId body_target_ = 0;
    std::uint64_t window_growth_ = 0;  // sum over streams of window - kInitialWindow
    std::optional<std::uint32_t> pending_ping_;
    TimePoint ping_sent_{};
    std::optional<std::uint32_t> last_pong_;
    std::optional<std::chrono::nanoseconds> rtt_;
    bool measuring_rtt_ = false;
    TimePoint rtt_measured_{};
    std::uint32_t next_ping_value_ = 0x7a3c0001;
};

}  // namespace networking::transport::yamux
