#include "networking/data_plane/zenoh_session.h"

#include "networking/data_plane/zenoh_log.h"
#include "networking/util/blocking.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"
#include "networking/util/secret.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <mutex>
#include <utility>

namespace networking::data_plane {

namespace asio = boost::asio;
using util::run_blocking;

namespace {

std::string_view text_of(const std::uint8_t* data, std::size_t len) {
    return {reinterpret_cast<const char*>(data), len};
}

extern "C" void collect_locator(void* ctx, const std::uint8_t* text, std::size_t len) noexcept {
    try {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(text_of(text, len));
    } catch (...) {
    }
}

extern "C" void collect_link(void* ctx, const std::uint8_t* zid, std::size_t zid_len, bool has_auth,
                             const std::uint8_t* auth, std::size_t auth_len) noexcept {
    try {
        LinkView link{std::string(text_of(zid, zid_len)), std::nullopt};
        if (has_auth) link.auth_identifier = std::string(text_of(auth, auth_len));
        static_cast<std::vector<LinkView>*>(ctx)->push_back(std::move(link));
    } catch (...) {
    }
}

// A payload lent to Zenoh; its buffer goes back to the session's pool when Zenoh is done.
struct LentPayload {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<BufferPool> pool;
};

extern "C" void release_payload(void* ctx) noexcept {
    std::unique_ptr<LentPayload> owned(static_cast<LentPayload*>(ctx));
    try {
        owned->pool->give(std::move(owned->bytes));
    } catch (...) {
        // No room to keep it: the buffer is simply freed.
    }
}

}  // namespace

ZenohSession::ZenohSession(Token, SessionHandle session, const asio::any_io_executor& executor,
                           std::string member_name, std::optional<std::string> scouting_address)
    : session_(std::move(session)),
      subscribers_lock_(executor),
      inbound_rx_(make_inbound_channel(executor)),
      inbound_rx_lock_(executor),
      member_name_(std::move(member_name)),
      scouting_address_(std::move(scouting_address)) {
    inbound_tx_ = std::make_shared<InboundSender>(inbound_rx_);
}

ZenohSession::~ZenohSession() {
    // Publishers and subscribers are undeclared while the session is still open: a
    // session closed with declarations left over leaves Zenoh's per-session state (its
    // runtime, transport manager and key-expression tables) in a reference cycle that
    // is never freed once a peer was linked.
    publishers_.clear();
    subscribers_.clear();  // their sending ends go with their callbacks
    session_.reset();      // closes the Zenoh session
    inbound_tx_.reset();   // the queue closes once no sending end remains
}

asio::awaitable<Result<ZenohSession::Pointer>> ZenohSession::open(ZenohConfig config) {
    auto trust = data_plane_trust();
    if (!trust) co_return std::unexpected(trust.error());
    auto opened = co_await open_with_trust(std::move(config), std::move(*trust));
    co_return opened;
}

namespace {

// Zenoh's links write to sockets without MSG_NOSIGNAL: a peer that drops a link while we
// write would raise SIGPIPE and, with the default disposition, end the whole process.
// Rust programs ignore SIGPIPE from their start; a C++ host has to do it. A disposition
// the host chose itself (a handler, or ignoring it already) is left alone.
void ignore_sigpipe_unless_handled() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

// Zenoh's warnings (a peer that cannot be reached, a listener that failed) belong in the
// node's log; the crate keeps everything below warning level out.
void forward_zenoh_logs_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto done = forward_zenoh_logs(); !done) {
            log::warn(log_targets::kZenohSession, "{}", done.error().message);
        }
    });
}

}  // namespace

asio::awaitable<Result<ZenohSession::Pointer>> ZenohSession::open_with_trust(ZenohConfig config,
                                                                             DataPlaneTrust trust) {
    ignore_sigpipe_unless_handled();
    forward_zenoh_logs_once();
    auto built = session_config(config, trust);
    if (!built) co_return std::unexpected(built.error());

    // Lambdas are named locals: GCC 12 (networking/README.md) mishandles non-trivial temporaries in
    // co_await.
    auto open_session = [c = std::move(built->config)]() mutable -> Result<SessionHandle> {
        tvz_session* session = nullptr;
        FfiMessage error(/*wipe_on_release=*/true);
        if (tvz_session_open(c.release(), &session, error.out()) != TVZ_OK) {
            return fail(fmt::format("zenoh open: {}", error.view()));
        }
        return SessionHandle(session);
    };
    auto opened = co_await run_blocking(std::move(open_session));
    if (!opened) {
        std::string& raw = opened.error().message;
        std::string text = redact(raw, built->secrets);
        wipe(raw.data(), raw.size());
        co_return fail(std::move(text));
    }
    built->secrets.clear();

    std::optional<std::string> scouting;
    if (config.multicast_scouting) scouting = trust.scouting_address();
    auto executor = co_await asio::this_coro::executor;
    co_return std::make_shared<ZenohSession>(Token{}, std::move(*opened), executor,
                                             trust.member_name, std::move(scouting));
}

PublisherHandle ZenohSession::find_publisher(const std::string& topic) {
    std::lock_guard lock(publishers_mutex_);
    auto found = publishers_.find(topic);
    return found != publishers_.end() ? found->second : PublisherHandle{};
}

PutQueue::Put ZenohSession::make_put(PublisherHandle publisher, std::string topic,
                                     std::vector<std::uint8_t> data) {
    // The bytes are lent to Zenoh, not copied; it releases them when done with them.
    auto lent = std::make_unique<LentPayload>(LentPayload{std::move(data), buffers_});
    return [self = shared_from_this(), publisher = std::move(publisher), topic = std::move(topic),
            lent = std::move(lent)]() mutable -> Result<void> {
        FfiMessage error;
        const std::uint8_t* bytes = lent->bytes.data();
        const std::size_t size = lent->bytes.size();
        if (tvz_publisher_put(publisher.get(), bytes, size, lent.release(), release_payload,
                              error.out()) != TVZ_OK) {
            return fail(fmt::format("publish {}: {}", topic, error.view()));
        }
        return {};
    };
}

bool ZenohSession::try_publish(const std::string& topic, std::vector<std::uint8_t>& data) {
    PublisherHandle publisher = find_publisher(topic);
    if (!publisher) return false;
    // The payload is moved into the put only once the queue has taken it.
    return puts_.try_emplace(
        data.size(), [&] { return make_put(std::move(publisher), topic, std::move(data)); });
}

asio::awaitable<Result<void>> ZenohSession::publish(std::string topic,
                                                    std::vector<std::uint8_t> data) {
    auto self = shared_from_this();
    PublisherHandle publisher = find_publisher(topic);
    if (!publisher) {
        // Blocking calls own what they use: the frame that awaits them can be dropped
        // (a Python close()) while they still run on the pool.
        auto declare = [self, topic]() -> Result<PublisherHandle> {
            tvz_publisher* out = nullptr;
            FfiMessage error;
            if (tvz_publisher_declare(self->session_.get(), bytes_of(topic), topic.size(), &out,
                                      error.out()) != TVZ_OK) {
                return fail(fmt::format("declare_publisher {}: {}", topic, error.view()));
            }
            return PublisherHandle(out, tvz_publisher_undeclare);
        };
        auto declared = co_await run_blocking(std::move(declare));
        if (!declared) co_return std::unexpected(declared.error());
        {
            std::lock_guard lock(publishers_mutex_);
            // A concurrent first publish may have stored one already; it wins.
            publisher = publishers_.try_emplace(topic, *declared).first->second;
        }
        declared->reset();  // undeclares ours if it lost, outside the lock
    }
    const std::size_t size = data.size();
    auto put = make_put(std::move(publisher), std::move(topic), std::move(data));
    Result<void> done = co_await puts_.put(std::move(put), size);
    co_return done;
}

asio::awaitable<Result<void>> ZenohSession::subscribe(std::string topic) {
    auto self = shared_from_this();
    {
        auto guard = co_await subscribers_lock_.lock();
        if (subscribers_.contains(topic)) co_return Result<void>{};
    }
    auto context = std::make_unique<SubscriberContext>(SubscriberContext{inbound_tx_, buffers_});
    // Owns what it uses, like publish's calls: the awaiting frame may be dropped.
    auto declare = [self, topic, ctx = std::move(context)]() mutable -> Result<SubscriberHandle> {
        tvz_subscriber* out = nullptr;
        FfiMessage error;
        // The crate owns the context from here on and releases it through on_drop.
        if (tvz_subscriber_declare(self->session_.get(), bytes_of(topic), topic.size(),
                                   ctx.release(), tavix_zenoh_on_sample, tavix_zenoh_on_drop, &out,
                                   error.out()) != TVZ_OK) {
            return fail(fmt::format("declare_subscriber {}: {}", topic, error.view()));
        }
        return SubscriberHandle(out);
    };
    auto declared = co_await run_blocking(std::move(declare));
    if (!declared) co_return std::unexpected(declared.error());
    auto guard = co_await subscribers_lock_.lock();
    // A concurrent subscribe may have won; ours is undeclared after unlocking.
    if (!subscribers_.contains(topic)) subscribers_.emplace(topic, std::move(*declared));
    guard.unlock();
    declared->reset();
    co_return Result<void>{};
}

asio::awaitable<std::optional<InboundPair>> ZenohSession::recv() {
    auto self = shared_from_this();
    auto guard = co_await inbound_rx_lock_.lock();
    auto [ec, pair] = co_await inbound_rx_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_cancelled) {
        // Boost 1.81's channel, once its only waiting receiver is cancelled, drops its
        // send state to "block" instead of back to "buffer": every later try_send would
        // fail and each sample be dropped as if the queue were full. The queue was empty
        // while we waited and has refused everything since, so a reset only puts the
        // state right. (We still hold inbound_rx_lock_: no other receiver is waiting.)
        inbound_rx_->reset();
    }
    if (ec) co_return std::nullopt;
    inbound_tx_->report_due_drops();
    co_return std::move(pair);
}

std::optional<InboundPair> ZenohSession::try_recv() {
    auto guard = inbound_rx_lock_.try_lock();
    if (!guard) return std::nullopt;
    std::optional<InboundPair> out;
    inbound_rx_->try_receive([&out](boost::system::error_code ec, InboundPair pair) {
        if (!ec) out = std::move(pair);
    });
    if (out) inbound_tx_->report_due_drops();
    return out;
}

std::vector<std::string> ZenohSession::listen_addresses() const {
    std::vector<std::string> locators;
    FfiMessage error;
    if (tvz_session_locators(session_.get(), &locators, collect_locator, error.out()) != TVZ_OK) {
        return {};
    }
    return locators;
}

std::size_t ZenohSession::connected_peer_count() const {
    std::vector<LinkView> links;
    FfiMessage error;
    if (tvz_session_links(session_.get(), &links, collect_link, error.out()) != TVZ_OK) return 0;
    return count_member_peers(links, member_name_);
}

std::vector<std::string> ZenohSession::member_link_destinations() const {
    std::vector<LinkView> links;
    FfiMessage error;
    if (tvz_session_link_destinations(session_.get(), &links, collect_link, error.out()) != TVZ_OK)
        return {};
    std::vector<std::string> out;
    for (LinkView& link : links) {
        // collect_link keeps the visited locator where it keeps a peer id elsewhere.
        if (link.auth_identifier == member_name_) out.push_back(std::move(link.peer_id));
    }
    return out;
}

std::size_t count_member_peers(const std::vector<LinkView>& links, std::string_view member_name) {
    // Per peer: true while every link seen so far carries the member name.
    std::map<std::string_view, bool> peers;
    for (const LinkView& link : links) {
        const bool member = link.auth_identifier && *link.auth_identifier == member_name;
        auto [entry, first] = peers.try_emplace(link.peer_id, member);
        if (!first) entry->second = entry->second && member;
    }
    std::size_t members = 0;
    for (const auto& [peer, member] : peers) members += member ? 1 : 0;
    return members;
}

}  // namespace networking::data_plane
