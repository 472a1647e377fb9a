#pragma once
// Releases the interpreter lock for a scope: wrap every native call made from a Python
// entry point that may wait (opening a session, closing one, a lock, a queue).

#include "py.h"

namespace tavix::bridge {

class AllowThreads {
  public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

  private:
    PyThreadState* state_;
};

template <typename Fn>
decltype(auto) allow_threads(Fn&& fn) {
    AllowThreads released;
    return std::forward<Fn>(fn)();
}

}  // namespace tavix::bridge
