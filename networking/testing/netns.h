#pragma once
// Test support: two network namespaces joined by a veth pair (10.77.x.1 and 10.77.x.2),
// with multicast routed over the link. Tests that let multicast out (mDNS, Zenoh
// scouting) run their nodes only inside namespaces made this way. Needs root.

#include <string>

namespace networking::testing {

// Runs a shell command; returns its exit status (-1 if it did not exit normally).
int shell(const std::string& command, bool quiet = true);

class NamespacePair {
  public:
    // `prefix` must be short (interface names are limited to 15 characters) and unique
    // per test process, e.g. "tvzs" + pid.
    explicit NamespacePair(std::string prefix, int subnet = 77);
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Empty on success, else why the namespaces could not be made (the test skips).
    std::string create();

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    std::string a_ip() const;
    std::string b_ip() const;
    // "ip netns exec <ns> " to put in front of a command.
    std::string exec_in(const std::string& ns) const { return "ip netns exec " + ns + " "; }

  private:
    std::string a_, b_;
    int subnet_;
    bool created_a_ = false, created_b_ = false;
};

}  // namespace networking::testing
