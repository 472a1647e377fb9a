#pragma once
// The Noise layer on a byte stream: noise_upgrade runs the libp2p XX handshake and
// returns the remote PeerId and a ByteStream that encrypts what is written to it
// and decrypts what is read from it.

#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/transport/byte_stream.h"
#include "networking/util/result.h"

#include <string>
#include "networking/util/log_targets.h"

#include <boost/asio/awaitable.hpp>

namespace networking::transport::noise {

// Multistream-select protocol id of this layer.
inline constexpr const char* kProtocolId = "/noise";
inline constexpr std::string_view kLogTarget = log_targets::kNoise;

struct NoiseOutput {
    crypto::PeerId remote;  // proven by the handshake's identity signature
    ByteStreamPtr stream;   // owns `inner`
    // The role the handshake ended in: a dialer turns responder when both ends dialled
    // at once (see noise_upgrade), and the layers above then take the listener's part.
    bool initiator = true;
};

// Runs the handshake over `inner`; `initiator` is the dialing side.
//
// Two nodes that dial each other from their listen ports at the same moment meet in a
// TCP simultaneous open: one connection on which both sides dial. Both then send the
// first handshake message (a bare 32-byte ephemeral key, which no answer from a
// responder can be), and the side whose ephemeral key is the larger (compared as bytes)
// turns responder and answers the other's; the other ignores the message it got and
// waits for that answer. Equal keys mean we reached ourselves, and fail.
//
// Fails (and
// drops `inner`) on any I/O error, a malformed or undecryptable message, a peer
// identity that is not Ed25519, or a bad identity signature. It has no timeout of
// its own: the caller bounds the whole connection setup.
//
// The returned stream allows one read_some and one write_all in flight at a time
// (a reader and a writer may run concurrently). A frame that fails to decrypt, or an
// EOF in the middle of a frame, is a read error.
boost::asio::awaitable<Result<NoiseOutput>> noise_upgrade(ByteStreamPtr inner,
                                                          const crypto::Ed25519Keypair& identity,
                                                          bool initiator,
                                                          std::string connection_id = {});

}  // namespace networking::transport::noise
