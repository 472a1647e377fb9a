#pragma once
// `NetworkingHandle`: the Python owner of the node's control-plane node.

#include "py.h"

namespace tavix::networking_py {

PyTypeObject* networking_handle_type();

}  // namespace tavix::networking_py
