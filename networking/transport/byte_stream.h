#pragma once
// The one stream abstraction of the upgrade pipeline: TCP, the pnet layer, a Noise
// session and a yamux substream all look like this to the layer above them.

#include "networking/util/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace networking::transport {

namespace asio = boost::asio;

class ByteSource;

// A reliable, ordered, bidirectional byte stream.
class ByteStream {
  public:
    virtual ~ByteStream() = default;

    // Reads at least one byte into `buffer`; 0 means the peer closed its sending side.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
    // Writes all of `data`, or fails.
    virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
    // The same for a caller that is done with `data` once it is written: a layer that
    // transforms what it sends (a stream cipher) may do so in place and spare itself a
    // buffer and a copy, leaving `data` overwritten. Layers that only pass bytes on
    // hand it down.
    virtual asio::awaitable<Result<void>> write_all_consuming(std::span<std::uint8_t> data) {
        return write_all(data);
    }
    // Half-close: no more writes from this side; reads continue.
    virtual asio::awaitable<Result<void>> shutdown_write() = 0;
    // Closes both directions at once; pending operations complete with an error.
    virtual void close() = 0;
    virtual asio::any_io_executor executor() const = 0;

    // Waits until a read would not wait (bytes, the end of the stream or an error are
    // there) without lending any buffer: a reader that waits here first and only then
    // takes a buffer holds no receive memory while its connection is idle. Layers that
    // cannot tell return at once, and the read that follows does the waiting.
    virtual asio::awaitable<Result<void>> wait_readable() { co_return Result<void>{}; }

    // This stream as a ByteSource (below) when it can lend what it received, else null.
    virtual ByteSource* as_source() { return nullptr; }
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Optional beside ByteStream: a stream that already holds what it received in a
// buffer of its own (a decrypting layer does) lends it out instead of copying it into
// the caller's. A reader that finds this interface (ByteStream::as_source) saves one
// copy and one buffer; layers that only pass bytes on lend what their inner stream
// lends.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The next received bytes, at least one; empty means the peer closed its sending
    // side. Valid until the next call of any read on the stream.
    virtual asio::awaitable<Result<std::span<const std::uint8_t>>> read_view() = 0;
};

}  // namespace networking::transport
