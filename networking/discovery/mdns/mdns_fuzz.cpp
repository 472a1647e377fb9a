// libFuzzer target: any datagram through the DNS parser and the announcement reader.
// A parsed message must encode and parse back to itself, and reading it must stay
// within the per-packet bounds: a bounded number of PTR answers looked at, and no TXT
// string parsed more than once.

#include "networking/discovery/mdns/packets.h"

#include <cstdlib>

using namespace networking::discovery::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto local = networking::crypto::PeerId::from_public_key({});
    auto message = parse_message({data, size});
    if (!message) return 0;
    auto bytes = encode_message(*message);
    // Input may compress against label-like bytes inside unknown record data, which our
    // encoder never does, so the re-encoding can outgrow the datagram limit.
    if (bytes && bytes->size() <= kMaxDatagramSize) {
        auto again = parse_message(*bytes);
        // Re-encoding may only fail on what the parser cannot produce; when it succeeds
        // the result must read back identically.
        if (!again || !(*again == *message)) std::abort();
    }
    (void)classify(*message);
    ReadWork work;
    const auto announced = read_announcements(*message, local, &work);
    std::size_t strings = 0;
    for (const auto* section : {&message->answers, &message->additionals})
        for (const Record& r : *section)
            if (const auto* txt = std::get_if<TxtData>(&r.data)) strings += txt->strings.size();
    if (work.ptrs_read > kMaxAnnouncementsPerPacket || work.strings_parsed > strings ||
        announced.size() > kMaxAnnouncementsPerPacket)
        std::abort();
    for (const Announcement& a : announced) {
        if (a.addresses.size() > kMaxAddressesPerAnnouncement) std::abort();
        for (const auto& addr : a.addresses)
            (void)rewrite_to_source(addr, boost::asio::ip::address_v4(0x0a000001));
    }
    return 0;
}
