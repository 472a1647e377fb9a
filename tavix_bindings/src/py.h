#pragma once
// Small RAII helpers over the CPython C API.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tavix::py {

// An owned (strong) reference.
class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    ~Ref() { Py_XDECREF(obj_); }
    Ref(const Ref& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref& operator=(Ref other) {
        std::swap(obj_, other.obj_);
        return *this;
    }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

  private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Takes the interpreter lock for the scope, from any thread.
class Gil {
  public:
    Gil() : state_(PyGILState_Ensure()) {}
    ~Gil() { PyGILState_Release(state_); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

  private:
    PyGILState_STATE state_;
};

}  // namespace tavix::py
