#include "networking/transport/yamux/session_core.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace networking::transport::yamux {

SessionCore::SessionCore(bool is_client) : is_client_(is_client), next_id_(is_client ? 1 : 2) {}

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
    return fail(std::move(why));
}

Result<void> SessionCore::on_bytes(std::span<const std::uint8_t> bytes) {
    if (terminated_) return fail("yamux: session closed: " + reason_);
    while (!bytes.empty()) {
        auto frame = decoder_.decode(bytes);
        if (!frame) return protocol_error(GoAwayCode::protocol_error, frame.error().message);
        if (!*frame) continue;
        if (auto r = on_frame(std::move(**frame)); !r) return r;
    }
    return {};
}

Result<void> SessionCore::on_frame(Frame frame) {
    const Header& h = frame.header;
    switch (h.type) {
        case FrameType::ping:
            if (h.has(flags::ack)) {
                // A pong we did not ask for is ignored rather than fatal: nothing of
                // ours depends on it.
                if (pending_ping_ == h.length) {
                    last_pong_ = h.length;
                    pending_ping_.reset();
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
                return protocol_error(GoAwayCode::protocol_error, "yamux: stream frame on stream 0");
            return on_stream_frame(frame);
    }
    return {};
}

Result<void> SessionCore::on_stream_frame(Frame& frame) {
    const Header& h = frame.header;
    Stream* s = find(h.stream_id);
    if (h.has(flags::syn)) {
        if (s || !peer_id_valid(h.stream_id))
            return protocol_error(GoAwayCode::protocol_error,
                                  "yamux: invalid or duplicate inbound stream id " + std::to_string(h.stream_id));
        if (h.has(flags::rst)) return {};
        if (streams_.size() >= kMaxStreams || local_go_away_ || remote_go_away_) {
            // Refuse just this stream; the connection and its other streams go on.
            push_frame(FrameType::window_update, flags::rst, h.stream_id, 0);
            return {};
        }
        Stream fresh;
        // ACK at once with an empty window update: a peer with a full ACK backlog
        // must not wait for our application to speak first.
        push_frame(FrameType::window_update, flags::ack, h.stream_id, 0);
        s = &streams_.emplace(h.stream_id, std::move(fresh)).first->second;
        inbound_.push_back(h.stream_id);
    }
    if (!s) return {};  // frames for streams we no longer hold are dropped

    if (h.has(flags::ack) && s->outbound && !s->acked) {
        s->acked = true;
        --unacked_outbound_;
    }
    if (h.type == FrameType::window_update) {
        if (!h.has(flags::rst)) {
            if (std::uint64_t(s->send_window) + h.length > std::numeric_limits<std::uint32_t>::max())
                return protocol_error(GoAwayCode::protocol_error, "yamux: send window overflow");
            s->send_window += h.length;
        }
    } else if (!frame.body.empty()) {
        if (frame.body.size() > s->recv_credit)
            return protocol_error(GoAwayCode::protocol_error,
                                  "yamux: data beyond the receive window on stream " + std::to_string(h.stream_id));
        s->recv_credit -= static_cast<std::uint32_t>(frame.body.size());
        if (!s->fin_received && !s->reset && !s->released) {
            s->buffered += frame.body.size();
            s->chunks.push_back(std::move(frame.body));
        } else if (s->released && !s->reset && s->recv_credit == 0 && !h.has(flags::fin)) {
            // Nobody will read this stream again and the peer has run out of
            // credit: reset it rather than leave the peer blocked.
            push_frame(FrameType::data, flags::rst, h.stream_id, 0);
            s->reset = true;
        }
    }
    if (h.has(flags::fin)) s->fin_received = true;
    if (h.has(flags::rst)) {
        s->reset = true;
        s->chunks.clear();
        s->buffered = 0;
        if (s->outbound && !s->acked) {
            s->acked = true;  // a refusal answers the SYN too
            --unacked_outbound_;
        }
    }
    remove_if_done(h.stream_id);
    return {};
}

void SessionCore::on_connection_lost(std::string reason) {
    if (terminated_) return;
    terminated_ = true;
    reason_ = std::move(reason);
}

Result<std::optional<StreamId>> SessionCore::open_stream() {
    if (terminated_) return fail("yamux: session closed: " + reason_);
    if (local_go_away_ || remote_go_away_) return fail("yamux: session is going away");
    if (streams_.size() >= kMaxStreams) return fail("yamux: too many streams");
    if (unacked_outbound_ >= kMaxAckBacklog) return std::optional<StreamId>();
    if (next_id_ > std::numeric_limits<StreamId>::max() - 2) return fail("yamux: stream ids exhausted");
    const StreamId id = next_id_;
    next_id_ += 2;
    Stream s;
    s.outbound = true;
    s.syn_pending = true;
    streams_.emplace(id, std::move(s));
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
    push_frame(FrameType::ping, flags::syn, 0, value);
}

std::size_t SessionCore::read(StreamId id, std::span<std::uint8_t> out) {
    Stream* s = find(id);
    if (!s || s->reset) return 0;
    std::size_t copied = 0;
    while (copied < out.size() && !s->chunks.empty()) {
        auto& front = s->chunks.front();
        const std::size_t n = std::min(out.size() - copied, front.size() - s->front_offset);
        std::memcpy(out.data() + copied, front.data() + s->front_offset, n);
        copied += n;
        s->front_offset += n;
        if (s->front_offset == front.size()) {
            s->chunks.pop_front();
            s->front_offset = 0;
        }
    }
    s->buffered -= copied;
    s->consumed += static_cast<std::uint32_t>(copied);
    // Re-credit once half the window has been consumed: fewer, larger updates.
    if (s->consumed >= kInitialWindow / 2 && !s->fin_received && !terminated_) {
        push_frame(FrameType::window_update, opening_flags(*s), id, s->consumed);
        s->recv_credit += s->consumed;
        s->consumed = 0;
    }
    return copied;
}

bool SessionCore::read_finished(StreamId id) const {
    const Stream* s = find(id);
    return !s || (s->fin_received && s->chunks.empty());
}

StreamError SessionCore::stream_error(StreamId id) const {
    const Stream* s = find(id);
    if (s && s->reset) return StreamError::reset;
    if (terminated_) return StreamError::session_closed;
    if (!s) return StreamError::reset;
    return StreamError::none;
}

Result<std::size_t> SessionCore::write(StreamId id, std::span<const std::uint8_t> data) {
    if (terminated_) return fail("yamux: session closed: " + reason_);
    Stream* s = find(id);
    if (!s || s->reset) return fail("yamux: stream reset");
    if (s->fin_sent) return fail("yamux: write after close");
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
    if (terminated_) return fail("yamux: session closed: " + reason_);
    Stream* s = find(id);
    if (!s || s->reset) return fail("yamux: stream reset");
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
    s->chunks.clear();
    s->buffered = 0;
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
    streams_.erase(id);
}

void SessionCore::take_output(std::vector<std::uint8_t>& into) {
    into.clear();
    std::swap(into, out_);
    // The buffer swapped in may be a bulk transfer's; an idle session keeps little.
    if (out_.capacity() > kSendHighWater / 16) out_ = {};
}

std::uint32_t SessionCore::send_window(StreamId id) const {
    const Stream* s = find(id);
    return s ? s->send_window : 0;
}

std::size_t SessionCore::buffered(StreamId id) const {
    const Stream* s = find(id);
    return s ? s->buffered : 0;
}

}  // namespace networking::transport::yamux
