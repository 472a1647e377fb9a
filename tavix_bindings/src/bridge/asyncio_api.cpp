#include "bridge/asyncio_api.h"

namespace tavix::bridge::asyncio_api {
namespace {

bool load(Names& n) {
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    n.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    n.peek_running_loop = PyObject_GetAttrString(asyncio.get(), "_get_running_loop");
    if (n.get_running_loop == nullptr || n.peek_running_loop == nullptr) return false;
    n.create_future = PyUnicode_InternFromString("create_future");
    n.call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
    n.add_done_callback = PyUnicode_InternFromString("add_done_callback");
    n.done = PyUnicode_InternFromString("done");
    n.cancelled = PyUnicode_InternFromString("cancelled");
    n.set_result = PyUnicode_InternFromString("set_result");
    n.set_exception = PyUnicode_InternFromString("set_exception");
    n.future_blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
    n.context_kw = Py_BuildValue("(s)", "context");
    return n.create_future && n.call_soon_threadsafe && n.add_done_callback && n.done &&
           n.cancelled && n.set_result && n.set_exception && n.future_blocking && n.context_kw;
}

}  // namespace

const Names* names() {
    // Guarded by the interpreter lock; kept for the life of the process.
    static Names n{};
    static bool ready = false;
    if (!ready) {
        if (!load(n)) return nullptr;
        ready = true;
    }
    return &n;
}

int is_done(PyObject* future) {
    py::Ref done = py::Ref::steal(PyObject_CallMethodNoArgs(future, names()->done));
    if (!done) return -1;
    return PyObject_IsTrue(done.get());
}

}  // namespace tavix::bridge::asyncio_api
