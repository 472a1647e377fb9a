#pragma once
// How a module method hands native asynchronous work to the shared runtime and gets the
// outcome back into asyncio: the coroutine object (coroutine methods) and the awaitable
// future (`recv`). Both run the native body as a task on the shared runtime, so the
// interpreter lock is never held while native code waits; only the conversion of the
// finished result runs with it.

#include "py.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <variant>

namespace tavix::bridge {

// What a finished native body hands back to Python. It runs with the interpreter lock
// held and returns a new reference, or nullptr with an exception set. It owns native
// values only (no Python objects, no share of a session), so it may be dropped on any
// thread without the lock.
using Finish = std::move_only_function<PyObject*()>;
using Body = boost::asio::awaitable<Finish>;
// Makes the native body. Called once, with the lock held, when the work really starts
// (the first resumption of a coroutine; the `recv` call): the place to copy arguments
// out of Python objects.
using Start = std::move_only_function<Body()>;
// Tried once without the lock before anything is spawned: an outcome that is already
// there completes the `recv` future at once on the calling thread.
using TryNow = std::move_only_function<std::optional<Finish>()>;

// What the first resumption of a coroutine does: finish there and then, on the calling
// thread (the work needed no waiting), or hand a body to the shared runtime.
using Launch = std::variant<Finish, Body>;
// Like Start, for a coroutine: called once, with the lock held, at the first resumption.
// What it does without a body must never wait.
using LaunchFn = std::move_only_function<Launch()>;

// A new coroutine object named `name` with qualified name `qualname`. It keeps `owner`
// alive (shared access to self) until it finishes or is dropped; `start` runs only if
// it is awaited. Returns nullptr with an exception set.
PyObject* make_coroutine(PyObject* owner, const char* name, const char* qualname, LaunchFn start);

// Run, with the lock held, when the waiter gives up on a task (its future cancelled)
// while the task may still be unwinding.
using OnCancel = std::move_only_function<void()>;

// An asyncio future of the calling thread's running loop, completed with the body's
// outcome; cancelling it stops the native task (and runs `on_cancel`). Without a
// running loop: RuntimeError. The body runs on a strand of its own, or on `home` when
// given: a body that waits for something living on a strand should run there, so that
// neither its wait nor its cancellation crosses strands.
PyObject* spawn_future(Start start, TryNow try_now = {}, OnCancel on_cancel = {},
                       std::optional<boost::asio::any_io_executor> home = std::nullopt);

// The type of the coroutine objects, ready once per process (nullptr with an exception
// set on failure).
PyTypeObject* coroutine_type();

}  // namespace tavix::bridge
