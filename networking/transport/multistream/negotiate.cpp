#include "networking/transport/multistream/negotiate.h"

#include "networking/transport/multistream/codec.h"
#include "networking/transport/stream_util.h"

#include <algorithm>
#include <cstring>

namespace networking::transport::multistream {
namespace {

// Enough for a header and a proposal in one read, without reading far into the
// protocol that follows (what we do read is kept anyway).
constexpr std::size_t kReadChunk = 256;

bool is_protocol_name(std::string_view s) {
    return !s.empty() && s.front() == '/';
}

// Checks the listener's header and its answer to our single proposal. Lends what it
// reads when the stream below does.
class LazyDialerStream final : public ByteStream, public ByteSource {
  public:
    LazyDialerStream(ByteStreamPtr inner, std::string protocol)
        : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        if (!confirmed_) {
            if (auto ok = co_await confirm(); !ok) co_return std::unexpected(ok.error());
        }
        leftover_.release();  // a view lent earlier
        if (!leftover_.empty()) co_return leftover_.take(buffer);
        co_return co_await inner_->read_some(buffer);
    }
    asio::awaitable<Result<std::span<const std::uint8_t>>> read_view() override {
        if (!confirmed_) {
            if (auto ok = co_await confirm(); !ok) co_return std::unexpected(ok.error());
        }
        leftover_.release();
        if (!leftover_.empty()) co_return leftover_.take_all();
        co_return co_await inner_->as_source()->read_view();
    }
    // Before the answer is confirmed, what arrives is the answer: readable all the same.
    asio::awaitable<Result<void>> wait_readable() override {
        if (confirmed_ && !leftover_.empty()) co_return Result<void>{};
        co_return co_await inner_->wait_readable();
    }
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
    asio::awaitable<Result<void>> confirm() {
        MessageReader reader;
        auto header = co_await reader.next(*inner_);
        if (!header) co_return std::unexpected(header.error());
        if (*header != kHeader)
            co_return fail(ErrorKind::protocol, "multistream: unexpected header from listener");
        auto answer = co_await reader.next(*inner_);
        if (!answer) co_return std::unexpected(answer.error());
        if (*answer == kNotAvailable)
            co_return fail(ErrorKind::unsupported,
                           "multistream: protocol " + protocol_ + " not supported by peer");
        if (*answer != protocol_)
            co_return fail(ErrorKind::protocol, "multistream: unexpected answer to " + protocol_);
        confirmed_ = true;
        leftover_ = ReadAhead(reader.take_leftover());
        co_return Result<void>{};
    }

    ByteStreamPtr inner_;
    std::string protocol_;
    bool confirmed_ = false;
    ReadAhead leftover_;
};

}  // namespace

asio::awaitable<Result<std::string>> MessageReader::next(ByteStream& stream) {
    for (;;) {
        auto parsed = parse_message(buffer_);
        if (parsed.status == ParseStatus::error) co_return fail(ErrorKind::protocol, parsed.error);
        if (parsed.status == ParseStatus::complete) {
            std::string text(parsed.text);
            buffer_.erase(buffer_.begin(),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(parsed.consumed));
            co_return text;
        }
        const std::size_t old = buffer_.size();
        buffer_.resize(old + kReadChunk);
        auto n = co_await stream.read_some(std::span(buffer_).subspan(old));
        if (!n) {
            buffer_.resize(old);
            co_return std::unexpected(n.error());
        }
        buffer_.resize(old + *n);
        if (*n == 0)
            co_return fail(ErrorKind::closed, "multistream: stream closed during negotiation");
    }
}

std::vector<std::uint8_t> MessageReader::take_leftover() {
    return std::exchange(buffer_, {});
}

asio::awaitable<Result<Negotiated>> select_dialer(ByteStreamPtr stream,
                                                  std::vector<std::string> protocols) {
    if (protocols.empty() || protocols.size() > kMaxNegotiationRounds)
        co_return fail(ErrorKind::invalid_input, "multistream: bad number of protocols to propose");
    MessageReader reader;
    bool header_checked = false;
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        std::vector<std::uint8_t> out;
        if (i == 0) append_message(out, kHeader);
        append_message(out, protocols[i]);
        if (auto ok = co_await stream->write_all(out); !ok) co_return std::unexpected(ok.error());
        if (!header_checked) {
            auto header = co_await reader.next(*stream);
            if (!header) co_return std::unexpected(header.error());
            if (*header != kHeader)
                co_return fail(ErrorKind::protocol, "multistream: unexpected header from listener");
            header_checked = true;
        }
        auto answer = co_await reader.next(*stream);
        if (!answer) co_return std::unexpected(answer.error());
        if (*answer == protocols[i])
            co_return Negotiated{protocols[i],
                                 with_prefix(std::move(stream), reader.take_leftover())};
        if (*answer != kNotAvailable)
            co_return fail(ErrorKind::protocol,
                           "multistream: unexpected answer to " + protocols[i]);
    }
    co_return fail(ErrorKind::unsupported, "multistream: no protocol supported by peer");
}

asio::awaitable<Result<ByteStreamPtr>> select_dialer_lazy(ByteStreamPtr stream,
                                                          std::string protocol) {
    std::vector<std::uint8_t> out;
    append_message(out, kHeader);
    append_message(out, protocol);
    if (auto ok = co_await stream->write_all(out); !ok) co_return std::unexpected(ok.error());
    co_return std::make_unique<LazyDialerStream>(std::move(stream), std::move(protocol));
}

asio::awaitable<Result<Negotiated>> select_listener(ByteStreamPtr stream,
                                                    std::vector<std::string> supported) {
    MessageReader reader;
    auto header = co_await reader.next(*stream);
    if (!header) co_return std::unexpected(header.error());
    if (*header != kHeader)
        co_return fail(ErrorKind::protocol, "multistream: dialer did not start with the header");
    std::vector<std::uint8_t> out;
    append_message(out, kHeader);
    if (auto ok = co_await stream->write_all(out); !ok) co_return std::unexpected(ok.error());
    for (std::size_t round = 0; round < kMaxNegotiationRounds; ++round) {
        auto proposal = co_await reader.next(*stream);
        if (!proposal) co_return std::unexpected(proposal.error());
        out.clear();
        const bool known =
            is_protocol_name(*proposal) &&
            std::find(supported.begin(), supported.end(), *proposal) != supported.end();
        if (known) {
            append_message(out, *proposal);
            if (auto ok = co_await stream->write_all(out); !ok)
                co_return std::unexpected(ok.error());
            co_return Negotiated{*proposal, with_prefix(std::move(stream), reader.take_leftover())};
        }
        if (*proposal == kList) {
            auto list = encode_protocol_list(supported);
            if (list.size() + 1 > kMaxMessageLength) list = "\n";
            append_message(out, std::string_view(list).substr(0, list.size() - 1));
        } else {
            append_message(out, kNotAvailable);
        }
        if (auto ok = co_await stream->write_all(out); !ok) co_return std::unexpected(ok.error());
    }
    co_return fail(ErrorKind::protocol, "multistream: too many proposals");
}

}  // namespace networking::transport::multistream
