// Fuzzes the handshake message parsers: the payload protobuf, and each role
// reading an arbitrary message at each step where it expects one.

#include "networking/transport/noise/handshake.h"
#include "networking/transport/noise/payload.h"

#include <cstddef>
#include <cstdint>

using namespace networking::transport::noise;
using networking::crypto::Ed25519Keypair;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Ed25519Keypair identity = Ed25519Keypair::generate();
    std::span<const std::uint8_t> input(data, size);

    // The payload as it arrives after decryption: parse, then check the identity
    // (key decoding and signature verification) against some static key.
    if (auto payload = decode_payload(input)) {
        X25519PublicKey static_key{};
        if (size > 0) static_key[0] = data[0];
        (void)verify_payload(*payload, static_key);
    }

    // Initiator: message 2 from the input.
    {
        Handshake hs(Role::initiator, identity);
        if (!hs.write_message()) __builtin_trap();
        if (hs.read_message(input) && !hs.wants_write()) __builtin_trap();
    }
    // Responder: message 1 and then message 3 both from the input, split by its
    // first byte.
    if (size >= 1) {
        const std::size_t split = std::min<std::size_t>(data[0], size - 1);
        Handshake hs(Role::responder, identity);
        if (hs.read_message(input.subspan(1, split))) {
            if (!hs.write_message()) return 0;  // a low-order ephemeral is refused here
            (void)hs.read_message(input.subspan(1 + split));
        }
    }
    return 0;
}
