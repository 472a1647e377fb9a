#pragma once
// The yamux session as a state machine without I/O: received bytes in, frames to
// send out; the application's stream operations are calls that either make progress
// or say "not now" (the I/O shell then waits for the next change). One instance per
// connection; not thread-safe (the shell serialises access).

#include "networking/transport/yamux/frame.h"
#include "networking/util/result.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace networking::transport::yamux {

// Every stream starts with this much credit in each direction. Receive windows do
// not grow beyond it, so what a peer can make us buffer per connection is at most
// kMaxStreams * kInitialWindow (128 MiB), well inside the 1 GiB connection budget.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
// Streams held per connection, inbound and outbound, until the application lets go
// of them. rust-yamux's default; each may buffer up to its receive window.
inline constexpr std::size_t kMaxStreams = 512;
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
    explicit SessionCore(bool is_client);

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
    // Queues a Ping with SYN; its ACK is expected with the same value.
    void ping(std::uint32_t value);
    std::optional<std::uint32_t> last_pong() const { return last_pong_; }

    // ---- stream operations
    // Copies buffered bytes out; 0 with read_finished() = EOF, 0 otherwise = wait.
    // Consumption may queue a WindowUpdate.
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
    // Moves the queued frames into `into` (which is cleared first).
    void take_output(std::vector<std::uint8_t>& into);

    bool terminated() const { return terminated_; }
    const std::string& termination_reason() const { return reason_; }
    std::size_t stream_count() const { return streams_.size(); }
    std::size_t ack_backlog() const { return unacked_outbound_; }
    // Send credit we hold for a stream (tests and diagnostics).
    std::uint32_t send_window(StreamId id) const;
    std::size_t buffered(StreamId id) const;

private:
    struct Stream {
        bool outbound = false;
        bool syn_pending = false;  // outbound: the next frame carries SYN
        bool ack_pending = false;  // inbound: the next frame carries ACK
        bool acked = false;        // outbound: the peer acknowledged it
        std::uint32_t send_window = kInitialWindow;
        std::uint32_t recv_credit = kInitialWindow;  // what the peer may still send
        std::uint32_t consumed = 0;                  // read but not yet re-credited
        std::deque<std::vector<std::uint8_t>> chunks;
        std::size_t front_offset = 0;
        std::size_t buffered = 0;
        bool fin_received = false, fin_sent = false, reset = false, released = false;
    };

    Result<void> on_frame(Frame frame);
    Result<void> on_stream_frame(Frame& frame);
    Result<void> protocol_error(GoAwayCode code, std::string why);
    void push_frame(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length,
                    std::span<const std::uint8_t> body = {});
    std::uint16_t opening_flags(Stream& s);
    void remove_if_done(StreamId id);
    bool peer_id_valid(StreamId id) const;
    Stream* find(StreamId id);
    const Stream* find(StreamId id) const;

    bool is_client_;
    StreamId next_id_;
    FrameDecoder decoder_;
    std::unordered_map<StreamId, Stream> streams_;
    std::deque<StreamId> inbound_;
    std::size_t unacked_outbound_ = 0;
    std::vector<std::uint8_t> out_;
    bool local_go_away_ = false, remote_go_away_ = false;
    bool terminated_ = false;
    std::string reason_;
    std::optional<std::uint32_t> pending_ping_;
    std::optional<std::uint32_t> last_pong_;
};

}  // namespace networking::transport::yamux
