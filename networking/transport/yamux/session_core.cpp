#include "networking/transport/yamux/session_core.h"

#include "networking/transport/buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace networking::transport::yamux {
namespace {

using OutputPool = BufferPool<std::vector<std::uint8_t>>;

}  // namespace

SessionCore::SessionCore(bool is_client, Clock clock)
    : is_client_(is_client),
      next_id_(is_client ? 1 : 2),
      // No size limit of the decoder's own: bodies are not collected, and the stream's
      // receive window bounds each one before any of it is taken in.
      decoder_(std::numeric_limits<std::uint32_t>::max()),
      clock_(std::move(clock)) {}

SessionCore::Stream* SessionCore::find(StreamId id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}
const SessionCore::Stream* SessionCore::find(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

// The peer opens odd ids if it is the client, even ones if it is the server.
bool SessionCore::peer_id_valid(StreamId id) const {
    return id != 0 && (id % 2 == 1) == !is_client_;
}

void SessionCore::push_frame(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length,
                             std::span<const std::uint8_t> body) {
    const auto header = encode_header(Header{type, flags, id, length});
    if (out_.capacity() == 0) out_ = OutputPool::take();
    out_.insert(out_.end(), header.begin(), header.end());
    out_.insert(out_.end(), body.begin(), body.end());
}

std::uint16_t SessionCore::opening_flags(Stream& s) {
    std::uint16_t f = 0;
    if (s.syn_pending) {
        f |= flags::syn;
        s.syn_pending = false;
    }
    if (s.ack_pending) {
        f |= flags::ack;
        s.ack_pending = false;
    }
    return f;
}

Result<void> SessionCore::protocol_error(GoAwayCode code, std::string why) {
    if (!terminated_) {
        push_frame(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(code));
        terminated_ = true;
        reason_ = why;
    }
    return fail(ErrorKind::protocol, std::move(why));
}

Result<void> SessionCore::on_bytes(std::span<const std::uint8_t> bytes) {
    if (terminated_) return fail(ErrorKind::closed, "yamux: session closed: " + reason_);
    while (!bytes.empty()) {
        auto step = decoder_.next(bytes);
        if (!step) return protocol_error(GoAwayCode::protocol_error, step.error().message);
        if (!*step) continue;
        const FrameStep& st = **step;
        if (st.is_header) {
            if (auto r = on_header(st.header); !r) return r;
        } else {
            on_body(st.body);
        }
        if (st.frame_end &&
            (st.header.type == FrameType::data || st.header.type == FrameType::window_update))
            on_frame_end(st.header);
    }
    return {};
}

Result<void> SessionCore::on_header(const Header& h) {
    body_target_ = 0;
    switch (h.type) {
        case FrameType::ping:
            if (h.has(flags::ack)) {
                // A pong we did not ask for is ignored rather than fatal: nothing of
                // ours depends on it.
                if (pending_ping_ == h.length) {
                    last_pong_ = h.length;
                    pending_ping_.reset();
                    const auto sample =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - ping_sent_);
                    if (sample <= kMaxRttSample) rtt_ = sample;
                    rtt_measured_ = clock_();
                }
            } else {
                push_frame(FrameType::ping, flags::ack, 0, h.length);
            }
            return {};
        case FrameType::go_away:
            // Existing streams may finish; no new ones either way.
            remote_go_away_ = true;
            return {};
        case FrameType::data:
        case FrameType::window_update:
            if (h.stream_id == 0)
                return protocol_error(GoAwayCode::protocol_error,
                                      "yamux: stream frame on stream 0");
            return on_stream_header(h);
    }
    return {};
}

// Everything a stream frame says but its body and its closing flags (those apply
// once the body is in: FIN after the last byte).
Result<void> SessionCore::on_stream_header(const Header& h) {
    Stream* s = find(h.stream_id);
    if (h.has(flags::syn)) {
        if (s || !peer_id_valid(h.stream_id))
            return protocol_error(
                GoAwayCode::protocol_error,
                "yamux: invalid or duplicate inbound stream id " + std::to_string(h.stream_id));
        if (h.has(flags::rst)) return {};
        if (streams_.size() >= kMaxStreams || local_go_away_ || remote_go_away_) {
            // Refuse just this stream; the connection and its other streams go on.
            push_frame(FrameType::window_update, flags::rst, h.stream_id, 0);
            return {};
        }
        // ACK at once with an empty window update: a peer with a full ACK backlog
        // must not wait for our application to speak first.
        push_frame(FrameType::window_update, flags::ack, h.stream_id, 0);
        s = &add_stream(h.stream_id, Stream{});
        inbound_.push_back(h.stream_id);
    }
    if (!s) return {};  // frames for streams we no longer hold are dropped

    if (h.has(flags::ack) && s->outbound && !s->acked) {
        s->acked = true;
        --unacked_outbound_;
    }
    if (h.type == FrameType::window_update) {
        if (!h.has(flags::rst)) {
            if (std::uint64_t(s->send_window) + h.length >
                std::numeric_limits<std::uint32_t>::max())
                return protocol_error(GoAwayCode::protocol_error, "yamux: send window overflow");
            s->send_window += h.length;
        }
    } else if (h.length > 0) {
        // Checked on the header: a body beyond the window is refused before any of it
        // is taken in.
        if (h.length > s->recv_credit)
            return protocol_error(
                GoAwayCode::protocol_error,
                "yamux: data beyond the receive window on stream " + std::to_string(h.stream_id));
        s->recv_credit -= h.length;
        if (!s->fin_received && !s->reset && !s->released) {
            body_target_ = h.stream_id;
        } else if (s->released && !s->reset && s->recv_credit == 0 && !h.has(flags::fin)) {
            // Nobody will read this stream again and the peer has run out of
            // credit: reset it rather than leave the peer blocked.
            push_frame(FrameType::data, flags::rst, h.stream_id, 0);
            s->reset = true;
        }
    }
    return {};
}

void SessionCore::on_body(std::span<const std::uint8_t> body) {
    if (body_target_ == 0) return;
    Stream* s = find(body_target_);
    if (!s || s->fin_received || s->reset || s->released) return;
    s->recv.append(body);
}

void SessionCore::on_frame_end(const Header& h) {
    body_target_ = 0;
    Stream* s = find(h.stream_id);
    if (!s) return;
    if (h.has(flags::fin)) s->fin_received = true;
    if (h.has(flags::rst)) {
        s->reset = true;
        s->recv.clear();
        if (s->outbound && !s->acked) {
            s->acked = true;  // a refusal answers the SYN too
            --unacked_outbound_;
        }
    }
    remove_if_done(h.stream_id);
}

void SessionCore::on_connection_lost(std::string reason) {
    if (terminated_) return;
    terminated_ = true;
    reason_ = std::move(reason);
}

Result<std::optional<StreamId>> SessionCore::open_stream() {
    if (terminated_) return fail(ErrorKind::closed, "yamux: session closed: " + reason_);
    if (local_go_away_ || remote_go_away_)
        return fail(ErrorKind::closed, "yamux: session is going away");
    if (streams_.size() >= kMaxStreams) return fail("yamux: too many streams");
    if (unacked_outbound_ >= kMaxAckBacklog) return std::optional<StreamId>();
    if (next_id_ > std::numeric_limits<StreamId>::max() - 2)
        return fail("yamux: stream ids exhausted");
    const StreamId id = next_id_;
    next_id_ += 2;
    Stream s;
    s.outbound = true;
    s.syn_pending = true;
    add_stream(id, std::move(s));
    ++unacked_outbound_;
    return std::optional<StreamId>(id);
}

std::optional<StreamId> SessionCore::pop_inbound() {
    while (!inbound_.empty()) {
        const StreamId id = inbound_.front();
        inbound_.pop_front();
        if (find(id)) return id;
    }
    return std::nullopt;
}

void SessionCore::go_away() {
    if (local_go_away_ || terminated_) return;
    local_go_away_ = true;
    push_frame(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(GoAwayCode::normal));
}

void SessionCore::ping(std::uint32_t value) {
    if (terminated_) return;
    pending_ping_ = value;
    ping_sent_ = clock_();
    push_frame(FrameType::ping, flags::syn, 0, value);
}

void SessionCore::measure_rtt() {
    measuring_rtt_ = true;
    rtt_measured_ = clock_();
    if (!pending_ping_) ping(next_ping_value_++);
}

SessionCore::Stream& SessionCore::add_stream(StreamId id, Stream s) {
    s.last_update = clock_();
    return streams_.emplace(id, std::move(s)).first->second;
}

std::size_t SessionCore::read(StreamId id, std::span<std::uint8_t> out) {
    Stream* s = find(id);
    if (!s || s->reset) return 0;
    const std::size_t copied = s->recv.read(out);
    s->consumed += static_cast<std::uint32_t>(copied);
    maybe_recredit(id, *s);
    return copied;
}

void SessionCore::maybe_recredit(StreamId id, Stream& s) {
    // Re-credit once half the window has been read: fewer, larger updates.
    if (s.consumed < s.window / 2 || s.fin_received || terminated_) return;
    const TimePoint now = clock_();
    std::uint32_t delta = s.consumed;
    // Half a window read within two round trips of the last update, with little of
    // it left waiting: the reader drains as fast as the link delivers, so the window
    // is what limits the stream. Double it, as far as the connection's budget allows.
    // (A reader that keeps data waiting is the limit itself: a larger window would
    // only pile up more unread data, cold in memory by the time it is read.)
    if (rtt_ && now - s.last_update < 2 * *rtt_ && s.recv.size() <= s.window / 4) {
        const std::uint64_t grow = std::min<std::uint64_t>(
            {s.window, std::uint64_t{kMaxStreamWindow} - std::min(s.window, kMaxStreamWindow),
             kWindowGrowthBudget - window_growth_});
        s.window += static_cast<std::uint32_t>(grow);
        window_growth_ += grow;
        delta += static_cast<std::uint32_t>(grow);
    }
    s.last_update = now;
    push_frame(FrameType::window_update, opening_flags(s), id, delta);
    s.recv_credit += delta;
    s.consumed = 0;
    if (measuring_rtt_ && !pending_ping_ && now - rtt_measured_ >= kRttInterval) measure_rtt();
}

bool SessionCore::read_finished(StreamId id) const {
    const Stream* s = find(id);
    return !s || (s->fin_received && s->recv.empty());
}

StreamError SessionCore::stream_error(StreamId id) const {
    const Stream* s = find(id);
    if (s && s->reset) return StreamError::reset;
    if (terminated_) return StreamError::session_closed;
    if (!s) return StreamError::reset;
    return StreamError::none;
}

Result<std::size_t> SessionCore::write(StreamId id, std::span<const std::uint8_t> data) {
    if (terminated_) return fail(ErrorKind::closed, "yamux: session closed: " + reason_);
    Stream* s = find(id);
    if (!s || s->reset) return fail(ErrorKind::closed, "yamux: stream reset");
    if (s->fin_sent) return fail(ErrorKind::closed, "yamux: write after close");
    std::size_t sent = 0;
    while (sent < data.size() && s->send_window > 0 && out_.size() < kSendHighWater) {
        const std::uint32_t n = static_cast<std::uint32_t>(
            std::min<std::size_t>({data.size() - sent, s->send_window, kMaxDataFrame}));
        push_frame(FrameType::data, opening_flags(*s), id, n, data.subspan(sent, n));
        s->send_window -= n;
        sent += n;
    }
    return sent;
}

Result<void> SessionCore::close_write(StreamId id) {
    if (terminated_) return fail(ErrorKind::closed, "yamux: session closed: " + reason_);
    Stream* s = find(id);
    if (!s || s->reset) return fail(ErrorKind::closed, "yamux: stream reset");
    if (s->fin_sent) return {};
    s->fin_sent = true;
    push_frame(FrameType::data, opening_flags(*s) | flags::fin, id, 0);
    remove_if_done(id);
    return {};
}

void SessionCore::release(StreamId id) {
    Stream* s = find(id);
    if (!s || s->released) return;
    s->released = true;
    s->recv.clear();
    if (s->outbound && s->syn_pending) {
        s->reset = true;  // the peer never heard of it: nothing to say
    } else if (!s->reset && !terminated_) {
        if (s->fin_received && !s->fin_sent) {
            // The peer is done; finishing our side closes the stream for good.
            push_frame(FrameType::data, opening_flags(*s) | flags::fin, id, 0);
            s->fin_sent = true;
        } else if (!s->fin_sent) {
            push_frame(FrameType::data, opening_flags(*s) | flags::rst, id, 0);
            s->reset = true;
        }
        // Our FIN is out: the peer gets everything we wrote; the stream is removed
        // when its FIN arrives. Data it still sends is dropped.
    }
    remove_if_done(id);
}

void SessionCore::remove_if_done(StreamId id) {
    Stream* s = find(id);
    if (!s || !s->released) return;
    if (!(s->reset || (s->fin_sent && s->fin_received))) return;
    if (s->outbound && !s->acked) --unacked_outbound_;
    window_growth_ -= s->window - kInitialWindow;
    streams_.erase(id);
}

void SessionCore::take_output(std::vector<std::uint8_t>& into, std::size_t unit) {
    // The caller's previous buffer is recycled; the queue's own goes to the caller, so
    // an idle session holds no output buffer.
    OutputPool::give(into);
    into = std::move(out_);
    out_ = std::vector<std::uint8_t>();
    if (unit > 0 && into.size() > unit) {
        const std::size_t whole = into.size() / unit * unit;
        out_ = OutputPool::take();
        out_.assign(into.begin() + static_cast<std::ptrdiff_t>(whole), into.end());
        into.resize(whole);
    }
}

std::uint32_t SessionCore::send_window(StreamId id) const {
    const Stream* s = find(id);
    return s ? s->send_window : 0;
}

std::size_t SessionCore::buffered(StreamId id) const {
    const Stream* s = find(id);
    return s ? s->recv.size() : 0;
}

std::uint32_t SessionCore::receive_window(StreamId id) const {
    const Stream* s = find(id);
    return s ? s->window : 0;
}

std::size_t SessionCore::buffered_memory(StreamId id) const {
    const Stream* s = find(id);
    return s ? s->recv.memory() : 0;
}

std::size_t SessionCore::buffered_memory() const {
    std::size_t total = 0;
    for (const auto& [id, s] : streams_) total += s.recv.memory();
    return total;
}

}  // namespace networking::transport::yamux
