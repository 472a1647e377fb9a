#include "bridge/fault.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace tavix::bridge {
namespace {

// Set while this thread turns a fault into an exception: a second fault in that window
// has nowhere safe to go.
thread_local bool t_converting = false;

[[noreturn]] void guard_abort() noexcept {
    // One line straight to the descriptor: stdio or Python may be what just failed.
    std::string_view line = kGuardAbortLine;
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

PyObject* make_type(const char* name, PyObject* base, const char* doc) {
    return PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
}

}  // namespace

PyObject* binding_fault_type() {
    static PyObject* type = make_type(
        "tavix_bindings.NativeFault", PyExc_BaseException,
        "An unrecoverable internal error of the native code, raised instead of letting it "
        "unwind into the interpreter.");
    return type;
}

PyObject* bridge_fault_type() {
    static PyObject* type = make_type(
        "tavix_bindings.AsyncBridgeFault", PyExc_Exception,
        "An unrecoverable internal error inside a native task, set on its asyncio future.");
    return type;
}

std::string describe(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown native exception";
    }
}

PyObject* fault_exception(const std::exception_ptr& fault, bool bridge) noexcept {
    if (t_converting) guard_abort();
    t_converting = true;
    PyObject* exc = nullptr;
    try {
        std::string text = describe(fault);
        if (bridge) text.insert(0, kBridgeFaultPrefix);
        PyObject* type = bridge ? bridge_fault_type() : binding_fault_type();
        if (type != nullptr) {
            py::Ref message = py::Ref::steal(
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
            if (message) exc = PyObject_CallOneArg(type, message.get());
        }
    } catch (...) {
        guard_abort();
    }
    t_converting = false;
    return exc;  // nullptr: the interpreter's own error (memory) is set instead
}

void set_current_fault() noexcept {
    PyObject* exc = fault_exception(std::current_exception(), /*bridge=*/false);
    if (exc != nullptr) PyErr_SetRaisedException(exc);
}

}  // namespace tavix::bridge
