#pragma once
// Network namespaces for the discovery tests: any number of them, joined by veth pairs
// that may start without an address, removed when the object goes. Multicast never
// leaves them. (NamespacePair in netns.h covers the common two-node case.) Also a
// process run inside one, its JSON lines collected.

#include "networking/testing/netns.h"
#include "networking/testing/subprocess.h"

#include <map>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace networking::testing {

class Namespaces {
  public:
    // Names get the process id appended so parallel runs do not collide.
    explicit Namespaces(std::string tag);
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // Empty when made; otherwise why not (the test skips with it).
    std::string add(const std::string& name);
    // A veth pair between two namespaces; an address ("10.1.2.3/24") on each side
    // that is given one. Both ends up, with multicast on.
    std::string link(const std::string& a, const std::string& a_address, const std::string& b,
                     const std::string& b_address);
    std::string name(const std::string& short_name) const { return prefix_ + short_name; }
    // The device in `ns` on the link to `other`.
    std::string device(const std::string& ns, const std::string& other) const {
        return prefix_ + ns + other;
    }

  private:
    std::string prefix_;
    std::vector<std::string> made_;
};

// A process run inside a namespace, with its JSON lines collected.
class NamespacedProcess {
  public:
    NamespacedProcess(const std::string& ns, std::vector<std::string> argv,
                      std::map<std::string, std::string> env = {}, std::string dir = {});
    // The first line (already seen or arriving within `timeout`) for which `match` holds.
    std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout);
    // Asks the process to stop (SIGTERM) and returns its exit status: 0 for a clean
    // exit, not 66 as under a sanitizer that reported something.
    std::optional<int> stop();
    const std::vector<std::string>& lines() const { return lines_; }
    Subprocess& process() { return process_; }

  private:
    Subprocess process_;
    std::vector<std::string> lines_;
};

// The value of "key":"..." in a flat JSON line, or empty.
std::string json_string(const std::string& line, const std::string& key);

}  // namespace networking::testing
