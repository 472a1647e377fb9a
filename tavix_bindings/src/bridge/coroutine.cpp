// The coroutine object of the native coroutine methods.

#include "bridge/task.h"

#include "bridge/allow_threads.h"
#include "bridge/asyncio_api.h"
#include "bridge/fault.h"
#include "bridge/pending.h"
#include "bridge/runtime.h"

#include <new>
#include <unordered_map>

namespace tavix::bridge {
namespace {

using asyncio_api::names;

// wake(waiter): the native side is ready; resume the coroutine that yielded `waiter`.
// The loop may have cancelled the waiter meanwhile: then there is nothing to do.
PyObject* wake(PyObject*, PyObject* waiter) {
    int done = asyncio_api::is_done(waiter);
    if (done < 0) return nullptr;
    if (done == 0) {
        py::Ref r = py::Ref::steal(PyObject_CallMethodOneArg(waiter, names()->set_result, Py_None));
        if (!r) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_wake_def = {"_tavix_wake", wake, METH_O, nullptr};

PyObject* callback(PyMethodDef* def) {
    // Built once under the interpreter lock, kept for the life of the process.
    return PyCFunction_New(def, nullptr);
}
PyObject* wake_fn() {
    static PyObject* fn = callback(&g_wake_def);
    return fn;
}
// --- the job the posting lane runs for a suspended coroutine ---------------------------

class WakeJob final : public PythonJob {
  public:
    WakeJob(PyObject* loop, PyObject* waiter)
        : loop_(py::Ref::borrow(loop)), waiter_(py::Ref::borrow(waiter)) {}
    void run() override {
        int done = asyncio_api::is_done(waiter_.get());
        if (done != 0) {
            if (done < 0) PyErr_Print();
            return;
        }
        py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(
            loop_.get(), names()->call_soon_threadsafe, wake_fn(), waiter_.get(), nullptr));
        if (!r) PyErr_Print();
    }

  private:
    py::Ref loop_, waiter_;
};

// --- the coroutine object -------------------------------------------------------------

struct CoroutineObject {
    PyObject_HEAD PyObject* owner;
    PyObject* name;
    PyObject* qualname;
    PyObject* loop;
    PyObject* waiter;
    std::optional<LaunchFn> start;
    std::shared_ptr<Pending> pending;
    bool finished;
};

PyTypeObject g_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

CoroutineObject* as_coro(PyObject* o) {
    return reinterpret_cast<CoroutineObject*>(o);
}

// Ends the coroutine: stops a native body still running (a command already handed over
// is not withdrawn), drops what it holds and ends its shared access to the owner.
void finish_coroutine(CoroutineObject* self) {
    self->finished = true;
    if (self->pending) {
        std::unique_ptr<PythonJob> job = self->pending->abandon();
        job.reset();  // with the interpreter lock held: it owns Python references
        self->pending.reset();
    }
    // Before the owner goes: what `start` captured never holds the last share of it.
    self->start.reset();
    Py_CLEAR(self->waiter);
    Py_CLEAR(self->loop);
    Py_CLEAR(self->owner);
}

PySendResult deliver(CoroutineObject* self, Pending::Outcome outcome, PyObject** result) {
    finish_coroutine(self);
    if (outcome.fault) {
        PyObject* exc = fault_exception(outcome.fault, /*bridge=*/false);
        if (exc != nullptr) PyErr_SetRaisedException(exc);
        return PYGEN_ERROR;
    }
    *result = outcome.finish();
    return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

PySendResult step(CoroutineObject* self, PyObject** result) {
    if (self->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    const auto* api = names();
    if (api == nullptr) return PYGEN_ERROR;
    if (self->start) {
        py::Ref loop = py::Ref::steal(PyObject_CallNoArgs(api->peek_running_loop));
        if (!loop) return PYGEN_ERROR;
        if (loop.get() == Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "no running event loop");
            return PYGEN_ERROR;
        }
        LaunchFn start = std::move(*self->start);
        self->start.reset();
        try {
            Launch launched = start();
            if (Finish* now = std::get_if<Finish>(&launched)) {
                // Done without waiting: no hand-off to the runtime and back. A loop busy
                // with such calls never lets go of the lock, so what waits for it to be
                // posted (other coroutines' wake-ups, `recv` results) is posted here.
                run_posted_jobs_here();
                return deliver(self, Pending::Outcome{nullptr, std::move(*now)}, result);
            }
            self->pending = Pending::spawn(std::move(std::get<Body>(launched)));
        } catch (...) {
            finish_coroutine(self);  // a fault at the start ends the coroutine for good
            throw;
        }
        self->loop = loop.release();
    }
    if (auto outcome = self->pending->take()) return deliver(self, std::move(*outcome), result);

    // Suspend on a future of the loop, the way asyncio's own futures do.
    py::Ref waiter = py::Ref::steal(PyObject_CallMethodNoArgs(self->loop, api->create_future));
    if (!waiter) return PYGEN_ERROR;
    if (PyObject_SetAttr(waiter.get(), api->future_blocking, Py_True) < 0) return PYGEN_ERROR;
    auto job = std::make_unique<WakeJob>(self->loop, waiter.get());
    if (auto outcome = self->pending->take_or_arm(std::move(job)))
        return deliver(self, std::move(*outcome), result);
    Py_XSETREF(self->waiter, Py_NewRef(waiter.get()));
    *result = waiter.release();
    return PYGEN_NEXT;
}

PySendResult coro_am_send(PyObject* obj, PyObject*, PyObject** result) {
    return guarded(PYGEN_ERROR, [&] { return step(as_coro(obj), result); });
}

// The value of a finished step as the iterator protocol wants it.
PyObject* return_value(PySendResult status, PyObject* result) {
    if (status == PYGEN_NEXT) return result;
    if (status == PYGEN_ERROR) return nullptr;
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // Wrapped so that a tuple or an exception value is not unpacked.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop != nullptr) PyErr_SetRaisedException(stop);
    return nullptr;
}

PyObject* coro_iternext(PyObject* obj) {
    PyObject* result = nullptr;
    PySendResult status = coro_am_send(obj, Py_None, &result);
    if (status == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // StopIteration without a value
    }
    return return_value(status, result);
}

PyObject* coro_send(PyObject* obj, PyObject* arg) {
    PyObject* result = nullptr;
    PySendResult status = coro_am_send(obj, arg, &result);
    return return_value(status, result);
}

// throw(exc) or the older throw(type[, value[, traceback]]): the native body is dropped
// at its current wait and the exception comes straight back out.
PyObject* throw_into(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    finish_coroutine(as_coro(obj));
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    py::Ref exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = py::Ref::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
            exc = py::Ref::borrow(val);
        } else if (val == Py_None) {
            exc = py::Ref::steal(PyObject_CallNoArgs(typ));
        } else {
            exc = py::Ref::steal(PyObject_CallOneArg(typ, val));
        }
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc.get(), tb) < 0) return nullptr;
    PyErr_SetRaisedException(exc.release());
    return nullptr;
}

PyObject* coro_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    return guarded<PyObject*>(nullptr, [&] { return throw_into(obj, args, nargs); });
}

PyObject* coro_close(PyObject* obj, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        finish_coroutine(as_coro(obj));
        Py_RETURN_NONE;
    });
}

PyObject* coro_await(PyObject* obj) {
    return Py_NewRef(obj);
}

int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = as_coro(obj);
    Py_VISIT(self->owner);
    Py_VISIT(self->loop);
    Py_VISIT(self->waiter);
    return 0;
}

int coro_clear(PyObject* obj) {
    auto* self = as_coro(obj);
    Py_CLEAR(self->waiter);
    Py_CLEAR(self->loop);
    // The owner stays while `start` may hold a share of what it owns; dealloc drops both.
    return 0;
}

void coro_dealloc(PyObject* obj) {
    auto* self = as_coro(obj);
    PyObject_GC_UnTrack(obj);
    guarded_unraisable([&] { finish_coroutine(self); });
    // Whatever a fault left behind still goes.
    Py_CLEAR(self->waiter);
    Py_CLEAR(self->loop);
    Py_CLEAR(self->owner);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    self->start.~optional();
    self->pending.~shared_ptr();
    PyObject_GC_Del(obj);
}

PyObject* coro_repr(PyObject* obj) {
    return PyUnicode_FromFormat("<native coroutine %U at %p>", as_coro(obj)->qualname, obj);
}

PyObject* get_name(PyObject* obj, void*) {
    return Py_NewRef(as_coro(obj)->name);
}
PyObject* get_qualname(PyObject* obj, void*) {
    return Py_NewRef(as_coro(obj)->qualname);
}

PyGetSetDef g_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(value) -> raise an exception in the coroutine; it stops."},
    {"close", coro_close, METH_NOARGS, "close() -> stop the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods g_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject* build_type() {
    g_type.tp_name = "tavix_bindings.native_coroutine";
    g_type.tp_basicsize = sizeof(CoroutineObject);
    g_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    g_type.tp_doc = "A coroutine of a native method: await it once.";
    g_type.tp_dealloc = coro_dealloc;
    g_type.tp_traverse = coro_traverse;
    g_type.tp_clear = coro_clear;
    g_type.tp_repr = coro_repr;
    g_type.tp_as_async = &g_async;
    g_type.tp_iter = PyObject_SelfIter;
    g_type.tp_iternext = coro_iternext;
    g_type.tp_methods = g_methods;
    g_type.tp_getset = g_getset;
    return PyType_Ready(&g_type) == 0 ? &g_type : nullptr;
}

// The names are string literals of the methods: one str object per literal, made once
// (and kept for the life of the process) instead of one per call.
py::Ref name_of(const char* literal) {
    static std::unordered_map<const char*, PyObject*> names;  // guarded by the lock
    auto [at, fresh] = names.try_emplace(literal, nullptr);
    if (fresh) {
        at->second = PyUnicode_InternFromString(literal);
        if (at->second == nullptr) {
            names.erase(at);
            return {};
        }
    }
    return py::Ref::borrow(at->second);
}

}  // namespace

PyTypeObject* coroutine_type() {
    static PyTypeObject* type = build_type();
    return type;
}

PyObject* make_coroutine(PyObject* owner, const char* name, const char* qualname, LaunchFn start) {
    PyTypeObject* type = coroutine_type();
    if (type == nullptr) return nullptr;
    py::Ref name_obj = name_of(name);
    py::Ref qualname_obj = name_of(qualname);
    if (!name_obj || !qualname_obj) return nullptr;
    auto* self = PyObject_GC_New(CoroutineObject, type);
    if (self == nullptr) return nullptr;
    self->owner = Py_NewRef(owner);
    self->name = name_obj.release();
    self->qualname = qualname_obj.release();
    self->loop = nullptr;
    self->waiter = nullptr;
    new (&self->start) std::optional<LaunchFn>(std::move(start));
    new (&self->pending) std::shared_ptr<Pending>();
    self->finished = false;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace tavix::bridge
