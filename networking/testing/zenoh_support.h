#pragma once
// Test support for real Zenoh sessions: trust material for a chosen cluster key and a
// way to wait until a route between two sessions carries samples.

#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_session.h"
#include "networking/testing/log_capture.h"
#include "networking/testing/runtime.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace networking::testing {

using data_plane::DataPlaneTrust;
using data_plane::ZenohSession;

DataPlaneTrust trust_for(std::uint8_t fill);

std::vector<std::uint8_t> bytes(std::string_view text);
std::string text(const std::vector<std::uint8_t>& data);

// Publishes numbered probes on topic from `from` until `to` receives one (so routes and
// subscriptions are in place), then drains the probes still in flight.
void establish(Runtime& runtime, ZenohSession& from, ZenohSession& to, const std::string& topic);

}  // namespace networking::testing
