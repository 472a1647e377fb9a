// The tavix-p2p tool as an operator runs it: key files, listen, ping, perf and the
// handshake loop between two processes, and the cluster namespace taken from the environment.
#include "networking/testing/runtime.h"
#include "networking/testing/subprocess.h"
#include "networking/transport/tcp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using networking::testing::Subprocess;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> output_of(Subprocess& p, std::chrono::seconds limit) {
    std::vector<std::string> lines;
    while (auto l = p.read_line(limit)) lines.push_back(*l);
    return lines;
}

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Starts a listener and returns its dialable address (with /p2p/).
std::string listen_addr(Subprocess& listener) {
    while (auto line = listener.read_line(10s)) {
        if (line->rfind("listening ", 0) == 0) return line->substr(10);
    }
    return {};
}

}  // namespace

TEST(TavixP2pTool, KeyFilesGiveStableIds) {
    auto dir =
        std::filesystem::temp_directory_path() / ("tavix-p2p-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto key = (dir / "node.key").string();
    Subprocess gen({TAVIX_P2P_TOOL, "keygen", key}, {});
    auto gen_out = output_of(gen, 10s);
    EXPECT_EQ(gen.wait(5s), 0);
    ASSERT_EQ(gen_out.size(), 1u);
    EXPECT_TRUE(gen_out[0].starts_with("12D3KooW")) << gen_out[0];
    Subprocess id({TAVIX_P2P_TOOL, "id", key}, {});
    auto id_out = output_of(id, 10s);
    EXPECT_EQ(id.wait(5s), 0);
    EXPECT_EQ(id_out, gen_out);
    // A refused overwrite and a file that is not a key are clear errors.
    Subprocess again({TAVIX_P2P_TOOL, "keygen", key}, {});
    EXPECT_EQ(again.wait(10s), 1);
    const auto junk = (dir / "junk.key").string();
    std::ofstream(junk) << "not a key";
    Subprocess bad({TAVIX_P2P_TOOL, "id", junk}, {});
    EXPECT_EQ(bad.wait(10s), 1);
    std::filesystem::remove_all(dir);
}

TEST(TavixP2pTool, PingAndPerfWithinOneNamespaceOnly) {
    const std::map<std::string, std::string> ns_a{{"TAVIX_LIBP2P_NAMESPACE", "tool-a"}};
    Subprocess listener({TAVIX_P2P_TOOL, "listen", "--listen", "/ip4/127.0.0.1/tcp/0"}, ns_a);
    const auto addr = listen_addr(listener);
    ASSERT_FALSE(addr.empty());

    Subprocess ping({TAVIX_P2P_TOOL, "ping", addr, "--count", "3", "--interval-ms", "50"}, ns_a);
    auto ping_out = output_of(ping, 20s);
    EXPECT_EQ(ping.wait(5s), 0);
    EXPECT_TRUE(any_starts_with(ping_out, "connected "));
    int rtts = 0;
    for (const auto& l : ping_out) rtts += l.find("rtt_ms=") != std::string::npos ? 1 : 0;
    EXPECT_EQ(rtts, 3);

    Subprocess perf({TAVIX_P2P_TOOL, "perf", addr, "--upload", "4000000", "--download", "3000000"},
                    ns_a);
    auto perf_out = output_of(perf, 30s);
    EXPECT_EQ(perf.wait(5s), 0);
    EXPECT_TRUE(any_starts_with(perf_out, "upload_bytes=4000000 "));
    EXPECT_TRUE(any_starts_with(perf_out, "download_bytes=3000000 "));

    // Another namespace, and no namespace at all, cannot even connect.
    struct Other {
        std::vector<std::string> prefix;
        std::map<std::string, std::string> env;
    };
    for (const auto& o : {Other{{}, {{"TAVIX_LIBP2P_NAMESPACE", "tool-b"}}},
                          Other{{"env", "-u", "TAVIX_LIBP2P_NAMESPACE"}, {}}}) {
        auto argv = o.prefix;
        for (const char* a : {TAVIX_P2P_TOOL, "ping"}) argv.push_back(a);
        argv.push_back(addr);
        argv.push_back("--count");
        argv.push_back("1");
        Subprocess other(argv, o.env);
        auto out = output_of(other, 20s);
        EXPECT_EQ(other.wait(5s), 1);
        EXPECT_FALSE(any_starts_with(out, "connected "));
    }
}

// The handshake loop sets up and closes one connection per round: the listener sees as
// many connections end as begin. Another namespace fails at the first round, and a bad
// count is refused before anything is dialled.
TEST(TavixP2pTool, HandshakeLoopClosesEveryConnectionWithinOneNamespaceOnly) {
    const std::map<std::string, std::string> ns_a{{"TAVIX_LIBP2P_NAMESPACE", "tool-hs-a"}};
    Subprocess listener({TAVIX_P2P_TOOL, "listen", "--listen", "/ip4/127.0.0.1/tcp/0"}, ns_a);
    const auto addr = listen_addr(listener);
    ASSERT_FALSE(addr.empty());

    Subprocess loop({TAVIX_P2P_TOOL, "handshakes", addr, "--count", "10"}, ns_a);
    auto out = output_of(loop, 30s);
    EXPECT_EQ(loop.wait(5s), 0);
    ASSERT_TRUE(any_starts_with(out, "handshakes count=10 seconds="))
        << ::testing::PrintToString(out);
    int connected = 0, disconnected = 0;
    while (connected < 10 || disconnected < 10) {
        auto line = listener.read_line(10s);
        if (!line) break;
        connected += line->rfind("connected ", 0) == 0 ? 1 : 0;
        disconnected += line->rfind("disconnected ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(connected, 10);
    EXPECT_EQ(disconnected, 10);

    Subprocess other({TAVIX_P2P_TOOL, "handshakes", addr, "--count", "3"},
                     {{"TAVIX_LIBP2P_NAMESPACE", "tool-hs-b"}});
    auto other_out = output_of(other, 30s);
    EXPECT_EQ(other.wait(5s), 1);
    EXPECT_FALSE(any_starts_with(other_out, "handshakes "));

    for (const char* count : {"many", "-1"}) {
        Subprocess bad({TAVIX_P2P_TOOL, "handshakes", addr, "--count", count}, ns_a);
        EXPECT_EQ(bad.wait(10s), 1) << count;
    }
}

// Usage asked for goes to stdout with success; a wrong command is still an error (2)
// and prints nothing on stdout.
TEST(TavixP2pTool, HelpOnStdoutWrongCommandExitsTwo) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, true},      {{"-h"}, 0, true}, {{"ping", "--help"}, 0, true},
        {{"frobnicate"}, 2, false}, {{}, 2, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{TAVIX_P2P_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
        Subprocess p(argv, {});
        auto out = output_of(p, 10s);
        EXPECT_EQ(p.wait(5s), c.status);
        EXPECT_EQ(any_starts_with(out, "usage:"), c.usage_on_stdout);
        if (!c.usage_on_stdout) EXPECT_TRUE(out.empty());
    }
}

namespace {

std::size_t open_descriptors(int pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Plain blocking connects: the kernel completes them from the listen queue whether or
// not the node accepts.
// From 127.0.0.<source> (the whole of 127.0.0.0/8 is ours), so a flood can come from
// many hosts, as one beyond a host's share of handshake slots must.
int raw_connect(std::uint16_t port, int source = 1) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(source));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A dial's outcome as text (empty on success); Connection itself cannot cross co_spawn.
boost::asio::awaitable<std::string> dial_outcome(
    std::shared_ptr<networking::transport::Transport> t, boost::asio::any_io_executor ex,
    networking::multiaddr::Multiaddr a) {
    auto c = co_await t->dial(ex, std::move(a));
    if (!c) co_return c.error().message;
    c->muxer->close();
    co_return std::string{};
}

}  // namespace

// A listening node whose process runs out of descriptors (300 connections from 20 hosts
// against a limit of 64): accepting fails with EMFILE for a while, but the listener stays up, and
// once the flood is gone a good peer connects within 2 s.
TEST(TavixP2pTool, ListenerSurvivesRunningOutOfDescriptors) {
    using namespace networking;
    constexpr int kDescriptorLimit = 64;
    constexpr int kAttempts = 300;
    const std::map<std::string, std::string> ns{{"TAVIX_LIBP2P_NAMESPACE", "fd-flood"}};
    Subprocess node({"/bin/sh", "-c",
                     "ulimit -n " + std::to_string(kDescriptorLimit) + " && exec \"$0\" \"$@\"",
                     TAVIX_P2P_TOOL, "listen", "--listen", "/ip4/127.0.0.1/tcp/0"},
                    ns);
    const auto text = listen_addr(node);
    ASSERT_FALSE(text.empty());
    auto addr = multiaddr::Multiaddr::parse(text);
    ASSERT_TRUE(addr);
    auto tcp = multiaddr::try_to_tcp_addr(*addr);
    ASSERT_TRUE(tcp);

    std::vector<int> flood;
    for (int i = 0; i < kAttempts; ++i) {
        const int fd = raw_connect(tcp->port, 2 + i % 20);
        if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), static_cast<std::size_t>(kAttempts));
    // The node really ran out: its descriptor table is full.
    EXPECT_TRUE(networking::testing::wait_until(
        [&] { return open_descriptors(node.pid()) >= kDescriptorLimit; }, 5s))
        << open_descriptors(node.pid()) << " descriptors open";
    std::this_thread::sleep_for(500ms);  // a few failed accepts and backoffs
    for (int fd : flood) ::close(fd);

    networking::testing::Runtime runtime(networking::testing::kRuntimeThreads);
    auto transport = transport::tcp_transport_with_key(crypto::Ed25519Keypair::generate(),
                                                       crypto::preshared_key_for("fd-flood"));
    const auto start = std::chrono::steady_clock::now();
    const auto first = runtime.run(dial_outcome(transport, runtime.executor(), *addr));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first, "");
    EXPECT_LT(took, 2s);
    // Still listening afterwards.
    EXPECT_EQ(runtime.run(dial_outcome(transport, runtime.executor(), *addr)), "");
    EXPECT_FALSE(node.wait(0ms).has_value());
}

// `node` on loopback without mDNS: the second node dials the first by its bootstrap
// address, both join the overlays, the timed publishes arrive stamped (sequence and
// latency), and SIGTERM ends the node cleanly.
TEST(TavixP2pTool, NodeBootstrapsPublishesAndStopsOnSigterm) {
    const std::map<std::string, std::string> ns{{"TAVIX_LIBP2P_NAMESPACE", "tool-node"}};
    Subprocess first({TAVIX_P2P_TOOL, "node", "--no-mdns", "--listen", "/ip4/127.0.0.1/tcp/0",
                      "--subscribe", "loop", "--subscribe", "telemetry"},
                     ns);
    const auto addr = listen_addr(first);
    ASSERT_FALSE(addr.empty());
    Subprocess second(
        {TAVIX_P2P_TOOL, "node", "--no-mdns", "--listen", "/ip4/127.0.0.1/tcp/0", "--bootstrap",
         addr, "--subscribe", "loop", "--subscribe", "telemetry", "--publish", "loop", "--publish",
         "telemetry:plain text", "--interval-ms", "100", "--size", "300"},
        ns);

    // Wait for a stamped message and a plain one to arrive at the first node.
    std::vector<std::string> got;
    bool stamped = false, plain = false, connected = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(stamped && plain && connected) && std::chrono::steady_clock::now() < until) {
        auto line = first.read_line(1s);
        if (!line) continue;
        got.push_back(*line);
        std::istringstream in(*line);
        std::string kind, origin, topic, size, seq, latency;
        in >> kind >> origin >> topic >> size >> seq >> latency;
        if (kind == "connected") connected = true;
        if (kind != "message") continue;
        if (topic == "loop") {
            EXPECT_EQ(size, "300");
            EXPECT_NE(seq, "-");
            EXPECT_NE(latency, "-");
            stamped = true;
        } else if (topic == "telemetry") {
            EXPECT_EQ(size, std::to_string(std::string("plain text").size()));
            EXPECT_EQ(seq, "-");  // not a stamped payload
            plain = true;
        }
    }
    EXPECT_TRUE(connected && stamped && plain) << got.size() << " lines read";

    second.terminate();
    EXPECT_EQ(second.wait(10s), 0);
    // The first node sees the second go.
    bool gone = false;
    while (auto line = first.read_line(5s)) {
        if (line->starts_with("disconnected ")) {
            gone = true;
            break;
        }
    }
    EXPECT_TRUE(gone);
}
