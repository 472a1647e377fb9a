#pragma once
// RAII over the handles of the zenoh_ffi crate, and its owned error messages.

#include "zenoh_ffi/zenoh_ffi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace networking::data_plane {

struct ConfigFree {
    void operator()(tvz_config* config) const noexcept { tvz_config_free(config); }
};
struct SessionClose {
    void operator()(tvz_session* session) const noexcept { tvz_session_close(session); }
};
struct SubscriberUndeclare {
    void operator()(tvz_subscriber* subscriber) const noexcept {
        tvz_subscriber_undeclare(subscriber);
    }
};

using ConfigHandle = std::unique_ptr<tvz_config, ConfigFree>;
using SessionHandle = std::unique_ptr<tvz_session, SessionClose>;
using SubscriberHandle = std::unique_ptr<tvz_subscriber, SubscriberUndeclare>;
// Publishers are shared: a publish in flight keeps its publisher alive.
using PublisherHandle = std::shared_ptr<tvz_publisher>;

// An error message the crate allocated; freed (optionally wiped first) on release.
class FfiMessage {
  public:
    FfiMessage() = default;
    explicit FfiMessage(bool wipe_on_release) : wipe_(wipe_on_release) {}
    ~FfiMessage();
    FfiMessage(const FfiMessage&) = delete;
    FfiMessage& operator=(const FfiMessage&) = delete;

    tvz_message* out() { return &message_; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(message_.ptr), message_.len};
    }
    std::string text() const { return std::string(view()); }

  private:
    tvz_message message_{nullptr, 0};
    bool wipe_ = false;
};

inline const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace networking::data_plane
