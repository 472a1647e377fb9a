// libFuzzer target: arbitrary bytes as a framed RPC. Decoding must never crash or read
// out of bounds, and whatever decodes must survive a re-encode/decode round trip.
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/signing.h"

#include <cstdlib>

using namespace networking::gossipsub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto header = decode_frame_header(in, kMaxTransmitSize);
    if (header.status == FrameStatus::ok && header.header_length + header.length <= size)
        (void)decode_rpc(in.subspan(header.header_length, header.length));
    auto rpc = decode_rpc(in);
    if (!rpc) return 0;
    for (const auto& m : rpc->publish) (void)validate_strict(m);
    auto again = decode_rpc(encode_rpc(*rpc));
    if (!again || !(*again == *rpc)) std::abort();
    return 0;
}
