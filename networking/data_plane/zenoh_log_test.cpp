// Zenoh's own records reach the log facade at warning level and above, and nothing below
// that is ever formatted (at debug Zenoh prints its configuration, key included).

#include "networking/data_plane/zenoh_log.h"
#include "networking/data_plane/zenoh_session.h"
#include "networking/testing/zenoh_support.h"
#include "networking/util/log_targets.h"
#include "zenoh_ffi/log_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using namespace networking;
using namespace networking::data_plane;
using namespace networking::testing;

const std::string kTarget(log_targets::kZenoh);

std::size_t probe(std::string_view text) {
    return tvz_log_probe(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A loopback TCP port held by a listener of ours for as long as it lives.
class TakenPort {
  public:
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("no loopback port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(ZenohLog, OnlyWarningsAndErrorsPassAndLowerRecordsAreNeverFormatted) {
    auto& sink = log_capture();  // keeps info and above, so a leaked info would show
    ASSERT_TRUE(forward_zenoh_logs());
    ASSERT_TRUE(forward_zenoh_logs()) << "a second start reports the first one's outcome";
    const std::size_t from = sink.size();

    EXPECT_EQ(probe("marker-1"), 0u) << "a record below warning level was formatted";

    for (const char* passes : {"warn marker-1", "error marker-1", "log warn marker-1"}) {
        EXPECT_EQ(sink.count(kTarget, std::string("zenoh_ffi::probe: ") + passes), 1u) << passes;
    }
    for (const char* kept_out : {"trace marker-1", "debug marker-1", "info marker-1"}) {
        EXPECT_FALSE(sink.contains(kept_out, from)) << kept_out;
    }
    if (HasFailure()) sink.dump(from);
}

TEST(ZenohLog, RecordsThatMayCarryKeyMaterialAreWithheld) {
    auto& sink = log_capture();
    ASSERT_TRUE(forward_zenoh_logs());
    const std::size_t from = sink.size();
    for (std::string_view text : {"-----BEGIN PRIVATE KEY-----", "listen_private_key_base64"}) {
        probe(text);
        EXPECT_FALSE(sink.contains(text, from)) << text;
    }
    EXPECT_TRUE(sink.contains("withheld", from));
}

void feed(int level, std::string_view rust_target, std::string_view text) {
    tavix_zenoh_on_log(level, reinterpret_cast<const std::uint8_t*>(rust_target.data()),
                       rust_target.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                       text.size());
}

TEST(ZenohLog, OnlyTheTwoLevelsTheCratePassesAreForwarded) {
    auto& sink = log_capture();
    const std::size_t from = sink.size();
    for (int level : {0, 1, 2, 3, 4, 5, -1})
        feed(level, "zenoh::fed", "fed " + std::to_string(level));
    EXPECT_EQ(sink.count(kTarget, "zenoh::fed: fed 1"), 1u);
    EXPECT_EQ(sink.count(kTarget, "zenoh::fed: fed 2"), 1u);
    for (const char* other : {"fed 0", "fed 3", "fed 4", "fed 5", "fed -1"}) {
        EXPECT_FALSE(sink.contains(other, from)) << other;
    }
}

TEST(ZenohLog, WarningsOurConfigurationCausesComeThroughBelowWarningLevel) {
    auto& sink = log_capture();  // keeps info and above: a demoted record does not show
    const std::size_t from = sink.size();
    const std::string_view tls = "zenoh_link_tls::utils";
    feed(2, tls, "Skipping name verification of TLS server");
    feed(2, tls, "Skipping name verification of TLS server: 127.0.0.1");
    feed(2, tls, "Something else about TLS");                             // same module, other text
    feed(2, "zenoh::other", "Skipping name verification of TLS server");  // other module
    EXPECT_EQ(sink.count(kTarget, "zenoh_link_tls::utils: Something else about TLS"), 1u);
    EXPECT_EQ(sink.count(kTarget, "zenoh::other: Skipping name verification of TLS server"), 1u);
    EXPECT_FALSE(sink.contains("zenoh_link_tls::utils: Skipping", from));
}

TEST(ZenohLog, ZenohsOwnWarningAboutAListenerArrives) {
    auto& sink = log_capture();
    const std::size_t from = sink.size();
    TakenPort taken;
    const std::string locator = "tls/127.0.0.1:" + std::to_string(taken.port());
    Runtime runtime;
    auto session = runtime.run(
        ZenohSession::open_with_trust({{locator}, {}, std::nullopt, false}, trust_for(1)));
    EXPECT_FALSE(session);
    EXPECT_TRUE(wait_until([&] {
        return sink.contains(
            kTarget + ": zenoh::net::runtime::orchestrator: Unable to open listener " + locator,
            from);
    }));
    if (HasFailure()) sink.dump(from);
}

}  // namespace
