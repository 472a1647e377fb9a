#include "networking/protocols/perf.h"

#include "networking/protocols/bulk.h"
#include "networking/transport/stream_util.h"

#include <algorithm>
#include <array>
#include <vector>

namespace networking::protocols {

asio::awaitable<void> perf_responder(transport::ByteStreamPtr stream) {
    std::array<std::uint8_t, 8> header{};
    if (!co_await transport::read_exact(*stream, header)) co_return;
    std::uint64_t to_send = 0;
    for (auto b : header) to_send = (to_send << 8) | b;
    std::vector<std::uint8_t> buf(kBulkChunk);
    for (;;) {
        auto n = co_await stream->read_some(buf);
        if (!n) co_return;
        if (*n == 0) break;
    }
    std::fill(buf.begin(), buf.end(), 0);
    while (to_send > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(to_send, buf.size()));
        if (!co_await stream->write_all(std::span(buf.data(), n))) co_return;
        to_send -= n;
    }
    co_await stream->shutdown_write();
}

asio::awaitable<Result<PerfResult>> perf_run(transport::ByteStream& stream, std::uint64_t upload,
                                             std::uint64_t download) {
    PerfResult r;
    std::array<std::uint8_t, 8> header{};
    for (int i = 7; i >= 0; --i) header[7 - i] = static_cast<std::uint8_t>(download >> (8 * i));
    if (auto w = co_await stream.write_all(header); !w) co_return std::unexpected(w.error());
    std::vector<std::uint8_t> buf(kBulkChunk, 0);
    auto start = std::chrono::steady_clock::now();
    while (r.uploaded < upload) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(upload - r.uploaded, buf.size()));
        if (auto w = co_await stream.write_all(std::span(buf.data(), n)); !w)
            co_return std::unexpected(w.error());
        r.uploaded += n;
    }
    if (auto w = co_await stream.shutdown_write(); !w) co_return std::unexpected(w.error());
    auto mid = std::chrono::steady_clock::now();
    r.upload_time = mid - start;
    for (;;) {
        auto n = co_await stream.read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        r.downloaded += *n;
    }
    r.download_time = std::chrono::steady_clock::now() - mid;
    if (r.downloaded != download) co_return fail(ErrorKind::protocol, "perf: short download");
    co_return r;
}

}  // namespace networking::protocols
