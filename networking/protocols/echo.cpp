#include "networking/protocols/echo.h"

#include "networking/protocols/bulk.h"

#include <vector>

namespace networking::protocols {

asio::awaitable<void> echo_responder(transport::ByteStreamPtr stream) {
    std::vector<std::uint8_t> buf(kBulkChunk);
    for (;;) {
        auto n = co_await stream->read_some(buf);
        if (!n || *n == 0) break;
        if (!co_await stream->write_all(std::span(buf.data(), *n))) break;
    }
    co_await stream->shutdown_write();
}

}  // namespace networking::protocols
