#include "networking/testing/namespaces.h"

#include <unistd.h>

namespace networking::testing {

Namespaces::Namespaces(std::string tag) : prefix_(tag + std::to_string(::getpid() % 100000)) {}

Namespaces::~Namespaces() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) shell("ip netns del " + *it);
}

std::string Namespaces::add(const std::string& short_name) {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    const std::string ns = name(short_name);
    if (shell("ip netns add " + ns) != 0) return "cannot create network namespace " + ns;
    made_.push_back(ns);
    if (shell("ip -n " + ns + " link set lo up") != 0) return "cannot bring up lo in " + ns;
    return {};
}

std::string Namespaces::link(const std::string& a, const std::string& a_address,
                             const std::string& b, const std::string& b_address) {
    const std::string da = device(a, b), db = device(b, a);
    std::vector<std::string> steps = {
        "ip link add " + da + " type veth peer name " + db,
        "ip link set " + da + " netns " + name(a),
        "ip link set " + db + " netns " + name(b),
        "ip -n " + name(a) + " link set " + da + " multicast on up",
        "ip -n " + name(b) + " link set " + db + " multicast on up",
    };
    if (!a_address.empty())
        steps.push_back("ip -n " + name(a) + " addr add " + a_address + " dev " + da);
    if (!b_address.empty())
        steps.push_back("ip -n " + name(b) + " addr add " + b_address + " dev " + db);
    for (const auto& step : steps)
        if (shell(step) != 0) return "namespace setup failed at: " + step;
    return {};
}

namespace {
std::vector<std::string> in_namespace(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> out = {"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}
}  // namespace

NamespacedProcess::NamespacedProcess(const std::string& ns, std::vector<std::string> argv,
                                     std::map<std::string, std::string> env, std::string dir)
    : process_(in_namespace(ns, std::move(argv)), std::move(env), std::move(dir)) {}

std::optional<std::string> NamespacedProcess::wait_for(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
    for (const auto& line : lines_)
        if (match(line)) return line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = process_.read_line(left);
        if (!line) return std::nullopt;
        lines_.push_back(*line);
        if (match(*line)) return line;
    }
}

std::optional<int> NamespacedProcess::stop() {
    process_.terminate();
    return process_.wait(std::chrono::milliseconds(0));
}

std::string json_string(const std::string& line, const std::string& key) {
    const auto k = line.find("\"" + key + "\":\"");
    if (k == std::string::npos) return {};
    const auto start = k + key.size() + 4;
    const auto end = line.find('"', start);
    return end == std::string::npos ? std::string{} : line.substr(start, end - start);
}

}  // namespace networking::testing
