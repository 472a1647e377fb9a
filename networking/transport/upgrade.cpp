#include "networking/transport/upgrade.h"

#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/noise/noise_stream.h"
#include "networking/transport/pnet.h"

namespace networking::transport {
namespace {

template <typename T>
std::unexpected<Error> stage_error(std::string_view stage, const Result<T>& r) {
    return fail(r.error(), stage);
}

// Built outside the coroutines: GCC 12 (networking/README.md) rejects initializer lists inside
// their frames.
std::vector<std::string> only(const char* protocol) {
    return {std::string(protocol)};
}

asio::awaitable<Result<ByteStreamPtr>> pnet_with(ByteStreamPtr tcp, const UpgradeCredentials& c) {
    if (c.key) return pnet_upgrade(std::move(tcp), *c.key);
    return pnet_upgrade(std::move(tcp));
}

}  // namespace

asio::awaitable<Result<SecuredStream>> secure_outbound(ByteStreamPtr tcp,
                                                       CredentialsPtr credentials,
                                                       std::optional<crypto::PeerId> expected,
                                                       std::string connection_id) {
    const auto& identity = credentials->identity;  // `credentials` is owned by this frame
    auto pnet = co_await pnet_with(std::move(tcp), *credentials);
    if (!pnet) co_return std::unexpected(pnet.error());
    auto security = co_await multistream::select_dialer_lazy(std::move(*pnet), kSecurityProtocol);
    if (!security) co_return stage_error("security negotiation", security);
    auto noise = co_await noise::noise_upgrade(std::move(*security), identity, true, connection_id);
    if (!noise) co_return stage_error("noise", noise);
    if (expected && noise->remote != *expected) {
        noise->stream->close();
        co_return fail(ErrorKind::protocol, "peer id mismatch: dialled " + expected->to_base58() +
                                                ", reached " + noise->remote.to_base58());
    }
    if (!noise->initiator) {
        // Both ends dialled at once and the handshake made us the responder: the peer
        // proposes the muxer, as it would to a listener.
        auto muxer =
            co_await multistream::select_listener(std::move(noise->stream), only(kMuxerProtocol));
        if (!muxer) co_return stage_error("muxer negotiation", muxer);
        co_return SecuredStream{std::move(noise->remote), std::move(muxer->stream), false};
    }
    auto muxer = co_await multistream::select_dialer_lazy(std::move(noise->stream), kMuxerProtocol);
    if (!muxer) co_return stage_error("muxer negotiation", muxer);
    co_return SecuredStream{std::move(noise->remote), std::move(*muxer), true};
}

asio::awaitable<Result<SecuredStream>> secure_inbound(ByteStreamPtr tcp, CredentialsPtr credentials,
                                                      std::string connection_id) {
    const auto& identity = credentials->identity;  // `credentials` is owned by this frame
    auto pnet = co_await pnet_with(std::move(tcp), *credentials);
    if (!pnet) co_return std::unexpected(pnet.error());
    auto security =
        co_await multistream::select_listener(std::move(*pnet), only(kSecurityProtocol));
    if (!security) co_return stage_error("security negotiation", security);
    auto noise =
        co_await noise::noise_upgrade(std::move(security->stream), identity, false, connection_id);
    if (!noise) co_return stage_error("noise", noise);
    auto muxer =
        co_await multistream::select_listener(std::move(noise->stream), only(kMuxerProtocol));
    if (!muxer) co_return stage_error("muxer negotiation", muxer);
    co_return SecuredStream{std::move(noise->remote), std::move(muxer->stream), false};
}

}  // namespace networking::transport
