#pragma once
// "/tavix/echo/1.0.0": the listener writes back everything it reads until the dialer
// closes its side. Tests and tools use it to move bulk data through a connection.

#include "networking/transport/byte_stream.h"

namespace networking::protocols {

namespace asio = boost::asio;

inline constexpr const char* kEchoProtocol = "/tavix/echo/1.0.0";

asio::awaitable<void> echo_responder(transport::ByteStreamPtr stream);

}  // namespace networking::protocols
