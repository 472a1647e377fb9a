#pragma once
// The few asyncio entry points the bridge calls, resolved once (asyncio is imported on
// first use, not at module import, to keep the import cheap).

#include "py.h"

namespace tavix::bridge::asyncio_api {

struct Names {
    PyObject* get_running_loop;   // asyncio.get_running_loop
    PyObject* peek_running_loop;  // asyncio._get_running_loop: the loop or None
    PyObject* create_future;
    PyObject* call_soon_threadsafe;
    PyObject* add_done_callback;
    PyObject* done;
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* future_blocking;  // "_asyncio_future_blocking"
    PyObject* context_kw;       // ("context",)
};

// nullptr with an exception set when asyncio cannot be imported.
const Names* names();

// `fut.done()` as a bool; -1 with an exception set.
int is_done(PyObject* future);

}  // namespace tavix::bridge::asyncio_api
