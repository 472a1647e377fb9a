// Module entry of tavix_bindings.

#include "bridge/fault.h"
#include "bridge/runtime.h"
#include "ident.h"
#include "log_bridge.h"
#include "networking/module.h"
#include "py.h"

namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "tavix_bindings",
    "Native bindings of the Tavix node runtime, implemented in C++.\n\n"
    "The initialisation function's name must match the library name configured in the build.",
    // Single-phase initialisation without per-module state. Size 0 rather than -1 so
    // the interpreter calls the entry again on a repeated import (it returns the one
    // module object) instead of cloning the module into another interpreter.
    0,
    nullptr,
};

// The module object of this process, and the interpreter that owns it: the types
// are process-wide static objects and cannot be shared with another interpreter.
PyObject* g_instance = nullptr;
PyInterpreterState* g_owner = nullptr;

PyObject* init() {
    if (g_instance != nullptr) {
        if (PyInterpreterState_Get() != g_owner) {
            PyErr_SetString(PyExc_ImportError,
                            "tavix_bindings can be loaded by one interpreter per process only");
            return nullptr;
        }
        return Py_NewRef(g_instance);
    }

    if (!tavix::log_bridge::install()) return nullptr;
    tavix::bridge::configure_runtime();
    if (!tavix::bridge::install_exit_hook()) return nullptr;

    tavix::py::Ref module = tavix::py::Ref::steal(PyModule_Create(&g_module));
    if (!module) return nullptr;
    PyTypeObject* keypair = tavix::ident::keypair_type();
    if (keypair == nullptr ||
        PyModule_AddObjectRef(module.get(), "Keypair", reinterpret_cast<PyObject*>(keypair)) < 0)
        return nullptr;
    if (!tavix::networking_py::networking_submodule(module.get())) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", TAVIX_VERSION) < 0) return nullptr;

    g_owner = PyInterpreterState_Get();
    g_instance = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tavix_bindings() {
    // No native fault may unwind into the interpreter.
    return tavix::bridge::guarded<PyObject*>(nullptr, init);
}
