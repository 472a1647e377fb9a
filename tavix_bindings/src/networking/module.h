#pragma once
#include "py.h"

namespace tavix::networking_py {

// Registers the control-plane classes on the top-level module, in order. Returns
// false with an exception set.
bool networking_submodule(PyObject* module);

}  // namespace tavix::networking_py
