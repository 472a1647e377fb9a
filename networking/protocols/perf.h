#pragma once
// "/perf/1.0.0", the libp2p throughput protocol: the dialer sends the 8-byte big-endian
// size it wants back, uploads, closes its side, then reads the download.

#include "networking/transport/byte_stream.h"

#include <chrono>
#include <cstdint>

namespace networking::protocols {

namespace asio = boost::asio;

inline constexpr const char* kPerfProtocol = "/perf/1.0.0";

// perf handler: reads the 8-byte big-endian download size, drains the upload, then
// sends that many bytes.
asio::awaitable<void> perf_responder(transport::ByteStreamPtr stream);

struct PerfResult {
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::chrono::nanoseconds upload_time{};
    std::chrono::nanoseconds download_time{};
};
// The perf client side on an open "/perf/1.0.0" stream.
asio::awaitable<Result<PerfResult>> perf_run(transport::ByteStream& stream, std::uint64_t upload,
                                             std::uint64_t download);

}  // namespace networking::protocols
