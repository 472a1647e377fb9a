#pragma once
// The three exceptions a refused gossip publish raises.

#include "py.h"

namespace tavix::networking_py {

enum class PublishRefusal { no_peers_subscribed, all_queues_full, message_too_large };

// Builds the type once; nullptr with an exception set on failure.
PyTypeObject* exception_type(PublishRefusal which);

// Sets the Python error for a refusal (the exception made with no arguments).
void raise(PublishRefusal which);

}  // namespace tavix::networking_py
