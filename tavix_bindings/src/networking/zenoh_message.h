#pragma once
// `ZenohMessage`: one inbound data-plane sample as Python sees it.

#include "py.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tavix::networking_py {

PyTypeObject* zenoh_message_type();

// A new message; nullptr with an exception set.
PyObject* make_zenoh_message(std::string_view topic, std::span<const std::uint8_t> data);

}  // namespace tavix::networking_py
