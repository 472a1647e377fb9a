#pragma once
// `ZenohHandle`: the Python owner of the node's data-plane session.

#include "py.h"

namespace tavix::networking_py {

PyTypeObject* zenoh_handle_type();

}  // namespace tavix::networking_py
