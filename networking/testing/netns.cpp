#include "networking/testing/netns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace networking::testing {

int shell(const std::string& command, bool quiet) {
    const int status = std::system((quiet ? command + " >/dev/null 2>&1" : command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NamespacePair::NamespacePair(std::string prefix, int subnet)
    : a_(prefix + "a"), b_(prefix + "b"), subnet_(subnet) {}

NamespacePair::~NamespacePair() {
    if (created_a_) shell("ip netns del " + a_);
    if (created_b_) shell("ip netns del " + b_);
}

std::string NamespacePair::a_ip() const {
    return "10." + std::to_string(subnet_) + ".0.1";
}
std::string NamespacePair::b_ip() const {
    return "10." + std::to_string(subnet_) + ".0.2";
}

std::string NamespacePair::create() {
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
             "ip -n " + a_ + " addr add " + a_ip() + "/24 dev " + va,
             "ip -n " + b_ + " addr add " + b_ip() + "/24 dev " + vb,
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

}  // namespace networking::testing
