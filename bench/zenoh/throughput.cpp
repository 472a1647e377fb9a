// Publish-to-receive throughput through ZenohSession, against raw Zenoh driven from
// Rust with the same certificates, TLS settings and access rules, in the same run.
// Usage: zenoh_throughput_bench <path of zenoh_raw_throughput>

#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_session.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using namespace networking;
using namespace networking::data_plane;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
    std::size_t size;
    std::size_t count;
};
// Enough messages per case for a run of a second or more on a laptop-class CPU.
constexpr std::array<Case, 2> kCases = {{{1024, 20000}, {1 << 20, 300}}};

class Runtime {
  public:
    Runtime() : work_(context_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    template <typename T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(context_, std::move(op), asio::use_future).get();
    }
    template <typename T>
    std::future<T> start(asio::awaitable<T> op) {
        return asio::co_spawn(context_, std::move(op), asio::use_future);
    }

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

DataPlaneTrust trust_copy(const DataPlaneTrust& t) {
    return {t.ca_certificate_pem, t.member_certificate_pem, t.member_key_pem.clone(), t.member_name,
            t.scouting_port};
}

template <typename T>
T ok(Result<T> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().message));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// How far the publisher may run ahead of the reader. A publish that finds room in the
// session's put queue completes at once, so nothing else paces a publisher; a reader
// that falls a whole inbound queue (4096) behind loses samples by design.
constexpr std::size_t kWindow = 2048;

asio::awaitable<std::size_t> drain(ZenohSession::Pointer session, std::size_t count,
                                   std::shared_ptr<std::atomic<std::size_t>> received) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count;) {
        auto pair = co_await session->recv();
        if (!pair) break;
        if (pair->topic != "bench") continue;
        bytes += pair->data.size();
        received->store(++i, std::memory_order_release);
    }
    co_return bytes;
}

asio::awaitable<Result<void>> publish_all(ZenohSession::Pointer session, Case c,
                                          std::shared_ptr<std::atomic<std::size_t>> received) {
    const std::vector<std::uint8_t> payload(c.size, 0x5a);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < c.count; ++i) {
        while (i >= kWindow && i - received->load(std::memory_order_acquire) > kWindow) {
            pause.expires_after(std::chrono::microseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
        }
        // Built in one of the session's payload buffers, as the Python binding does.
        auto bytes = session->payload_buffer(payload.size());
        bytes.assign(payload.begin(), payload.end());
        auto sent = co_await session->publish("bench", std::move(bytes));
        if (!sent) co_return sent;
    }
    co_return Result<void>{};
}

std::map<std::size_t, double> ours(const DataPlaneTrust& trust) {
    Runtime rt;
    auto a = ok(rt.run(ZenohSession::open_with_trust({{"tls/127.0.0.1:0"}, {}, std::nullopt, false},
                                                     trust_copy(trust))),
                "open a");
    auto b = ok(rt.run(ZenohSession::open_with_trust(
                    {{}, {a->listen_addresses().at(0)}, std::nullopt, false}, trust_copy(trust))),
                "open b");
    ok(rt.run(a->subscribe("bench")), "subscribe");
    ok(rt.run(a->subscribe("probe")), "subscribe");
    // Probe until the routes are up; stray probes are skipped by the reader.
    auto first = rt.start(a->recv());
    while (first.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        ok(rt.run(b->publish("probe", {0})), "probe");
    }
    first.get();

    std::map<std::size_t, double> seconds;
    for (const Case& c : kCases) {
        const auto start = Clock::now();
        auto received = std::make_shared<std::atomic<std::size_t>>(0);
        auto reader = rt.start(drain(a, c.count, received));
        ok(rt.run(publish_all(b, c, received)), "publish");
        // A reader that falls 4096 samples behind loses samples by design; report it
        // instead of waiting for them forever.
        if (reader.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            throw std::runtime_error("samples lost: the reader fell behind");
        }
        const std::size_t bytes = reader.get();
        seconds[c.size] = std::chrono::duration<double>(Clock::now() - start).count();
        if (bytes != c.size * c.count) throw std::runtime_error("lost samples");
    }
    return seconds;
}

std::map<std::size_t, double> raw(const std::string& binary, const DataPlaneTrust& trust) {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("tavix-zenoh-bench-{}", ::getpid());
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::ofstream(dir / "ca.pem") << trust.ca_certificate_pem;
    std::ofstream(dir / "cert.pem") << trust.member_certificate_pem;
    std::ofstream(dir / "key.pem") << trust.member_key_pem.view();
    std::ofstream(dir / "member_name") << trust.member_name;
    std::string command = binary + " " + dir.string();
    for (const Case& c : kCases) command += fmt::format(" {}:{}", c.size, c.count);
    std::map<std::size_t, double> seconds;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::istringstream in(line);
            std::string tag;
            std::size_t size = 0, count = 0;
            double s = 0;
            if (in >> tag >> size >> count >> s && tag == "raw") seconds[size] = s;
        }
        ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    return seconds;
}

constexpr int kRuns = 2;

void keep_best(std::map<std::size_t, double>& best, const std::map<std::size_t, double>& run) {
    for (const auto& [size, seconds] : run) {
        auto [at, fresh] = best.try_emplace(size, seconds);
        if (!fresh) at->second = std::min(at->second, seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <zenoh_raw_throughput binary>\n", argv[0]);
        return 2;
    }
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    auto trust = DataPlaneTrust::derive(key);
    if (!trust) {
        std::fprintf(stderr, "trust: %s\n", trust.error().message.c_str());
        return 1;
    }
    try {
        // Alternate the two and keep each one's best run, so neither pays for a cold
        // start or a noisy neighbour alone.
        std::map<std::size_t, double> anchor, measured;
        for (int run = 0; run < kRuns; ++run) {
            keep_best(anchor, raw(argv[1], *trust));
            keep_best(measured, ours(*trust));
        }
        std::printf("%-8s %8s %14s %14s %9s %16s\n", "payload", "messages", "ours MiB/s",
                    "raw MiB/s", "ours/raw", "overhead us/msg");
        for (const Case& c : kCases) {
            if (!anchor.contains(c.size)) throw std::runtime_error("raw anchor gave no figure");
            const double mib = static_cast<double>(c.size * c.count) / (1 << 20);
            const double o = measured.at(c.size), r = anchor.at(c.size);
            std::printf("%-8zu %8zu %14.1f %14.1f %8.1f%% %16.2f\n", c.size, c.count, mib / o,
                        mib / r, 100.0 * r / o, 1e6 * (o - r) / static_cast<double>(c.count));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
