#include "networking/data_plane/zenoh_test_support.h"

#include <gtest/gtest.h>

#include <array>

namespace networking::data_plane::testing {

Runtime::Runtime() : work_(context_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
}

bool CaptureSink::enabled(std::string_view, log::Level level) const {
    return level <= log::Level::warn;
}

void CaptureSink::write(const log::Record& record) {
    std::lock_guard lock(mutex_);
    records_.emplace_back(std::string(record.target), std::string(record.message));
}

std::size_t CaptureSink::count(std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [t, m] : records_) n += (t == target && m == message) ? 1 : 0;
    return n;
}

CaptureSink& capture_sink() {
    static CaptureSink* sink = [] {
        auto owned = std::make_unique<CaptureSink>();
        CaptureSink* raw = owned.get();
        if (!log::set_sink(std::move(owned))) throw std::runtime_error("a log sink is already set");
        return raw;
    }();
    return *sink;
}

DataPlaneTrust trust_for(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    auto trust = DataPlaneTrust::derive(key);
    if (!trust) throw std::runtime_error(trust.error().message);
    return std::move(*trust);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text(const std::vector<std::uint8_t>& data) {
    return {data.begin(), data.end()};
}

void establish(Runtime& runtime, ZenohSession& from, ZenohSession& to, const std::string& topic) {
    auto first = runtime.start(to.recv());
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (first.wait_for(100ms) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no probe on " + topic + " arrived");
        }
        auto ok = runtime.run(from.publish(topic, bytes(std::to_string(sent))));
        if (!ok) throw std::runtime_error(ok.error().message);
        ++sent;
    }
    auto pair = first.get();
    if (!pair || pair->topic != topic) throw std::runtime_error("unexpected first pair");
    for (int i = std::stoi(text(pair->data)) + 1; i < sent; ++i) {
        auto more = runtime.run(to.recv());
        if (!more || more->topic != topic) throw std::runtime_error("unexpected probe");
    }
}

}  // namespace networking::data_plane::testing
