#pragma once
// Native faults at the Python boundary. A fault is an unrecoverable internal error (a
// C++ exception where a value was expected); it never unwinds into the interpreter:
// every entry point catches it and raises one of two Python exceptions instead.

#include "py.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavix::bridge {

// Thrown by native code that cannot go on (for example a runtime that cannot start).
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "tavix_bindings.NativeFault": raised from synchronous calls, constructors and
// coroutine steps. Derives from BaseException only, so `except Exception` does not
// swallow a broken invariant.
PyObject* binding_fault_type();
// "tavix_bindings.AsyncBridgeFault": set on a `recv` future whose native task faulted.
// An ordinary Exception: the loop's callbacks treat it like any failed future.
PyObject* bridge_fault_type();
inline constexpr std::string_view kBridgeFaultPrefix = "native task failed: ";
// Printed, alone on its line, when a fault escapes while another is being converted.
inline constexpr std::string_view kGuardAbortLine =
    "tavix_bindings: fault while reporting a native fault; aborting";

// The message of a caught exception.
std::string describe(const std::exception_ptr& fault);

// Builds the Python exception for a fault (the binding one, or the bridge one with its
// prefix). Returns a new reference. Aborts through the guard if that itself faults.
PyObject* fault_exception(const std::exception_ptr& fault, bool bridge) noexcept;

// Sets the binding layer's fault exception for the exception being handled. Call only
// inside a catch block.
void set_current_fault() noexcept;

// The boundary guard: runs body, and turns anything it throws into the fault exception,
// returning on_fault. Every function the interpreter calls goes through it.
template <typename R, typename Body>
R guarded(R on_fault, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_current_fault();
        return on_fault;
    }
}

// The guard for entry points that have no way to report an error (deallocation, GC
// hooks): the fault is reported as an unraisable exception and the caller goes on. An
// exception already set when it is called is kept.
template <typename Body>
void guarded_unraisable(Body&& body) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    try {
        std::forward<Body>(body)();
    } catch (...) {
        set_current_fault();
        PyErr_WriteUnraisable(nullptr);
    }
    if (pending != nullptr) PyErr_SetRaisedException(pending);
}

}  // namespace tavix::bridge
