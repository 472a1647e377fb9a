#include "networking/testing/zenoh_support.h"

#include <gtest/gtest.h>

#include <array>

namespace networking::testing {

DataPlaneTrust trust_for(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    auto trust = DataPlaneTrust::derive(key);
    if (!trust) throw std::runtime_error(trust.error().message);
    return std::move(*trust);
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

}  // namespace networking::testing
