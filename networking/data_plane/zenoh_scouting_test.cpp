// Multicast scouting between two namespaces joined by a veth pair: the only place the
// test lets Zenoh's multicast out, since scouting sends on every interface it sees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <sys/wait.h>

namespace {

int shell(const std::string& command, bool quiet = true) {
    const int status = std::system((quiet ? command + " >/dev/null 2>&1" : command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NamespacePair {
public:
    explicit NamespacePair(std::string prefix) : a_(prefix + "a"), b_(prefix + "b") {}
    ~NamespacePair() {
        if (created_a_) shell("ip netns del " + a_);
        if (created_b_) shell("ip netns del " + b_);
    }

    // Empty on success, else why the namespaces could not be made.
    std::string create() {
        if (::geteuid() != 0) return "needs root to create network namespaces";
        if (shell("ip netns add " + a_) != 0) return "ip netns add failed";
        created_a_ = true;
        if (shell("ip netns add " + b_) != 0) return "ip netns add failed";
        created_b_ = true;
        const std::string va = a_ + "v", vb = b_ + "v";
        for (const std::string& step : {
                 "ip link add " + va + " type veth peer name " + vb,
                 "ip link set " + va + " netns " + a_,
                 "ip link set " + vb + " netns " + b_,
                 "ip -n " + a_ + " addr add 10.77.0.1/24 dev " + va,
                 "ip -n " + b_ + " addr add 10.77.0.2/24 dev " + vb,
                 "ip -n " + a_ + " link set lo up",
                 "ip -n " + b_ + " link set lo up",
                 "ip -n " + a_ + " link set " + va + " up",
                 "ip -n " + b_ + " link set " + vb + " up",
                 // Multicast needs a route out; the veth is the only way.
                 "ip -n " + a_ + " route add 224.0.0.0/4 dev " + va,
                 "ip -n " + b_ + " route add 224.0.0.0/4 dev " + vb,
             }) {
            if (shell(step) != 0) return "namespace setup failed at: " + step;
        }
        return {};
    }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::string a_, b_;
    bool created_a_ = false, created_b_ = false;
};

TEST(ZenohScouting, MembersInTwoNamespacesFindEachOtherByMulticast) {
    NamespacePair namespaces("tvzs" + std::to_string(::getpid()));
    if (const std::string why = namespaces.create(); !why.empty()) GTEST_SKIP() << why;

    // Both sides derive the same cluster from the same name, in their own processes.
    const std::string cluster = "scouting-test-" + std::to_string(::getpid());
    auto side = [&](const std::string& ns, const char* role, const char* other) {
        return std::async(std::launch::async, [=] {
            return shell("timeout 90 ip netns exec " + ns + " env TAVIX_LIBP2P_NAMESPACE=" +
                         cluster + " " + ZENOH_SCOUT_PEER + " " + role + " " + other,
                         /*quiet=*/false);
        });
    };
    auto a = side(namespaces.a(), "alpha", "beta");
    auto b = side(namespaces.b(), "beta", "alpha");
    EXPECT_EQ(a.get(), 0) << "alpha did not find beta by scouting";
    EXPECT_EQ(b.get(), 0) << "beta did not find alpha by scouting";
}

}  // namespace
