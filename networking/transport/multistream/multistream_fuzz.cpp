// Arbitrary bytes through the multistream message parser: it must never read past its
// input, and whatever it accepts must re-encode to the same bytes.
#include "networking/transport/multistream/codec.h"

#include <cstdlib>

using namespace networking::transport::multistream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    while (!in.empty()) {
        auto p = parse_message(in);
        if (p.status != ParseStatus::complete) break;
        if (p.consumed == 0 || p.consumed > in.size()) std::abort();
        std::vector<std::uint8_t> again;
        append_message(again, p.text);
        if (again.size() != p.consumed || !std::equal(again.begin(), again.end(), in.begin()))
            std::abort();
        in = in.subspan(p.consumed);
    }
    return 0;
}
