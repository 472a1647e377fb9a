#include "networking/util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using networking::log::Level;

struct Captured {
    std::string target;
    Level level;
    std::string message;
};

class CapturingSink final : public networking::log::Sink {
  public:
    explicit CapturingSink(std::vector<Captured>* out) : out_(out) {}
    bool enabled(std::string_view, Level level) const override { return level <= Level::debug; }
    void write(const networking::log::Record& r) override {
        out_->push_back({std::string(r.target), r.level, std::string(r.message)});
    }

  private:
    std::vector<Captured>* out_;
};

// The sink is process-wide and permanent, so one test covers the whole life cycle.
TEST(LogFacade, RecordsReachTheOneSinkAndASecondInstallIsRefused) {
    // Before a sink exists nothing is enabled and writing is harmless.
    EXPECT_FALSE(networking::log::enabled("networking::x", Level::error));
    networking::log::error("networking::x", "dropped {}", 1);

    static std::vector<Captured> seen;
    ASSERT_TRUE(networking::log::set_sink(std::make_unique<CapturingSink>(&seen)));
    EXPECT_FALSE(networking::log::set_sink(std::make_unique<CapturingSink>(&seen)));
    EXPECT_EQ(tavix_log_install_stderr_sink(3), -1);

    networking::log::info("networking::swarm", "peer {} connected", "abc");
    networking::log::trace("networking::swarm", "below the sink's threshold");
    tavix_log_emit(1, "networking::zenoh_session", "from C");
    tavix_log_emit(9, "networking::zenoh_session", "invalid level is ignored");

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "networking::swarm");
    EXPECT_EQ(seen[0].level, Level::info);
    EXPECT_EQ(seen[0].message, "peer abc connected");
    EXPECT_EQ(seen[1].target, "networking::zenoh_session");
    EXPECT_EQ(seen[1].level, Level::error);
    EXPECT_EQ(seen[1].message, "from C");
}

}  // namespace
