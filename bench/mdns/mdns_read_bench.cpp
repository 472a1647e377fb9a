// Time to read one crafted response of nearly the largest datagram we accept, for the
// shapes that cost the most: many PTR answers naming one owner whose TXT records hold
// many strings, and many owners each named by a PTR. Reports microseconds per packet
// and the work counted by the reader (PTRs looked at, strings parsed).
//
//   mdns_read_bench [rounds]

#include "networking/discovery/mdns/packets.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace networking;
using namespace networking::discovery::mdns;

namespace {

Name name(std::string_view text) {
    return *Name::from_text(text);
}

crypto::PeerId peer(std::uint32_t n) {
    crypto::Ed25519PublicKey key{};
    for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return crypto::PeerId::from_public_key(key);
}

// Grows `m` with `add` while it still encodes within the datagram limit.
std::vector<std::uint8_t> fill(Message m, const std::function<void(Message&, int)>& add) {
    std::vector<std::uint8_t> last = *encode_message(m);
    for (int i = 0;; ++i) {
        Message next = m;
        add(next, i);
        auto bytes = encode_message(next);
        if (!bytes || bytes->size() > kMaxDatagramSize - 64) return last;
        m = std::move(next);
        last = std::move(*bytes);
    }
}

struct Shape {
    const char* name;
    std::vector<std::uint8_t> packet;
};

std::vector<Shape> shapes() {
    const std::string good = "dnsaddr=/ip4/10.1.0.7/tcp/4001/p2p/" + peer(1).to_base58();
    Message base;
    base.flags = kFlagResponse;
    Message ptrs_first = base;
    for (int i = 0; i < 64; ++i)
        ptrs_first.answers.push_back(Record{name(kServiceName), rr_type::PTR, kClassIn, 120,
                                            PtrData{name("x._p2p._udp.local")}});
    return {
        {"PTR x TXT: 64 PTRs to one owner, TXT strings to the limit",
         fill(ptrs_first,
              [&](Message& m, int i) {
                  m.additionals.push_back(Record{
                      name("x._p2p._udp.local"), rr_type::TXT, kClassIn, 120,
                      TxtData{{"dnsaddr=/ip4/10.1.0.7/tcp/" + std::to_string(i) + "/p2p/bad"}}});
              })},
        {"one PTR and TXT record per owner, to the limit",
         fill(base,
              [&](Message& m, int i) {
                  const std::string owner = "o" + std::to_string(i) + "._p2p._udp.local";
                  m.answers.push_back(Record{name(kServiceName), rr_type::PTR, kClassIn, 120,
                                             PtrData{name(owner)}});
                  m.additionals.push_back(
                      Record{name(owner), rr_type::TXT, kClassIn, 120, TxtData{{good}}});
              })},
    };
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 200;
    const auto local = peer(0);
    for (const Shape& s : shapes()) {
        const auto message = parse_message(s.packet);
        if (!message) return 1;
        ReadWork work;
        std::size_t announced = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
            announced = read_announcements(*message, local, &work).size();
        const auto us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count() /
            rounds;
        std::printf(
            "%s\n",
            fmt::format(
                "{}: {} bytes, {:.1f} us per read, {} PTRs read, {} strings parsed, {} announced",
                s.name, s.packet.size(), us, work.ptrs_read, work.strings_parsed, announced)
                .c_str());
    }
    return 0;
}
